/*
 * Tests the f32 matrix-vector products and softmax in qent_core::math. matmul_plain is the
 * reference: the first test pins it to summing each row in ascending column order in a double and
 * rounding once. matmul and the SSE2 and AVX2 forms must then equal it bit for bit on random
 * matrices that add_cancellation makes sensitive to the order of the additions. The softmax tests
 * cover special values and the exact points where results are rounded.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "qent_core/math.hpp"

namespace qent_core::math::simd {
// Declared here so the test can call each vector form directly, not only through matmul.
void matmul_avx2(float* out, const float* x, const float* w, size_t rows, size_t k);
void matmul_sse2(float* out, const float* x, const float* w, size_t rows, size_t k);
}  // namespace qent_core::math::simd

using namespace qent_core::math;

namespace {

using MatmulFn = void (*)(float*, const float*, const float*, size_t, size_t);

// Seeded, so each shape's fixture is the same on every run; values lie in [-2, 2).
std::vector<float> random_values(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

// Makes the order of the additions show in the rounded sums: in every 16 columns a huge term at
// column 1 cancels at column 9, so the small terms added in between lose low bits.
void add_cancellation(std::vector<float>& w, std::vector<float>& x, size_t k) {
    // Ones at both columns let the huge weights reach the sum at full size; when k is below 10
    // nothing is changed.
    for (size_t j = 1; j + 8 < k; j += 16) x[j] = x[j + 8] = 1.0f;
    for (size_t i = 0; i * k < w.size(); ++i)
        for (size_t j = 1; j + 8 < k; j += 16) {
            // The size varies by row: row 3 gets 4 * 2^40 at column 1 and -4 * 2^40 at column 9.
            w[i * k + j] = std::ldexp(1.0f + float(i % 7), 40);
            w[i * k + j + 8] = -w[i * k + j];
        }
}

// Compares bit patterns, so +0 against -0 counts as a difference, which == would miss.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) return false;
    return true;
}

}  // namespace

TEST(Matmul, SumsInAscendingOrderInDouble) {
    // Sequentially: ((1e20 + 1) - 1e20) + 1 = 1 in double; any pairing of the terms or an f32
    // accumulator gives 0 or 2.
    std::vector<float> w{1e20f, 1.0f, -1e20f, 1.0f};
    std::vector<float> x{1.0f, 1.0f, 1.0f, 1.0f};
    // Starts at -7 so that a call that writes nothing cannot pass.
    float out = -7.0f;
    matmul_plain(&out, x.data(), w.data(), 1, 4);
    EXPECT_EQ(out, 1.0f);
    // 0.1f * 3 summed in double then rounded once differs from f32 summation.
    std::vector<float> w3{0.1f, 0.1f, 0.1f};
    std::vector<float> x3{1.0f, 1.0f, 1.0f};
    matmul_plain(&out, x3.data(), w3.data(), 1, 3);
    EXPECT_EQ(out, float(double(0.1f) + double(0.1f) + double(0.1f)));
}

TEST(Matmul, VectorFormsMatchThePlainLoopBitForBit) {
    const MatmulFn forms[] = {matmul, simd::matmul_sse2};
    // Column counts that are not multiples of the vector width, and {3, 0} with no columns at all.
    std::vector<std::pair<size_t, size_t>> shapes{{1, 1}, {7, 3}, {8, 4}, {9, 5}, {17, 33}, {64, 288}, {33, 768}, {20, 1030}, {3, 0}};
    // The AVX2 form runs only when the CPU reports AVX2.
    bool avx2 = __builtin_cpu_supports("avx2");
    for (auto [rows, k] : shapes) {
        auto w = random_values(rows * k, uint32_t(rows * 1000 + k));
        auto x = random_values(k, uint32_t(k + 7));
        add_cancellation(w, x, k);
        std::vector<float> want(rows, -1.0f);
        matmul_plain(want.data(), x.data(), w.data(), rows, k);
        // Only 64x288, 33x768 and 20x1030 reach 18432 products, so only those are checked for
        // order sensitivity.
        if (rows * k >= 64 * 288) {
            // The fixture is sensitive to the order of the additions: summing backwards differs.
            size_t differ = 0;
            for (size_t i = 0; i < rows; ++i) {
                double acc = 0;
                // j-- > 0 visits columns k-1 down to 0.
                for (size_t j = k; j-- > 0;) acc += double(w[i * k + j]) * double(x[j]);
                differ += float(acc) != want[i];
            }
            EXPECT_GT(differ, 0u);
        }
        std::vector<MatmulFn> all(std::begin(forms), std::end(forms));
        if (avx2) all.push_back(simd::matmul_avx2);
        for (MatmulFn f : all) {
            std::vector<float> got(rows, -1.0f);
            f(got.data(), x.data(), w.data(), rows, k);
            EXPECT_TRUE(same_bits(got, want)) << rows << "x" << k;
        }
    }
}

// With zero columns each row is an empty sum, so 0 is written; with zero rows the 3s must stay.
TEST(Matmul, NoColumnsGivesZerosAndNoRowsWritesNothing) {
    std::vector<float> out(5, 3.0f);
    float x = 1.0f, w = 1.0f;
    matmul(out.data(), &x, &w, 5, 0);
    EXPECT_EQ(out, std::vector<float>(5, 0.0f));
    out.assign(5, 3.0f);
    matmul(out.data(), &x, &w, 0, 1);
    EXPECT_EQ(out, std::vector<float>(5, 3.0f));
}

// An infinite or NaN input makes every output NaN; in {1000, 0} the value exp(-1000) rounds to 0.
TEST(Softmax, Cases) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> in;
        std::vector<float> want;  // NaN means "is NaN"
    };
    const Case cases[] = {
        {{}, {}},
        {{3.5f}, {1.0f}},
        {{0.0f, 0.0f}, {0.5f, 0.5f}},
        {{1000.0f, 0.0f}, {1.0f, 0.0f}},
        {{1.0f, inf}, {nan, nan}},
        {{-inf, -inf}, {nan, nan}},
        {{nan, 1.0f}, {nan, nan}},
        {{1.0f, nan, 2.0f}, {nan, nan, nan}},
    };
    for (const auto& c : cases) {
        auto x = c.in;
        softmax(x.data(), x.size());
        ASSERT_EQ(x.size(), c.want.size());
        for (size_t i = 0; i < x.size(); ++i) {
            if (std::isnan(c.want[i]))
                EXPECT_TRUE(std::isnan(x[i])) << i;
            else
                EXPECT_EQ(x[i], c.want[i]) << i;
        }
    }
}

// Follows the expected steps: subtract the maximum, take exp in double, add the unrounded
// exponentials, round each exponential to f32, divide by the double sum and round again.
TEST(Softmax, DividesTheRoundedExponentialsByTheUnroundedSum) {
    std::vector<float> x{0.3f, -1.7f, 2.25f};
    float m = 2.25f;
    double e[3], sum = 0;
    for (int i = 0; i < 3; ++i) {
        e[i] = std::exp(double(x[i]) - double(m));
        sum += e[i];
    }
    softmax(x.data(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(x[i], float(double(float(e[i])) / sum)) << i;
}
