// The per-prompt memo: one run per distinct call, shared by concurrent callers, failures kept.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/kernel_world.hpp"
#include "support/viz_fakes.hpp"
#include "viz/parts/memo.hpp"

namespace {

using namespace transformer_kolu::viz::parts;
namespace json = qent_core::json;
using kolu_test::ScriptedRunner;

using kolu_test::J;

// The two requests differ only in how their numbers are spelled: 1 and 2 against 1.0 and 2.0. The
// test expects both to land on one memo entry. The second view, under another via name, gets the
// first run's answer marked cached with that run's 42 ms, and forward starts only once.
TEST(Memo, SpellingVariantsShareOneRun) {
    ScriptedRunner runner([](std::string_view, const Value&) { return kolu_test::answer(J(R"({"logits":[1]})"), 42); });
    Memo memo;
    CallLog log;
    // Both views share the runner, the memo and the log and differ only in their via name. The log
    // keeps that name per entry, so the entry made through "lens" can be told apart.
    Cached a(runner, memo, log, "logits"), b(runner, memo, log, "lens");
    auto first = a.call("forward", J(R"({"tokens":[1,2]})"));
    auto second = b.call("forward", J(R"({"tokens":[1.0,2.0]})"));
    ASSERT_TRUE(first.ok() && second.ok());
    // The caller whose call started the run gets cached false; a later caller of the same key is
    // told it was served from the memo.
    EXPECT_FALSE(first->cached);
    EXPECT_TRUE(second->cached);
    EXPECT_EQ(second->ms, 42u);
    EXPECT_EQ(runner.started("forward"), 1);
    // Every view of the run sees the records of all its blocks.
    EXPECT_EQ(a.calls(), (std::vector<CallRecord>{{"forward", 42, false, true}, {"forward", 42, true, true}}));
    // The log gets one entry per call, the cached call included, in call order.
    auto entries = log.since(0).entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].via, "lens");
    EXPECT_TRUE(entries[1].cached);
}

// Eight threads ask for the same softmax request while the scripted runner spins. The test expects
// seven of them to wait for the one run rather than start their own, giving one start, seven
// cached results and seven cached log entries.
TEST(Memo, ConcurrentCallersWaitForOneRun) {
    // The runner polls this flag every millisecond and answers only once it is set, which holds
    // the one run open while the other callers arrive.
    std::atomic<bool> release{false};
    ScriptedRunner runner([&](std::string_view, const Value&) {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return kolu_test::answer(J(R"({"y":[1]})"));
    });
    Memo memo;
    CallLog log;
    std::vector<std::thread> ts;
    std::atomic<int> cached{0}, done{0};
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&] {
            // Each thread builds its own Cached view over the shared memo and log, so any sharing
            // between threads has to come from the memo.
            Cached view(runner, memo, log, "b");
            auto r = view.call("softmax", J(R"({"x":[1]})"));
            if (r.ok() && r->cached) ++cached;
            ++done;
        });
    // After 50 ms no thread may have returned, since each one is either the running call or
    // waiting on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(done.load(), 0);
    release = true;
    for (auto& t : ts) t.join();
    EXPECT_EQ(runner.started("softmax"), 1);
    // Seven, not eight: the caller that ran the part gets cached false.
    EXPECT_EQ(cached.load(), 7);
    int logged_cached = 0;
    // e.cached is a bool, so the sum counts the cached entries.
    for (const auto& e : log.since(0).entries) logged_cached += e.cached;
    EXPECT_EQ(logged_cached, 7);
}

// A failure is kept like an answer: the second call gets the same error without a second start.
// Yet both log entries say uncached, while the view's own records mark the second call cached.
TEST(Memo, AFailureIsRunOnceAndLoggedUncached) {
    // The 9 is the ms this failure carries, which the second record below repeats.
    ScriptedRunner runner([](std::string_view, const Value&) { return kolu_test::failed("ffn", "broken", 9); });
    Memo memo;
    CallLog log;
    Cached view(runner, memo, log, "b");
    auto a = view.call("ffn", J(R"({"x":[1]})"));
    auto b = view.call("ffn", J(R"({"x":[1]})"));
    ASSERT_FALSE(a.ok());
    ASSERT_FALSE(b.ok());
    // Equal errors show the second call got the kept failure, not a new one.
    EXPECT_EQ(a.error(), b.error());
    EXPECT_EQ(runner.started("ffn"), 1);
    auto entries = log.since(0).entries;
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) {
        EXPECT_FALSE(e.ok);
        EXPECT_FALSE(e.cached);
    }
    // The records keep the run's own ms and mark the second as cached.
    EXPECT_EQ(view.calls()[1], (CallRecord{"ffn", 9, true, false}));
}

// The runner declares only softmax, so a call to rope is refused before it reaches the memo or the
// runner: nothing is logged, nothing is recorded and nothing starts.
TEST(Memo, UndeclaredPartsLeaveNoTrace) {
    ScriptedRunner runner([](std::string_view, const Value&) { return kolu_test::answer(J("{}")); }, {"softmax"});
    Memo memo;
    CallLog log;
    Cached view(runner, memo, log, "b");
    auto r = view.call("rope", J("{}"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, "not declared in kolu/parts.json");
    EXPECT_TRUE(log.since(0).entries.empty());
    EXPECT_TRUE(view.calls().empty());
    // started_total counts starts across every part, so zero means no program ran at all.
    EXPECT_EQ(runner.started_total(), 0);
}

// A runner that throws becomes a failure for the part. A std::exception gives its message after
// "the call panicked: ", and any other thrown value gives "(no message)". The converted failure is
// memoized, so the second of two calls gets the same status without a second start.
TEST(Memo, AnExceptionInTheRunnerBecomesAFailureForEveryCaller) {
    struct Case {
        std::function<void()> thrower;
        std::string status;
    };
    const Case cases[] = {
        {[] { throw std::runtime_error("index 9 out of range"); }, "the call panicked: index 9 out of range"},
        {[] { throw 7; }, "the call panicked: (no message)"},
    };
    for (const auto& c : cases) {
        // The return type is written out because the lambda's only return statement follows a call
        // that always throws here.
        ScriptedRunner runner([&](std::string_view, const Value&) -> transformer_kolu::viz::parts::Run { c.thrower(); return kolu_test::answer(J("{}")); });
        Memo memo;
        CallLog log;
        Cached view(runner, memo, log, "b");
        for (int i = 0; i < 2; ++i) {
            auto r = view.call("mha", J("{}"));
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().status, c.status);
            EXPECT_EQ(r.error().part, "mha");
        }
        EXPECT_EQ(runner.started("mha"), 1);
    }
}

// Every real run here fails with "nope", so any success must come from store. The test walks store
// through five cases: a failure over a failure, an answer over a failure, a failure over an
// answer, a failure for a key never run, and an answer stored while that key's run is in flight.
TEST(Memo, StoreReplacesAFailureButNotARunningCall) {
    // mode is only read, never set, in this test, so it stays 0.
    std::atomic<int> mode{0};
    ScriptedRunner runner([&](std::string_view, const Value&) {
        return mode.load() == 0 ? kolu_test::failed("softmax", "nope") : kolu_test::answer(J(R"({"y":[2]})"));
    });
    Memo memo;
    CallLog log;
    Cached view(runner, memo, log, "b");
    Value req = J(R"({"x":[1]})");
    ASSERT_FALSE(view.call("softmax", req).ok());
    // A failed page run is not kept; a successful one replaces the stored failure.
    memo.store("softmax", key::write(req), kolu_test::failed("softmax", "again"));
    EXPECT_FALSE(view.call("softmax", req).ok());
    // The stored answer carries 11 ms, which the cached read below must report in place of a
    // measured time.
    memo.store("softmax", key::write(req), kolu_test::answer(J(R"({"y":[3]})"), 11));
    auto r = view.call("softmax", req);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->cached);
    EXPECT_EQ(r->value(), J(R"({"y":[3]})"));
    EXPECT_EQ(r->ms, 11u);
    // Still one start: the answer came from the store, not from a run.
    EXPECT_EQ(runner.started("softmax"), 1);
    // A failed page run leaves the stored answer, and is not kept for a request never run.
    memo.store("softmax", key::write(req), kolu_test::failed("softmax", "later"));
    r = view.call("softmax", req);
    ASSERT_TRUE(r.ok()) << r.error().status;
    EXPECT_EQ(r->value(), J(R"({"y":[3]})"));
    const Value fresh = J(R"({"x":[2]})");
    memo.store("softmax", key::write(fresh), kolu_test::failed("softmax", "later"));
    // The failure stored for fresh was not kept, so this call runs the part and gets the runner's
    // own "nope", making the second start.
    auto ran = view.call("softmax", fresh);
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().status, "nope");
    EXPECT_EQ(runner.started("softmax"), 2);

    // While the first call runs, a store leaves its slot alone.
    std::atomic<bool> release{false};
    ScriptedRunner slow([&](std::string_view, const Value&) {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return kolu_test::answer(J(R"({"y":[1]})"));
    });
    // A new memo, so req has no entry when the slow call begins.
    Memo memo2;
    Cached view2(slow, memo2, log, "b");
    std::thread t([&] { view2.call("softmax", req); });
    while (slow.started("softmax") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // This store comes after the slow run's start was seen, so it lands while the run is in
    // progress and the in-flight slot is expected to ignore it.
    memo2.store("softmax", key::write(req), kolu_test::answer(J(R"({"y":[9]})")));
    release = true;
    t.join();
    // The memo keeps the run's own y of 1, not the stored 9, and this call is served from it.
    EXPECT_EQ(view2.call("softmax", req)->value(), J(R"({"y":[1]})"));
}

// Callers share the memo's answer; one that changes its own (as a checking layer may) leaves the
// answer every other caller, earlier or later, reads untouched.
TEST(Memo, AnEditedAnswerStaysTheCallersOwn) {
    ScriptedRunner runner([](std::string_view, const Value&) { return kolu_test::answer(J(R"({"logits":[1,2]})")); });
    Memo memo;
    CallLog log;
    Cached view(runner, memo, log, "b");
    const Value req = J(R"({"tokens":[1]})");
    auto first = view.call("forward", req);
    auto second = view.call("forward", req);
    ASSERT_TRUE(first.ok() && second.ok());
    // edit() gives this result a value of its own to change; here logits[0] becomes 7 in second
    // alone.
    second->edit()["logits"][0] = 7;
    EXPECT_EQ(second->value(), J(R"({"logits":[7,2]})"));
    EXPECT_EQ(first->value(), J(R"({"logits":[1,2]})"));
    auto third = view.call("forward", req);
    ASSERT_TRUE(third.ok());
    EXPECT_TRUE(third->cached);
    // A later caller still gets the untouched answer, so the edit reached neither the memo nor the
    // earlier result.
    EXPECT_EQ(third->value(), J(R"({"logits":[1,2]})"));
    EXPECT_EQ(runner.started("forward"), 1);
}

// Records the request line of every run.
class Lines final : public Runner {
public:
    // Records each line it is handed and always answers y 0.5, so a test can read what text a run
    // was given.
    transformer_kolu::viz::parts::Run run(std::string_view, const Value&, std::string_view line) override {
        seen.emplace_back(line);
        return kolu_test::answer(J(R"({"y":[0.5]})"));
    }
    // Every part counts as declared, so no call is refused before the run.
    bool declared(std::string_view) const override { return true; }
    std::vector<std::string> argv(std::string_view) const override { return {}; }
    std::vector<std::string> seen;
};

// The program gets the compact JSON of its request, and the entry is found under the key text,
// whether the two are one text (no integers) or two.
TEST(Memo, LineIsTheCompactRequestAndEntriesSitUnderTheKeyText) {
    // The first request has no integers, only fractions, a negative zero, exponents and an escaped
    // quote. The other two hold integers, for which the key text and the compact JSON need not be
    // the same text.
    const char* requests[] = {R"({"x":[0.5,-0.0,1e16,1e-7],"s":"\"q\""})",
                              R"({"layer":3,"xs":[[1.5,-2e-6]]})", R"({"tokens":[1,2,300]})"};
    for (const char* text : requests) {
        const Value req = J(text);
        Lines runner;
        Memo memo;
        CallLog log;
        Cached view(runner, memo, log, "b");
        ASSERT_TRUE(view.call("softmax", req).ok());
        // The program must be handed exactly json::to_string of the request, and only once.
        ASSERT_EQ(runner.seen, std::vector<std::string>{json::to_string(req)}) << text;
        Memo stored;
        // An answer stored under key::write(req) in a fresh memo must be found by a call with req:
        // it comes back cached, and the runner sees no second line.
        stored.store("softmax", key::write(req), kolu_test::answer(J(R"({"y":[2.5]})"), 5));
        Cached again(runner, stored, log, "b");
        auto r = again.call("softmax", req);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->cached) << text;
        EXPECT_EQ(runner.seen.size(), 1u) << text;
    }
}

}  // namespace
