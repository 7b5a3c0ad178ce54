// The ch3 block for a 16-id prompt on the course-sized model, the fast test participant behind the
// real part runner at --jobs 4. Each iteration runs the block twice: once through the participant
// (a fresh memo, so every part program really starts), once with the same answers replayed from
// memory, which leaves only the application's own work: kernel products and weight rows, JSON,
// rounding. Target: that work under 10% of the block's wall time ("app_share" below 0.10).
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/course_writer.hpp"
#include "support/fast_participant.hpp"
#include "support/model_writer.hpp"
#include "support/tmpdir.hpp"
#include "viz/data/mod.hpp"
#include "viz/kernel.hpp"
#include "viz/parts/memo.hpp"
#include "viz/parts/participant.hpp"

namespace {

namespace viz = transformer_kolu::viz;
namespace runner = transformer_kolu::runner;
namespace launch = transformer_kolu::launch;
using qent_core::json::Value;
using Key = std::pair<std::string, std::string>;  // part, canonical request text

struct Course {
    kolu_test::TempDir dir;
    std::filesystem::path model = dir / "model.q4";
    std::shared_ptr<viz::kernel::Kernel> kernel;
    runner::Manifest manifest;
    Course() {
        kolu_test::write_q4_file(model, kolu_test::course::model_spec(3));
        auto k = viz::kernel::Kernel::load(model.string(), std::nullopt);
        if (!k) {
            std::fprintf(stderr, "%s\n", k.error().c_str());
            std::abort();
        }
        kernel = *k;
        for (const auto& part : kolu_test::ladder_parts())
            manifest[part] = {kolu_test::fast_part_path().string(), part};
    }
};

Course& course() {
    static Course c;
    return c;
}

// Passes calls through and keeps every answer.
class Recording final : public viz::parts::Parts {
public:
    explicit Recording(viz::parts::Parts& inner) : inner_(inner) {}
    viz::parts::CallResult call(std::string_view part, const Value& request) override {
        auto r = inner_.call(part, request);
        if (r.ok()) {
            std::lock_guard<std::mutex> g(mu_);
            answers_.insert_or_assign({std::string(part), viz::parts::key::write(request)}, *r);
        }
        return r;
    }
    bool declared(std::string_view part) const override { return inner_.declared(part); }
    std::vector<viz::parts::CallRecord> calls() const override { return {}; }
    std::map<Key, viz::parts::Called> answers() const { return answers_; }

private:
    viz::parts::Parts& inner_;
    std::mutex mu_;
    std::map<Key, viz::parts::Called> answers_;
};

// Answers from a recording, at no cost beyond finding the answer.
class Replay final : public viz::parts::Parts {
public:
    explicit Replay(std::map<Key, viz::parts::Called> answers) : answers_(std::move(answers)) {}
    viz::parts::CallResult call(std::string_view part, const Value& request) override {
        auto it = answers_.find({std::string(part), viz::parts::key::write(request)});
        if (it == answers_.end())
            return qent_core::err(viz::parts::CallError{std::string(part), {}, "not recorded", {}});
        return it->second;
    }
    bool declared(std::string_view) const override { return true; }
    std::vector<viz::parts::CallRecord> calls() const override { return {}; }

private:
    std::map<Key, viz::parts::Called> answers_;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU seconds of the whole process (all its threads), unaffected by time spent waiting for a core.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

viz::data::BlockRequest prompt16() {
    viz::data::BlockRequest request;
    Value tokens = Value::array();
    for (uint32_t i = 0; i < 16; ++i) tokens.push_back(Value{{"id", i == 0 ? 1 : 300 + 97 * i}, {"piece", ""}});
    request.blocks["prompt"]["tokens"] = tokens;
    return request;
}

void BM_Ch3BlockAppShare(benchmark::State& state) {
    Course& c = course();
    launch::ChildEnv env{kolu_test::tool_path(), c.model, std::nullopt, true};
    viz::parts::Participant participant(c.manifest, c.dir.path(), env, 4, 1.0);
    const auto request = prompt16();

    double wall = 0, app = 0, app_cpu = 0;
    for (auto _ : state) {
        viz::parts::Memo memo;
        viz::parts::CallLog log;
        viz::parts::Cached cached(participant, memo, log, "ch3");
        Recording recording(cached);
        auto t0 = std::chrono::steady_clock::now();
        auto run = viz::data::run_block(recording, *c.kernel, "", "ch3", request);
        const double w = seconds_since(t0);
        if (!run.outcome.ok()) {
            state.SkipWithError(run.outcome.error().status.c_str());
            return;
        }
        Replay replay(recording.answers());
        t0 = std::chrono::steady_clock::now();
        const double c0 = cpu_seconds();
        auto again = viz::data::run_block(replay, *c.kernel, "", "ch3", request);
        app_cpu += cpu_seconds() - c0;
        const double a = seconds_since(t0);
        benchmark::DoNotOptimize(again);
        state.SetIterationTime(w);
        wall += w;
        app += a;
    }
    state.counters["wall_ms"] = benchmark::Counter(1000 * wall / static_cast<double>(state.iterations()));
    state.counters["app_ms"] = benchmark::Counter(1000 * app / static_cast<double>(state.iterations()));
    state.counters["app_share"] = benchmark::Counter(wall > 0 ? app / wall : 0.0);
    // On a loaded machine the replay's wall time includes waiting for a core; its CPU time not.
    state.counters["app_cpu_share"] = benchmark::Counter(wall > 0 ? app_cpu / wall : 0.0);
}
BENCHMARK(BM_Ch3BlockAppShare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The application's own work alone, answers recorded once and replayed: where its time goes.
void BM_Ch3BlockReplayed(benchmark::State& state) {
    Course& c = course();
    launch::ChildEnv env{kolu_test::tool_path(), c.model, std::nullopt, true};
    viz::parts::Participant participant(c.manifest, c.dir.path(), env, 4, 1.0);
    const auto request = prompt16();
    viz::parts::Memo memo;
    viz::parts::CallLog log;
    viz::parts::Cached cached(participant, memo, log, "ch3");
    Recording recording(cached);
    if (!viz::data::run_block(recording, *c.kernel, "", "ch3", request).outcome.ok()) {
        state.SkipWithError("the recorded run failed");
        return;
    }
    Replay replay(recording.answers());
    for (auto _ : state) {
        auto run = viz::data::run_block(replay, *c.kernel, "", "ch3", request);
        benchmark::DoNotOptimize(run);
    }
}
BENCHMARK(BM_Ch3BlockReplayed)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
