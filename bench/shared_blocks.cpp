// The lens block for a 16-id prompt on the course-sized model, its parts answered by the fast test
// participant at --jobs 4, beside the same block with every answer replayed from memory (parsed
// and checked as the part runner does, but no program started): the replay is the block's own
// arithmetic and JSON, and app_share is its part of the real block's wall time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "launch.hpp"
#include "runner.hpp"
#include "support/course_writer.hpp"
#include "support/fast_participant.hpp"
#include "support/tmpdir.hpp"
#include "viz/data/mod.hpp"
#include "viz/kernel.hpp"
#include "viz/parts/memo.hpp"
#include "viz/parts/participant.hpp"

namespace fs = std::filesystem;
namespace data = transformer_kolu::viz::data;
namespace vparts = transformer_kolu::viz::parts;
using qent_core::json::Value;

namespace {

constexpr size_t kJobs = 4;

// Passes runs through and keeps every answer's text by request line.
class Recorder final : public vparts::Runner {
public:
    explicit Recorder(vparts::Runner& inner) : inner_(inner) {}
    vparts::Run run(std::string_view part, const Value& args, std::string_view line) override {
        auto r = inner_.run(part, args, line);
        std::lock_guard lock(mu_);
        if (r.result)
            answers[std::string(part) + " " + std::string(line)] =
                qent_core::json::to_string(*r.result);
        return r;
    }
    bool declared(std::string_view part) const override { return inner_.declared(part); }
    std::vector<std::string> argv(std::string_view part) const override {
        return inner_.argv(part);
    }
    std::map<std::string, std::string> answers;

private:
    vparts::Runner& inner_;
    std::mutex mu_;
};

// Answers from the recorded texts, parsed and checked like a program's output.
class Replay final : public vparts::Runner {
public:
    explicit Replay(const std::map<std::string, std::string>& answers) : answers_(answers) {}
    vparts::Run run(std::string_view part, const Value& args, std::string_view line) override {
        auto it = answers_.find(std::string(part) + " " + std::string(line));
        if (it == answers_.end()) std::abort();
        auto v = qent_core::json::parse(it->second);
        if (!v || vparts::check_answer(part, args, *v)) std::abort();
        return vparts::Run{std::move(*v), 0};
    }
    bool declared(std::string_view) const override { return true; }
    std::vector<std::string> argv(std::string_view) const override { return {}; }

private:
    const std::map<std::string, std::string>& answers_;
};

struct World {
    kolu_test::TempDir dir;
    std::shared_ptr<transformer_kolu::viz::kernel::Kernel> kernel;
    std::unique_ptr<vparts::Participant> participant;
    std::string prompt = "There was a big tree with";
    Value blocks;

    World() {
        kolu_test::course::write_files(dir.path(), kolu_test::course::default_seed);
        fs::create_directories(dir / "kolu");
        kolu_test::write_fast_participant(dir.path());
        auto manifest = transformer_kolu::runner::manifest_at(dir.path());
        if (!manifest) std::abort();
        transformer_kolu::launch::ChildEnv env;
        env.bin = KOLU_TOOL_PATH;
        env.model = dir / "model.q4";
        env.tokenizer = dir / "model/tokenizer.json";
        participant =
            std::make_unique<vparts::Participant>(*manifest, dir / "kolu", env, kJobs, 1.0);
        auto k = transformer_kolu::viz::kernel::Kernel::load(env.model.string(),
                                                             env.tokenizer->string());
        if (!k) std::abort();
        kernel = *k;
        // BOS and 15 ids: the prompt's own tokens, then word ids after them.
        auto [ids, pieces] = kernel->encoder()->tokens(prompt);
        for (uint32_t id = 400; ids.size() < 16; ++id) ids.push_back(id);
        Value tokens = Value::array();
        for (uint32_t id : ids) tokens.push_back(Value{{"id", id}, {"piece", ""}});
        blocks = Value{{"prompt", {{"tokens", tokens}}}};
    }
    // One lens block on a fresh memo, so that every call runs.
    data::BlockRun lens(vparts::Runner& runner) {
        vparts::Memo memo;
        vparts::CallLog log;
        vparts::Cached cached(runner, memo, log, "lens");
        return data::run_block(cached, *kernel, prompt, "lens", data::BlockRequest{{}, blocks});
    }
};

double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
    return s(u.ru_utime) + s(u.ru_stime);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_LensBlock16IdsFastParticipantJobs4(benchmark::State& state) {
    World w;
    // The answers are recorded once, untimed (keeping their text costs the recorder a write of
    // every answer); the timed runs ask the participant directly.
    Recorder recorder(*w.participant);
    if (!w.lens(recorder).outcome) {
        state.SkipWithError("the recorded block failed");
        return;
    }
    Replay replay(recorder.answers);
    double wall = 0, app = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = w.lens(*w.participant);
        const double real = seconds_since(t0);
        if (!r.outcome) {
            state.SkipWithError(r.outcome.error().status.c_str());
            return;
        }
        t0 = std::chrono::steady_clock::now();
        auto again = w.lens(replay);
        const double own = seconds_since(t0);
        // The same block but for the heat rows' ms, which the replay does not spend.
        if (!again.outcome || (*again.outcome)["lens"] != (*r.outcome)["lens"] ||
            (*again.outcome)["heat_p"] != (*r.outcome)["heat_p"]) {
            state.SkipWithError("the replayed block differs");
            return;
        }
        state.SetIterationTime(real);
        wall += real;
        app += own;
    }
    state.counters["app_ms"] = benchmark::Counter(1000 * app, benchmark::Counter::kAvgIterations);
    state.counters["app_share"] = app / wall;
}
BENCHMARK(BM_LensBlock16IdsFastParticipantJobs4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The replay alone, on answers recorded once: the block's own work, for profiling it.
void BM_LensBlock16IdsReplayOnly(benchmark::State& state) {
    World w;
    Recorder recorder(*w.participant);
    if (!w.lens(recorder).outcome) {
        state.SkipWithError("the recorded block failed");
        return;
    }
    Replay replay(recorder.answers);
    const double cpu0 = process_cpu_seconds();
    for (auto _ : state) {
        auto r = w.lens(replay);
        if (!r.outcome) {
            state.SkipWithError(r.outcome.error().status.c_str());
            return;
        }
    }
    // CPU time of every thread of this process: the block's own work, less swayed than wall time
    // by what else the machine runs.
    state.counters["cpu_ms"] = benchmark::Counter(1000 * (process_cpu_seconds() - cpu0),
                                                  benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LensBlock16IdsReplayOnly)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
