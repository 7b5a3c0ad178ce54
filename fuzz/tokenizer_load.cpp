// libFuzzer harness: the tokenizer loader and, when it accepts the table, the encoder over a few
// texts (including the input's own bytes) and the display of every id it gives.
#include <cstdint>
#include <string>
#include <string_view>

#include "qent_core/encode.hpp"
#include "qent_core/tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto t = qent_core::tokenizer::Tokenizer::from_json(text);
    if (!t) return 0;
    auto e = qent_core::encode::Encoder::create(std::move(t).value());
    if (!e) return 0;
    for (std::string_view s : {std::string_view("Once upon a time"), std::string_view(" \xc3\xa9\xff"),
                               text.substr(0, 256)}) {
        auto [ids, pieces] = e->tokens(s);
        uint32_t prev = 1;
        for (uint32_t id : ids) {
            (void)e->tokenizer().decode(prev, id);
            prev = id;
        }
    }
    return 0;
}
