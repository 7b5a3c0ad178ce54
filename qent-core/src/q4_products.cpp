// Products with an interleaved 4-bit matrix, vectorised across rows: each SIMD lane is one row,
// so every row's sum runs over its columns in ascending order, one rounding per addition.
//
// A weight is made in a register without widening the nibble first: with v the sign-extended
// byte of a column pair, v << 28 is the even column's q times 2^28 and v & ~15 the odd column's q
// times 2^4. Both convert to f32 exactly, and multiplying by scale x 2^-28 (resp. 2^-4), itself
// exact for every f16 scale, gives exactly q x scale. The rest is the plain loop's arithmetic:
// the product with x rounded, then added (separate multiply and add, never fused).
#include <algorithm>
#include <cstring>
#include <vector>

#include <immintrin.h>

#include "qent_core/cpu.hpp"
#include "qent_core/q4.hpp"
#include "qent_core/thread.hpp"

namespace qent_core::q4 {

size_t product_threads(size_t blocks, size_t work_per_block) {
    // Below about four million multiply-adds a thread the start of one costs more than it saves.
    constexpr size_t kMinWork = size_t{1} << 22, kMaxThreads = 8;
    const size_t hw = threads::processors();
    const size_t total = blocks * work_per_block;
    return std::max<size_t>(1, std::min({hw, kMaxThreads, blocks, total / kMinWork}));
}

namespace simd {

constexpr float kLoScale = 1.0f / 268435456.0f;  // 2^-28
constexpr float kHiScale = 1.0f / 16.0f;         // 2^-4
constexpr size_t kVectors = 6;                  // vectors per pass of the double product

// The weights of column pair p of eight rows (one half of a block) as two f32 vectors.
__attribute__((target("avx2"))) inline void weights8(const uint8_t* bytes, __m256 s_lo, __m256 s_hi, __m256& lo,
                                                     __m256& hi) {
    const __m256i v = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)));
    lo = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_slli_epi32(v, 28)), s_lo);
    hi = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(-16))), s_hi);
}

// B blocks against N vectors, f32 sums: B * 2 * N independent chains of additions.
template <int B, int N>
__attribute__((target("avx2"))) void f32_blocks(const Matrix& w, size_t b0, const float* const* xs,
                                                float* const* outs) {
    const size_t per_group = w.group() / 2, groups = w.cols() / w.group();
    __m256 acc[B][2][N];
    for (int b = 0; b < B; ++b)
        for (int h = 0; h < 2; ++h)
            for (int n = 0; n < N; ++n) acc[b][h][n] = _mm256_setzero_ps();
    const __m256 lo_k = _mm256_set1_ps(kLoScale), hi_k = _mm256_set1_ps(kHiScale);
    for (size_t j = 0; j < groups; ++j) {
        __m256 s_lo[B][2], s_hi[B][2];
        for (int b = 0; b < B; ++b)
            for (int h = 0; h < 2; ++h) {
                const __m256 s = _mm256_load_ps(w.block_scales(b0 + b) + j * kBlockRows + 8 * h);
                s_lo[b][h] = _mm256_mul_ps(s, lo_k);
                s_hi[b][h] = _mm256_mul_ps(s, hi_k);
            }
        for (size_t p = j * per_group; p < (j + 1) * per_group; ++p) {
            __m256 x0[N], x1[N];
            for (int n = 0; n < N; ++n) {
                x0[n] = _mm256_set1_ps(xs[n][2 * p]);
                x1[n] = _mm256_set1_ps(xs[n][2 * p + 1]);
            }
#pragma GCC unroll 4
            for (int b = 0; b < B; ++b)
#pragma GCC unroll 2
                for (int h = 0; h < 2; ++h) {
                    __m256 lo, hi;
                    weights8(w.block_bytes(b0 + b) + p * kBlockRows + 8 * h, s_lo[b][h], s_hi[b][h], lo, hi);
#pragma GCC unroll 4
                    for (int n = 0; n < N; ++n) {
                        acc[b][h][n] = _mm256_add_ps(acc[b][h][n], _mm256_mul_ps(lo, x0[n]));
                        acc[b][h][n] = _mm256_add_ps(acc[b][h][n], _mm256_mul_ps(hi, x1[n]));
                    }
                }
        }
    }
    for (int b = 0; b < B; ++b)
        for (int n = 0; n < N; ++n) {
            alignas(32) float lanes[kBlockRows];
            _mm256_store_ps(lanes, acc[b][0][n]);
            _mm256_store_ps(lanes + 8, acc[b][1][n]);
            const size_t r0 = (b0 + b) * kBlockRows;
            std::memcpy(outs[n] + r0, lanes, std::min(kBlockRows, w.rows() - r0) * sizeof(float));
        }
}

template <int N>
__attribute__((target("avx2"))) void f32_all(const Matrix& w, const float* const* xs, float* const* outs) {
    size_t b = 0;
    if constexpr (N == 1)
        for (; b + 2 <= w.blocks(); b += 2) f32_blocks<2, 1>(w, b, xs, outs);
    for (; b < w.blocks(); ++b) f32_blocks<1, N>(w, b, xs, outs);
}

__attribute__((target("avx2"))) void matvec_f32_avx2(const Matrix& w, const float* const* xs, float* const* outs,
                                                     size_t count) {
    size_t n = 0;
    for (; n + 4 <= count; n += 4) f32_all<4>(w, xs + n, outs + n);
    switch (count - n) {
        case 3: f32_all<3>(w, xs + n, outs + n); break;
        case 2: f32_all<2>(w, xs + n, outs + n); break;
        case 1: f32_all<1>(w, xs + n, outs + n); break;
        default: break;
    }
}

// Half h of block b (eight rows) against N vectors, double sums: four lanes of doubles per chain,
// two chains per half and vector. The weights are made once per column pair and used for every
// vector; `xs` are the vectors already widened to double.
template <int N>
__attribute__((target("avx2"))) void f64_half(const Matrix& w, size_t b, int h, const double* const* xs,
                                              float* const* outs) {
    const size_t per_group = w.group() / 2, groups = w.cols() / w.group();
    const __m256 lo_k = _mm256_set1_ps(kLoScale), hi_k = _mm256_set1_ps(kHiScale);
    __m256d acc[N][2];
    for (int n = 0; n < N; ++n) acc[n][0] = acc[n][1] = _mm256_setzero_pd();
    const uint8_t* bytes = w.block_bytes(b) + 8 * h;
    const float* scales = w.block_scales(b) + 8 * h;
    for (size_t j = 0; j < groups; ++j) {
        const __m256 s = _mm256_load_ps(scales + j * kBlockRows);
        const __m256 s_lo = _mm256_mul_ps(s, lo_k), s_hi = _mm256_mul_ps(s, hi_k);
        for (size_t p = j * per_group; p < (j + 1) * per_group; ++p) {
            __m256 lo, hi;
            weights8(bytes + p * kBlockRows, s_lo, s_hi, lo, hi);
            const __m256d lo0 = _mm256_cvtps_pd(_mm256_castps256_ps128(lo));
            const __m256d lo1 = _mm256_cvtps_pd(_mm256_extractf128_ps(lo, 1));
            const __m256d hi0 = _mm256_cvtps_pd(_mm256_castps256_ps128(hi));
            const __m256d hi1 = _mm256_cvtps_pd(_mm256_extractf128_ps(hi, 1));
#pragma GCC unroll 8
            for (int n = 0; n < N; ++n) {
                const __m256d x0 = _mm256_broadcast_sd(xs[n] + 2 * p), x1 = _mm256_broadcast_sd(xs[n] + 2 * p + 1);
                __m256d& a = acc[n][0];
                __m256d& c = acc[n][1];
                a = _mm256_add_pd(a, _mm256_mul_pd(lo0, x0));
                c = _mm256_add_pd(c, _mm256_mul_pd(lo1, x0));
                a = _mm256_add_pd(a, _mm256_mul_pd(hi0, x1));
                c = _mm256_add_pd(c, _mm256_mul_pd(hi1, x1));
            }
        }
    }
    const size_t r0 = b * kBlockRows + 8 * size_t(h);
    if (r0 >= w.rows()) return;
    const size_t live = std::min<size_t>(8, w.rows() - r0);
    for (int n = 0; n < N; ++n) {
        alignas(16) float lanes[8];
        _mm_store_ps(lanes, _mm256_cvtpd_ps(acc[n][0]));
        _mm_store_ps(lanes + 4, _mm256_cvtpd_ps(acc[n][1]));
        std::memcpy(outs[n] + r0, lanes, live * sizeof(float));
    }
}

// Blocks [b0, b1), every vector against a block while it is in cache: the matrix is read once
// however many vectors there are.
__attribute__((target("avx2"))) void f64_blocks(const Matrix& w, size_t b0, size_t b1, const double* const* xd,
                                                float* const* outs, size_t count) {
    for (size_t b = b0; b < b1; ++b)
        for (int h = 0; h < 2; ++h) {
            size_t n = 0;
            for (; n + kVectors <= count; n += kVectors) f64_half<kVectors>(w, b, h, xd + n, outs + n);
            switch (count - n) {
                case 5: f64_half<5>(w, b, h, xd + n, outs + n); break;
                case 4: f64_half<4>(w, b, h, xd + n, outs + n); break;
                case 3: f64_half<3>(w, b, h, xd + n, outs + n); break;
                case 2: f64_half<2>(w, b, h, xd + n, outs + n); break;
                case 1: f64_half<1>(w, b, h, xd + n, outs + n); break;
                default: break;
            }
        }
}

__attribute__((target("avx2"))) void matmul_f64_avx2(const Matrix& w, const float* const* xs, float* const* outs,
                                                     size_t count) {
    const size_t k = w.cols();
    std::vector<double> wide(count * k);
    std::vector<const double*> xd(count);
    for (size_t n = 0; n < count; ++n) {
        for (size_t c = 0; c < k; ++c) wide[n * k + c] = double(xs[n][c]);
        xd[n] = wide.data() + n * k;
    }
    // Blocks write disjoint rows and each row's sum is the same whichever thread makes it, so a
    // large product is shared out by blocks.
    const size_t threads = product_threads(w.blocks(), w.cols() * kBlockRows * count);
    if (threads <= 1) return f64_blocks(w, 0, w.blocks(), xd.data(), outs, count);
    const size_t per = (w.blocks() + threads - 1) / threads;
    threads::Team helpers(threads - 1, [&](size_t t) {
        const size_t b0 = std::min(w.blocks(), (t + 1) * per), b1 = std::min(w.blocks(), b0 + per);
        f64_blocks(w, b0, b1, xd.data(), outs, count);
    });
    f64_blocks(w, 0, std::min(w.blocks(), per), xd.data(), outs, count);
    helpers.join();
}

}  // namespace simd

void matvec_f32(const Matrix& w, const float* const* xs, float* const* outs, size_t count) {
    if (cpu::have_avx2()) return simd::matvec_f32_avx2(w, xs, outs, count);
    for (size_t n = 0; n < count; ++n) matvec_f32_plain(w, xs[n], outs[n]);
}

void matmul_f64(const Matrix& w, const float* const* xs, float* const* outs, size_t count) {
    if (cpu::have_avx2()) return simd::matmul_f64_avx2(w, xs, outs, count);
    for (size_t n = 0; n < count; ++n) matmul_f64_plain(w, xs[n], outs[n]);
}

void matmul_f64(const Matrix& w, const float* x, float* out) { matmul_f64(w, &x, &out, 1); }

}  // namespace qent_core::q4
