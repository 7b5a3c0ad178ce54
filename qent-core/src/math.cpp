#include "qent_core/math.hpp"

#include "qent_core/cpu.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <immintrin.h>

namespace qent_core::math {

// The order every product of the kernel keeps: each term widened to double, the terms of a row
// added in ascending column order, one rounding to f32 at the end. The vector forms below only
// work on several rows at once, never split a row's sum, so they give the same bits.
void matmul_plain(float* out, const float* x, const float* w, size_t rows, size_t k) {
    for (size_t i = 0; i < rows; ++i) {
        const float* row = w + i * k;
        double acc = 0.0;
        for (size_t j = 0; j < k; ++j) acc = acc + double(row[j]) * double(x[j]);
        out[i] = float(acc);
    }
}

namespace {

// One row's sum, exactly as matmul_plain forms it.
float row_sum(const float* row, const float* x, size_t k) {
    double acc = 0.0;
    for (size_t j = 0; j < k; ++j) acc = acc + double(row[j]) * double(x[j]);
    return float(acc);
}

}  // namespace

// Both vector forms have external linkage so tests can compare each with matmul_plain.
namespace simd {

// Sixteen rows at a time, each lane of four double vectors holding one row's running sum. Four
// columns of four rows are loaded and transposed, so every lane still adds its row's products in
// ascending column order, one rounding per addition (separate multiply and add, never fused).
__attribute__((target("avx2"))) static inline void block4(const float* r, size_t k, size_t j, __m256d& acc,
                                                        const __m256d* xd) {
    __m128 a0 = _mm_loadu_ps(r + j), a1 = _mm_loadu_ps(r + k + j), a2 = _mm_loadu_ps(r + 2 * k + j),
           a3 = _mm_loadu_ps(r + 3 * k + j);
    _MM_TRANSPOSE4_PS(a0, a1, a2, a3);  // a0 = column j of the four rows, ...
    acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_cvtps_pd(a0), xd[0]));
    acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_cvtps_pd(a1), xd[1]));
    acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_cvtps_pd(a2), xd[2]));
    acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_cvtps_pd(a3), xd[3]));
}

__attribute__((target("avx2"))) static inline void tail4(const float* r, size_t k, size_t j, __m256d& acc,
                                                       __m256d xj) {
    const __m256d c = _mm256_setr_pd(r[j], r[k + j], r[2 * k + j], r[3 * k + j]);
    acc = _mm256_add_pd(acc, _mm256_mul_pd(c, xj));
}

__attribute__((target("avx2"))) void matmul_avx2(float* out, const float* x, const float* w, size_t rows,
                                                 size_t k) {
    constexpr size_t kChunk = 1024;  // columns of x widened and broadcast at a time
    alignas(32) __m256d xd[kChunk];
    size_t i = 0;
    const size_t k4 = k & ~size_t(3);
    for (; i + 16 <= rows; i += 16) {
        const float* r = w + i * k;
        __m256d acc0 = _mm256_setzero_pd(), acc1 = _mm256_setzero_pd(), acc2 = _mm256_setzero_pd(),
                acc3 = _mm256_setzero_pd();
        for (size_t c0 = 0; c0 < k4; c0 += kChunk) {
            const size_t c1 = std::min(k4, c0 + kChunk);
            if (i == 0 || k4 > kChunk)
                for (size_t j = c0; j < c1; ++j) xd[j - c0] = _mm256_set1_pd(double(x[j]));
            for (size_t j = c0; j < c1; j += 4) {
                // The matrix streams from memory: fetch the next block's rows a line ahead.
                if (j % 16 == 0 && i + 32 <= rows)
                    for (size_t p = 16; p < 32; ++p)
                        _mm_prefetch(reinterpret_cast<const char*>(r + p * k + j), _MM_HINT_T0);
                block4(r, k, j, acc0, xd + (j - c0));
                block4(r + 4 * k, k, j, acc1, xd + (j - c0));
                block4(r + 8 * k, k, j, acc2, xd + (j - c0));
                block4(r + 12 * k, k, j, acc3, xd + (j - c0));
            }
        }
        for (size_t j = k4; j < k; ++j) {
            const __m256d xj = _mm256_set1_pd(double(x[j]));
            tail4(r, k, j, acc0, xj);
            tail4(r + 4 * k, k, j, acc1, xj);
            tail4(r + 8 * k, k, j, acc2, xj);
            tail4(r + 12 * k, k, j, acc3, xj);
        }
        _mm_storeu_ps(out + i, _mm256_cvtpd_ps(acc0));
        _mm_storeu_ps(out + i + 4, _mm256_cvtpd_ps(acc1));
        _mm_storeu_ps(out + i + 8, _mm256_cvtpd_ps(acc2));
        _mm_storeu_ps(out + i + 12, _mm256_cvtpd_ps(acc3));
    }
    for (; i < rows; ++i) out[i] = row_sum(w + i * k, x, k);
}

// Two rows per SSE2 vector, four vectors (eight rows) interleaved to hide the addition latency.
void matmul_sse2(float* out, const float* x, const float* w, size_t rows, size_t k) {
    size_t i = 0;
    for (; i + 8 <= rows; i += 8) {
        const float* r = w + i * k;
        __m128d acc[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
        for (size_t j = 0; j < k; ++j) {
            const __m128d xj = _mm_set1_pd(double(x[j]));
            for (int p = 0; p < 4; ++p) {
                const __m128d c = _mm_setr_pd(r[(2 * p) * k + j], r[(2 * p + 1) * k + j]);
                acc[p] = _mm_add_pd(acc[p], _mm_mul_pd(c, xj));
            }
        }
        for (int p = 0; p < 4; ++p) {
            __m128 f = _mm_cvtpd_ps(acc[p]);
            out[i + 2 * p] = _mm_cvtss_f32(f);
            out[i + 2 * p + 1] = _mm_cvtss_f32(_mm_shuffle_ps(f, f, 1));
        }
    }
    for (; i < rows; ++i) out[i] = row_sum(w + i * k, x, k);
}

}  // namespace simd

namespace {

using cpu::have_avx2;

}  // namespace

void matmul(float* out, const float* x, const float* w, size_t rows, size_t k) {
    if (have_avx2())
        simd::matmul_avx2(out, x, w, rows, k);
    else
        simd::matmul_sse2(out, x, w, rows, k);
}

// Subtracting the maximum first keeps every exponent at or below 0, so nothing overflows; the
// normalising sum is formed in double in index order, like the products.
void softmax(float* x, size_t n) {
    if (n == 0) return;
    float m = -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < n; ++i) m = std::fmax(m, x[i]);  // NaNs ignored
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        double e = std::exp(double(x[i]) - double(m));
        x[i] = float(e);
        sum = sum + e;
    }
    for (size_t i = 0; i < n; ++i) x[i] = float(double(x[i]) / sum);
}

}  // namespace qent_core::math
