// A real `viz` against parts that misbehave and a page that walks away: standard error floods,
// children left behind, bodies built to blow up the parser, blocks nobody reads any more. Timings
// are ratios to the same work done alone, memory is the server's own peak, strays are followed by
// pid.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qent_core/json.hpp"
#include "support/fast_participant.hpp"
#include "support/raw_http.hpp"
#include "support/tmpdir.hpp"
#include "support/viz_process.hpp"

namespace transformer_kolu::viz {
namespace {
namespace fs = std::filesystem;
using qent_core::json::Value;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A course whose kolu/parts.json declares exactly `parts` (scripts under kolu/ given as text).
struct Course {
    kolu_test::TempDir dir;
    Course(const std::map<std::string, std::vector<std::string>>& parts,
           const std::map<std::string, std::string>& scripts = {}) {
        kolu_test::write_course(dir.path(), parts, scripts);
    }
    kolu_test::VizProcess start(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args = {"viz", "--port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        return kolu_test::start_viz(dir.path(), args, kolu_test::viz_env());
    }
};

Value json_of(const kolu_test::RawAnswer& a) {
    auto v = qent_core::json::parse(a.body);
    return v.ok() ? *v : Value();
}

// True once no process has the number any more (ended and reaped by its parent).
bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Waits until `value` is at most `level` again, up to `limit`; the last value seen.
long settles_to(const std::function<long()>& value, long level, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    long v = value();
    while (v > level && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        v = value();
    }
    return v;
}

// ---- Work nobody waits for -------------------------------------------------------------------

// A tokenize part that notes each start (its pid, a line in kolu/starts) and takes `seconds`.
std::map<std::string, std::vector<std::string>> slow_tokenize() {
    return {{"tokenize", {"sh", "tokenize.sh"}}};
}
std::map<std::string, std::string> slow_tokenize_script(const std::string& seconds) {
    return {{"tokenize.sh", "echo $$ >> starts\nsleep " + seconds + "\nexec '" +
                                kolu_test::fast_part_path().string() + "' tokenize\n"}};
}

std::vector<pid_t> starts(const Course& c) {
    std::vector<pid_t> pids;
    if (!fs::exists(c.dir / "kolu/starts")) return pids;
    for (const auto& l : kolu_test::lines_of(kolu_test::read_file(c.dir / "kolu/starts")))
        pids.push_back(std::stoi(l));
    return pids;
}

// The starts once there are at least n (waiting up to 10 s).
std::vector<pid_t> starts_reach(const Course& c, size_t n) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    auto pids = starts(c);
    while (pids.size() < n && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pids = starts(c);
    }
    return pids;
}

TEST(VizAbandonedWork, AFreshBlockAfterABurstOfAbandonedOnesCostsAboutWhatItCostsAlone) {
    Course course(slow_tokenize(), slow_tokenize_script("1"));
    auto viz = course.start({"--jobs", "4"});
    ASSERT_NE(viz.port, 0) << viz.stderr_so_far();
    const auto [alone, alone_s] = viz.block("alone");
    ASSERT_TRUE(alone.is_object() && alone.value("ok", false)) << alone;
    const long threads = viz.status_value("Threads");

    // 48 prompts asked for and left at once: the page of a participant trying prompt after prompt.
    std::vector<int> left;
    for (int i = 0; i < 48; ++i) left.push_back(viz.open_block("left " + std::to_string(i)));
    for (int fd : left) ::close(fd);
    const auto [fresh, fresh_s] = viz.block("fresh");
    ASSERT_TRUE(fresh.is_object() && fresh.value("ok", false)) << fresh;
    // Before, the fresh block queued behind all 48 (about 9 times its cost alone).
    EXPECT_LT(fresh_s / alone_s, 2.0)
        << "alone " << alone_s << " s, after the burst " << fresh_s << " s";
    // The left blocks' threads and programs are gone soon after: at most the four kept runs'
    // blocks run out their grace.
    EXPECT_LE(settles_to([&] { return viz.status_value("Threads"); }, threads + 2,
                         std::chrono::seconds(8)),
              threads + 2);
    for (pid_t pid : starts(course))
        EXPECT_TRUE(reaped_within(pid, std::chrono::seconds(5))) << pid;
}

TEST(VizAbandonedWork, AReloadPicksUpItsBlockAndALeftBlockIsGivenUpAfterItsGrace) {
    Course reload(slow_tokenize(), slow_tokenize_script("1.5"));
    auto viz = reload.start();
    ASSERT_NE(viz.port, 0) << viz.stderr_so_far();
    ::close(viz.open_block("reloaded"));
    // The page comes back at once: the block goes on, and its one program start is all there is.
    const auto [again, again_s] = viz.block("reloaded");
    EXPECT_TRUE(again.is_object() && again.value("ok", false)) << again;
    EXPECT_EQ(starts(reload).size(), 1u);

    Course left(slow_tokenize(), slow_tokenize_script("60"));
    auto viz2 = left.start();
    ASSERT_NE(viz2.port, 0) << viz2.stderr_so_far();
    ::close(viz2.open_block("left"));
    ASSERT_EQ(starts_reach(left, 1).size(), 1u);
    const pid_t program = starts(left)[0];
    // Nobody came back: a grace of seconds later the block is given up and its program ended.
    EXPECT_TRUE(reaped_within(program, std::chrono::seconds(20))) << program;
    EXPECT_EQ(viz2.stderr_so_far().find("this block was given up"), std::string::npos);
    // Asked for again, it starts anew.
    const int fd = viz2.open_block("left");
    ASSERT_EQ(starts_reach(left, 2).size(), 2u);
    ::close(fd);
    for (pid_t pid : starts(left)) ::kill(pid, SIGKILL);
}

// ---- Standard error ----------------------------------------------------------------------------

TEST(VizHostileParts, AStderrFloodCostsTheServerOnlyTheTailItShows) {
    const std::string forty_mib = "41943040";
    Course course(
        {{"rmsnorm", {"sh", "lines.sh"}},
         {"ffn", {"sh", "one_line.sh"}},
         {"softmax", {"sh", "quiet.sh"}}},
        {{"lines.sh",
          "yes 'a short line of standard error' | head -c " + forty_mib + " >&2; exit 3\n"},
         {"one_line.sh", "head -c " + forty_mib + " /dev/zero | tr '\\000' x >&2; exit 3\n"},
         {"quiet.sh", "echo 'last words' >&2; exit 3\n"}});
    auto viz = course.start();
    ASSERT_NE(viz.port, 0) << viz.stderr_so_far();
    // One small failing call first, so the baseline includes a call's own threads and buffers.
    ASSERT_EQ(json_of(viz.post("/api/part/softmax", "{}"))["error"]["stderr_tail"],
              Value({"last words"}));
    const long before = viz.peak_kib();

    const Value lines = json_of(viz.post("/api/part/rmsnorm", "{}"));
    ASSERT_EQ(lines["ok"], false) << lines;
    EXPECT_EQ(lines["error"]["status"], "exited with status 3");
    const Value& tail = lines["error"]["stderr_tail"];
    ASSERT_EQ(tail.size(), 20u);
    EXPECT_EQ(tail[10], "a short line of standard error");

    const Value one = json_of(viz.post("/api/part/ffn", "{}"));
    ASSERT_EQ(one["error"]["stderr_tail"].size(), 1u) << one;
    EXPECT_EQ(one["error"]["stderr_tail"][0], std::string(2048, 'x') + " \u2026 (41943040 bytes)");

    // 80 MiB went through; before the tail was kept alone, one call raised the peak by hundreds.
    EXPECT_LT(viz.peak_kib() - before, 24 * 1024) << "KiB before: " << before;
}

TEST(VizHostileParts, TheTimeLimitHoldsUnderAStderrFlood) {
    // A newline-free flood that never ends: the call ends at its limit, not when the tail is done.
    Course course({{"softmax", {"sh", "flood.sh"}}}, {{"flood.sh", "yes | tr -d '\\n' >&2\n"}});
    auto viz = course.start({"--timeout-scale", "0.3"});
    ASSERT_NE(viz.port, 0) << viz.stderr_so_far();
    const auto t0 = Clock::now();
    const Value a = json_of(viz.post("/api/part/softmax", "{}"));
    const double took = seconds_since(t0);
    ASSERT_EQ(a["ok"], false) << a;
    EXPECT_EQ(a["error"]["status"], "TIMEOUT after 3.0 s");
    EXPECT_LT(took / 3.0, 1.34);  // within a second of the limit
    ASSERT_EQ(a["error"]["stderr_tail"].size(), 1u);
    EXPECT_LT(a["error"]["stderr_tail"][0].get<std::string>().size(), 2100u);
}

// ---- Request bodies ----------------------------------------------------------------------------

TEST(VizHostileParts, BodiesBuiltToBlowUpTheParserAreRefusedBeforeAnyTree) {
    Course course({{"sample", {kolu_test::fast_part_path().string(), "sample"}}});
    auto viz = course.start();
    ASSERT_NE(viz.port, 0) << viz.stderr_so_far();

    // The largest body the page sends: a sample request with 32,000 logits.
    std::string logits;
    for (int i = 0; i < 32000; ++i) logits += (i ? "," : "") + std::to_string(-i % 97) + ".125";
    const Value sampled =
        json_of(viz.post("/api/part/sample",
                         "{\"version\": 1, \"prompt\": \"a\", \"request\": "
                         "{\"logits\": [" +
                             logits + "], \"top_k\": 40, \"temperature\": 0.8, \"u\": 0.5}}"));
    EXPECT_EQ(sampled["ok"], true) << sampled;

    struct Case {
        const char* what;
        std::string body;
        int status;
    };
    std::string objects = "[";
    while (objects.size() < 4000000) objects += "{},";
    objects += "{}]";
    const Case cases[] = {
        {"four MiB of empty objects", objects, 413},
        {"nested past the bound", std::string(65, '[') + std::string(65, ']'), 400},
        {"nested to the bound", std::string(64, '[') + std::string(64, ']'), 200},
    };
    for (const Case& c : cases)
        EXPECT_EQ(viz.post("/api/rerun", c.body).status, c.status) << c.what;

    // Sixteen at once: each is refused (or turned away while eight are read) for about the price
    // of its bytes. Parsed into trees they took the server near a gigabyte above its level.
    const long before = viz.peak_kib();
    std::vector<std::thread> clients;
    std::vector<int> statuses(16);
    for (int i = 0; i < 16; ++i)
        clients.emplace_back([&, i] { statuses[i] = viz.post("/api/rerun", objects).status; });
    for (auto& t : clients) t.join();
    for (int st : statuses) EXPECT_TRUE(st == 413 || st == 503) << st;
    EXPECT_LT(viz.peak_kib() - before, 96 * 1024) << "KiB before: " << before;
}

TEST(VizHostileParts, ThePostSlotIsTakenBeforeTheBodyIsRead) {
    Course course({{"softmax", {"sh", "quick.sh"}}}, {{"quick.sh", "echo '{\"y\": [1]}'\n"}});
    auto viz = course.start();
    ASSERT_NE(viz.port, 0) << viz.stderr_so_far();
    // Eight clients send their heads and half their bodies, then stall.
    const std::string body = "{\"request\": {\"x\": [1]}}";
    std::vector<int> stalled;
    for (int i = 0; i < 8; ++i) {
        const std::string whole = viz.post_request("/api/part/softmax", body);
        const int fd = kolu_test::connect_loopback(viz.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(kolu_test::send_all(fd, whole.substr(0, whole.size() - body.size() / 2)));
        stalled.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto ninth = viz.post("/api/part/softmax", body);
    EXPECT_EQ(ninth.status, 503);
    EXPECT_EQ(ninth.header("retry-after"), "1");
    // One of them finishes its body: it is answered, and its slot is free again.
    const std::string whole = viz.post_request("/api/part/softmax", body);
    ASSERT_TRUE(kolu_test::send_all(stalled[0], whole.substr(whole.size() - body.size() / 2)));
    EXPECT_EQ(kolu_test::parse_answer(kolu_test::read_all(stalled[0])).status, 200);
    EXPECT_EQ(viz.post("/api/part/softmax", body).status, 200);
    for (int fd : stalled) ::close(fd);
}

// ---- Children left behind -----------------------------------------------------------------------

const char kAnswer[] = "echo '{\"y\": [1]}'\n";

TEST(VizHostileParts, WhatACallStartedEndsWithItAndHoldsNothingOpen) {
    Course course(
        {{"softmax", {"sh", "quick.sh"}},
         {"rmsnorm", {"sh", "grouped.sh"}},
         {"ffn", {"sh", "escaped.sh"}}},
        {{"quick.sh", kAnswer},
         // A child in the part's group, its pipes closed: the call itself is fine.
         {"grouped.sh",
          "sleep 60 >/dev/null 2>&1 &\necho $! > grouped.pid\n" + std::string(kAnswer)},
         // A child in a session of its own that keeps both pipes.
         {"escaped.sh", "setsid sh -c 'echo $$ > escaped.pid; exec sleep 60' &\nsleep 0.2\n" +
                            std::string(kAnswer)}});
    auto viz = course.start();
    ASSERT_NE(viz.port, 0) << viz.stderr_so_far();
    const std::string request = "{\"request\": {\"x\": [1]}}";
    ASSERT_EQ(json_of(viz.post("/api/part/softmax", request))["ok"], true);
    // The baseline: a server that has answered one call and let its threads go.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long threads = viz.status_value("Threads");
    const long fds = static_cast<long>(viz.open_fds());

    ASSERT_EQ(json_of(viz.post("/api/part/rmsnorm", request))["ok"], true);
    const pid_t grouped = kolu_test::read_pid(course.dir / "kolu/grouped.pid");
    ASSERT_GT(grouped, 0);
    EXPECT_TRUE(reaped_within(grouped, std::chrono::milliseconds(1000)))
        << "the group's child " << grouped;

    const auto t0 = Clock::now();
    const Value held = json_of(viz.post("/api/part/ffn", request));
    const double took = seconds_since(t0);
    const pid_t escaped = kolu_test::read_pid(course.dir / "kolu/escaped.pid");
    ASSERT_GT(escaped, 0);
    EXPECT_TRUE(reaped_within(escaped, std::chrono::milliseconds(1000)))
        << "the escaped child " << escaped;
    ASSERT_EQ(held["ok"], false) << held;
    EXPECT_EQ(held["error"]["status"],
              "your part exited, but its stdout and stderr stayed open: something it started is "
              "still holding the "
              "pipe\n(close the kernel's stdin, or kill it, before you exit \u2014 contract "
              "section 3.3)");
    EXPECT_LT(took / 10.0, 0.5) << "waited for the pipes toward the 10 s limit";

    // No reader thread and no pipe of those calls is left a second later.
    EXPECT_LE(settles_to([&] { return viz.status_value("Threads"); }, threads,
                         std::chrono::milliseconds(1500)),
              threads);
    EXPECT_LE(settles_to([&] { return static_cast<long>(viz.open_fds()); }, fds,
                         std::chrono::milliseconds(1500)),
              fds);
    for (pid_t pid : {grouped, escaped}) ::kill(pid, SIGKILL);
}

TEST(VizHostileParts, AStoppedVizEndsThePartsStillRunningAndTheirChildren) {
    Course course(
        {{"softmax", {"sh", "slow.sh"}}},
        {{"slow.sh",
          "setsid sh -c 'echo $$ > escaped.pid; exec sleep 60' >/dev/null 2>&1 &\n"
          "sleep 60 >/dev/null 2>&1 &\necho $! > grouped.pid\necho $$ > leader.pid\nwait\n"}});
    auto viz = course.start();
    ASSERT_NE(viz.port, 0) << viz.stderr_so_far();
    const int fd = kolu_test::connect_loopback(viz.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kolu_test::send_all(fd, viz.post_request("/api/part/softmax", "{}")));
    std::vector<pid_t> pids;
    for (const char* name : {"leader.pid", "grouped.pid", "escaped.pid"}) {
        pids.push_back(kolu_test::read_pid(course.dir / "kolu" / name));
        ASSERT_GT(pids.back(), 0) << name;
    }
    ASSERT_EQ(::kill(viz.pid(), SIGTERM), 0);
    auto st = viz.child.wait();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->signal(), SIGTERM);  // it still dies of the signal
    for (pid_t pid : pids) {
        EXPECT_TRUE(kolu_test::dies_within(pid, std::chrono::milliseconds(2000))) << pid;
        ::kill(pid, SIGKILL);
    }
    ::close(fd);
}

}  // namespace
}  // namespace transformer_kolu::viz
