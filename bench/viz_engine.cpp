// The visualizer's part-call layers over the fast test participant.
//   BM_LayersBesideLauncher  one fresh call through block recording, progress, memo and runner,
//                            alternated with the bare launcher running the same program; counters
//                            give both means and the layers' overhead per call
//   BM_LayersOverInstantRunner  the four layers' own cost over a runner answering in-process
//   BM_MemoHit               a call the memo already holds
//   BM_MemoHitCourseForward  the same for a 32000-logit answer
//   BM_SixteenCallersOneRun  16 threads asking one new call; "starts" must stay 1 per iteration
//   BM_ParBesideSequential   64 calls through par with --jobs 4, alternated with 16 sequential
//                            bare launches; "ratio" is their quotient
// Process start-up varies on a busy machine, so the side-by-side benchmarks alternate both ways
// within one loop.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "runner.hpp"
#include "support/fast_participant.hpp"
#include "support/kernel_world.hpp"
#include "support/tmpdir.hpp"
#include "viz/data/mod.hpp"
#include "viz/live/mod.hpp"
#include "viz/parts/memo.hpp"
#include "viz/parts/participant.hpp"

namespace {

namespace fs = std::filesystem;
using namespace transformer_kolu;
using viz::parts::Value;
using Clock = std::chrono::steady_clock;

struct World : kolu_test::KernelWorld {
    launch::ChildEnv env{kolu_test::tool_path(), files.model, files.tokenizer, true};
    fs::path kolu = dir.path() / "kolu";

    World() { fs::create_directories(kolu); }
    std::vector<std::string> argv(const std::string& part) const {
        return {kolu_test::fast_part_path().string(), part};
    }
    std::shared_ptr<viz::parts::Participant> participant(size_t jobs, std::vector<std::string> extra = {}) const {
        runner::Manifest m;
        for (const auto& p : kolu_test::ladder_parts()) {
            auto a = argv(p);
            a.insert(a.end(), extra.begin(), extra.end());
            m[p] = a;
        }
        return std::make_shared<viz::parts::Participant>(m, kolu, env, jobs, 1.0);
    }
};

Value softmax_request(int i) {
    return Value{{"x", {1.0, 2.0, static_cast<double>(i), 0.5}}};
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One call the way a block makes it: Scoped -> Tracked -> Cached -> Participant.
bool layered_call(viz::parts::Runner& runner, viz::parts::CallLog& log, const Value& req) {
    viz::parts::Memo memo;
    viz::parts::Cached cached(runner, memo, log, "bench");
    viz::live::Slot slot;
    std::atomic<bool> dropped{false};
    viz::live::Tracked tracked(cached, slot, dropped);
    viz::data::Scoped scoped(tracked);
    return scoped.call("softmax", req).ok();
}

bool bare_call(const launch::Launcher& l, const Value& req) {
    auto limit = std::chrono::seconds(10);
    auto ex = l.run(qent_core::json::to_string(req), limit);
    return ex && launch::object(*ex, limit).ok();
}

void BM_LayersBesideLauncher(benchmark::State& state) {
    World w;
    auto p = w.participant(4);
    launch::Launcher bare(w.argv("softmax"), w.kolu, w.env);
    viz::parts::CallLog log;
    double layered = 0, direct = 0;
    std::vector<double> diffs;  // per iteration: layered minus bare
    int i = 0;
    for (auto _ : state) {
        double before_l = layered, before_d = direct;
        // Which way goes first alternates, so neither pays for going first.
        Value req = softmax_request(i);
        bool layered_first = i++ % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            auto t0 = Clock::now();
            if (layered_first == (turn == 0)) {
                if (!layered_call(*p, log, req)) state.SkipWithError("layered call failed");
                layered += seconds(Clock::now() - t0);
            } else {
                if (!bare_call(bare, req)) state.SkipWithError("bare call failed");
                direct += seconds(Clock::now() - t0);
            }
        }
        diffs.push_back((layered - before_l) - (direct - before_d));
    }
    double n = static_cast<double>(state.iterations());
    state.counters["layers_ms"] = 1e3 * layered / n;
    state.counters["launcher_ms"] = 1e3 * direct / n;
    state.counters["overhead_ms"] = 1e3 * (layered - direct) / n;
    // The median difference shrugs off the odd launch the machine's load stretched.
    std::nth_element(diffs.begin(), diffs.begin() + diffs.size() / 2, diffs.end());
    state.counters["median_overhead_ms"] = diffs.empty() ? 0.0 : 1e3 * diffs[diffs.size() / 2];
}
BENCHMARK(BM_LayersBesideLauncher)->Unit(benchmark::kMillisecond)->Iterations(200);

// The same four layers over a runner that answers at once: their own cost, without the process.
class InstantRunner final : public viz::parts::Runner {
public:
    viz::parts::Run run(std::string_view, const Value& args, std::string_view) override {
        Value y = Value::array();
        for (size_t i = 0; i < args.at("x").size(); ++i) y.push_back(0.25);
        return viz::parts::Run{Value{{"y", y}}, 1};
    }
    bool declared(std::string_view) const override { return true; }
    std::vector<std::string> argv(std::string_view) const override { return {"instant"}; }
};

void BM_LayersOverInstantRunner(benchmark::State& state) {
    InstantRunner runner;
    viz::parts::CallLog log;
    int i = 0;
    for (auto _ : state)
        if (!layered_call(runner, log, softmax_request(i++))) state.SkipWithError("call failed");
}
BENCHMARK(BM_LayersOverInstantRunner)->Unit(benchmark::kMicrosecond);

void BM_MemoHit(benchmark::State& state) {
    World w;
    auto p = w.participant(4);
    viz::parts::CallLog log;
    viz::parts::Memo memo;
    viz::parts::Cached cached(*p, memo, log, "bench");
    // The small model's forward answer: 300 logits.
    Value req{{"tokens", {1, 260, 261}}};
    if (!cached.call("forward", req).ok()) state.SkipWithError("forward failed");
    for (auto _ : state) {
        auto r = cached.call("forward", req);
        if (!r.ok() || !r->cached) state.SkipWithError("not a hit");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_MemoHit)->Unit(benchmark::kMicrosecond);

// A hit on a course-sized forward answer (32000 logits): the stored answer is shared, not copied.
void BM_MemoHitCourseForward(benchmark::State& state) {
    class Forward final : public viz::parts::Runner {
    public:
        viz::parts::Run run(std::string_view, const Value&, std::string_view) override {
            Value logits = Value::array();
            for (int i = 0; i < 32000; ++i) logits.push_back(0.001 * i);
            return viz::parts::Run{Value{{"logits", logits}}, 1};
        }
        bool declared(std::string_view) const override { return true; }
        std::vector<std::string> argv(std::string_view) const override { return {"forward"}; }
    } runner;
    viz::parts::CallLog log;
    viz::parts::Memo memo;
    viz::parts::Cached cached(runner, memo, log, "bench");
    Value req{{"tokens", {1, 2, 3}}};
    cached.call("forward", req);
    for (auto _ : state) benchmark::DoNotOptimize(cached.call("forward", req));
}
BENCHMARK(BM_MemoHitCourseForward)->Unit(benchmark::kMicrosecond);

void BM_SixteenCallersOneRun(benchmark::State& state) {
    World w;
    fs::path counter = w.dir.path() / "starts";
    auto p = w.participant(4, {"--count", counter.string()});
    viz::parts::CallLog log;
    int i = 0;
    size_t worst = 0;
    for (auto _ : state) {
        fs::remove(counter);
        viz::parts::Memo memo;
        Value req = softmax_request(i++);
        std::vector<std::thread> ts;
        for (int t = 0; t < 16; ++t)
            ts.emplace_back([&] {
                viz::parts::Cached cached(*p, memo, log, "bench");
                benchmark::DoNotOptimize(cached.call("softmax", req));
            });
        for (auto& t : ts) t.join();
        worst = std::max(worst, kolu_test::lines_of(kolu_test::read_file(counter)).size());
    }
    state.counters["starts"] = static_cast<double>(worst);
}
BENCHMARK(BM_SixteenCallersOneRun)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

void BM_ParBesideSequential(benchmark::State& state) {
    World w;
    auto p = w.participant(4);
    launch::Launcher bare(w.argv("softmax"), w.kolu, w.env);
    viz::parts::CallLog log;
    double par = 0, seq = 0;
    int base = 0;
    for (auto _ : state) {
        std::vector<viz::data::Call> calls;
        for (int k = 0; k < 64; ++k) calls.push_back({"softmax", softmax_request(base + k)});
        base += 64;
        viz::parts::Memo memo;
        viz::parts::Cached cached(*p, memo, log, "bench");
        viz::data::Ctx ctx{cached, *w.kernel, "p"};
        auto t0 = Clock::now();
        if (!ctx.par(calls).ok()) state.SkipWithError("par failed");
        auto t1 = Clock::now();
        for (int k = 0; k < 16; ++k)
            if (!bare_call(bare, softmax_request(k))) state.SkipWithError("bare call failed");
        auto t2 = Clock::now();
        par += seconds(t1 - t0);
        seq += seconds(t2 - t1);
    }
    double n = static_cast<double>(state.iterations());
    state.counters["par64_ms"] = 1e3 * par / n;
    state.counters["seq16_ms"] = 1e3 * seq / n;
    state.counters["ratio"] = par / seq;
}
BENCHMARK(BM_ParBesideSequential)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
