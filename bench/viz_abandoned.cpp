// A real `viz` (--jobs 4) under work nobody waits for and a part that floods standard error (one
// iteration each; the figures are the counters):
//   - FreshBlockAfterAbandoned: the prompt block of a fresh prompt, its tokenize part taking 1 s,
//     alone (`alone_s`) and right after 48 prompt blocks whose clients hung up at once (`after_s`);
//     `ratio` is after / alone.
//   - StderrFlood: one part call that writes 40 MiB of short lines on standard error and fails:
//     how far it raised the server's peak memory (`peak_growth_mib`, from VmHWM).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "support/fast_participant.hpp"
#include "support/tmpdir.hpp"
#include "support/viz_process.hpp"

namespace {

void FreshBlockAfterAbandoned(benchmark::State& state) {
    kolu_test::TempDir dir;
    kolu_test::write_course(
        dir.path(), {{"tokenize", {"sh", "tokenize.sh"}}},
        {{"tokenize.sh",
          "sleep 1\nexec '" + kolu_test::fast_part_path().string() + "' tokenize\n"}});
    auto viz = kolu_test::start_viz(dir.path(), {"viz", "--port", "0", "--jobs", "4"},
                                    kolu_test::viz_env());
    if (viz.port == 0) return state.SkipWithError("viz did not start");
    double alone = 0, after = 0;
    for (auto _ : state) {
        alone = viz.block("alone").second;
        std::vector<int> left;
        for (int i = 0; i < 48; ++i) left.push_back(viz.open_block("left " + std::to_string(i)));
        for (int fd : left) ::close(fd);
        after = viz.block("fresh").second;
        state.SetIterationTime(after);
    }
    state.counters["alone_s"] = alone;
    state.counters["after_s"] = after;
    state.counters["ratio"] = alone > 0 ? after / alone : 0;
}
BENCHMARK(FreshBlockAfterAbandoned)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void StderrFlood(benchmark::State& state) {
    kolu_test::TempDir dir;
    kolu_test::write_course(
        dir.path(), {{"rmsnorm", {"sh", "flood.sh"}}, {"softmax", {"sh", "quiet.sh"}}},
        {{"flood.sh", "yes 'a short line of standard error' | head -c 41943040 >&2; exit 3\n"},
         {"quiet.sh", "echo 'last words' >&2; exit 3\n"}});
    auto viz = kolu_test::start_viz(dir.path(), {"viz", "--port", "0"}, kolu_test::viz_env());
    if (viz.port == 0) return state.SkipWithError("viz did not start");
    viz.post("/api/part/softmax", "{}");  // a call's own threads and buffers are in the baseline
    const long before = viz.peak_kib();
    for (auto _ : state) viz.post("/api/part/rmsnorm", "{}");
    state.counters["peak_growth_mib"] = static_cast<double>(viz.peak_kib() - before) / 1024.0;
}
BENCHMARK(StderrFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
