// The launcher's cost for a part that answers at once, beside starting the same program directly.
// Process start-up on a busy machine varies a lot, so BM_SideBySide alternates the two ways within
// one loop and reports both means and their difference as counters.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "launch.hpp"

extern char** environ;

namespace {

using namespace transformer_kolu::launch;
using namespace std::chrono_literals;

// `cat` answers at once: it echoes the request "{}" back, which is a valid answer.
const std::string kPart = "/bin/cat";

// fork, exec with the request on a pipe and the output to the null device, wait.
bool direct_run() {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(in[0], 0);
        dup2(null, 1);
        execl(kPart.c_str(), kPart.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    (void)!write(in[1], "{}\n", 3);
    close(in[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

Launcher cat_part() {
    ChildEnv env{"/opt/kolu/transformer-kolu", "/data/model.q4", std::nullopt, true};
    return Launcher({kPart}, std::filesystem::current_path(), env);
}

// One full part run: spawn, writer and readers, poll loop, answer parsed.
bool launcher_run(const Launcher& part) {
    auto ex = part.run("{}", 10s);
    return ex && object(*ex, 10s).ok();
}

void BM_DirectForkExecWait(benchmark::State& state) {
    for (auto _ : state) {
        if (!direct_run()) state.SkipWithError("part failed");
    }
}
BENCHMARK(BM_DirectForkExecWait)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LauncherRunAndObject(benchmark::State& state) {
    Launcher part = cat_part();
    for (auto _ : state) {
        if (!launcher_run(part)) state.SkipWithError("run failed");
    }
}
BENCHMARK(BM_LauncherRunAndObject)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SideBySide(benchmark::State& state) {
    Launcher part = cat_part();
    double direct_us = 0, launcher_us = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        bool a = direct_run();
        auto t1 = std::chrono::steady_clock::now();
        bool b = launcher_run(part);
        auto t2 = std::chrono::steady_clock::now();
        if (!a || !b) state.SkipWithError("run failed");
        direct_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
        launcher_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
    }
    double n = static_cast<double>(state.iterations());
    state.counters["direct_us"] = direct_us / n;
    state.counters["launcher_us"] = launcher_us / n;
    state.counters["overhead_us"] = (launcher_us - direct_us) / n;
}
BENCHMARK(BM_SideBySide)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The process layer alone: spawn with the request on a pipe, read the answer to its end, wait.
void BM_SpawnPipesWait(benchmark::State& state) {
    Command cmd{kPart, {}, std::nullopt, {}};
    for (auto _ : state) {
        auto c = spawn(cmd, Stdio::Pipe, Stdio::Pipe, Stdio::Null);
        if (!c) {
            state.SkipWithError("spawn");
            break;
        }
        (void)c->in.write_all("{}\n");
        c->in.close();
        char buf[256];
        for (;;) {
            auto n = c->out.read(buf, sizeof buf);
            if (!n || *n == 0) break;
        }
        (void)c->wait();
    }
}
BENCHMARK(BM_SpawnPipesWait)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
