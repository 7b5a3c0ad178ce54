// The reference arithmetic on the course-sized model: the 4-bit matrices against the f32 rows the
// products used before (both with rows in SIMD lanes), and a whole reference-part process for one
// rope request against loading the weights alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qent_core/quant.hpp"
#include "reference.hpp"
#include "support/course_writer.hpp"
#include "support/model_writer.hpp"
#include "support/tmpdir.hpp"

namespace {

using namespace transformer_kolu::reference;

struct Course {
    kolu_test::TempDir dir;
    std::string path;
    std::unique_ptr<Checkpoint> ck, f32;
    Course() {
        kolu_test::ModelSpec model = kolu_test::course::model_spec(7);
        model.scale = 3.0f;
        path = kolu_test::write_q4_file(dir / "model.q4", model).string();
        auto r = qent_core::quant::load_q4(path);
        if (!r) {
            std::fprintf(stderr, "load: %s\n", r.error().display().c_str());
            std::abort();
        }
        ck = std::make_unique<Checkpoint>(std::move(r->checkpoint));
        f32 = std::make_unique<Checkpoint>(kolu_test::f32_checkpoint(*ck));
    }
};

Course& course() {
    static Course c;
    return c;
}

const std::vector<uint32_t> kPrompt{1, 400, 3000, 17};

// Arg 0: the 4-bit checkpoint; Arg 1: the same model as f32 rows (the form before).
const Checkpoint& model_of(const benchmark::State& state) {
    return state.range(0) != 0 ? *course().f32 : *course().ck;
}
const char* label_of(const benchmark::State& state) { return state.range(0) != 0 ? "f32 rows (before)" : "4-bit"; }

Generated run_generate(const Checkpoint& c, uint64_t max_new) {
    auto g = F32Math{}.generate(c, kPrompt, max_new, 1, [] { return 0.5f; }, [](uint32_t) {});
    if (!g) std::abort();
    return *g;
}

// A story's generation: 250 new tokens, greedy, one thread.
void BM_Generate(benchmark::State& state) {
    const auto want = run_generate(*course().f32, 250).ids;
    if (run_generate(*course().ck, 250).ids != want) {
        state.SkipWithError("the 4-bit and f32 checkpoints generate different ids");
        return;
    }
    uint64_t passes = 0;
    for (auto _ : state) passes += run_generate(model_of(state), 250).passes;
    state.counters["tokens/s"] = benchmark::Counter(double(passes), benchmark::Counter::kIsRate);
    state.SetLabel(label_of(state));
}
BENCHMARK(BM_Generate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

std::vector<uint32_t> tokens64() {
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 64; ++i) ids.push_back((i * 7919u + 1) % 32000u);
    return ids;
}

void BM_Forward64(benchmark::State& state) {
    const auto ids = tokens64();
    const auto a = F32Math{}.forward(*course().f32, ids);
    const auto b = F32Math{}.forward(*course().ck, ids);
    if (std::memcmp(a.data(), b.data(), a.size() * 4) != 0) {
        state.SkipWithError("the 4-bit and f32 checkpoints give different logits");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(F32Math{}.forward(model_of(state), ids));
    state.SetLabel(label_of(state));
}
BENCHMARK(BM_Forward64)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The largest product of a pass: vocab_size x dim.
void BM_Classifier(benchmark::State& state) {
    const auto w = model_of(state).wcls();
    std::vector<float> x(288), out(32000);
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(i % 13) * 0.01f;
    for (auto _ : state) {
        matvec(out.data(), w, x.data(), false);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(label_of(state));
}
BENCHMARK(BM_Classifier)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LoadQ4(benchmark::State& state) {
    const auto& path = course().path;
    for (auto _ : state) benchmark::DoNotOptimize(qent_core::quant::load_q4(path));
}
BENCHMARK(BM_LoadQ4)->Unit(benchmark::kMillisecond);

// load_q4 alone in a fresh child: the floor for any command that needs the weights.
void BM_LoadQ4Process(benchmark::State& state) {
    const auto& path = course().path;
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) _exit(qent_core::quant::load_q4(path) ? 0 : 1);
        int st = 0;
        waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            state.SkipWithError("load_q4 failed");
            return;
        }
    }
}
BENCHMARK(BM_LoadQ4Process)->Unit(benchmark::kMillisecond)->UseRealTime();

// A file holding one rope request for the course-sized model.
std::string rope_request_file() {
    std::string req = "{\"pos\":5,\"q\":[";
    for (int i = 0; i < 288; ++i) req += (i ? ",0." : "0.") + std::to_string(i % 10);
    req += "],\"k\":[";
    for (int i = 0; i < 288; ++i) req += (i ? ",1" : "1");
    req += "]}";
    return course().dir.write("rope.json", req).string();
}

// One whole command run in a fresh child: arguments, request, weights load, answer.
void BM_RopeRequestProcess(benchmark::State& state) {
    const auto& c = course();
    const auto in = rope_request_file();
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            signal(SIGPIPE, SIG_IGN);
            setenv("KOLU_MODEL", c.path.c_str(), 1);
            unsetenv("KOLU_CHILD");
            int fi = open(in.c_str(), O_RDONLY), fo = open("/dev/null", O_WRONLY);
            dup2(fi, 0);
            dup2(fo, 1);
            _exit(reference_part({"rope"}));
        }
        int st = 0;
        waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            state.SkipWithError("reference-part rope failed");
            return;
        }
    }
}
BENCHMARK(BM_RopeRequestProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same pair as programs started from their files (exec, dynamic linking, start-up and exit
// included): the bare loader, and the tool answering one rope request.
int run_program(const std::vector<std::string>& argv, const std::string& input) {
    std::vector<char*> av;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fi = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
        int fo = open("/dev/null", O_WRONLY);
        dup2(fi, 0);
        dup2(fo, 1);
        dup2(fo, 2);
        execv(av[0], av.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void BM_LoadQ4Exec(benchmark::State& state) {
    const std::vector<std::string> argv{std::string(KOLU_TEST_BIN_DIR) + "/load_weights", course().path};
    for (auto _ : state)
        if (run_program(argv, "") != 0) {
            state.SkipWithError("load_weights failed");
            return;
        }
}
BENCHMARK(BM_LoadQ4Exec)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RopeRequestExec(benchmark::State& state) {
    const auto& c = course();
    const auto in = rope_request_file();
    setenv("KOLU_MODEL", c.path.c_str(), 1);
    unsetenv("KOLU_CHILD");
    const std::vector<std::string> argv{kolu_test::tool_path(), "reference-part", "rope"};
    for (auto _ : state)
        if (run_program(argv, in) != 0) {
            state.SkipWithError("reference-part rope failed");
            return;
        }
}
BENCHMARK(BM_RopeRequestExec)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
