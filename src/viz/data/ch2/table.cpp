// Chapter 2's values: the token table, their prefix runs, and the helpers over table rows.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "viz/data/ch2/pieces.hpp"

namespace transformer_kolu::viz::data::ch2 {

using qent_core::err;

namespace {

constexpr uint64_t kChunk = 4000;  // ids per embed request: bounds one kernel answer
constexpr uint64_t kWave = 8;      // requests made side by side, each on its own thread

// The row vectors of the last table handed back, refilled by the next read: a whole table is
// 32,000 rows of 1,152 bytes, and allocating and first touching them again on every block cost
// more than reading the values into them.
std::mutex kept_mu;
Rows kept_rows;

// x widened to f64 (once) and scaled to unit length.
template <class T>
std::vector<double> unit_of(std::span<const T> x) {
    std::vector<double> out(x.begin(), x.end());
    double s = 0.0;
    for (double v : out) s += v * v;
    if (s > 0.0) {
        const double len = std::sqrt(s);
        for (double& v : out) v /= len;
    }
    return out;
}

}  // namespace

double length(std::span<const float> row) { return std::sqrt(pieces::square_sum(row)); }

std::vector<double> lengths(std::span<const std::vector<float>> rows) {
    auto out = pieces::square_sums(rows);
    for (double& x : out) x = std::sqrt(x);
    return out;
}

Result<Table, CallError> Table::read(const kernel::Kernel& kernel, uint64_t vocab_size) {
    Table t;
    {
        std::lock_guard<std::mutex> g(kept_mu);
        t.rows = std::move(kept_rows);
        kept_rows.clear();
    }
    if (t.rows.size() > vocab_size) t.rows.resize(static_cast<size_t>(vocab_size));
    // Waves of up to kWave requests of kChunk ids: the requests of a wave run side by side, and a
    // failed one ends the read with the first failure in id order, as one request after another
    // would.
    for (uint64_t wave = 0; wave < vocab_size; wave += kWave * kChunk) {
        const uint64_t wave_end = std::min(vocab_size, wave + kWave * kChunk);
        const size_t end_row = static_cast<size_t>(wave_end);
        if (t.rows.size() < end_row) t.rows.resize(end_row);
        t.norms.resize(end_row);
        auto failed = each_or_error((wave_end - wave + kChunk - 1) / kChunk, [&](size_t c) -> std::optional<CallError> {
            const uint64_t start = wave + c * kChunk;
            const uint64_t end = std::min(wave_end, start + kChunk);
            std::vector<uint32_t> ids;
            ids.reserve(static_cast<size_t>(end - start));
            for (uint64_t id = start; id < end; ++id) {
                // Ids beyond 32 bits are beyond any table the kernel can hold; let it say so.
                ids.push_back(id > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(id));
            }
            const std::span<std::vector<float>> rows(t.rows.data() + start, ids.size());
            auto got = kernel.embed_into(ids, rows);
            if (!got) return kernel_error(std::move(got).error());
            // Lengths of the answer's rows while they are still in cache.
            const auto n = lengths(rows);
            std::copy(n.begin(), n.end(), t.norms.begin() + static_cast<std::ptrdiff_t>(start));
            return std::nullopt;
        });
        if (failed) return err(std::move(*failed));
    }
    return t;
}

void Table::keep(Table&& table) {
    std::lock_guard<std::mutex> g(kept_mu);
    if (table.rows.size() >= kept_rows.size()) kept_rows = std::move(table.rows);
}

std::vector<double> Table::unit(size_t i) const {
    if (i >= rows.size())
        throw std::out_of_range("the table has " + std::to_string(rows.size()) + " rows; id " +
                                std::to_string(i) + " is beyond it");
    return unit_of(std::span<const float>(rows[i]));
}

std::vector<double> unit(std::span<const double> x) { return unit_of(x); }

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
    // Four multiply-xor lanes over 8-byte words, folded and finished with a 64-bit mixer: every
    // bit of the row reaches the result, and the lanes' multiplies overlap (a whole table is
    // hashed on every chapter 2 block).
    constexpr uint64_t kMul = 0x9e3779b97f4a7c15ull;
    const auto* p = reinterpret_cast<const unsigned char*>(b.row.data());
    const size_t bytes = b.row.size_bytes();
    uint64_t h[4] = {0x243f6a8885a308d3ull, 0x13198a2e03707344ull, 0xa4093822299f31d0ull, 0x082efa98ec4e6c89ull};
    size_t i = 0;
    for (; i + 32 <= bytes; i += 32)
        for (size_t k = 0; k < 4; ++k) {
            uint64_t w;
            std::memcpy(&w, p + i + 8 * k, 8);
            h[k] = ((h[k] ^ w) * kMul) ^ (h[k] >> 31);
        }
    for (size_t k = 0; i < bytes; i += 4, ++k) {  // up to seven values left, one word each
        uint32_t w;
        std::memcpy(&w, p + i, 4);
        h[k & 3] = ((h[k & 3] ^ w) * kMul) ^ (h[k & 3] >> 31);
    }
    uint64_t x = bytes;
    for (uint64_t v : h) x = (x ^ v) * kMul + (x >> 29);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return static_cast<size_t>(x);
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
