// The organizer's run over the whole example course (`test --reference`, one process per case)
// beside the same golden cases answered in one process with the weights already loaded: the
// difference is what process start, loading and JSON cost on top of the reference's arithmetic.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qent_core/json.hpp"
#include "reference.hpp"
#include "support/tmpdir.hpp"

namespace fs = std::filesystem;
namespace ref = transformer_kolu::reference;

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
// start to exit: what each case of the ladder costs. Argument: the part's index in kParts; the bare
// tool (its usage, no part) is the floor every process pays.
void BM_ReferencePartProcess(benchmark::State& state) {
    auto& c = course();
    kolu_test::RunOptions o;
    o.cwd = c.dir.path();
    for (const char* v : {"KOLU_MODEL", "KOLU_TESTS", "KOLU_TOKENIZER", "KOLU_CHILD"})
        o.env[v] = std::nullopt;
    o.env["KOLU_SEED"] = "1";
    const std::string part = kParts[state.range(0)];
    state.SetLabel(part);
    std::vector<std::string> inputs;
    for (const auto& [p, input] : c.cases)
        if (p == part) inputs.push_back(qent_core::json::to_string(input) + "\n");
    size_t next = 0;
    for (auto _ : state) {
        o.stdin_data = inputs[next++ % inputs.size()];
        auto r = kolu_test::run_tool({"reference-part", part}, o);
        if (r.status != 0) {
            state.SkipWithError((part + " fails: " + r.err).c_str());
            return;
        }
    }
}
BENCHMARK(BM_ReferencePartProcess)
    ->DenseRange(0, std::size(kParts) - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

void BM_BareToolProcess(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(kolu_test::run_tool({}).status);
}
BENCHMARK(BM_BareToolProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

void BM_GoldenAnswersInProcess(benchmark::State& state) {
    auto& c = course();
    ref::Weights weights((c.dir / "model.q4").string(), (c.dir / "model/tokenizer.json").string());
    if (!weights.checkpoint() || !weights.encoder()) {
        state.SkipWithError("the course does not load");
        return;
    }
    setenv("KOLU_SEED", "1", 1);
    for (auto _ : state)
        for (const auto& [part, input] : c.cases) {
            auto a = ref::answer(part, ref::Mutation{}, input, weights);
            if (!a) {
                state.SkipWithError(("answer fails: " + a.error()).c_str());
                return;
            }
            benchmark::DoNotOptimize(a->data());
        }
    state.counters["cases"] = double(c.cases.size());
}
BENCHMARK(BM_GoldenAnswersInProcess)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
