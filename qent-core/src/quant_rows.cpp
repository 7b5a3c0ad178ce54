// The quantized sections: half-precision scales, effective group sizes, rows dequantized to f32,
// and the unpacking of a file's sections into interleaved 4-bit matrices with every scale checked.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <immintrin.h>

#include "fatal.hpp"
#include "qent_core/cpu.hpp"
#include "qent_core/text.hpp"
#include "quant_internal.hpp"

namespace qent_core::quant {

Error invalid_data(std::string m) { return Error::invalid_data(std::move(m)); }

namespace {

int nibble(uint8_t v) { return int(v & 15) - (v & 8 ? 16 : 0); }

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
    if (cols == 0 || cols % 2 != 0) detail::fatal("cols must be a positive even number, got " + std::to_string(cols));
    if (group_size < 2) detail::fatal("group size must be at least 2, got " + std::to_string(group_size));
    size_t g = std::min(cols, group_size) & ~size_t(1);
    while (cols % g != 0) g -= 2;
    return g;
}

// The scale and packed lengths are the caller's (cols / group scales, cols / 2 bytes, cols outputs).
void dequantize_row(const float* scales, const uint8_t* packed, size_t cols, size_t group, float* out) {
    if (group < 2 || group % 2 != 0)
        detail::fatal("group size must be an even number of at least 2, got " + std::to_string(group));
    if (cols % group != 0)
        detail::fatal("quantized rows must be a whole number of groups: " + std::to_string(cols) +
                      " columns, group size " + std::to_string(group));
    if (group >= 16 && cpu::have_avx2())
        simd::dequantize_row_avx2(scales, packed, cols, group, out);
    else
        simd::dequantize_row_scalar(scales, packed, cols, group, out);
}

namespace {

// Rows [r0, r1) of one section into its matrix; `scratch` holds one row's scales. All scales of a
// row are checked before the row is stored.
Status<Error> unpack_rows(const uint8_t* file, const Section& s, size_t r0, size_t r1, q4::Matrix& m,
                          std::vector<float>& scratch) {
    const size_t groups = s.cols / s.group;
    scratch.resize(groups);
    const uint8_t* packed_base = file + s.offset + s.rows * groups * 2;
    for (size_t r = r0; r < r1; ++r) {
        for (size_t j = 0; j < groups; ++j) {
            size_t at = s.offset + (r * groups + j) * 2;
            float v = half_to_f32(uint16_t(file[at] | file[at + 1] << 8));
            if (std::isnan(v) || std::isinf(v) || (v < 0.0f))
                return err(invalid_data("invalid elq4 scale at byte " + std::to_string(at) +
                                        ": expected a finite non-negative value, got " + text::display_f32(v)));
            scratch[j] = v;
        }
        m.set_row(r, packed_base + r * (s.cols / 2), scratch.data());
    }
    return Unit{};
}

// A place in the quantized sections, in file order: row `row` of section `section`.
struct RowAt {
    size_t section = 0, row = 0;
};

// Unpacks the rows from `from` up to (not including) `to`. Stops at the first bad scale, which is
// then the first one of the range.
Status<Error> unpack_span(const uint8_t* file, const std::vector<Section>& sections,
                          std::vector<q4::Matrix>& matrices, RowAt from, RowAt to) {
    std::vector<float> scratch;
    for (size_t i = from.section; i <= to.section && i < sections.size(); ++i) {
        size_t r0 = i == from.section ? from.row : 0;
        size_t r1 = i == to.section ? to.row : sections[i].rows;
        if (r0 < r1)
            if (auto s = unpack_rows(file, sections[i], r0, r1, matrices[i], scratch); !s) return s;
    }
    return Unit{};
}

// Below this many values per worker, a load is not split. Runs start on a block boundary, so two
// workers never write the same interleaved block.
constexpr size_t kValuesPerWorker = size_t(1) << 20;
constexpr size_t kMaxWorkers = 4;

size_t worker_count(size_t values) {
    size_t hw = std::max<size_t>(1, std::thread::hardware_concurrency());
    return std::clamp<size_t>(values / kValuesPerWorker, 1, std::min(kMaxWorkers, hw));
}

}  // namespace

// Split into runs of whole blocks of about the same number of values, each on a thread of its own
// (the first on the calling thread; a run whose thread cannot be started runs there too). The
// runs follow file order, so the first run that meets a bad scale holds the first bad scale.
Status<Error> unpack_sections(const uint8_t* file, const std::vector<Section>& sections,
                              std::vector<q4::Matrix>& matrices) {
    size_t total_values = 0;
    for (const auto& s : sections) total_values += s.rows * s.cols;
    const size_t workers = worker_count(total_values);
    // Run k starts at the first block that begins at or after value k * total / workers.
    std::vector<RowAt> bounds;
    size_t section = 0, seen = 0;  // values before `section`
    for (size_t k = 0; k < workers; ++k) {
        size_t target = total_values / workers * k + total_values % workers * k / workers;
        while (section < sections.size() && seen + sections[section].rows * sections[section].cols <= target) {
            seen += sections[section].rows * sections[section].cols;
            ++section;
        }
        RowAt at{section, 0};
        if (section < sections.size()) {
            size_t cols = sections[section].cols;
            size_t row = (target - seen + cols - 1) / cols;
            row = (row + q4::kBlockRows - 1) / q4::kBlockRows * q4::kBlockRows;
            if (row >= sections[section].rows) at = RowAt{section + 1, 0};
            else at.row = row;
        }
        bounds.push_back(at);
    }
    bounds.push_back(RowAt{sections.size(), 0});

    std::vector<std::optional<Error>> failed(workers);
    auto run = [&](size_t k) {
        if (auto s = unpack_span(file, sections, matrices, bounds[k], bounds[k + 1]); !s)
            failed[k] = std::move(s).error();
    };
    std::vector<std::thread> threads;
    threads.reserve(workers);
    std::vector<size_t> inline_runs{0};
    inline_runs.reserve(workers);
    for (size_t k = 1; k < workers; ++k) {
        try {
            threads.emplace_back(run, k);
        } catch (const std::system_error&) {
            inline_runs.push_back(k);
        }
    }
    for (size_t k : inline_runs) run(k);
    for (auto& t : threads) t.join();
    for (auto& f : failed)
        if (f) return err(std::move(*f));
    return Unit{};
}

}  // namespace qent_core::quant
