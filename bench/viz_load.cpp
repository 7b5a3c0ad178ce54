// Load on a real `viz` process over loopback, bounded in count and time (one iteration each):
//   - SessionLoad/16: 16 clients asking GET api/session back to back for 10 s: requests per second
//     and the 50th and 99th percentile of the answer time.
//   - SessionLoad/200: 200 clients for 10 s: every connection answered (200 or 503) or closed,
//     the server alive at the end.
//   - PartCalls/8: 8 clients asking the page's part route (softmax of the fast participant) back
//     to back for 5 s: calls per second and the 50th and 99th percentile of the answer time, which
//     include starting the program and the cleanup after each call.
//   - PartCallsBesideEscapees/N: 7 such clients for 5 s while one call of another part holds N
//     live processes that left its session and were taken in by viz (escaped, still its call's):
//     N = 0 and 1000. Calls per second and percentiles as above; `end_ms` is how long the holding
//     call took to answer once released, its N processes ended with it.
//   - TricklersThenPage: 16 clients each sending a byte every 3 s hold every connection slot; how
//     long a fresh GET of the page waits (retrying after each 503) before it is served.
// For each, the server's peak thread count and peak open descriptors, sampled every 10 ms from
// /proc, are the `peak_threads` and `peak_fds` counters.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "launch.hpp"
#include "support/viz_process.hpp"
#include "support/fast_participant.hpp"
#include "support/raw_http.hpp"
#include "support/tmpdir.hpp"

namespace {
namespace fs = std::filesystem;
using namespace transformer_kolu;
using Clock = std::chrono::steady_clock;

struct Viz {
    kolu_test::TempDir dir;
    launch::Child child;
    uint16_t port = 0;
    std::string token, host;

    Viz() {
        kolu_test::write_small_world(dir.path());
        fs::create_directories(dir / "kolu");
        fs::create_directories(dir / "tests/golden");
        kolu_test::write_fast_participant(dir.path());
        launch::Command cmd{kolu_test::tool_path(), {"viz", "--port", "0"}, dir.path(),
                            {{"KOLU_MODEL", std::nullopt}, {"KOLU_TESTS", std::nullopt}, {"KOLU_TOKENIZER", std::nullopt}}};
        auto started = launch::spawn(cmd, launch::Stdio::Null, launch::Stdio::Pipe, launch::Stdio::Null);
        if (!started.ok()) throw std::runtime_error("cannot start viz: " + started.error().message());
        child = std::move(*started);
        std::string out;
        const std::regex address("http://127\\.0\\.0\\.1:(\\d+)/([0-9a-f]{32})/");
        std::smatch m;
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (!std::regex_search(out, m, address) && Clock::now() < until) {
            pollfd p{child.out.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            auto n = child.out.read(buf, sizeof buf);
            if (!n.ok() || *n == 0) break;
            out.append(buf, *n);
        }
        if (!std::regex_search(out, m, address)) throw std::runtime_error("viz printed no address: " + out);
        port = static_cast<uint16_t>(std::stoi(m[1]));
        token = m[2];
        host = "127.0.0.1:" + std::to_string(port);
    }
    ~Viz() {
        child.kill();
        (void)child.wait();
    }
    bool alive() { return child.try_wait().ok() && !child.try_wait().value().has_value(); }
    std::string get(const std::string& path) const {
        return "GET /" + token + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    }
};

Viz& viz() {
    static Viz v;
    return v;
}

// Samples the server's threads and descriptors until stopped; keeps the peaks.
class Peaks {
public:
    explicit Peaks(pid_t pid) : pid_(pid), sampler_([this] { run(); }) {}
    ~Peaks() { stop(); }
    void stop() {
        done_ = true;
        if (sampler_.joinable()) sampler_.join();
    }
    size_t threads() const { return threads_; }
    size_t fds() const { return fds_; }

private:
    void run() {
        const fs::path proc = "/proc/" + std::to_string(pid_);
        while (!done_) {
            std::ifstream status(proc / "status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("Threads:", 0) == 0) threads_ = std::max<size_t>(threads_, std::stoul(line.substr(8)));
            }
            std::error_code ec;
            size_t n = 0;
            for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
            fds_ = std::max(fds_, n);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    pid_t pid_;
    std::atomic<bool> done_{false};
    size_t threads_ = 0, fds_ = 0;
    std::thread sampler_;
};

// `clients` threads send `request` over and over for `length`; `judge` counts each answer and says
// whether its time is kept. The kept times in milliseconds, sorted, and the server's peaks.
struct Burst {
    std::vector<double> ms;
    size_t threads = 0, fds = 0;
    double at(double p) const { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))]; }
};

template <class Judge>
Burst burst(uint16_t port, pid_t server, const std::string& request, int clients, std::chrono::seconds length,
            const Judge& judge) {
    std::vector<std::vector<double>> latencies(clients);
    Peaks peaks(server);
    const auto until = Clock::now() + length;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            while (Clock::now() < until) {
                const auto t0 = Clock::now();
                const auto a = kolu_test::exchange(port, request, std::chrono::seconds(15));
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (judge(a)) latencies[c].push_back(ms);
            }
        });
    }
    for (auto& t : threads) t.join();
    peaks.stop();
    Burst b;
    for (const auto& l : latencies) b.ms.insert(b.ms.end(), l.begin(), l.end());
    std::sort(b.ms.begin(), b.ms.end());
    b.threads = peaks.threads();
    b.fds = peaks.fds();
    return b;
}

void BM_SessionLoad(benchmark::State& state) {
    Viz& v = viz();
    const int clients = static_cast<int>(state.range(0));
    std::atomic<uint64_t> ok{0}, busy{0}, closed{0}, other{0};
    for (auto _ : state) {
        const Burst b = burst(v.port, v.child.id(), v.get("/api/session"), clients, std::chrono::seconds(10), [&](const kolu_test::RawAnswer& a) {
            if (a.status == 200) {
                ++ok;
                return true;
            }
            if (a.status == 503) {
                ++busy;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            } else if (a.status == 0) {
                ++closed;
            } else {
                ++other;
            }
            return false;
        });
        state.counters["rps"] = static_cast<double>(ok.load()) / 10.0;
        state.counters["p50_ms"] = b.at(0.50);
        state.counters["p99_ms"] = b.at(0.99);
        state.counters["answered_200"] = static_cast<double>(ok.load());
        state.counters["answered_503"] = static_cast<double>(busy.load());
        state.counters["closed"] = static_cast<double>(closed.load());
        state.counters["other"] = static_cast<double>(other.load());
        state.counters["peak_threads"] = static_cast<double>(b.threads);
        state.counters["peak_fds"] = static_cast<double>(b.fds);
        state.counters["alive_after"] = v.alive() ? 1 : 0;
    }
}
BENCHMARK(BM_SessionLoad)->Arg(16)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Counts a softmax call answered ok (its time kept); a failure is counted and paced.
struct CallTally {
    std::atomic<uint64_t> ok{0}, failed{0};
    bool operator()(const kolu_test::RawAnswer& a) {
        if (a.status == 200 && a.body.find("\"ok\":true") != std::string::npos) {
            ++ok;
            return true;
        }
        ++failed;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return false;
    }
};

void report_calls(benchmark::State& state, const Burst& b, const CallTally& t, double seconds) {
    state.counters["calls_per_s"] = static_cast<double>(t.ok.load()) / seconds;
    state.counters["p50_ms"] = b.at(0.50);
    state.counters["p99_ms"] = b.at(0.99);
    state.counters["failed"] = static_cast<double>(t.failed.load());
    state.counters["peak_threads"] = static_cast<double>(b.threads);
    state.counters["peak_fds"] = static_cast<double>(b.fds);
}

const char kSoftmaxBody[] = "{\"request\": {\"x\": [1.0, 2.0, 3.0]}}";

void BM_PartCalls(benchmark::State& state) {
    Viz& v = viz();
    const int clients = static_cast<int>(state.range(0));
    const std::string body = kSoftmaxBody;
    const std::string request = "POST /" + v.token + "/api/part/softmax HTTP/1.1\r\nHost: " + v.host +
                                "\r\nOrigin: http://" + v.host +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    CallTally tally;
    for (auto _ : state) {
        const Burst b = burst(v.port, v.child.id(), request, clients, std::chrono::seconds(5), std::ref(tally));
        report_calls(state, b, tally, 5.0);
    }
}
BENCHMARK(BM_PartCalls)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// How many processes have `pid` as their parent (every thread's children list).
size_t children_of(pid_t pid) {
    size_t n = 0;
    std::error_code ec;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (auto it = fs::directory_iterator(tasks, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::ifstream in(it->path() / "children");
        long child = 0;
        while (in >> child) ++n;
    }
    return n;
}

void BM_PartCallsBesideEscapees(benchmark::State& state) {
    const long escapees = state.range(0);
    // softmax is the fast participant's; ffn starts the escapees in a subshell that exits (so viz
    // takes them in, each in a session of its own), then runs until it is released.
    kolu_test::TempDir dir;
    kolu_test::write_course(dir.path(),
                            {{"softmax", {kolu_test::fast_part_path().string(), "softmax"}}, {"ffn", {"sh", "hold.sh"}}},
                            {{"hold.sh",
                              "n=$(cat count); (i=0; while [ $i -lt $n ]; do setsid sleep 600 </dev/null >/dev/null 2>&1 & "
                              "i=$((i+1)); done)\n"
                              "touch held\nwhile [ ! -e release ]; do sleep 0.05; done\necho '{\"y\": [1, 1, 1]}'\n"}});
    kolu_test::write_file(dir / "kolu/count", std::to_string(escapees) + "\n");
    // One job for the holding call beside the page's four; with it, the 7 clients fill the 8
    // requests that may run parts at once.
    auto v = kolu_test::start_viz(dir.path(), {"viz", "--port", "0", "--jobs", "5", "--timeout-scale", "100"},
                                  kolu_test::viz_env());
    if (v.port == 0) {
        state.SkipWithError("viz printed no address");
        return;
    }
    std::atomic<bool> held_ok{false};
    std::thread holder([&] { held_ok = v.post("/api/part/ffn", kSoftmaxBody).body.find("\"ok\":true") != std::string::npos; });
    const auto until = Clock::now() + std::chrono::seconds(60);
    while ((!fs::exists(dir / "kolu/held") || children_of(v.pid()) < static_cast<size_t>(escapees)) &&
           Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t taken_in = children_of(v.pid());
    CallTally tally;
    for (auto _ : state) {
        const Burst b = burst(v.port, v.pid(), v.post_request("/api/part/softmax", kSoftmaxBody), 7,
                              std::chrono::seconds(5), std::ref(tally));
        report_calls(state, b, tally, 5.0);
    }
    const auto released = Clock::now();
    kolu_test::write_file(dir / "kolu/release", "");
    holder.join();
    state.counters["end_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - released).count();
    state.counters["taken_in"] = static_cast<double>(taken_in);
    state.counters["held_call_ok"] = held_ok ? 1 : 0;
    // Its call's end took them: none is left (waiting up to 10 s).
    const auto gone_by = Clock::now() + std::chrono::seconds(10);
    while (children_of(v.pid()) > 0 && Clock::now() < gone_by) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.counters["left_after"] = static_cast<double>(children_of(v.pid()));
    ::kill(v.pid(), SIGTERM);
    (void)v.child.wait();
}
BENCHMARK(BM_PartCallsBesideEscapees)->Arg(0)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_TricklersThenPage(benchmark::State& state) {
    Viz& v = viz();
    // Connections of an earlier run may still be draining; start from an idle server.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (auto _ : state) {
        Peaks peaks(v.child.id());
        std::atomic<bool> stop{false};
        std::vector<std::thread> tricklers;
        for (int i = 0; i < 16; ++i) {
            tricklers.emplace_back([&] {
                const int fd = kolu_test::connect_loopback(v.port);
                const std::string head = v.get("/");
                for (size_t k = 0; k < head.size() && !stop; ++k) {
                    if (!kolu_test::send_all(fd, head.substr(k, 1))) break;
                    for (int w = 0; w < 30 && !stop; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                ::close(fd);
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto t0 = Clock::now();
        int refused = 0;
        for (;;) {
            const auto a = kolu_test::exchange(v.port, v.get("/"), std::chrono::seconds(15));
            if (a.status == 200) break;
            ++refused;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (Clock::now() - t0 > std::chrono::seconds(30)) break;
        }
        const double waited = std::chrono::duration<double>(Clock::now() - t0).count();
        stop = true;
        for (auto& t : tricklers) t.join();
        peaks.stop();
        state.counters["page_wait_s"] = waited;
        state.counters["refused_503"] = refused;
        state.counters["peak_threads"] = static_cast<double>(peaks.threads());
        state.counters["peak_fds"] = static_cast<double>(peaks.fds());
    }
}
BENCHMARK(BM_TricklersThenPage)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
