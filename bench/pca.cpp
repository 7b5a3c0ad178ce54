// The principal-component fit on chapter 2's shape: about ten unit rows of model width 288.
// Target: under 1 ms per fit.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "viz/data/pca.hpp"

namespace {

void BM_PcaFit(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    std::mt19937 rng(7);
    std::normal_distribution<double> dist(0.0, 1.0);
    std::vector<std::vector<double>> rows(n, std::vector<double>(288));
    for (auto& r : rows) {
        for (auto& x : r) x = dist(rng);
    }
    for (auto _ : state) {
        auto view = transformer_kolu::viz::data::pca::fit(rows);
        benchmark::DoNotOptimize(view);
    }
}
BENCHMARK(BM_PcaFit)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
