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

}  // namespace
}  // namespace transformer_kolu::viz
