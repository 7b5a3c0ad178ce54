// Chapter 2's values: the token table, their prefix runs, and the helpers over table rows.
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "qent_core/cpu.hpp"
#include "viz/data/ch2/mod.hpp"

namespace transformer_kolu::viz::data::ch2 {

using qent_core::err;

namespace {
constexpr uint64_t kChunk = 4000;  // ids per embed request: bounds one kernel answer
}

double length(std::span<const float> row) {
    double s = -0.0;
    for (float x : row) s += static_cast<double>(x) * static_cast<double>(x);
    return std::sqrt(s);
}

namespace {

// The squared lengths of eight rows of n values each, side by side: lanes k and k + 4 of the two
// accumulators are rows k and k + 4, each a sum in its own row's order from -0.0, so each equals
// length()'s sum while the adds of different rows overlap. Four columns at a time are transposed
// so one vector holds one column of four rows.
__attribute__((target("avx2"))) void squares8(const float* const* r, size_t n, double* out) {
    __m256d acc[2] = {_mm256_set1_pd(-0.0), _mm256_set1_pd(-0.0)};
    size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        for (size_t h = 0; h < 2; ++h) {
            __m128 a = _mm_loadu_ps(r[4 * h] + j), b = _mm_loadu_ps(r[4 * h + 1] + j),
                   c = _mm_loadu_ps(r[4 * h + 2] + j), d = _mm_loadu_ps(r[4 * h + 3] + j);
            _MM_TRANSPOSE4_PS(a, b, c, d);
            for (__m128 col : {a, b, c, d}) {
                const __m256d x = _mm256_cvtps_pd(col);
                acc[h] = _mm256_add_pd(acc[h], _mm256_mul_pd(x, x));
            }
        }
    }
    _mm256_storeu_pd(out, acc[0]);
    _mm256_storeu_pd(out + 4, acc[1]);
    for (; j < n; ++j)
        for (size_t k = 0; k < 8; ++k) out[k] += static_cast<double>(r[k][j]) * static_cast<double>(r[k][j]);
}

}  // namespace

std::vector<double> lengths(const Rows& rows) {
    std::vector<double> out(rows.size());
    size_t i = 0;
    if (qent_core::cpu::have_avx2()) {
        for (; i + 8 <= rows.size(); i += 8) {
            const size_t n = rows[i].size();
            const float* r[8];
            bool same = true;
            for (size_t k = 0; k < 8; ++k) {
                r[k] = rows[i + k].data();
                same = same && rows[i + k].size() == n;
            }
            if (!same) {
                for (size_t k = 0; k < 8; ++k) out[i + k] = length(rows[i + k]);
                continue;
            }
            double s[8];
            squares8(r, n, s);
            for (size_t k = 0; k < 8; ++k) out[i + k] = std::sqrt(s[k]);
        }
    }
    for (; i < rows.size(); ++i) out[i] = length(rows[i]);
    return out;
}

Result<Table, CallError> Table::read(const kernel::Kernel& kernel, uint64_t vocab_size) {
    Table t;
    t.rows.reserve(static_cast<size_t>(std::min<uint64_t>(vocab_size, 1u << 20)));
    std::vector<uint32_t> ids;
    for (uint64_t start = 0; start < vocab_size; start += kChunk) {
        const uint64_t end = std::min(vocab_size, start + kChunk);
        ids.clear();
        for (uint64_t id = start; id < end; ++id) {
            // Ids beyond 32 bits are beyond any table the kernel can hold; let it say so.
            ids.push_back(id > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(id));
        }
        auto rows = kernel.embed(ids);
        if (!rows) return err(kernel_error(std::move(rows).error()));
        for (auto& r : *rows) t.rows.push_back(std::move(r));
    }
    t.norms = lengths(t.rows);
    return t;
}

std::vector<double> Table::unit(size_t i) const {
    if (i >= rows.size())
        throw std::out_of_range("the table has " + std::to_string(rows.size()) + " rows; id " +
                                std::to_string(i) + " is beyond it");
    const auto& r = rows[i];
    return ch2::unit(std::vector<double>(r.begin(), r.end()));
}

std::vector<double> unit(std::span<const double> x) {
    double s = 0.0;
    for (double v : x) s += v * v;
    std::vector<double> out(x.begin(), x.end());
    if (s > 0.0) {
        const double len = std::sqrt(s);
        for (double& v : out) v /= len;
    }
    return out;
}

std::string thousands(uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

bool Bits::operator==(const Bits& other) const {
    return row.size() == other.row.size() &&
           (row.empty() || std::memcmp(row.data(), other.row.data(), row.size_bytes()) == 0);
}

size_t BitsHash::operator()(const Bits& b) const {
    // FNV-1a over the 32-bit patterns, one word at a time.
    uint64_t h = 0xcbf29ce484222325ull;
    for (float x : b.row) {
        h ^= std::bit_cast<uint32_t>(x);
        h *= 0x100000001b3ull;
    }
    return static_cast<size_t>(h);
}

Result<Prefix, CallError> Prefix::read(const Called& answer, uint64_t vocab_size) {
    auto logits = spelled(answer.value(), "logits");
    if (!logits) return err(std::move(logits).error());
    if (logits->size() != vocab_size)
        return err(CallError{"forward", {}, "\"logits\" has " + std::to_string(logits->size()) +
                                                " numbers, expected " + std::to_string(vocab_size) +
                                                ": one per row of the table", {}});
    return Prefix{std::move(logits).value(), answer.ms};
}

}  // namespace transformer_kolu::viz::data::ch2
