// The organizer's run over the whole example course (`test --reference`, one process per case)
// beside the same golden cases answered in one process with the weights already loaded: the
// difference is what process start, loading and JSON cost on top of the reference's arithmetic.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qent_core/json.hpp"
#include "launch.hpp"
#include "reference.hpp"
#include "support/tmpdir.hpp"

namespace fs = std::filesystem;
namespace ref = transformer_kolu::reference;
namespace launch = transformer_kolu::launch;

namespace {

const char* const kParts[] = {"tokenize", "softmax", "rmsnorm", "rope",   "attention_head", "mha",
                              "ffn",      "block",   "forward", "sample", "generate"};

struct Course {
    kolu_test::TempDir dir;
    std::vector<std::pair<std::string, qent_core::json::Value>> cases;  // part, input
    Course() {
        auto made = kolu_test::run({std::string(KOLU_TEST_BIN_DIR) + "/make_course", dir.path()});
        if (made.status != 0) {
            std::fprintf(stderr, "make_course: %s\n", made.err.c_str());
            std::abort();
        }
        for (const char* part : kParts) {
            auto g = qent_core::json::parse(
                kolu_test::read_file(dir / ("tests/golden/" + std::string(part) + ".json")));
            if (!g) std::abort();
            for (const auto& c : (*g)["cases"]) cases.emplace_back(part, c["input"]);
        }
    }
};

Course& course() {
    static Course c;
    return c;
}

void BM_ReferenceLadderProcesses(benchmark::State& state) {
    kolu_test::RunOptions o;
    o.cwd = course().dir.path();
    for (const char* v : {"KOLU_MODEL", "KOLU_TESTS", "KOLU_TOKENIZER", "KOLU_CHILD"})
        o.env[v] = std::nullopt;
    for (auto _ : state) {
        auto r = kolu_test::run_tool({"test", "--reference"}, o);
        if (r.status != 0) {
            state.SkipWithError("test --reference is not green");
            return;
        }
    }
    state.counters["cases"] = double(course().cases.size());
}
// Ten runs, reported as their median: single runs vary by tens of milliseconds.
BENCHMARK(BM_ReferenceLadderProcesses)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

// One `reference-part PART` process with one golden input of the part (the cases taken in turn),
// started, fed and collected by the test runner's own launcher: what one case of the ladder costs.
// Argument: the part's index in kParts.
void BM_ReferencePartProcess(benchmark::State& state) {
    auto& c = course();
    const std::string part = kParts[state.range(0)];
    state.SetLabel(part);
    std::vector<std::string> requests;
    for (const auto& [p, input] : c.cases)
        if (p == part) requests.push_back(qent_core::json::to_string(input));
    setenv("KOLU_SEED", "1", 1);
    const launch::ChildEnv env{kolu_test::tool_path(), c.dir / "model.q4", c.dir / "model/tokenizer.json",
                               false};
    const launch::Launcher launcher({kolu_test::tool_path(), "reference-part", part}, c.dir.path(), env);
    size_t next = 0;
    for (auto _ : state) {
        auto ex = launcher.run(requests[next++ % requests.size()], std::chrono::seconds(60));
        if (!ex || !ex->status || !ex->status->success()) {
            state.SkipWithError((part + " fails").c_str());
            return;
        }
    }
}
BENCHMARK(BM_ReferencePartProcess)
    ->DenseRange(0, std::size(kParts) - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

// The tool printing its usage: the floor every process of the ladder pays.
void BM_BareToolProcess(benchmark::State& state) {
    const launch::Launcher launcher({kolu_test::tool_path()}, course().dir.path(),
                                    launch::ChildEnv{kolu_test::tool_path(), {}, std::nullopt, false});
    for (auto _ : state) {
        auto ex = launcher.run(std::nullopt, std::chrono::seconds(60));
        if (!ex) {
            state.SkipWithError("the tool does not start");
            return;
        }
    }
}
BENCHMARK(BM_BareToolProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
