// Chapter 2's values: the token table, their prefix runs, and the helpers over table rows.
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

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
    t.norms.reserve(t.rows.size());
    for (const auto& r : t.rows) t.norms.push_back(length(r));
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
