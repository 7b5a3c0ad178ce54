// The interleaved 4-bit matrix: filling it from the file's rows and reading rows back as f32.
#include "qent_core/q4.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "qent_core/pages.hpp"

namespace qent_core::q4 {

namespace {

constexpr size_t kLine = 64;
// Rounds up to a multiple of the 64-byte line: 100 gives 128, 128 stays 128.
size_t line_up(size_t n) { return (n + kLine - 1) & ~(kLine - 1); }

// From this size on, storage sits on huge pages.
constexpr size_t kHugeAtLeast = size_t(1) << 20;

// `bytes` of storage, cache-line aligned, contents unspecified: an owner and the start.
std::pair<std::shared_ptr<void>, uint8_t*> storage(size_t bytes) {
    // Requests of kHugeAtLeast (1 MiB) or more go to huge-page storage.
    void* p = pages::allocate(bytes, kHugeAtLeast);
    // Should the owner's own allocation throw, the deleter has already released `p`.
    return {std::shared_ptr<void>(p, [](void* q) { std::free(q); }), static_cast<uint8_t*>(p)};
}

}  // namespace

size_t Matrix::packed_len(const Shape& s) {
    // Rows are rounded up to whole blocks of kBlockRows, so the padding rows of the last block
    // take space too; each row stores cols / 2 bytes, two 4-bit values per byte.
    return (s.rows + kBlockRows - 1) / kBlockRows * (s.cols / 2) * kBlockRows;
}
size_t Matrix::scales_len(const Shape& s) {
    // One float scale per group of `group` columns per row, with the same rounding up to whole
    // blocks.
    return (s.rows + kBlockRows - 1) / kBlockRows * (s.cols / s.group) * kBlockRows * sizeof(float);
}

Matrix::Matrix(size_t rows, size_t cols, size_t group) {
    auto all = in_one_allocation({Shape{rows, cols, group}});
    *this = std::move(all[0]);
    // The shared storage's contents are unspecified, so this constructor zeroes both arrays,
    // padding rows included.
    std::memset(packed_, 0, packed_len({rows, cols, group}));
    std::memset(static_cast<void*>(scales_), 0, scales_len({rows, cols, group}));
}

std::vector<Matrix> Matrix::in_one_allocation(const std::vector<Shape>& shapes) {
    size_t total = 0;
    for (const auto& s : shapes) {
        const size_t p = line_up(packed_len(s)), q = line_up(scales_len(s));
        // Keeps the running total below SIZE_MAX / 2 so neither addition can wrap.
        if (p > SIZE_MAX / 2 - total || q > SIZE_MAX / 2 - total - p) throw std::bad_alloc();
        total += p + q;
    }
    auto [owner, base] = storage(total);
    std::vector<Matrix> out;
    out.reserve(shapes.size());
    size_t at = 0;
    for (const auto& s : shapes) {
        Matrix m;
        m.rows_ = s.rows;
        m.cols_ = s.cols;
        m.group_ = s.group;
        m.storage_ = owner;
        // Each matrix takes its packed bytes and then its scales, each starting on a 64-byte line.
        // Every matrix holds the same owner, so the block is freed only when the last of them
        // goes.
        m.packed_ = base + at;
        at += line_up(packed_len(s));
        m.scales_ = reinterpret_cast<float*>(base + at);
        at += line_up(scales_len(s));
        out.push_back(std::move(m));
    }
    return out;
}

Matrix& Matrix::operator=(Matrix&& other) noexcept {
    if (this != &other) {
        rows_ = std::exchange(other.rows_, 0);
        cols_ = std::exchange(other.cols_, 0);
        // The moved-from matrix keeps group_ at 2 rather than 0, so the cols_ / group_ division in
        // bytes() and row() cannot divide by zero; with cols_ at 0 it reports 0 bytes.
        group_ = std::exchange(other.group_, 2);
        storage_ = std::move(other.storage_);
        packed_ = std::exchange(other.packed_, nullptr);
        scales_ = std::exchange(other.scales_, nullptr);
    }
    return *this;
}

size_t Matrix::bytes() const {
    return blocks() * kBlockRows * (cols_ / 2 + (cols_ / group_) * sizeof(float));
}

void Matrix::set_row(size_t r, const uint8_t* packed, const float* scales) {
    const size_t b = r / kBlockRows, i = r % kBlockRows, pairs = cols_ / 2, groups = cols_ / group_;
    // Interleaved layout: byte p of row i within a block sits at p * kBlockRows + i, so one column
    // pair of all rows in a block is contiguous. Scales are laid out the same way, per group.
    uint8_t* dst = packed_ + b * pairs * kBlockRows + i;
    for (size_t p = 0; p < pairs; ++p) dst[p * kBlockRows] = packed[p];
    float* sc = scales_ + b * groups * kBlockRows + i;
    for (size_t j = 0; j < groups; ++j) sc[j * kBlockRows] = scales[j];
}

void Matrix::row(size_t r, float* out) const {
    // Each scale covers group_ / 2 column pairs: with group_ 32, pair 20 uses scale 20 / 16 = 1.
    const size_t i = r % kBlockRows, pairs_per_group = group_ / 2;
    const uint8_t* bytes = block_bytes(r / kBlockRows) + i;
    const float* scales = block_scales(r / kBlockRows) + i;
    for (size_t p = 0; p < cols_ / 2; ++p) {
        const float s = scales[(p / pairs_per_group) * kBlockRows];
        const unsigned byte = bytes[p * kBlockRows];
        // The low nibble is the even column and the high nibble the odd one, both times the
        // group's scale.
        out[2 * p] = s * float(nibble(byte));
        out[2 * p + 1] = s * float(nibble(byte >> 4));
    }
}

std::vector<float> Matrix::row(size_t r) const {
    std::vector<float> out(cols_);
    row(r, out.data());
    return out;
}

void matvec_f32_plain(const Matrix& w, const float* x, float* out) {
    std::vector<float> row(w.cols());
    for (size_t r = 0; r < w.rows(); ++r) {
        w.row(r, row.data());
        float acc = 0.0f;
        // Sums in f32 with a rounding at each addition, in ascending column order.
        for (size_t c = 0; c < w.cols(); ++c) acc = acc + row[c] * x[c];
        out[r] = acc;
    }
}

void matmul_f64_plain(const Matrix& w, const float* x, float* out) {
    std::vector<float> row(w.cols());
    for (size_t r = 0; r < w.rows(); ++r) {
        w.row(r, row.data());
        double acc = 0.0;
        // Sums in double and rounds to f32 once at the end, so results can differ from the f32
        // product.
        for (size_t c = 0; c < w.cols(); ++c) acc = acc + double(row[c]) * double(x[c]);
        out[r] = float(acc);
    }
}

}  // namespace qent_core::q4
