// The quantized sections: half-precision scales, effective group sizes, rows dequantized to f32,
// and the unpacking of a file's sections into interleaved 4-bit matrices with every scale checked.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <immintrin.h>

#include "qent_core/cpu.hpp"
#include "qent_core/fatal.hpp"
#include "qent_core/pages.hpp"
#include "qent_core/text.hpp"
#include "qent_core/thread.hpp"
#include "quant_internal.hpp"

namespace qent_core::quant {

Error invalid_data(std::string m) { return Error::invalid_data(std::move(m)); }

namespace {

using q4::nibble;

void dequantize_group_scalar(float scale, const uint8_t* packed, size_t bytes, float* out) {
    for (size_t i = 0; i < bytes; ++i) {
        out[2 * i] = scale * float(nibble(packed[i] & 15));
        out[2 * i + 1] = scale * float(nibble(packed[i] >> 4));
    }
}

}  // namespace

// Both row forms have external linkage so tests can compare them.
namespace simd {

// Eight bytes (sixteen columns) at a time: sign-extended nibbles converted to f32 and multiplied by
// the scale, one product per element as in the scalar form.
__attribute__((target("avx2"))) void dequantize_row_avx2(const float* scales, const uint8_t* packed,
                                                          size_t cols, size_t group, float* out) {
    const __m256i shifts = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
    const __m256i fifteen = _mm256_set1_epi32(15);
    const __m256i eight = _mm256_set1_epi32(8);
    size_t groups = cols / group;
    size_t gbytes = group / 2;
    for (size_t j = 0; j < groups; ++j) {
        const float scale = scales[j];
        const __m256 vs = _mm256_set1_ps(scale);
        const uint8_t* p = packed + j * gbytes;
        float* o = out + j * group;
        size_t i = 0;
        for (; i + 8 <= gbytes; i += 8) {
            uint64_t raw;
            std::memcpy(&raw, p + i, 8);
            __m128i bytes = _mm_cvtsi64_si128(int64_t(raw));
            __m128i doubled = _mm_unpacklo_epi8(bytes, bytes);  // b0 b0 b1 b1 ... b7 b7
            for (int half = 0; half < 2; ++half) {
                __m128i part = half ? _mm_srli_si128(doubled, 8) : doubled;
                __m256i v = _mm256_cvtepu8_epi32(part);
                v = _mm256_and_si256(_mm256_srlv_epi32(v, shifts), fifteen);
                v = _mm256_sub_epi32(_mm256_xor_si256(v, eight), eight);
                _mm256_storeu_ps(o + 2 * i + 8 * half, _mm256_mul_ps(vs, _mm256_cvtepi32_ps(v)));
            }
        }
        dequantize_group_scalar(scale, p + i, gbytes - i, o + 2 * i);
    }
}

void dequantize_row_scalar(const float* scales, const uint8_t* packed, size_t cols, size_t group, float* out) {
    size_t groups = cols / group;
    for (size_t j = 0; j < groups; ++j)
        dequantize_group_scalar(scales[j], packed + j * (group / 2), group / 2, out + j * group);
}

}  // namespace simd

float half_to_f32(uint16_t h) {
    uint32_t sign = uint32_t(h & 0x8000) << 16;
    uint32_t exp = (h >> 10) & 0x1f;
    uint32_t man = h & 0x3ff;
    uint32_t bits;
    if (exp == 0x1f) {
        bits = sign | 0x7f800000 | (man << 13);
    } else if (exp != 0) {
        bits = sign | ((exp + 112) << 23) | (man << 13);
    } else if (man == 0) {
        bits = sign;
    } else {
        // Subnormal half: normalise into an f32.
        int e = 113;
        while (!(man & 0x400)) {
            man <<= 1;
            --e;
        }
        bits = sign | (uint32_t(e) << 23) | ((man & 0x3ff) << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

size_t effective_group_size(size_t cols, size_t group_size) {
    if (cols == 0 || cols % 2 != 0) fatal("cols must be a positive even number, got " + std::to_string(cols));
    if (group_size < 2) fatal("group size must be at least 2, got " + std::to_string(group_size));
    // The largest even divisor of cols not above the even part of min(cols, group_size): 2d for the
    // largest divisor d of cols / 2 up to half of it. Divisors are found in pairs up to the square
    // root, since a header may give cols near 2^31 with few divisors.
    const size_t m = cols / 2, limit = (std::min(cols, group_size) & ~size_t(1)) / 2;
    size_t best = 1;
    for (size_t i = 1; i <= m / i; ++i) {
        if (m % i != 0) continue;
        if (i <= limit) best = std::max(best, i);
        if (m / i <= limit) best = std::max(best, m / i);
    }
    return 2 * best;
}

// The scale and packed lengths are the caller's (cols / group scales, cols / 2 bytes, cols outputs).
void dequantize_row(const float* scales, const uint8_t* packed, size_t cols, size_t group, float* out) {
    if (group < 2 || group % 2 != 0)
        fatal("group size must be an even number of at least 2, got " + std::to_string(group));
    if (cols % group != 0)
        fatal("quantized rows must be a whole number of groups: " + std::to_string(cols) +
              " columns, group size " + std::to_string(group));
    if (group >= 16 && cpu::have_avx2())
        simd::dequantize_row_avx2(scales, packed, cols, group, out);
    else
        simd::dequantize_row_scalar(scales, packed, cols, group, out);
}

namespace {

// A half that is not a valid scale: infinite, NaN, or below zero (-0 is allowed).
inline bool bad_scale(uint16_t h) { return h >= 0x7c00 && h != 0x8000; }

inline uint16_t half_at(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// What a block is made from: its rows' scales (row-major halves) and packed bytes in the file.
struct BlockSource {
    const uint8_t* scales;  // n rows of `groups` halves
    const uint8_t* packed;  // n rows of `pairs` bytes
    size_t n, groups, pairs;
};

BlockSource block_source(const uint8_t* file, const Section& s, size_t b) {
    const size_t groups = s.cols / s.group, pairs = s.cols / 2, r0 = b * q4::kBlockRows;
    return {file + s.offset + r0 * groups * 2, file + s.offset + s.rows * groups * 2 + r0 * pairs,
            std::min(q4::kBlockRows, s.rows - r0), groups, pairs};
}

// A 16 x 16 byte transpose: register i holds row i (column p in byte p) and ends up holding
// column i (row p in byte p). Each round interleaves register k with k + 8, which rotates the 8-bit
// (register, byte) index left by one bit; four rounds swap its halves. The same rounds transpose
// two such squares at once in the two 128-bit lanes of 256-bit registers.
#define QENT_TRANSPOSE_ROUND(unpacklo, unpackhi, from, to)  \
    for (int k = 0; k < 8; ++k) {                          \
        to[2 * k] = unpacklo(from[k], from[k + 8]);        \
        to[2 * k + 1] = unpackhi(from[k], from[k + 8]);    \
    }
#define QENT_TRANSPOSE_ROUNDS(V, unpacklo, unpackhi, v) \
    {                                                   \
        V t[16];                                        \
        QENT_TRANSPOSE_ROUND(unpacklo, unpackhi, v, t)  \
        QENT_TRANSPOSE_ROUND(unpacklo, unpackhi, t, v)  \
        QENT_TRANSPOSE_ROUND(unpacklo, unpackhi, v, t)  \
        QENT_TRANSPOSE_ROUND(unpacklo, unpackhi, t, v)  \
    }

// Columns [p0, p0 + 16) of a block's rows into their interleaved place (rows past n are zero).
inline void transpose16(const BlockSource& src, size_t p0, uint8_t* dst) {
    __m128i v[16];
    for (size_t i = 0; i < 16; ++i)
        v[i] = i < src.n ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(src.packed + i * src.pairs + p0))
                         : _mm_setzero_si128();
    QENT_TRANSPOSE_ROUNDS(__m128i, _mm_unpacklo_epi8, _mm_unpackhi_epi8, v)
    for (size_t p = 0; p < 16; ++p) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (p0 + p) * 16), v[p]);
}

// The columns from p0 on, one byte at a time.
inline void transpose_tail(const BlockSource& src, size_t p0, uint8_t* dst) {
    for (size_t p = p0; p < src.pairs; ++p)
        for (size_t i = 0; i < 16; ++i) dst[p * 16 + i] = i < src.n ? src.packed[i * src.pairs + p] : 0;
}

}  // namespace

namespace simd {

// The portable block form: the same transposes 16 columns at a time, scales widened one by one.
bool unpack_block_sse2(const uint8_t* file, const Section& s, size_t b, q4::Matrix& m) {
    static_assert(q4::kBlockRows == 16);
    const BlockSource src = block_source(file, s, b);
    bool bad = false;
    for (size_t k = 0; k < src.n * src.groups; ++k) bad |= bad_scale(half_at(src.scales + 2 * k));
    if (bad) return false;
    float* scales = m.filling_scales(b);
    for (size_t j = 0; j < src.groups; ++j)
        for (size_t i = 0; i < 16; ++i)
            scales[j * 16 + i] = i < src.n ? half_to_f32(half_at(src.scales + 2 * (i * src.groups + j))) : 0.0f;
    uint8_t* dst = m.filling_bytes(b);
    size_t p0 = 0;
    for (; p0 + 16 <= src.pairs; p0 += 16) transpose16(src, p0, dst);
    transpose_tail(src, p0, dst);
    return true;
}

// 32 columns per transpose (one per 128-bit lane), scales checked 16 and widened 8 at a time
// (the hardware widening is exact for every half, subnormals included).
__attribute__((target("avx2,f16c"))) bool unpack_block_avx2(const uint8_t* file, const Section& s, size_t b,
                                                             q4::Matrix& m) {
    const BlockSource src = block_source(file, s, b);
    const size_t count = src.n * src.groups;
    const __m256i inf = _mm256_set1_epi16(0x7c00), neg_zero = _mm256_set1_epi16(int16_t(0x8000));
    __m256i bad = _mm256_setzero_si256();
    size_t k = 0;
    for (; k + 16 <= count; k += 16) {
        const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src.scales + 2 * k));
        const __m256i at_least_inf = _mm256_cmpeq_epi16(_mm256_max_epu16(h, inf), h);
        bad = _mm256_or_si256(bad, _mm256_andnot_si256(_mm256_cmpeq_epi16(h, neg_zero), at_least_inf));
    }
    bool any_bad = !_mm256_testz_si256(bad, bad);
    for (; k < count; ++k) any_bad |= bad_scale(half_at(src.scales + 2 * k));
    if (any_bad) return false;

    float* scales = m.filling_scales(b);
    for (size_t j = 0; j < src.groups; ++j) {
        alignas(32) uint16_t column[16];
        for (size_t i = 0; i < 16; ++i) column[i] = i < src.n ? half_at(src.scales + 2 * (i * src.groups + j)) : 0;
        _mm256_storeu_ps(scales + j * 16, _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(column))));
        _mm256_storeu_ps(scales + j * 16 + 8,
                         _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(column + 8))));
    }

    uint8_t* dst = m.filling_bytes(b);
    size_t p0 = 0;
    for (; p0 + 32 <= src.pairs; p0 += 32) {
        __m256i v[16];
        for (size_t i = 0; i < 16; ++i)
            v[i] = i < src.n ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src.packed + i * src.pairs + p0))
                             : _mm256_setzero_si256();
        QENT_TRANSPOSE_ROUNDS(__m256i, _mm256_unpacklo_epi8, _mm256_unpackhi_epi8, v)
        // v[p] holds column p0 + p in its low lane and column p0 + 16 + p in its high lane.
        for (size_t p = 0; p < 16; p += 2) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + (p0 + p) * 16),
                                _mm256_permute2x128_si256(v[p], v[p + 1], 0x20));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + (p0 + 16 + p) * 16),
                                _mm256_permute2x128_si256(v[p], v[p + 1], 0x31));
        }
    }
    if (p0 + 16 <= src.pairs) {
        transpose16(src, p0, dst);
        p0 += 16;
    }
    transpose_tail(src, p0, dst);
    return true;
}

}  // namespace simd

#undef QENT_TRANSPOSE_ROUNDS
#undef QENT_TRANSPOSE_ROUND

namespace simd {

// The first bad half of n (n when none), 64 at a time.
__attribute__((target("avx2"))) size_t first_bad_half_avx2(const uint8_t* p, size_t n) {
    const __m256i inf = _mm256_set1_epi16(0x7c00), neg_zero = _mm256_set1_epi16(int16_t(0x8000));
    size_t k = 0;
    for (; k + 64 <= n; k += 64) {
        __m256i bad = _mm256_setzero_si256();
        for (size_t v = 0; v < 4; ++v) {
            const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * (k + 16 * v)));
            const __m256i at_least_inf = _mm256_cmpeq_epi16(_mm256_max_epu16(h, inf), h);
            bad = _mm256_or_si256(bad, _mm256_andnot_si256(_mm256_cmpeq_epi16(h, neg_zero), at_least_inf));
        }
        if (!_mm256_testz_si256(bad, bad)) break;
    }
    for (; k < n; ++k)
        if (bad_scale(half_at(p + 2 * k))) return k;
    return n;
}

}  // namespace simd

namespace {

size_t first_bad_half(const uint8_t* p, size_t n) {
    if (cpu::have_avx2()) return simd::first_bad_half_avx2(p, n);
    for (size_t k = 0; k < n; ++k)
        if (bad_scale(half_at(p + 2 * k))) return k;
    return n;
}

}  // namespace

Status<Error> check_scales(const uint8_t* file, const std::vector<Section>& sections) {
    for (const Section& s : sections) {
        const size_t n = s.rows * (s.cols / s.group), k = first_bad_half(file + s.offset, n);
        if (k == n) continue;
        const size_t at = s.offset + 2 * k;
        return err(invalid_data("invalid elq4 scale at byte " + std::to_string(at) +
                                ": expected a finite non-negative value, got " +
                                text::display_f32(half_to_f32(half_at(file + at)))));
    }
    return Unit{};
}

bool unpack_block(const uint8_t* file, const Section& s, size_t b, q4::Matrix& m) {
    if (cpu::have_avx2() && cpu::have_f16c()) return simd::unpack_block_avx2(file, s, b, m);
    return simd::unpack_block_sse2(file, s, b, m);
}

// ---- Unpacking a section ---------------------------------------------------------------------

namespace {

// A section's blocks in chunks: the blocks whose bytes land in one huge page of the matrix's
// storage, faulted in with one call by the thread that takes the chunk before it fills them
// (threads filling neighbouring blocks would fault the same fresh page together; on small pages
// they would queue on the lock of its page table). A thread with no chunk left to take helps with
// the blocks of chunks already faulted in, so that the last chunks are shared out rather than left
// to whoever took them.
class SectionUnpacking {
public:
    SectionUnpacking(const uint8_t* file, const Section& s, q4::Matrix& m) : file_(file), s_(s), m_(m) {
        const size_t blocks = m.blocks();
        uintptr_t last_page = 0;
        for (size_t b = 0; b < blocks; ++b) {
            const uintptr_t page = reinterpret_cast<uintptr_t>(m.block_bytes(b)) / pages::kHugePage;
            if (b == 0 || page != last_page) chunks_.push_back(b);
            last_page = page;
        }
        chunks_.push_back(blocks);
        taken_ = std::make_unique<std::atomic<size_t>[]>(chunks_.size());
        populated_ = std::make_unique<std::atomic<bool>[]>(chunks_.size());
    }

    void work() {
        const size_t n = chunks_.size() - 1;
        for (;;) {
            size_t c = next_.fetch_add(1, std::memory_order_relaxed);
            if (c < n) {
                // The chunk's fresh storage, faulted in at once rather than page by page when it
                // is not on a huge page.
                uint8_t* from = m_.filling_bytes(chunks_[c]);
                pages::populate_for_writing(from, size_t(m_.filling_bytes(chunks_[c + 1]) - from));
                populated_[c].store(true, std::memory_order_release);
            } else if ((c = chunk_to_help()) == n) {
                return;
            }
            unpack_chunk(c);
        }
    }

private:
    // A chunk with blocks left whose storage is in; waits while the only such chunks are still
    // being faulted in; chunks_.size() - 1 once every block has been taken.
    size_t chunk_to_help() {
        const size_t n = chunks_.size() - 1;
        for (;;) {
            bool faulting = false;
            for (size_t c = 0; c < n; ++c) {
                if (taken_[c].load(std::memory_order_relaxed) >= chunks_[c + 1] - chunks_[c]) continue;
                if (populated_[c].load(std::memory_order_acquire)) return c;
                faulting = true;
            }
            if (!faulting) return n;
            std::this_thread::yield();
        }
    }

    void unpack_chunk(size_t c) {
        const size_t count = chunks_[c + 1] - chunks_[c];
        for (size_t j; (j = taken_[c].fetch_add(1, std::memory_order_relaxed)) < count;)
            if (!unpack_block(file_, s_, chunks_[c] + j, m_))
                fatal("a scale the load checked is bad now, in the section at byte " + std::to_string(s_.offset));
    }

    const uint8_t* file_;
    const Section& s_;
    q4::Matrix& m_;
    std::vector<size_t> chunks_;  // the first block of each chunk, then the block count
    std::unique_ptr<std::atomic<size_t>[]> taken_;    // per chunk: blocks taken so far (may overshoot)
    std::unique_ptr<std::atomic<bool>[]> populated_;  // per chunk: its storage is faulted in
    std::atomic<size_t> next_{0};                     // the next chunk to take
};

}  // namespace

void unpack_section(const uint8_t* file, const Section& s, q4::Matrix& m) {
    // Below this many values per thread, a section is not split.
    constexpr size_t kValuesPerThread = size_t(1) << 20;
    constexpr size_t kMaxThreads = 4;
    const size_t threads = std::clamp<size_t>(s.rows * s.cols / kValuesPerThread, 1,
                                              std::min(kMaxThreads, threads::processors()));
    SectionUnpacking u(file, s, m);
    threads::Team helpers(threads - 1, [&u](size_t) { u.work(); });
    u.work();
    helpers.join();
}

}  // namespace qent_core::quant
