// A real `viz` against parts that misbehave and a page that walks away: standard error floods,
// children left behind, bodies built to blow up the parser, blocks nobody reads any more. Timings
// are ratios to the same work done alone, memory is the server's own peak, strays are followed by
// pid.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qent_core/json.hpp"
#include "support/fast_participant.hpp"
#include "support/raw_http.hpp"
#include "support/tmpdir.hpp"
#include "support/user_place.hpp"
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

// True once no process has the number any more (ended and reaped by its parent). One still there
// then is killed, as kolu_test::dies_within does: nothing here signals a number seen gone.
bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    ::kill(pid, SIGKILL);
    return false;
}

// Whether the process runs (it is there and not a zombie).
bool running(pid_t pid) {
    const char st = kolu_test::proc_state(pid).state;
    return st != 0 && st != 'Z';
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

// The pids a program wrote into a file of the course, a line each (none while there is no file).
std::vector<pid_t> pids_in(const fs::path& root, const std::string& name) {
    std::vector<pid_t> pids;
    if (!fs::exists(root / "kolu" / name)) return pids;
    for (const auto& l : kolu_test::lines_of(kolu_test::read_file(root / "kolu" / name)))
        pids.push_back(std::stoi(l));
    return pids;
}
std::vector<pid_t> pids_in(const Course& c, const std::string& name) {
    return pids_in(c.dir.path(), name);
}

std::vector<pid_t> starts(const Course& c) { return pids_in(c, "starts"); }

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
    for (pid_t pid : starts(left))
        if (pid != program && running(pid)) ::kill(pid, SIGKILL);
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
    // Forty MiB through a pipe can take a busy machine past a call's usual ten seconds.
    auto viz = course.start({"--timeout-scale", "10"});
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
    // Nine clients send their heads and half their bodies, then stall. Eight take the slots and
    // wait for the rest of their bodies; whichever the server comes to last is turned away at
    // once, its body unread.
    const std::string body = "{\"request\": {\"x\": [1]}}";
    const std::string whole = viz.post_request("/api/part/softmax", body);
    std::vector<int> stalled;
    for (int i = 0; i < 9; ++i) {
        const int fd = kolu_test::connect_loopback(viz.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(kolu_test::send_all(fd, whole.substr(0, whole.size() - body.size() / 2)));
        stalled.push_back(fd);
    }
    // The first of them with something to read, or -1.
    const auto answered = [&] {
        for (size_t i = 0; i < stalled.size(); ++i) {
            pollfd p{stalled[i], POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) return static_cast<int>(i);
        }
        return -1;
    };
    int turned = answered();
    for (const auto until = Clock::now() + std::chrono::seconds(8);
         turned < 0 && Clock::now() < until; turned = answered())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(turned, 0) << "none of the nine was answered";
    const auto ninth = kolu_test::parse_answer(kolu_test::read_all(stalled[turned]));
    EXPECT_EQ(ninth.status, 503);
    EXPECT_EQ(ninth.header("retry-after"), "1");
    ::close(stalled[turned]);
    stalled.erase(stalled.begin() + turned);
    EXPECT_EQ(answered(), -1) << "the eight in their slots wait for their bodies";
    // One of them finishes its body: it is answered, and its slot is free again.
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
         // A child in a session of its own that keeps both pipes. The part answers once the child
         // has left its group, which the child tells it through a pipe.
         {"escaped.sh",
          "mkfifo out\nsetsid sh -c 'echo $$ > escaped.pid; echo > out; exec sleep 60' &\n"
          "read said < out\n" +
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
    EXPECT_TRUE(reaped_within(grouped, std::chrono::seconds(10)))
        << "the group's child " << grouped;

    const auto t0 = Clock::now();
    const Value held = json_of(viz.post("/api/part/ffn", request));
    const double took = seconds_since(t0);
    const pid_t escaped = kolu_test::read_pid(course.dir / "kolu/escaped.pid");
    ASSERT_GT(escaped, 0);
    EXPECT_TRUE(reaped_within(escaped, std::chrono::seconds(10)))
        << "the escaped child " << escaped;
    ASSERT_EQ(held["ok"], false) << held;
    EXPECT_EQ(held["error"]["status"],
              "your part exited, but its stdout and stderr stayed open: something it started is "
              "still holding the "
              "pipe\n(close the kernel's stdin, or kill it, before you exit \u2014 contract "
              "section 3.3)");
    EXPECT_LT(took / 10.0, 0.5) << "waited for the pipes toward the 10 s limit";

    // No reader thread and no pipe of those calls is left soon after.
    EXPECT_LE(
        settles_to([&] { return viz.status_value("Threads"); }, threads, std::chrono::seconds(10)),
        threads);
    EXPECT_LE(settles_to([&] { return static_cast<long>(viz.open_fds()); }, fds,
                         std::chrono::seconds(10)),
              fds);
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
    for (pid_t pid : pids)
        EXPECT_TRUE(kolu_test::dies_within(pid, std::chrono::seconds(10))) << pid;
    ::close(fd);
}

// ---- Whose children a call's end may end --------------------------------------------------------

// Whether `pid` runs and carries the mark of the viz `tool` in its environment (every program it
// starts passes the mark on to what that program starts). A number written down earlier is
// checked this way: on a busy machine numbers come round again within seconds.
bool marked_by(pid_t pid, pid_t tool) {
    const std::string mark = std::string("KOLU_VIZ_RUN=") + std::to_string(tool) + ":";
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string var;
    while (std::getline(in, var, '\0'))
        if (var.compare(0, mark.size(), mark) == 0) return running(pid);
    return false;
}

// The processes that carry the mark of the viz `tool`, however far they got from it.
std::vector<pid_t> marked_by(pid_t tool) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (marked_by(std::stoi(name), tool)) pids.push_back(std::stoi(name));
    }
    return pids;
}

// The answers of a client that calls `part` over and over until told to stop.
struct Caller {
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::mutex mu;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;

    void start(const kolu_test::VizProcess& viz, const std::string& part, int clients) {
        for (int i = 0; i < clients; ++i) {
            threads.emplace_back([this, &viz, part, i] {
                for (int n = 0; !stop.load(); ++n) {
                    const std::string body = "{\"request\": {\"x\": [" + std::to_string(i * 1000 + n) + "]}}";
                    const Value a = json_of(viz.post("/api/part/" + part, body));
                    ++calls;
                    if ((a.is_object() && a.value("ok", false)) || stop.load()) continue;
                    std::lock_guard<std::mutex> g(mu);
                    failures.push_back(a.dump());
                }
            });
        }
    }
    void finish() {
        stop = true;
        for (auto& t : threads) t.join();
        threads.clear();
    }
    ~Caller() { finish(); }
};

const char kSlowAnswer[] = "sleep 1\necho '{\"y\": [1]}'\n";

// Touches the manifest so that the next page request rebuilds, and asks until the rebuild has
// ended (up to a minute): what viz wrote on standard error meanwhile.
std::string rebuild(kolu_test::VizProcess& viz, const Course& course) {
    kolu_test::write_file(course.dir / "kolu/parts.json",
                          kolu_test::read_file(course.dir / "kolu/parts.json") + "\n");
    std::string err;
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (err.find("the page reloads") == std::string::npos &&
           err.find("build FAIL") == std::string::npos && Clock::now() < until) {
        (void)viz.get("/api/session");  // the change check runs here (at most once a second)
        err += viz.stderr_so_far();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return err;
}

TEST(VizWhoseChildren, ARebuildUnderTrafficBuildsAsItDoesAlone) {
    // A two-second build that leaves a daemon of its own (as a compile server would), and a part
    // of about a second. The build goes on once its daemon has left its group, which the daemon
    // tells it through a pipe of that build's own.
    const std::map<std::string, std::vector<std::string>> parts = {
        {"build", {"sh", "build.sh"}}, {"softmax", {"sh", "slow.sh"}}};
    Course course(parts, {{"build.sh",
                           "mkfifo out.$$\n"
                           "setsid sh -c \"echo \\$\\$ >> daemons; echo > out.$$; exec sleep 60\" "
                           ">/dev/null 2>&1 &\n"
                           "read said < out.$$\nsleep 2\necho $$ >> built\n"},
                          {"slow.sh", kSlowAnswer}});
    auto viz = course.start({"--jobs", "4"});
    ASSERT_NE(viz.port, 0) << viz.stderr_so_far();
    ASSERT_EQ(kolu_test::lines_of(kolu_test::read_file(course.dir / "kolu/built")).size(), 1u);

    // Three calls in flight all through the rebuild.
    Caller traffic;
    traffic.start(viz, "softmax", 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const std::string err = rebuild(viz, course);
    traffic.finish();
    EXPECT_EQ(err.find("build FAIL"), std::string::npos) << err;
    EXPECT_NE(err.find("the page reloads"), std::string::npos) << err;
    EXPECT_GT(traffic.calls.load(), 3);
    EXPECT_TRUE(traffic.failures.empty()) << traffic.failures.front();
    EXPECT_EQ(kolu_test::lines_of(kolu_test::read_file(course.dir / "kolu/built")).size(), 2u);

    // The builds' daemons are not a call's: they outlive every call's end, and go with viz.
    const std::vector<pid_t> daemons = pids_in(course, "daemons");
    ASSERT_EQ(daemons.size(), 2u);
    for (pid_t pid : daemons) EXPECT_TRUE(running(pid)) << "the build's daemon " << pid;
    ASSERT_EQ(::kill(viz.pid(), SIGTERM), 0);
    ASSERT_TRUE(viz.child.wait().ok());
    for (pid_t pid : daemons)
        EXPECT_TRUE(kolu_test::dies_within(pid, std::chrono::seconds(10))) << pid;
}

TEST(VizWhoseChildren, AHelperOfARunningCallOutlivesAnotherCallsEnd) {
    // The part starts a helper and needs it once the test says so; quick calls of another part end
    // meanwhile.
    const std::string check =
        "until [ -e release ]; do sleep 0.05; done\n"
        "st=$(cut -d' ' -f3 /proc/$(cat helper.pid)/stat 2>/dev/null)\n"
        "if [ -n \"$st\" ] && [ \"$st\" != Z ]; then echo '{\"y\": [1]}'; "
        "else echo 'the helper this part started is gone' >&2; exit 1; fi\n";
    struct Case {
        const char* how;
        std::string start;
    };
    const Case cases[] = {
        // Each left to viz when the shell that started it exits: in the part's group, or in a
        // session of its own.
        {"in its group", "(sleep 30 >/dev/null 2>&1 & echo $! > helper.pid)\n"},
        {"after setsid",
         "(setsid sh -c 'echo $$ > helper.pid; exec sleep 30' >/dev/null 2>&1 &)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        Course course({{"rmsnorm", {"sh", "helped.sh"}}, {"softmax", {"sh", "quick.sh"}}},
                      {{"helped.sh", c.start + check}, {"quick.sh", kAnswer}});
        auto viz = course.start({"--jobs", "4"});
        ASSERT_NE(viz.port, 0) << viz.stderr_so_far();
        std::thread helped_call([&] {
            const Value a = json_of(viz.post("/api/part/rmsnorm", "{\"request\": {\"x\": [1]}}"));
            EXPECT_EQ(a["ok"], true) << c.how << ": " << a;
        });
        const pid_t helper = kolu_test::read_pid(course.dir / "kolu/helper.pid");
        ASSERT_GT(helper, 0);
        for (int quick = 0; quick < 8; ++quick) {
            EXPECT_EQ(json_of(viz.post("/api/part/softmax", "{\"request\": {\"x\": [1]}}"))["ok"],
                      true);
        }
        kolu_test::write_file(course.dir / "kolu/release", "");
        helped_call.join();
        // Its own call's end takes it.
        EXPECT_TRUE(reaped_within(helper, std::chrono::seconds(10))) << helper;
    }
}

TEST(VizWhoseChildren, PipesHeldAfterTheAnswerFailTheCallAloneAndEightAtATime) {
    // Each part answers once its own holder has left its group (eight run at once), which the
    // holder tells it through a pipe of that part's own.
    Course course({{"ffn", {"sh", "held.sh"}}},
                  {{"held.sh",
                    "mkfifo out.$$\n"
                    "setsid sh -c \"echo \\$\\$ >> holders; echo > out.$$; exec sleep 30\" &\n"
                    "read said < out.$$\n" +
                        std::string(kAnswer)}});
    auto viz = course.start({"--jobs", "8"});
    ASSERT_NE(viz.port, 0) << viz.stderr_so_far();
    const std::string held =
        "your part exited, but its stdout and stderr stayed open: something it started is still "
        "holding the pipe\n(close the kernel's stdin, or kill it, before you exit \u2014 contract "
        "section 3.3)";
    const auto call = [&](int i) {
        return json_of(viz.post("/api/part/ffn",
                                "{\"request\": {\"x\": [" + std::to_string(i) + "]}}"));
    };
    const Value alone = call(0);
    EXPECT_EQ(alone["error"]["status"], held) << alone;

    // Before, another call's end could kill a holder within its grace and the call passed.
    for (int round = 0; round < 3; ++round) {
        std::vector<Value> answers(8);
        std::vector<std::thread> clients;
        for (int i = 0; i < 8; ++i) clients.emplace_back([&, i] { answers[i] = call(i); });
        for (auto& t : clients) t.join();
        for (int i = 0; i < 8; ++i) EXPECT_EQ(answers[i]["error"]["status"], held) << answers[i];
    }
    const auto holders = kolu_test::lines_of(kolu_test::read_file(course.dir / "kolu/holders"));
    EXPECT_EQ(holders.size(), 25u);
    for (const auto& l : holders)
        EXPECT_TRUE(reaped_within(std::stoi(l), std::chrono::seconds(10))) << l;
}

TEST(VizWhoseChildren, NothingAPartStartedOutlivesAStopUnderSteadyCalls) {
    // Each call leaves a child in its group and one in a session of its own. Before, a part could
    // start after the stop's sweep: with 16 clients on 8 jobs, about 1 try in 16 left processes
    // behind. 16 tries here, each stopped a little later into the traffic.
    Course course({{"softmax", {"sh", "leaves.sh"}}},
                  {{"leaves.sh",
                    "sleep 30 >/dev/null 2>&1 &\necho $! >> left\n"
                    "setsid sh -c 'echo $$ >> left; exec sleep 30' >/dev/null 2>&1 &\n"
                    "sleep 0.05\n" + std::string(kAnswer)}});
    for (int attempt = 0; attempt < 16; ++attempt) {
        SCOPED_TRACE("try " + std::to_string(attempt + 1));
        auto viz = course.start({"--jobs", "8"});
        ASSERT_NE(viz.port, 0) << viz.stderr_so_far();
        Caller traffic;
        traffic.start(viz, "softmax", 16);
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + 25 * attempt));
        ASSERT_EQ(::kill(viz.pid(), SIGTERM), 0);
        auto st = viz.child.wait();
        ASSERT_TRUE(st.ok());
        EXPECT_EQ(st->signal(), SIGTERM);
        traffic.finish();
        EXPECT_GT(traffic.calls.load(), 0);
        std::vector<pid_t> left = marked_by(viz.pid());
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (!left.empty() && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            left = marked_by(viz.pid());
        }
        EXPECT_TRUE(left.empty()) << left.size() << " processes outlived viz, the first " << left[0];
        for (pid_t pid : left) ::kill(pid, SIGKILL);
        // And by the pids the part wrote down in this try (a part that outlived viz writes them
        // too, soon).
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (const auto& l : kolu_test::lines_of(kolu_test::read_file(course.dir / "kolu/left"))) {
            const pid_t pid = std::stoi(l);
            const auto by = Clock::now() + std::chrono::seconds(5);
            while (marked_by(pid, viz.pid()) && Clock::now() < by)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_FALSE(marked_by(pid, viz.pid())) << l;
            if (marked_by(pid, viz.pid())) ::kill(pid, SIGKILL);
        }
        fs::remove(course.dir / "kolu/left");
    }
}

TEST(VizWhoseChildren, WhatTheBrowserOpenerLeavesIsKeptAndReapedWhenItExits) {
    Course course({{"softmax", {"sh", "quick.sh"}}}, {{"quick.sh", kAnswer}});
    // An opener that leaves a child of its own behind and exits at once; the child exits when the
    // test lets it (or after half a minute).
    kolu_test::write_file(course.dir / "opener.sh",
                          "sh -c 'n=0; until [ -e release ] || [ $n -ge 600 ]; do sleep 0.05; "
                          "n=$((n + 1)); done' >/dev/null 2>&1 &\necho $! > opened.pid\n");
    auto env = kolu_test::viz_env();
    env["BROWSER"] = "sh opener.sh %s";
    auto viz = kolu_test::start_viz(course.dir.path(), {"viz", "--port", "0", "--open"}, env);
    ASSERT_NE(viz.port, 0) << viz.stderr_so_far();
    const pid_t left = kolu_test::read_pid(course.dir / "opened.pid");
    ASSERT_GT(left, 0);
    // viz takes it in once the opener is gone.
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (kolu_test::proc_state(left).parent != viz.pid() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(kolu_test::proc_state(left).parent, viz.pid());
    // A call's end leaves it alone; once it exits, it is reaped, not left a zombie.
    EXPECT_EQ(json_of(viz.post("/api/part/softmax", "{\"request\": {\"x\": [1]}}"))["ok"], true);
    EXPECT_TRUE(running(left));
    kolu_test::write_file(course.dir / "release", "");
    EXPECT_TRUE(reaped_within(left, std::chrono::seconds(10)))
        << "state " << kolu_test::proc_state(left).state;
}

// ---- What viz cannot tie to a call --------------------------------------------------------------

// A build that starts a helper the way a compile server or an agent starts (`start` writes the
// helper's pid to helper.pid), leaves it to viz once it has written it, and needs it after `wait`.
std::string build_with_helper(const std::string& start, const std::string& wait = "sleep 1.5\n") {
    return "rm -f helper.pid\n(" + start +
           " </dev/null >/dev/null 2>&1 &\n"
           " i=0; while [ ! -s helper.pid ] && [ $i -lt 1200 ]; do\n"
           "   sleep 0.05; i=$((i+1))\n"
           " done)\n" +
           wait +
           "pid=$(cat helper.pid 2>/dev/null)\n"
           "st=$(cut -d' ' -f3 /proc/$pid/stat 2>/dev/null)\n"
           "if [ -n \"$pid\" ] && [ -n \"$st\" ] && [ \"$st\" != Z ]; then echo $pid >> built; "
           "else echo \"helper $pid gone\" >&2; exit 1; fi\n";
}
// A server that starts with a cleared environment (no mark to read).
const char kClearedHelper[] = "setsid env -i /bin/sh -c 'echo $$ > helper.pid; exec sleep 300'";
// An agent that makes itself non-dumpable (as ssh-agent does) before it is left to viz: only root
// may read its environment then.
const char kAgentHelper[] = "setsid python3 agent.py";
const char kAgent[] =
    "import ctypes, os, time\n"
    "ctypes.CDLL(None).prctl(4, 0, 0, 0, 0)  # PR_SET_DUMPABLE, 0\n"
    "open('helper.pid.part', 'w').write(str(os.getpid()))\n"
    "os.rename('helper.pid.part', 'helper.pid')\n"
    "time.sleep(300)\n";

struct FirstBuildCase {
    const char* name;
    const char* start;
    bool ordinary_user;  // viz runs as an ordinary user (nobody, when the tests run as root)
    bool readable;       // viz can read the helper's environment, and finds the build's mark
};

void PrintTo(const FirstBuildCase& c, std::ostream* os) { *os << c.name; }

class VizWhatItCannotTieAtFirstBuild : public testing::TestWithParam<FirstBuildCase> {};

TEST_P(VizWhatItCannotTieAtFirstBuild, KeepsAHelperWhoseMarkItCannotRead) {
    // Before, the reaper ended such a helper as soon as it was left to viz, since no part call
    // ran: "build FAIL", and viz exited with status 3.
    const FirstBuildCase& c = GetParam();
    if (c.readable && ::getuid() != 0)
        GTEST_SKIP() << "only root can read the environment of a non-dumpable process";
    const std::map<std::string, std::vector<std::string>> parts = {{"build", {"sh", "build.sh"}},
                                                                   {"softmax", {"sh", "quick.sh"}}};
    const std::map<std::string, std::string> scripts = {
        {"build.sh", build_with_helper(c.start)}, {"agent.py", kAgent}, {"quick.sh", kAnswer}};
    const std::vector<std::string> args = {"viz", "--port", "0"};
    // The ordinary user's course is in a place of its own: it may not be able to enter the
    // folders the build tree sits in.
    std::optional<kolu_test::UserPlace> place;
    std::optional<Course> course;
    fs::path root;
    kolu_test::VizProcess viz;
    if (c.ordinary_user) {
        place.emplace();
        if (!place->why_not().empty()) GTEST_SKIP() << place->why_not();
        root = *place / "course";
        kolu_test::write_course(root, parts, scripts);
        place->hand_over();
        viz = kolu_test::start_viz_with(place->tool_argv(), root, args, kolu_test::viz_env());
    } else {
        course.emplace(parts, scripts);
        root = course->dir.path();
        viz = course->start();
    }
    const std::string err = viz.stderr_so_far();
    ASSERT_NE(viz.port, 0) << err;
    EXPECT_EQ(err.find("build FAIL"), std::string::npos) << err;
    const std::vector<pid_t> helpers = pids_in(root, "built");
    ASSERT_EQ(helpers.size(), 1u) << err;
    const pid_t helper = helpers[0];
    if (c.readable) {
        // It carries the build's mark: it lives through calls' ends and the reaper's passes.
        EXPECT_EQ(json_of(viz.post("/api/part/softmax", "{\"request\": {\"x\": [1]}}"))["ok"],
                  true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(json_of(viz.post("/api/part/softmax", "{\"request\": {\"x\": [1]}}"))["ok"],
                  true);
        EXPECT_TRUE(running(helper)) << helper;
    } else {
        // Once neither the build nor a call runs, what viz cannot tie to anything goes.
        EXPECT_TRUE(reaped_within(helper, std::chrono::milliseconds(10000))) << helper;
    }
    ASSERT_EQ(::kill(viz.pid(), SIGTERM), 0);
    ASSERT_TRUE(viz.child.wait().ok());
    EXPECT_TRUE(kolu_test::dies_within(helper, std::chrono::milliseconds(5000))) << helper;
}

INSTANTIATE_TEST_SUITE_P(
    Helpers, VizWhatItCannotTieAtFirstBuild,
    testing::Values(FirstBuildCase{"ClearedEnvironment", kClearedHelper, false, false},
                    FirstBuildCase{"NonDumpableAgentVizAsOrdinaryUser", kAgentHelper, true, false},
                    FirstBuildCase{"NonDumpableAgentVizAsRoot", kAgentHelper, false, true}),
    [](const testing::TestParamInfo<FirstBuildCase>& i) { return std::string(i.param.name); });

// The rebuild's wait: until the client has made three calls since the rebuild began (they are
// listed in `during`), up to a minute. The first build only waits a while.
const char kWaitForCallsWhenRebuilding[] =
    "if [ -s built ]; then\n"
    "  : > during\n"
    "  i=0; while [ \"$(wc -l < during)\" -lt 3 ] && [ $i -lt 1200 ]; do\n"
    "    sleep 0.05; i=$((i+1))\n"
    "  done\n"
    "  if [ \"$(wc -l < during)\" -lt 3 ]; then\n"
    "    echo 'no calls came during the rebuild' >&2; exit 1\n"
    "  fi\n"
    "else sleep 1.5; fi\n";

TEST(VizWhatItCannotTie, ARebuildKeepsAClearedHelperWhileQuickCallsComeWithGaps) {
    // Before, the gaps between calls were enough for the reaper to end the rebuild's helper. The
    // rebuild goes on only once three calls, 0.3 s apart, have begun and ended since it began.
    Course course({{"build", {"sh", "build.sh"}}, {"softmax", {"sh", "quick.sh"}}},
                  {{"build.sh", build_with_helper(kClearedHelper, kWaitForCallsWhenRebuilding)},
                   {"quick.sh", kAnswer}});
    auto viz = course.start({"--jobs", "4"});
    ASSERT_NE(viz.port, 0) << viz.stderr_so_far();
    ASSERT_EQ(pids_in(course, "built").size(), 1u);

    // A call every 0.3 s, each on a thread of its own: the request that notices the change runs
    // the rebuild itself and waits for it, and the calls after it must still come.
    const fs::path during = course.dir / "kolu/during";
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    std::mutex listing;
    std::thread client([&] {
        std::vector<std::thread> calls;
        while (!stop.load()) {
            calls.emplace_back([&] {
                const bool rebuilding = fs::exists(during);
                const Value a =
                    json_of(viz.post("/api/part/softmax", "{\"request\": {\"x\": [1]}}"));
                if (a["ok"] != true) ++failed;
                std::lock_guard<std::mutex> g(listing);
                if (rebuilding) std::ofstream(during, std::ios::app) << "call\n";
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        for (auto& t : calls) t.join();
    });
    const std::string err = rebuild(viz, course);
    stop = true;
    client.join();
    EXPECT_EQ(err.find("build FAIL"), std::string::npos) << err;
    EXPECT_NE(err.find("the page reloads"), std::string::npos) << err;
    EXPECT_GE(kolu_test::lines_of(kolu_test::read_file(during)).size(), 3u);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(pids_in(course, "built").size(), 2u);
    ASSERT_EQ(::kill(viz.pid(), SIGTERM), 0);
    ASSERT_TRUE(viz.child.wait().ok());
    for (pid_t pid : pids_in(course, "built"))
        EXPECT_TRUE(kolu_test::dies_within(pid, std::chrono::milliseconds(5000))) << pid;
}

TEST(VizWhatItCannotTie, AThousandEscapedProcessesOfARunningCallGoWithItAndNotBefore) {
    // The call leaves 1000 processes in sessions of their own to viz and runs until released;
    // quick calls of another part end meanwhile, each looking at them all.
    Course course(
        {{"softmax", {"sh", "quick.sh"}}, {"ffn", {"sh", "hold.sh"}}},
        {{"quick.sh", kAnswer},
         {"hold.sh",
          "(i=0; while [ $i -lt 1000 ]; do setsid sleep 300 </dev/null >/dev/null 2>&1 & "
          "echo $! >> escaped; i=$((i+1)); done)\n"
          "touch held\nwhile [ ! -e release ]; do sleep 0.05; done\necho '{\"y\": [1]}'\n"}});
    auto viz = course.start({"--jobs", "4", "--timeout-scale", "100"});
    ASSERT_NE(viz.port, 0) << viz.stderr_so_far();
    std::thread held_call([&] {
        const Value a = json_of(viz.post("/api/part/ffn", "{\"request\": {\"x\": [1]}}"));
        EXPECT_EQ(a["ok"], true) << a;
    });
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (!fs::exists(course.dir / "kolu/held") && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(course.dir / "kolu/held"));
    const std::vector<pid_t> escaped = pids_in(course, "escaped");
    ASSERT_EQ(escaped.size(), 1000u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(json_of(viz.post("/api/part/softmax", "{\"request\": {\"x\": [1]}}"))["ok"],
                  true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // a pass of the reaper too
    size_t alive = 0;
    for (pid_t pid : escaped) alive += running(pid) ? 1 : 0;
    EXPECT_EQ(alive, escaped.size()) << "processes of the running call ended by others' ends";

    kolu_test::write_file(course.dir / "kolu/release", "");
    held_call.join();
    size_t left = 0;
    for (pid_t pid : escaped) left += reaped_within(pid, std::chrono::milliseconds(10000)) ? 0 : 1;
    EXPECT_EQ(left, 0u) << "processes outlived their call";
}

}  // namespace
}  // namespace transformer_kolu::viz
