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
BENCHMARK(BM_ReferenceLadderProcesses)->Unit(benchmark::kMillisecond)->UseRealTime();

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
