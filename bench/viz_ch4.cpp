// The "ch4" block on the example course's model with a 16-id prompt (2,123 part calls).
//   BM_Ch4FastParticipant/jobs  the fast test participant; "ideal_ms" is the part programs' own
//                               time over the jobs (sum of every run's ms / jobs), "ratio" the
//                               block's wall time over it: what the tool adds on top of its parts
//   BM_Ch4PythonParticipant/jobs  the course's Python participant (slow: one iteration each)
//   BM_Ch4Pack                  the block's packed tables for 16 ids: 6 layers of 7 tables and
//                               the rope section's 3, about 1 MB of base64
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runner.hpp"
#include "support/course_writer.hpp"
#include "support/fast_participant.hpp"
#include "support/kernel_world.hpp"
#include "support/tmpdir.hpp"
#include "viz/data/mod.hpp"
#include "viz/data/pack.hpp"
#include "viz/parts/memo.hpp"
#include "viz/parts/participant.hpp"

namespace {

namespace fs = std::filesystem;
using namespace transformer_kolu;
using viz::parts::Value;

constexpr size_t kIds = 16;

struct Course : kolu_test::CourseKernel {
    // The earlier blocks of a 16-id prompt.
    Value blocks() const {
        auto [ids, pieces] = kernel->encoder()->tokens(
            "Once upon a time there was a little girl who liked to play in the park with her dog");
        Value tokens = Value::array();
        for (size_t i = 0; i < kIds && i < ids.size(); ++i)
            tokens.push_back({{"id", ids[i]}, {"piece", pieces[i]}});
        return {{"prompt", {{"tokens", tokens}}}};
    }
};

Course& course() {
    static Course c;
    return c;
}

void run_ch4(benchmark::State& state, const fs::path& root) {
    auto& c = course();
    const size_t jobs = static_cast<size_t>(state.range(0));
    auto manifest = runner::manifest_at(root).value();
    launch::ChildEnv env{kolu_test::tool_path(), c.dir / "model.q4", c.dir / "model/tokenizer.json",
                         true};
    viz::parts::Participant runner(manifest, root / "kolu", env, jobs, 1.0);
    viz::data::BlockRequest request{{}, c.blocks()};
    double part_ms = 0, starts = 0, wall_ms = 0;
    for (auto _ : state) {
        viz::parts::Memo memo;
        viz::parts::CallLog log;
        viz::parts::Cached cached(runner, memo, log, "ch4");
        auto r = viz::data::run_block(cached, *c.kernel, "p", "ch4", request);
        if (!r.outcome.ok()) {
            state.SkipWithError(r.outcome.error().status.c_str());
            return;
        }
        if (!r.outcome.value().at("verify").at("ch4_checks").get<bool>()) {
            state.SkipWithError("a check failed");
            return;
        }
        for (const auto& rec : cached.calls())
            if (!rec.cached) part_ms += static_cast<double>(rec.ms), starts += 1;
        wall_ms += static_cast<double>(r.ms);
        state.counters["pack_max_err"] =
            r.outcome.value().at("ch4").at("checks").at("pack_max_err").get<double>();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["starts"] = starts / n;
    state.counters["mean_part_ms"] = part_ms / starts;
    state.counters["ideal_ms"] = part_ms / n / static_cast<double>(jobs);
    state.counters["ratio"] = wall_ms / (part_ms / static_cast<double>(jobs));
}

void BM_Ch4FastParticipant(benchmark::State& state) {
    kolu_test::TempDir root;
    fs::create_directories(root / "kolu");
    kolu_test::write_fast_participant(root.path());
    run_ch4(state, root.path());
}
BENCHMARK(BM_Ch4FastParticipant)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_Ch4PythonParticipant(benchmark::State& state) {
    kolu_test::TempDir root;
    fs::copy(fs::path(KOLU_TEST_SOURCE_DIR) / "course/participant/kolu", root / "kolu",
             fs::copy_options::recursive);
    run_ch4(state, root.path());
}
BENCHMARK(BM_Ch4PythonParticipant)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_Ch4Pack(benchmark::State& state) {
    // Rows of the block's sizes: per layer 6 tables of 16 x 288 and one of 96 x 288; 3 of 256 x 48.
    auto table = [](size_t rows, size_t cols, double seed) {
        viz::data::Rows64 t(rows, std::vector<double>(cols));
        for (size_t r = 0; r < rows; ++r)
            for (size_t c = 0; c < cols; ++c) t[r][c] = 3.0 * std::sin(seed + 0.37 * r + 1.91 * c);
        return t;
    };
    std::vector<viz::data::Rows64> tables;
    for (size_t l = 0; l < 6; ++l) {
        for (size_t i = 0; i < 6; ++i) tables.push_back(table(kIds, 288, l * 7 + i));
        tables.push_back(table(kIds * 6, 288, l * 7 + 6));
    }
    for (size_t i = 0; i < 3; ++i) tables.push_back(table(256, 48, 100 + i));
    size_t b64 = 0;
    for (auto _ : state) {
        double err = 0.0;
        b64 = 0;
        for (const auto& t : tables)
            b64 += viz::data::ch4::packed(t, err)->at("b64").get_ref<const std::string&>().size();
        benchmark::DoNotOptimize(err);
    }
    state.counters["b64_bytes"] = static_cast<double>(b64);
}
BENCHMARK(BM_Ch4Pack)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
