// libFuzzer harness: the kernel's handling of one request line, against the model and tokenizer
// named by KOLU_MODEL and KOLU_TOKENIZER, in both answer forms.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ops.hpp"
#include "qent_core/quant.hpp"
#include "qent_core/text.hpp"

namespace {
std::unique_ptr<transformer_kolu::ops::State> state;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* model = std::getenv("KOLU_MODEL");
    const char* tokenizer = std::getenv("KOLU_TOKENIZER");
    if (!model) {
        std::fprintf(stderr, "kernel_line: set KOLU_MODEL (and KOLU_TOKENIZER) to a course's files\n");
        std::exit(2);
    }
    auto loaded = qent_core::quant::load_q4(model);
    if (!loaded) {
        std::fprintf(stderr, "kernel_line: %s: %s\n", model, loaded.error().display().c_str());
        std::exit(2);
    }
    state = std::make_unique<transformer_kolu::ops::State>(
        std::move(loaded->checkpoint), loaded->digest.get(),
        tokenizer ? std::optional<std::string>(tokenizer) : std::nullopt);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // As the kernel's loop hands it over: invalid UTF-8 replaced.
    const std::string line = qent_core::text::from_utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(data), size));
    auto r = transformer_kolu::ops::handle_line(*state, line);
    (void)transformer_kolu::ops::to_text(r);
    (void)transformer_kolu::ops::to_value(r);
    return 0;
}
