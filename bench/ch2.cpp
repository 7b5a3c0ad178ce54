// Chapter 2's block on a model of the course's size (32,000 x 288, 6 layers).
//   BM_TableRead    the whole token table through the in-process kernel: eight embed requests,
//                   base64 and parsing, and the row lengths (CPU time: all threads)
//   BM_TableReadKept  the same, each table's rows refilled by the next read (as blocks do)
//   BM_Cloud        section 2.2's cloud over that table: identical rows, cosines, the seeded draw
//   BM_OutputProduct  one "output" product of 7 rows, as the block asks for the lens rows
//   BM_Ch2Block     the whole block over the fast test participant at --jobs 4, each fresh run
//                   alternated with a run answered from the memo (no program starts, the same
//                   kernel work and sections); "app_share" is the memo run's time over the fresh
//                   run's, the share of the block's wall time spent in the app's own work. One
//                   untimed pair first (first reads of the programs and the model's pages); the
//                   figures are medians over the timed pairs, each run being short and noisy on a
//                   shared machine; "memo_cpu_ms" is the memo run's CPU time, all threads
//   BM_Ch2BlockMemo the memo-answered block alone, repeated (for profiles and its CPU time, all
//                   threads)
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>

#include "runner.hpp"
#include "support/course_writer.hpp"
#include "support/fast_participant.hpp"
#include "support/kernel_world.hpp"
#include "support/tmpdir.hpp"
#include "viz/data/ch2/mod.hpp"
#include "viz/data/ch2/pieces.hpp"
#include "viz/data/mod.hpp"
#include "viz/parts/memo.hpp"
#include "viz/parts/participant.hpp"

namespace {

namespace fs = std::filesystem;
using namespace transformer_kolu;
using viz::parts::Value;
using Clock = std::chrono::steady_clock;

using World = kolu_test::CourseKernel;

World& world() {
    static World w;
    return w;
}

void BM_TableRead(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        auto t = viz::data::ch2::Table::read(*w.kernel, 32000);
        if (!t || t->rows.size() != 32000) state.SkipWithError("table read failed");
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_TableRead)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime()->MeasureProcessCPUTime();

// The same, each table handed back to be refilled by the next read, as the block does.
void BM_TableReadKept(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        auto t = viz::data::ch2::Table::read(*w.kernel, 32000);
        if (!t || t->rows.size() != 32000) state.SkipWithError("table read failed");
        else viz::data::ch2::Table::keep(std::move(*t));
    }
}
BENCHMARK(BM_TableReadKept)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime()->MeasureProcessCPUTime();

// The cloud of section 2.2 over the table read once: byte-identical groups, every row's cosine
// with the shared row, and the seeded draw.
void BM_Cloud(benchmark::State& state) {
    auto& w = world();
    auto t = viz::data::ch2::Table::read(*w.kernel, 32000).value();
    for (auto _ : state) {
        auto c = viz::data::ch2::pieces::sample_cloud(t, {});
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_Cloud)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_OutputProduct(benchmark::State& state) {
    auto& w = world();
    auto rows = w.kernel->embed({1, 2, 3, 4, 5, 6, 7}).value();
    for (auto _ : state) {
        auto y = w.kernel->matmul("output", rows);
        if (!y) state.SkipWithError("matmul failed");
        benchmark::DoNotOptimize(y);
    }
}
BENCHMARK(BM_OutputProduct)->Unit(benchmark::kMillisecond)->Iterations(10);

struct BlockSetup {
    std::shared_ptr<viz::parts::Participant> participant;
    viz::data::BlockRequest request;
};

BlockSetup block_setup() {
    auto& w = world();
    fs::create_directories(w.dir / "kolu");
    kolu_test::write_fast_participant(w.dir.path());
    launch::ChildEnv env{kolu_test::tool_path(), w.dir / "model.q4", w.dir / "model/tokenizer.json", true};
    auto manifest = runner::manifest_at(w.dir.path()).value();
    BlockSetup s;
    s.participant = std::make_shared<viz::parts::Participant>(manifest, w.dir / "kolu", env, 4, 1.0);
    // "There was a big tree with" and three picks, as the page would ask for them.
    auto [ids, pieces] = w.kernel->encoder()->tokens("There was a big tree with");
    Value tokens = Value::array();
    for (uint32_t id : ids) tokens.push_back(Value{{"id", id}, {"piece", ""}});
    s.request.blocks["prompt"] = Value{{"tokens", tokens}};
    s.request.blocks["steps"] = Value{{"steps", {Value{{"chosen", 42}}, Value{{"chosen", 43}}}}};
    return s;
}

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

void BM_Ch2Block(benchmark::State& state) {
    auto& w = world();
    const BlockSetup s = block_setup();
    // One block: the fresh run, then the memo-answered one; each run's wall seconds, and the
    // memo run's CPU seconds.
    struct Pair {
        double fresh = 0, memo = 0, memo_cpu = 0;
    };
    auto pair = [&]() -> Pair {
        viz::parts::Memo memo;
        viz::parts::CallLog log;
        viz::parts::Cached view(*s.participant, memo, log, "ch2");
        Pair p;
        for (double* wall : {&p.fresh, &p.memo}) {
            const double c0 = process_cpu_seconds();
            const auto t0 = Clock::now();
            auto r = viz::data::run_block(view, *w.kernel, "T", "ch2", s.request);
            *wall = std::chrono::duration<double>(Clock::now() - t0).count();
            if (wall == &p.memo) p.memo_cpu = process_cpu_seconds() - c0;
            if (!r.outcome.ok()) state.SkipWithError(r.outcome.error().status.c_str());
        }
        return p;
    };
    pair();
    std::vector<double> fresh, memo_only, memo_cpu;
    for (auto _ : state) {
        const Pair p = pair();
        fresh.push_back(p.fresh);
        memo_only.push_back(p.memo);
        memo_cpu.push_back(p.memo_cpu);
        state.SetIterationTime(p.fresh + p.memo);
    }
    state.counters["fresh_ms"] = 1e3 * median(fresh);
    state.counters["memo_ms"] = 1e3 * median(memo_only);
    state.counters["memo_cpu_ms"] = 1e3 * median(memo_cpu);
    state.counters["app_share"] = median(memo_only) / median(fresh);
}
BENCHMARK(BM_Ch2Block)->Unit(benchmark::kMillisecond)->Iterations(7)->UseManualTime();

void BM_Ch2BlockMemo(benchmark::State& state) {
    auto& w = world();
    const BlockSetup s = block_setup();
    viz::parts::Memo memo;
    viz::parts::CallLog log;
    viz::parts::Cached view(*s.participant, memo, log, "ch2");
    auto first = viz::data::run_block(view, *w.kernel, "T", "ch2", s.request);  // fills the memo
    if (!first.outcome.ok()) state.SkipWithError(first.outcome.error().status.c_str());
    for (auto _ : state) {
        auto r = viz::data::run_block(view, *w.kernel, "T", "ch2", s.request);
        if (!r.outcome.ok()) state.SkipWithError(r.outcome.error().status.c_str());
    }
}
// KOLU_CH2_MEMO_RUNS=N runs it N times instead of 9 (for a profile of many runs).
int memo_runs() {
    const char* n = std::getenv("KOLU_CH2_MEMO_RUNS");
    return n && std::atoi(n) > 0 ? std::atoi(n) : 9;
}
BENCHMARK(BM_Ch2BlockMemo)->Unit(benchmark::kMillisecond)->Iterations(memo_runs())->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
