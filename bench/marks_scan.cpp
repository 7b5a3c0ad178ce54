// Scanning a participant tree: 200 source files of 100 lines each, all fifteen regions marked.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "marks.hpp"
#include "support/tmpdir.hpp"

namespace {
using namespace transformer_kolu::marks;

// Built once, on the first call, and kept for the whole process, so each benchmark reuses the same
// tree and its writing never falls inside a timed loop. Extensions cycle with f % 5, so files 0,
// 5, 10… are Python with a "#" lead and the rest use "//".
const kolu_test::TempDir& tree() {
    static std::unique_ptr<kolu_test::TempDir> dir = [] {
        auto t = std::make_unique<kolu_test::TempDir>();
        const char* exts[] = {"py", "rs", "c", "js", "go"};
        for (int f = 0; f < 200; ++f) {
            std::string ext = exts[f % 5];
            std::string lead = ext == "py" ? "#" : "//";
            std::string src;
            int line = 0;
            // Every added line raises `line`, which is the count the filler loop below stops on.
            auto add = [&](const std::string& s) {
                src += s + "\n";
                ++line;
            };
            // Only files 0 to 14 get a region, one each, named in order from REGION_NAMES, so
            // BM_Scan expects exactly 15. Each region takes 22 lines: the fn mark, 20 tagged body
            // lines and the end mark.
            if (f < 15) {
                std::string name(REGION_NAMES[static_cast<size_t>(f)]);
                add(lead + " kolu:fn " + name);
                for (int i = 0; i < 20; ++i) add("    value_" + std::to_string(i) + " = compute(x, 288)  " + lead + " [03.2]");
                add(lead + " kolu:end " + name);
            }
            while (line < 100) {
                if (line % 10 == 0) add(lead + " helper " + std::to_string(line) + ": explains the next lines");
                else if (line % 10 == 5) add("def helper_" + std::to_string(line) + "(a, b):");
                else add("    result = \"text [x] #\" + str(a * " + std::to_string(line) + ") " + lead + " note");
            }
            // Each file sits in its own directory, src/mod0 to src/mod199.
            t->write("src/mod" + std::to_string(f) + "/file." + ext, src);
        }
        // Two files outside src: a plain README and the script that the rope command points to.
        t->write("README.md", "# readme\n");
        t->write("parts/rope.py", "import model\nprint(model.rope())\n");
        return t;
    }();
    return *dir;
}

// Built once and shared. The rope command names a file that exists in the tree, while build runs
// make with no file argument.
const Commands& commands() {
    static const Commands c = {{"rope", {"python3", "parts/rope.py"}}, {"build", {"make"}}};
    return c;
}

// tree() runs before the loop, so only scan itself is timed.
void BM_Scan(benchmark::State& state) {
    const auto& t = tree();
    for (auto _ : state) {
        Scan s = scan(t.path(), commands());
        benchmark::DoNotOptimize(s.regions.size());
        if (s.regions.size() != 15) state.SkipWithError("expected 15 regions");
    }
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond);

// Adds serializing the marks and a readability report, for a locale and three case names, to each
// scan. DoNotOptimize keeps both results from being dropped.
void BM_ScanCoverageReadability(benchmark::State& state) {
    const auto& t = tree();
    ReadCtx ctx{"ja_JP", {"case_1", "case_2", "story_3"}};
    for (auto _ : state) {
        Scan s = scan(t.path(), commands());
        benchmark::DoNotOptimize(qent_core::json::to_string(s.marks_json()));
        benchmark::DoNotOptimize(to_json(s.readability(ctx)));
    }
}
BENCHMARK(BM_ScanCoverageReadability)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
