// The test run's own cost per case: a whole run of 500 cases answered at once by /bin/cat,
// beside the bare cost of starting that program 500 times through the launcher.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "launch.hpp"
#include "qent_core/json.hpp"
#include "runner_run.hpp"
#include "support/model_writer.hpp"
#include "support/tmpdir.hpp"

namespace {

// Used both for the number of golden cases and for the items count, so the reported rate is per
// case.
constexpr int kCases = 500;
using qent_core::json::Value;

// A throwaway project: a default model, a parts map that sends softmax to /bin/cat, and a golden
// file whose expected output equals each case's input, so cat's echo passes every case.
struct Clone {
    kolu_test::TempDir dir;
    std::vector<std::string> requests;
    Clone() {
        kolu_test::write_q4_file(dir.path() / "model.q4", kolu_test::ModelSpec{});
        dir.write("kolu/parts.json", R"({"softmax":["/bin/cat"]})");
        Value cases = Value::array();
        for (int i = 0; i < kCases; ++i) {
            Value y = Value::array();
            // Case i holds 16 values 0.01·(i+k). For case 3 these are 0.03 up to 0.18.
            for (int k = 0; k < 16; ++k) y.push_back(0.01 * (i + k));
            Value c{{"name", "case_" + std::to_string(i)}, {"input", {{"y", y}}}, {"expect", {{"y", y}}}};
            // Taken before the move below, which leaves `c` empty. These texts are the exact
            // requests BM_Launch500Times sends.
            requests.push_back(qent_core::json::to_string(c["input"]));
            cases.push_back(std::move(c));
        }
        dir.write("tests/golden/softmax.json", Value{{"part", "softmax"}, {"cases", cases}}.dump());
    }
};

// Built once, on the first call, outside any timed loop.
Clone& clone() {
    static Clone c;
    return c;
}

// Runs `body` in the clone with standard output on the null device.
template <class F>
void quietly(F&& body) {
    // With SIGPIPE ignored, writing to a pipe whose reader is gone returns an error instead of
    // ending the benchmark process.
    std::signal(SIGPIPE, SIG_IGN);
    const auto here = std::filesystem::current_path();
    std::filesystem::current_path(clone().dir.path());
    // fd 1 is saved, pointed at the null device for the body, then restored before the copies are
    // closed. The working directory is returned to where it was.
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    body();
    dup2(saved, 1);
    close(saved);
    close(null);
    std::filesystem::current_path(here);
}

// The status is 0 only when the run yields the value 0. A run that fails outright counts as -1.
void BM_TestRun500Cases(benchmark::State& state) {
    transformer_kolu::runner::Options o;
    o.target = "softmax";
    for (auto _ : state) {
        int status = -1;
        quietly([&] {
            auto r = transformer_kolu::runner::run(o);
            status = r ? *r : -1;
        });
        if (status != 0) state.SkipWithError("the run was not green");
    }
    // With Iterations(3) this is 1500 items.
    state.SetItemsProcessed(state.iterations() * kCases);
}
BENCHMARK(BM_TestRun500Cases)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Launch500Times(benchmark::State& state) {
    namespace launch = transformer_kolu::launch;
    // The launcher starts /bin/cat in the clone's kolu directory.
    launch::ChildEnv env{"/bin/true", clone().dir.path() / "model.q4", std::nullopt, true};
    launch::Launcher cat({"/bin/cat"}, clone().dir.path() / "kolu", env);
    // Each iteration sends all 500 requests one after another, each with a 10-second limit. The
    // results are kept but not checked.
    for (auto _ : state) {
        for (const auto& req : clone().requests) {
            auto ex = cat.run(req, std::chrono::seconds(10));
            benchmark::DoNotOptimize(ex);
        }
    }
    state.SetItemsProcessed(state.iterations() * kCases);
}
BENCHMARK(BM_Launch500Times)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
