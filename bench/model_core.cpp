// Model core: loading the course-sized weights, the matrix-vector product, top-k selection.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <random>

#include "qent_core/math.hpp"
#include "qent_core/parts.hpp"
#include "qent_core/quant.hpp"
#include "support/course_writer.hpp"
#include "support/model_writer.hpp"
#include "support/tmpdir.hpp"

namespace {

// The course-sized model, seed 11, written once as a q4 file into a temporary directory. `dir` is
// declared before `path`, so it exists when the constructor writes into it.
struct CourseFile {
    kolu_test::TempDir dir;
    std::string path;
    CourseFile() {
        path = kolu_test::write_q4_file(dir / "model.q4", kolu_test::course::model_spec(11)).string();
    }
};

// A function-local static, so the file is written on the first use and never inside a timed loop.
const CourseFile& course_file() {
    static CourseFile f;
    return f;
}

// A fixed seed gives the same values on every run. uniform_real_distribution draws from [-1, 1).
std::vector<float> random_values(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

// Times write_q4 on the same spec, seed 11, that the shared file is made from.
void BM_WriteCourseModel(benchmark::State& state) {
    const auto model = kolu_test::course::model_spec(11);
    for (auto _ : state) benchmark::DoNotOptimize(kolu_test::write_q4(model));
}
BENCHMARK(BM_WriteCourseModel)->Unit(benchmark::kMillisecond);

// Each iteration loads the whole file again. A failed load reports the error's display text.
void BM_LoadQ4Course(benchmark::State& state) {
    const auto& f = course_file();
    for (auto _ : state) {
        auto r = qent_core::quant::load_q4(f.path);
        if (!r.ok()) state.SkipWithError(r.error().display().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_LoadQ4Course)->Unit(benchmark::kMillisecond);

// The floor of a load: reading the same file and hashing it.
void BM_ReadAndHashCourse(benchmark::State& state) {
    const auto& f = course_file();
    for (auto _ : state) {
        int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st{};
        ::fstat(fd, &st);
        // The buffer is sized from fstat, so the whole file is held in memory at once.
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[size_t(st.st_size)]);
        size_t got = 0;
        // read may return fewer bytes than asked, so the loop repeats until the size is reached.
        // On 0 or -1 it stops early, and only the `got` bytes read are hashed.
        while (got < size_t(st.st_size)) {
            ssize_t n = ::read(fd, bytes.get() + got, size_t(st.st_size) - got);
            if (n <= 0) break;
            got += size_t(n);
        }
        ::close(fd);
        benchmark::DoNotOptimize(qent_core::quant::sha256(bytes.get(), got));
    }
}
BENCHMARK(BM_ReadAndHashCourse)->Unit(benchmark::kMillisecond);

// Inputs are built before the loop, so only f is timed. At the default size w holds 32000 × 288 =
// 9,216,000 floats, about 36.9 MB. DoNotOptimize and ClobberMemory keep the writes to `out` from
// being discarded.
void matmul_bench(benchmark::State& state, void (*f)(float*, const float*, const float*, size_t, size_t),
                  size_t rows = 32000, size_t k = 288) {
    auto w = random_values(rows * k, 1);
    auto x = random_values(k, 2);
    std::vector<float> out(rows);
    for (auto _ : state) {
        f(out.data(), x.data(), w.data(), rows, k);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
// Both variants get identical inputs through seeds 1 and 2, so their times compare directly.
void BM_Matmul_32000x288(benchmark::State& state) { matmul_bench(state, qent_core::math::matmul); }
void BM_MatmulPlain_32000x288(benchmark::State& state) { matmul_bench(state, qent_core::math::matmul_plain); }
BENCHMARK(BM_Matmul_32000x288)->Unit(benchmark::kMicrosecond);
// A matrix that stays in cache: the arithmetic alone.
void BM_Matmul_768x288(benchmark::State& state) { matmul_bench(state, qent_core::math::matmul, 768, 288); }
void BM_MatmulPlain_768x288(benchmark::State& state) { matmul_bench(state, qent_core::math::matmul_plain, 768, 288); }
BENCHMARK(BM_Matmul_768x288)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MatmulPlain_768x288)->Unit(benchmark::kMicrosecond);
// Registered last, so this benchmark is reported after the 768-row pair even though it is defined
// above them.
BENCHMARK(BM_MatmulPlain_32000x288)->Unit(benchmark::kMicrosecond);

// The same 32000 logits from seed 3 feed every iteration, with k = 40.
void BM_SampleTopK40_32000(benchmark::State& state) {
    auto logits = random_values(32000, 3);
    for (auto _ : state) benchmark::DoNotOptimize(qent_core::parts::sample_top_k(logits.data(), logits.size(), 40));
}
BENCHMARK(BM_SampleTopK40_32000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
