// Rows of the interleaved 4-bit matrix read a whole block of 16 rows at a time.
#include <immintrin.h>

#include "qent_core/cpu.hpp"
#include "qent_core/q4.hpp"

namespace qent_core::q4 {

namespace {

// All kBlockRows rows of one block, 16 column pairs (32 columns) at a time: the 16 x 16 bytes of
// those pairs transposed so each row's 16 bytes lie together, split into signed nibbles in column
// order, widened to f32 and multiplied by the row's scale (one per 8 columns: `group` is a
// multiple of 8). The same single f32 product per value as row(). `out` points at the block's
// first row, `stride` values apart; pairs past the last multiple of 16 are left to the caller.
__attribute__((target("avx2"))) void block_rows_avx2(const uint8_t* bytes, const float* scales, size_t cols,
                                                     size_t group, float* out, size_t stride) {
    const size_t pairs = cols / 2;
    const __m128i low4 = _mm_set1_epi8(0x0f), eight = _mm_set1_epi8(8);
    for (size_t p0 = 0; p0 + 16 <= pairs; p0 += 16) {
        __m128i x[16], t[16];
        for (size_t p = 0; p < 16; ++p)
            x[p] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + (p0 + p) * kBlockRows));
        // Four rounds of interleaving; afterwards t[i] holds row i's bytes of pairs p0 .. p0 + 15.
        for (size_t j = 0; j < 8; ++j) {
            t[j] = _mm_unpacklo_epi8(x[2 * j], x[2 * j + 1]);
            t[j + 8] = _mm_unpackhi_epi8(x[2 * j], x[2 * j + 1]);
        }
        for (size_t h = 0; h < 16; h += 8)
            for (size_t m = 0; m < 4; ++m) {
                x[h + m] = _mm_unpacklo_epi16(t[h + 2 * m], t[h + 2 * m + 1]);
                x[h + 4 + m] = _mm_unpackhi_epi16(t[h + 2 * m], t[h + 2 * m + 1]);
            }
        for (size_t q = 0; q < 16; q += 4)
            for (size_t n = 0; n < 2; ++n) {
                t[q + n] = _mm_unpacklo_epi32(x[q + 2 * n], x[q + 2 * n + 1]);
                t[q + 2 + n] = _mm_unpackhi_epi32(x[q + 2 * n], x[q + 2 * n + 1]);
            }
        for (size_t s = 0; s < 16; s += 2) {
            x[s] = _mm_unpacklo_epi64(t[s], t[s + 1]);
            x[s + 1] = _mm_unpackhi_epi64(t[s], t[s + 1]);
        }
        for (size_t i = 0; i < kBlockRows; ++i) {
            const __m128i lo = _mm_and_si128(x[i], low4);
            const __m128i hi = _mm_and_si128(_mm_srli_epi16(x[i], 4), low4);
            // Columns 2 p0 .. 2 p0 + 31 as signed nibbles: (v ^ 8) - 8 sign-extends 4 bits.
            const __m128i c0 = _mm_sub_epi8(_mm_xor_si128(_mm_unpacklo_epi8(lo, hi), eight), eight);
            const __m128i c1 = _mm_sub_epi8(_mm_xor_si128(_mm_unpackhi_epi8(lo, hi), eight), eight);
            const __m128i parts[4] = {c0, _mm_srli_si128(c0, 8), c1, _mm_srli_si128(c1, 8)};
            float* o = out + i * stride + 2 * p0;
            for (size_t k = 0; k < 4; ++k) {
                const size_t c = 2 * p0 + 8 * k;
                const __m256 s = _mm256_set1_ps(scales[(c / group) * kBlockRows + i]);
                const __m256 q = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(parts[k]));
                _mm256_storeu_ps(o + 8 * k, _mm256_mul_ps(s, q));
            }
        }
    }
}

}  // namespace

void Matrix::rows(size_t first, size_t count, float* out) const {
    const bool vector = group_ % 8 == 0 && cpu::have_avx2();
    const size_t pairs = cols_ / 2, done = vector ? pairs / 16 * 16 : 0, pairs_per_group = group_ / 2;
    size_t r = first;
    const size_t end = first + count;
    while (r < end) {
        const size_t b = r / kBlockRows;
        if (!vector || r % kBlockRows != 0 || end - r < kBlockRows) {
            row(r, out + (r - first) * cols_);
            ++r;
            continue;
        }
        float* o = out + (r - first) * cols_;
        block_rows_avx2(block_bytes(b), block_scales(b), cols_, group_, o, cols_);
        // Pairs past the last multiple of 16, row by row as row() makes them.
        for (size_t i = 0; i < kBlockRows && done < pairs; ++i) {
            const uint8_t* bytes = block_bytes(b) + i;
            const float* scales = block_scales(b) + i;
            for (size_t p = done; p < pairs; ++p) {
                const float s = scales[(p / pairs_per_group) * kBlockRows];
                const unsigned byte = bytes[p * kBlockRows];
                o[i * cols_ + 2 * p] = s * float(nibble(byte));
                o[i * cols_ + 2 * p + 1] = s * float(nibble(byte >> 4));
            }
        }
        r += kBlockRows;
    }
}

}  // namespace qent_core::q4
