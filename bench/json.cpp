// Throughput of the JSON helpers on the shapes the tool moves most: long arrays of f32 values
// (kernel answers, golden files) and a tokenizer table read as a record.
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "qent_core/b64.hpp"
#include "qent_core/json.hpp"

namespace {

// Draws n values from a normal distribution with mean 0 and spread 1 under the fixed seed 7, so
// every run and every benchmark given the same n sees the same numbers.
std::vector<float> sample_floats(size_t n) {
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// Builds the parse benchmark's input through the Writer, from the same seeded values that
// BM_WriteF32Array writes for the same n.
std::string float_array_text(size_t n) {
    qent_core::json::Writer w;
    w.begin_array();
    for (float x : sample_floats(n)) w.f32(x);
    w.end_array();
    return w.take();
}

void BM_WriteF32Array(benchmark::State& state) {
    const auto v = sample_floats(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::string out;
        // Reserving up front keeps most buffer growth out of the timed loop: 32000 values reserve
        // 384,000 bytes.
        out.reserve(v.size() * 12);
        for (float x : v) qent_core::json::write_f32(out, x);
        benchmark::DoNotOptimize(out);
    }
    // Counting one item per value written makes the reported rate values per second, not arrays
    // per second.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteF32Array)->Arg(32000);

// f32 values widened to f64, as the visualizer writes most of its numbers.
void BM_WriteWidenedF32AsF64(benchmark::State& state) {
    const auto v = sample_floats(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::string out;
        out.reserve(v.size() * 12);
        for (float x : v) qent_core::json::write_f64(out, static_cast<double>(x));
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteWidenedF32AsF64)->Arg(32000);

// Doubles of every size (random bit patterns, finite), for the general path.
void BM_WriteRandomF64(benchmark::State& state) {
    std::mt19937_64 rng(5);
    std::vector<double> v;
    // Random 64-bit patterns read as doubles cover exponents of every size; NaN and infinities are
    // dropped, and drawing goes on until range(0) finite values are kept.
    while (v.size() < static_cast<size_t>(state.range(0))) {
        const uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d)) v.push_back(d);
    }
    for (auto _ : state) {
        std::string out;
        // The wider reservation allows for the longer text of arbitrary doubles: 32000 × 26 =
        // 832,000 bytes.
        out.reserve(v.size() * 26);
        for (double x : v) qent_core::json::write_f64(out, x);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteRandomF64)->Arg(32000);

void BM_ParseF32Array(benchmark::State& state) {
    const std::string text = float_array_text(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        auto v = qent_core::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    // Throughput is counted in bytes of input text, so runs with different sizes can be compared.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseF32Array)->Arg(32000);

void BM_ReadTokenizerRecord(benchmark::State& state) {
    const size_t n = 32000;
    qent_core::json::Writer w;
    w.begin_object().key("vocab_size").u64(n).key("bos").u64(1).key("eos").u64(2);
    w.key("pieces").begin_array();
    // A fixed prefix plus the index gives 32000 distinct piece strings.
    for (size_t i = 0; i < n; ++i) w.str("\xE2\x96\x81piece" + std::to_string(i));
    w.end_array();
    // Four bytes per piece, 128,000 in all, go into the record as one long base64 string field.
    std::string scores(n * 4, '\0');
    w.key("scores_b64").str(qent_core::b64::encode(scores)).end_object();
    const std::string text = w.take();
    // Each expected key is paired with the kind read_record should read it as.
    const std::vector<qent_core::json::FieldSpec> fields = {
        {"vocab_size", qent_core::json::FieldKind::Usize},
        {"bos", qent_core::json::FieldKind::OptionalU32},
        {"eos", qent_core::json::FieldKind::OptionalU32},
        {"pieces", qent_core::json::FieldKind::StringList},
        {"scores_b64", qent_core::json::FieldKind::String},
    };
    for (auto _ : state) {
        auto r = qent_core::json::read_record(text, "Table", fields);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadTokenizerRecord);

}  // namespace
BENCHMARK_MAIN();
