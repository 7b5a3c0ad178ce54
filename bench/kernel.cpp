// The kernel on the course-sized model: start-up to the first answer against the bare load, and a
// base64 matmul of `output` through the pipe against the bare matrix-vector product.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ops.hpp"
#include "qent_core/b64.hpp"
#include "qent_core/math.hpp"
#include "qent_core/q4.hpp"
#include "qent_core/quant.hpp"
#include "support/course_writer.hpp"
#include "support/model_writer.hpp"
#include "support/tmpdir.hpp"

namespace {

struct Course {
    kolu_test::TempDir dir;
    std::string path;
    Course() {
        path = kolu_test::write_q4_file(dir / "model.q4", kolu_test::course::model_spec(3)).string();
    }
};

Course& course() {
    static Course c;
    return c;
}

// A running program with both ends of its standard input and output in our hands.
class Child {
public:
    explicit Child(std::vector<std::string> argv) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<char*> av;
        for (auto& a : argv) av.push_back(a.data());
        av.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            signal(SIGPIPE, SIG_DFL);
            dup2(in[0], 0);
            dup2(out[1], 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execv(av[0], av.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (to_ >= 0) close(to_);
        close(from_);
        int st;
        waitpid(pid_, &st, 0);
    }
    // Writes `line` (if any) and reads one line back.
    std::string ask(const std::string& line) {
        for (size_t done = 0; done < line.size();) {
            ssize_t n = write(to_, line.data() + done, line.size() - done);
            if (n <= 0) throw std::runtime_error("write");
            done += static_cast<size_t>(n);
        }
        std::string answer;
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                answer = buf_.substr(0, nl + 1);
                buf_.erase(0, nl + 1);
                return answer;
            }
            char chunk[1 << 16];
            ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("the kernel stopped");
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buf_;
};

std::vector<std::string> kernel_argv(const std::string& model) {
    return {kolu_test::tool_path(), "redevor", model};
}

std::vector<float> sample_x() {
    std::vector<float> x(288);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i % 13)) * 0.01f - 0.06f;
    return x;
}

std::string matmul_request() {
    auto x = sample_x();
    return R"({"op":"matmul","name":"output","encoding":"b64","x_b64":")" +
           qent_core::b64::encode(reinterpret_cast<const uint8_t*>(x.data()), x.size() * 4) +
           "\"}\n";
}

void BM_LoadQ4(benchmark::State& state) {
    const auto& path = course().path;
    for (auto _ : state) {
        auto loaded = qent_core::quant::load_q4(path);
        if (!loaded) state.SkipWithError(loaded.error().display().c_str());
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_LoadQ4)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// A test program (tests/programs) in a fresh process, started and linked like the tool, timed up to
// its "ok" on the course model; its exit is not counted.
void time_program(benchmark::State& state, const char* program) {
    const auto& path = course().path;
    for (auto _ : state) {
        auto c = std::make_unique<Child>(std::vector<std::string>{std::string(KOLU_TEST_BIN_DIR) + "/" + program, path});
        if (c->ask("") != "ok\n") state.SkipWithError("the program failed");
        state.PauseTiming();
        c.reset();
        state.ResumeTiming();
    }
}

// load_q4 alone: the floor for a command that needs the weights.
void BM_LoadQ4Process(benchmark::State& state) { time_program(state, "load_weights"); }
BENCHMARK(BM_LoadQ4Process)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// The file read into memory, and nothing else (no digest, no unpacking): what the loading processes
// are measured against.
void BM_ReadFileProcess(benchmark::State& state) { time_program(state, "read_weights"); }
BENCHMARK(BM_ReadFileProcess)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// The kernel from its start to the answer of its first request (Arg 0: ping; Arg 1: config, which
// needs the file's digest); its exit is not counted.
void BM_RedevorFirstAnswer(benchmark::State& state) {
    const auto& path = course().path;
    const bool config = state.range(0) != 0;
    const std::string request = config ? "{\"op\":\"config\"}\n" : "{\"op\":\"ping\"}\n";
    const std::string want = config ? "{\"ok\":true,\"config\":" : "{\"ok\":true}\n";
    for (auto _ : state) {
        auto k = std::make_unique<Child>(kernel_argv(path));
        if (k->ask(request).rfind(want, 0) != 0) state.SkipWithError("bad answer");
        state.PauseTiming();
        k.reset();
        state.ResumeTiming();
    }
    state.SetLabel(config ? "config" : "ping");
}
BENCHMARK(BM_RedevorFirstAnswer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// The file read alone and the kernel's first answer, started in turn and each timed by itself, so
// that both meet the machine as the other left it: in the two blocks above each start follows one
// of its own kind, and on a virtual machine a start costs more after a process that used more
// memory. Counters: the medians of both and their ratio; the time is the kernel's.
void BM_RedevorBesideReadFile(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const auto& path = course().path;
    const std::string reader = std::string(KOLU_TEST_BIN_DIR) + "/read_weights";
    std::vector<double> read_ms, kernel_ms;
    auto timed = [](std::vector<std::string> argv, const std::string& line, const std::string& want) {
        const auto t0 = clock::now();
        auto c = std::make_unique<Child>(std::move(argv));
        const bool ok = c->ask(line) == want;
        const std::chrono::duration<double> took = clock::now() - t0;
        c.reset();
        return ok ? took.count() : -1.0;
    };
    for (auto _ : state) {
        const double r = timed({reader, path}, "", "ok\n");
        const double k = timed(kernel_argv(path), "{\"op\":\"ping\"}\n", "{\"ok\":true}\n");
        if (r < 0 || k < 0) {
            state.SkipWithError("a start failed");
            break;
        }
        read_ms.push_back(r * 1e3);
        kernel_ms.push_back(k * 1e3);
        state.SetIterationTime(k);
    }
    if (read_ms.empty()) return;
    auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    const double r = median(read_ms), k = median(kernel_ms);
    state.counters["read_ms"] = r;
    state.counters["redevor_ms"] = k;
    state.counters["ratio"] = k / r;
}
BENCHMARK(BM_RedevorBesideReadFile)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseManualTime();

// The kernel's product with `output`: from the 4-bit matrix (Arg 0) against the f32 rows it was
// computed from before (Arg 1), bit for bit the same.
void BM_MatmulOutputBare(benchmark::State& state) {
    auto loaded = qent_core::quant::load_q4(course().path);
    const auto w = loaded->checkpoint.wcls();
    const std::vector<float> rows = w.values();
    auto x = sample_x();
    std::vector<float> y(32000), want(32000);
    qent_core::math::matmul(want.data(), x.data(), rows.data(), 32000, 288);
    qent_core::q4::matmul_f64(*w.quantized(), x.data(), y.data());
    if (y != want) state.SkipWithError("the 4-bit product differs from the f32 one");
    const bool f32 = state.range(0) != 0;
    for (auto _ : state) {
        if (f32)
            qent_core::math::matmul(y.data(), x.data(), rows.data(), 32000, 288);
        else
            qent_core::q4::matmul_f64(*w.quantized(), x.data(), y.data());
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(f32 ? "f32 rows (before)" : "4-bit");
}
BENCHMARK(BM_MatmulOutputBare)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The kernel's product with `output` for Arg(0) input rows (the lens asks for 112): each row's
// pass over the matrix alone (Arg 1 = 1, as before) against all rows in one pass.
void BM_MatmulOutputRows(benchmark::State& state) {
    auto loaded = qent_core::quant::load_q4(course().path);
    const auto& q = *loaded->checkpoint.wcls().quantized();
    const size_t n = size_t(state.range(0));
    const bool alone = state.range(1) != 0;
    std::vector<std::vector<float>> xs(n, sample_x()), ys(n, std::vector<float>(32000));
    std::vector<const float*> in;
    std::vector<float*> out;
    for (size_t i = 0; i < n; ++i) {
        xs[i][i % 288] += 0.5f;
        in.push_back(xs[i].data());
        out.push_back(ys[i].data());
    }
    for (auto _ : state) {
        if (alone)
            for (size_t i = 0; i < n; ++i) qent_core::q4::matmul_f64(q, in[i], out[i]);
        else
            qent_core::q4::matmul_f64(q, in.data(), out.data(), n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(n));
    state.SetLabel(alone ? "one pass per row (before)" : "rows together");
}
BENCHMARK(BM_MatmulOutputRows)->ArgsProduct({{8, 112}, {1, 0}})->Unit(benchmark::kMillisecond);

void BM_MatmulOutputInProcess(benchmark::State& state) {
    auto loaded = qent_core::quant::load_q4(course().path);
    transformer_kolu::ops::State st(std::move(loaded->checkpoint), loaded->digest.get(), std::nullopt);
    std::string req = matmul_request();
    req.pop_back();
    std::string out;
    for (auto _ : state) {
        out.clear();
        transformer_kolu::ops::write_text(out, transformer_kolu::ops::handle_line(st, req));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatmulOutputInProcess)->Unit(benchmark::kMillisecond);

void BM_MatmulOutputThroughPipe(benchmark::State& state) {
    Child k(kernel_argv(course().path));
    std::string req = matmul_request();
    if (k.ask(req).rfind("{\"ok\":true,\"y_b64\":", 0) != 0) state.SkipWithError("bad answer");
    for (auto _ : state) {
        auto answer = k.ask(req);
        benchmark::DoNotOptimize(answer.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatmulOutputThroughPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
