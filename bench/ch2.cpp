// Chapter 2's block on a model of the course's size (32,000 x 288, 6 layers).
//   BM_TableRead    the whole token table through the in-process kernel: eight embed requests,
//                   base64 and parsing, and the row lengths
//   BM_Cloud        section 2.2's cloud over that table: identical rows, cosines, the seeded draw
//   BM_OutputProduct  one "output" product of 7 rows, as the block asks for the lens rows
//   BM_Ch2Block     the whole block over the fast test participant at --jobs 4, each fresh run
//                   alternated with a run answered from the memo (no program starts, the same
//                   kernel work and sections); "app_share" is the memo run's time over the fresh
//                   run's, the share of the block's wall time spent in the app's own work
#include <chrono>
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
BENCHMARK(BM_TableRead)->Unit(benchmark::kMillisecond)->Iterations(10);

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

void BM_Ch2Block(benchmark::State& state) {
    auto& w = world();
    fs::create_directories(w.dir / "kolu");
    kolu_test::write_fast_participant(w.dir.path());
    launch::ChildEnv env{kolu_test::tool_path(), w.dir / "model.q4", w.dir / "model/tokenizer.json", true};
    auto manifest = runner::manifest_at(w.dir.path()).value();
    auto participant = std::make_shared<viz::parts::Participant>(manifest, w.dir / "kolu", env, 4, 1.0);
    // "There was a big tree with" and three picks, as the page would ask for them.
    viz::data::BlockRequest request;
    auto [ids, pieces] = w.kernel->encoder()->tokens("There was a big tree with");
    Value tokens = Value::array();
    for (uint32_t id : ids) tokens.push_back(Value{{"id", id}, {"piece", ""}});
    request.blocks["prompt"] = Value{{"tokens", tokens}};
    request.blocks["steps"] = Value{{"steps", {Value{{"chosen", 42}}, Value{{"chosen", 43}}}}};

    double fresh = 0, memo_only = 0;
    for (auto _ : state) {
        viz::parts::Memo memo;
        viz::parts::CallLog log;
        viz::parts::Cached view(*participant, memo, log, "ch2");
        for (double* acc : {&fresh, &memo_only}) {
            auto t0 = Clock::now();
            auto r = viz::data::run_block(view, *w.kernel, "T", "ch2", request);
            *acc += std::chrono::duration<double>(Clock::now() - t0).count();
            if (!r.outcome.ok()) state.SkipWithError(r.outcome.error().status.c_str());
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["fresh_ms"] = 1e3 * fresh / n;
    state.counters["memo_ms"] = 1e3 * memo_only / n;
    state.counters["app_share"] = memo_only / fresh;
}
BENCHMARK(BM_Ch2Block)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
