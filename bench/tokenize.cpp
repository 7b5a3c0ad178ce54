// The encoder on the course vocabulary: texts of the course's words, from a prompt's size to far
// beyond any story. The time per byte should stay about flat as the text grows.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "qent_core/encode.hpp"
#include "support/course_writer.hpp"
#include "support/tokenizer_writer.hpp"

namespace {

const qent_core::encode::Encoder& encoder() {
    static const qent_core::encode::Encoder e = [] {
        auto v = kolu_test::course::vocabulary();
        auto t = qent_core::tokenizer::Tokenizer::from_json(kolu_test::tokenizer_json_from(v.pieces, v.scores));
        return std::move(qent_core::encode::Encoder::create(std::move(t).value())).value();
    }();
    return e;
}

std::string words_text(size_t bytes) {
    const auto& words = kolu_test::course::words();
    std::mt19937 rng(5);
    std::string text;
    while (text.size() < bytes) {
        text += words[rng() % words.size()];
        text += rng() % 9 == 0 ? ". " : " ";
    }
    text.resize(bytes);
    return text;
}

void BM_EncodeText(benchmark::State& state) {
    const auto& e = encoder();
    const std::string text = words_text(size_t(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(e.encode(text, true));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncodeText)->Arg(80)->Arg(8 << 10)->Arg(80 << 10)->Arg(800 << 10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
