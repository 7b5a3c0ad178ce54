// libFuzzer harness: the JSON reader every file, request and answer goes through. A parsed value
// must also survive being written and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qent_core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = qent_core::json::parse(text);
    if (!v) return 0;
    auto again = qent_core::json::parse(qent_core::json::to_string(*v));
    if (!again || *again != *v) std::abort();
    return 0;
}
