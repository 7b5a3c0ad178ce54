// The participant's part programs run through the launcher: answers, failures and the run gate.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runner.hpp"
#include "support/fast_participant.hpp"
#include "support/tmpdir.hpp"
#include "viz/parts/participant.hpp"

namespace {

using namespace transformer_kolu;
using viz::parts::Participant;
using viz::parts::Value;
namespace json = qent_core::json;

// Members are built in declaration order, so the temporary directory exists before the small world
// is written into it and before the kolu subdirectory is made.
struct World {
    kolu_test::TempDir dir;
    kolu_test::SmallWorld files = kolu_test::write_small_world(dir.path());
    // Kept only so the kolu directory is created while the World is built, after dir exists.
    bool made = std::filesystem::create_directories(dir.path() / "kolu");
    launch::ChildEnv env() const {
        return launch::ChildEnv{kolu_test::tool_path(), files.model, files.tokenizer, true};
    }
    // Builds a participant over the manifest with its files under the kolu directory, with four
    // jobs unless told otherwise.
    Participant participant(const runner::Manifest& m, size_t jobs = 4) const {
        return Participant(m, dir.path() / "kolu", env(), jobs, 1.0);
    }
};

// Each row becomes a manifest entry that starts the fast part program with the part name as first
// argument and the extra words after it. For example, {"rmsnorm", {"short"}} gives [fast part
// path, "rmsnorm", "short"].
runner::Manifest fast(std::vector<std::pair<std::string, std::vector<std::string>>> rows) {
    runner::Manifest m;
    for (auto& [part, extra] : rows) {
        std::vector<std::string> argv{kolu_test::fast_part_path().string(), part};
        argv.insert(argv.end(), extra.begin(), extra.end());
        m[part] = argv;
    }
    return m;
}

// Parses the request text, which must be valid JSON, and hands the participant both the value and
// its compact text as the line.
viz::parts::Run run(Participant& p, const std::string& part, const char* request) {
    Value v = json::parse(request).value();
    return p.run(part, v, json::to_string(v));
}

// rmsnorm run with "short" answers fewer numbers than its input (3 for 4), which the participant
// turns into a shape failure naming the part and its argv. Manifest rows that are not parts, and a
// part absent from the manifest, count as undeclared with no argv.
TEST(Participant, AnswersAndChecksTheShape) {
    World w;
    auto m = fast({{"softmax", {}}, {"rmsnorm", {"short"}}});
    m["story"] = {"python3", "story.py"};
    m["build"] = {"make"};
    m["empty"] = {};
    auto p = w.participant(m);

    auto ok = run(p, "softmax", R"({"x":[1,2,3,4]})");
    ASSERT_TRUE(ok.result.ok()) << ok.result.error().status;
    EXPECT_EQ(ok.result->at("y").size(), 4u);

    auto bad = run(p, "rmsnorm", R"({"x":[1,2,3,4],"g":[1,1,1,1]})");
    ASSERT_FALSE(bad.result.ok());
    EXPECT_EQ(bad.result.error().status, "the answer does not fit: \"y\" has 3 numbers, expected 4");
    EXPECT_EQ(bad.result.error().part, "rmsnorm");
    EXPECT_EQ(bad.result.error().argv, m["rmsnorm"]);

    for (const char* name : {"story", "build", "empty", "forward"}) {
        EXPECT_FALSE(p.declared(name)) << name;
        EXPECT_TRUE(p.argv(name).empty());
    }
    // An undeclared part is refused without starting a program, so its ms is 0.
    auto story = run(p, "story", "{}");
    EXPECT_EQ(story.result.error().status, "\"story\" is not a part: viz never calls it");
    EXPECT_EQ(story.ms, 0u);
}

TEST(Participant, FailureKeepsTheLastTwentyStderrLines) {
    World w;
    auto p = w.participant(fast({{"ffn", {"fail"}}}));
    auto r = run(p, "ffn", R"({"x":[1]})");
    ASSERT_FALSE(r.result.ok());
    const auto& tail = r.result.error().stderr_tail;
    ASSERT_EQ(tail.size(), 20u);
    EXPECT_EQ(tail.front(), "line 11");
    EXPECT_EQ(tail.back(), "line 30");
    EXPECT_NE(r.result.error().status.find("exited with status 1"), std::string::npos)
        << r.result.error().status;
}

// A program path that does not exist fails at start: the status begins with the argv and the OS
// error, and with no process there is no stderr tail.
TEST(Participant, AProgramThatCannotStartSaysSo) {
    World w;
    runner::Manifest m{{"softmax", {"./no-such-program", "x"}}};
    auto p = w.participant(m);
    auto r = run(p, "softmax", R"({"x":[1]})");
    ASSERT_FALSE(r.result.ok());
    // rfind from position 0 can only match at the start, so this checks a prefix.
    EXPECT_EQ(r.result.error().status.rfind(
                  "could not start [\"./no-such-program\", \"x\"]: No such file or directory (os error 2)\n", 0),
              0u)
        << r.result.error().status;
    EXPECT_TRUE(r.result.error().stderr_tail.empty());
}

TEST(Participant, OneJobRunsOneProgramAtATime) {
    World w;
    kolu_test::TempDir log;
    // Each program appends its name at start; with one slot, starts and ends alternate.
    auto m = fast({{"softmax", {"sleep", "150"}}, {"rmsnorm", {"sleep", "150"}}});
    // Zero jobs is expected to act like one, since both must show the same serialized timing.
    for (size_t jobs : {0u, 1u}) {
        auto p = w.participant(m, jobs);
        auto t0 = std::chrono::steady_clock::now();
        std::thread a([&] { run(p, "softmax", R"({"x":[1,2]})"); });
        std::thread b([&] { run(p, "rmsnorm", R"({"x":[1,2],"g":[1,1]})"); });
        a.join();
        b.join();
        // Two 150 ms programs through one slot cannot overlap.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300)) << jobs;
    }
}

// Eight threads each take a permit 200 times. inside counts the current holders and most keeps the
// highest count seen, which must never pass the slot count and must reach at least 1.
TEST(Pool, NeverLetsMoreThanItsSlotsIn) {
    for (size_t slots : {1u, 3u}) {
        viz::parts::Pool pool(slots);
        std::atomic<int> inside{0}, most{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < 8; ++t)
            ts.emplace_back([&] {
                for (int i = 0; i < 200; ++i) {
                    // The permit is held for the rest of the iteration and released when it goes
                    // out of scope.
                    viz::parts::Permit permit(pool);
                    int now = ++inside;
                    int m = most.load();
                    // compare_exchange_weak reloads m on failure, so the loop ends once most
                    // already holds at least now or the swap succeeds; spurious failures just
                    // retry.
                    while (now > m && !most.compare_exchange_weak(m, now)) {}
                    // Yielding while inside gives other threads the chance to enter at the same
                    // time.
                    std::this_thread::yield();
                    --inside;
                }
            });
        for (auto& t : ts) t.join();
        EXPECT_LE(most.load(), static_cast<int>(slots));
        EXPECT_GE(most.load(), 1);
    }
}

}  // namespace
