// Live runs: block threads, dependencies, progress lines, eviction, drops and the page's calls.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "support/fast_participant.hpp"
#include "support/kernel_world.hpp"
#include "support/tmpdir.hpp"
#include "support/viz_fakes.hpp"
#include "viz/live/mod.hpp"

namespace {

using namespace transformer_kolu::viz;
using live::Live;
namespace json = qent_core::json;
using Value = qent_core::json::Value;

using kolu_test::J;

// A participant whose tokenize and forward/softmax answer, unless told to fail.
struct World : kolu_test::KernelWorld {
    // mu guards printed, because the print callback is run by the block threads while the test
    // reads the lines.
    std::mutex mu;
    std::vector<std::string> printed;
    std::string fail;  // the part that fails, with an empty status
    // The scripted runner fails the part named by fail with an empty status. Otherwise tokenize
    // gives three ids and pieces, forward gives two logits, and softmax gives two probabilities.
    // Any other part fails with a two-line status.
    std::shared_ptr<kolu_test::ScriptedRunner> runner = std::make_shared<kolu_test::ScriptedRunner>(
        [this](std::string_view part, const Value&) -> parts::Run {
            if (part == fail) return kolu_test::failed(std::string(part), "");
            if (part == "tokenize") return kolu_test::answer(J(R"({"ids":[1,260,261],"pieces":["<s>","T","h"]})"));
            if (part == "forward") return kolu_test::answer(J(R"({"logits":[0.5,0.25]})"));
            if (part == "softmax") return kolu_test::answer(J(R"({"y":[0.6,0.4]})"));
            return kolu_test::failed(std::string(part), "not in this test\nsecond line");
        });
    std::shared_ptr<Live> live = std::make_shared<Live>(
        runner, kernel, std::vector<transformer_kolu::story::StoryCase>{}, 1,
        [this](const std::string& line) {
            std::lock_guard<std::mutex> g(mu);
            printed.push_back(line);
        });

    Value block(const std::string& prompt, const std::string& name) {
        // Starts the named block on the prompt's run and blocks until its slot holds the result
        // envelope.
        return *Live::start(live, live->run_for(prompt), name)->wait();
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(mu);
        return printed;
    }
};

TEST(Live, BlocksWaitForTheirDependenciesAndShareSlots) {
    World w;
    Value logits = w.block("p", "logits");
    ASSERT_TRUE(logits.at("ok").get<bool>()) << logits;
    // softmax_top10 has two entries because the scripted softmax returns only two values.
    EXPECT_EQ(logits.at("data").at("softmax_top10").size(), 2u);
    auto run = w.live->run_for("p");
    // Starting the same block twice on one run returns the same slot. tokenize and forward each
    // started once, so the dependencies' work was shared.
    EXPECT_EQ(Live::start(w.live, run, "logits"), Live::start(w.live, run, "logits"));
    EXPECT_EQ(w.runner->started("tokenize"), 1);
    EXPECT_EQ(w.runner->started("forward"), 1);

    // checks waits for prompt and steps; ch2 afterwards reuses both.
    Value checks = w.block("p", "checks");
    // checks depends on steps, and steps fails because the runner answers none of its parts.
    // checks therefore reports after "steps" with the very error stored in the steps slot.
    EXPECT_EQ(run->slots.count("steps"), 1u);
    EXPECT_FALSE(checks.at("ok").get<bool>());
    EXPECT_EQ(checks.at("after"), "steps");
    EXPECT_EQ(checks.at("error"), run->slots.at("steps")->wait()->at("error"));
    auto steps_slot = run->slots.at("steps");
    w.block("p", "ch2");
    EXPECT_EQ(run->slots.at("steps"), steps_slot);
    EXPECT_EQ(w.runner->started("tokenize"), 1);

    auto slot = run->slots.at("logits");
    // progress is read under the slot's own mutex. The logits block made two calls (forward and
    // softmax), and the progress text is the serialized progress value.
    std::lock_guard<std::mutex> g(slot->mu);
    EXPECT_EQ(slot->progress.done, 2u);
    EXPECT_EQ(slot->progress.expected, 2u);
    EXPECT_EQ(*slot->progress.text, json::to_string(*slot->progress.value));
}

TEST(Live, AFailedDependencyFillsTheBlockWithoutCallingParts) {
    World w;
    // With tokenize failing, the prompt block fails. logits reports after "prompt", makes no
    // calls, and forward never starts.
    w.fail = "tokenize";
    Value logits = w.block("p", "logits");
    EXPECT_EQ(logits.at("ok"), false);
    EXPECT_EQ(logits.at("after"), "prompt");
    EXPECT_EQ(logits.at("error").at("part"), "tokenize");
    EXPECT_EQ(logits.at("calls"), Value::object());
    EXPECT_EQ(w.runner->started("forward"), 0);
    // The only line printed is the prompt's failure. Its status is empty, so the text says
    // "failed".
    EXPECT_EQ(w.lines(), std::vector<std::string>{"  prompt \u00b7 tokenize \u2014 failed"});
}

TEST(Live, ProgressLinesAndFailureText) {
    World w;
    w.block("p", "logits");
    auto lines = w.lines();
    // One line per finished block: prompt made 1 call (tokenize) and logits made 2.
    ASSERT_EQ(lines.size(), 2u);
    // The seconds are the block's wall time, which a loaded machine stretches: only their form is
    // fixed.
    const std::regex seconds(" \u00b7 [0-9]+\\.[0-9] s$");
    EXPECT_EQ(std::regex_replace(lines[0], seconds, " \u00b7 S"), "  prompt \u00b7 1 calls \u00b7 S");
    EXPECT_EQ(std::regex_replace(lines[1], seconds, " \u00b7 S"), "  logits \u00b7 2 calls \u00b7 S");
    // Failure text is the part name, a dash, then the first line of the status. A line ends at \r
    // or \n, so a leading newline leaves the text empty, and an empty status reads "failed".
    const std::pair<const char*, const char*> cases[] = {
        {"", "softmax \u2014 failed"},
        {"one\r\ntwo", "softmax \u2014 one"},
        {"one\ntwo", "softmax \u2014 one"},
        {"\nrest", "softmax \u2014 "},
    };
    for (const auto& [status, line] : cases)
        EXPECT_EQ(live::failure(parts::CallError{"softmax", {}, status, {}}), line);
}

TEST(Live, AFifthPromptEvictsTheLeastRecentlyUsed) {
    World w;
    // Live keeps four runs. run_for on a kept prompt makes it the most recent, and a fifth prompt
    // evicts the least recently used.
    auto first = w.live->run_for("a");
    w.block("a", "prompt");
    for (const char* p : {"b", "c", "d"}) w.live->run_for(p);
    EXPECT_EQ(w.live->run_for("a"), first);  // used again: now the most recent
    w.live->run_for("e");                      // evicts "b"
    std::vector<std::string> kept;
    for (const auto& r : w.live->runs()) kept.push_back(r->prompt);
    // runs() lists the runs from least to most recently used.
    EXPECT_EQ(kept, (std::vector<std::string>{"c", "d", "a", "e"}));
    w.live->run_for("f");  // evicts "c"
    w.live->run_for("g");  // evicts "d"
    w.live->run_for("h");  // evicts "a"
    auto again = w.live->run_for("a");
    EXPECT_NE(again, first);
    EXPECT_TRUE(first->dropped.load());  // nobody can ask for its blocks again: its work stops
    w.block("a", "prompt");
    // The new run for "a" is a different object with its own memo, so tokenize starts a second
    // time.
    EXPECT_EQ(w.runner->started("tokenize"), 2);  // the new run's memo is empty
}

TEST(Live, RerunDropsTheRunAndItsLaterCalls) {
    World w;
    auto run = w.live->run_for("p");
    w.live->run_for("q");
    // Rerunning "p" returns 1 here, marks that run dropped and removes it, leaving only "q".
    EXPECT_EQ(w.live->rerun("p"), 1u);
    EXPECT_TRUE(run->dropped.load());
    EXPECT_EQ(w.live->runs().size(), 1u);

    parts::Cached cached(*run->runner, run->memo, w.live->log(), "logits");
    live::Slot slot;
    // A Tracked caller over a dropped run refuses every call with part "app" and status kDropped.
    // It starts no part and does not advance the slot's progress.
    live::Tracked tracked(cached, slot, run->dropped);
    auto r = tracked.call("softmax", J(R"({"x":[1]})"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (parts::CallError{"app", {}, std::string(live::kDropped), {}}));
    EXPECT_EQ(w.runner->started_total(), 0);
    EXPECT_EQ(slot.progress.done, 0u);

    // A block of a dropped run still fills its slot.
    Value env = *Live::start(w.live, run, "prompt")->wait();
    EXPECT_EQ(env.at("error").at("status"), std::string(live::kDropped));
    // drop_all removes every run.
    w.live->drop_all();
    EXPECT_TRUE(w.live->runs().empty());
}

TEST(Live, ThePagesOwnCallsAreLoggedAndStored) {
    World w;
    // A page call with a prompt makes that prompt's run and returns an envelope with the argv, the
    // runner's timing, the part's value and seq 0.
    Value ok = w.live->call(std::string_view("p"), "softmax", J(R"({"x":[1,2]})"));
    EXPECT_EQ(json::to_string(ok),
              R"({"argv":["prog","softmax"],"ms":5,"ok":true,"part":"softmax","seq":0,"value":{"y":[0.6,0.4]}})");
    ASSERT_EQ(w.live->runs().size(), 1u);
    auto run = w.live->runs()[0];
    parts::Cached view(*run->runner, run->memo, w.live->log(), "logits");
    // [1.0,2.0] hits the memo entry stored for [1,2], so softmax started only once. The cache hit
    // is still logged, as seq 1 via "logits".
    auto again = view.call("softmax", J(R"({"x":[1.0,2.0]})"));
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->cached);
    EXPECT_EQ(w.runner->started("softmax"), 1);

    w.fail = "softmax";
    // A page call with no prompt still gets the next seq (2) and prints a "page" failure line, but
    // it makes no run.
    Value bad = w.live->call(std::nullopt, "softmax", J(R"({"x":[3]})"));
    EXPECT_EQ(bad.at("ok"), false);
    EXPECT_EQ(bad.at("seq"), 2);
    EXPECT_EQ(bad.at("error").at("part"), "softmax");
    EXPECT_EQ(w.lines().back(), "  page \u00b7 softmax \u2014 failed");
    auto log = w.live->log().since(0).entries;
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].via, "page");
    EXPECT_EQ(log[1].via, "logits");
    EXPECT_EQ(w.live->runs().size(), 1u);  // no prompt: no run made
}

}  // namespace
