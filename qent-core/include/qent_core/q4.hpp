#pragma once
// One 4-bit group-quantized matrix kept as the weights file stores it, rows interleaved for the
// products, and the products themselves.
//
// Element (r, c) is scale(r, c / group) x q, q the signed nibble in -8..7 and the scale an f16
// widened to f32. That product is exact in f32 (11 significant bits times 4), so a weight made in
// a register equals the dequantized value bit for bit, and every sum below keeps its order.
//
// Layout: rows in blocks of kBlockRows (the last block padded with zero rows). Within a block,
// column pair p (columns 2p and 2p+1) is kBlockRows bytes, byte i being the file's byte of row i
// of the block (low nibble = even column), so one load gives one column pair for every row of the
// block. The f32 scales sit likewise: kBlockRows per (block, group).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qent_core::q4 {

inline constexpr size_t kBlockRows = 16;

// The signed value (-8..7) of the low four bits of v.
inline int nibble(unsigned v) { return int(v & 15) - (v & 8 ? 16 : 0); }

class Matrix {
public:
    struct Shape {
        size_t rows = 0, cols = 0, group = 2;
    };

    Matrix() = default;
    // An all-zero matrix of the given shape; `group` divides `cols`, both even. Throws
    // std::bad_alloc when the memory cannot be had.
    Matrix(size_t rows, size_t cols, size_t group);
    // Matrices of the given shapes in one allocation (on huge pages when large), held until the
    // last of them goes; their contents are unspecified until every block has been filled
    // (filling_bytes, filling_scales). Throws std::bad_alloc when the memory cannot be had.
    static std::vector<Matrix> in_one_allocation(const std::vector<Shape>& shapes);

    Matrix(Matrix&& other) noexcept { *this = std::move(other); }
    Matrix& operator=(Matrix&& other) noexcept;
    Matrix(const Matrix&) = delete;
    Matrix& operator=(const Matrix&) = delete;

    size_t rows() const { return rows_; }
    size_t cols() const { return cols_; }
    size_t group() const { return group_; }
    size_t blocks() const { return (rows_ + kBlockRows - 1) / kBlockRows; }
    size_t bytes() const;  // memory held

    // Filling, row by row: the file's cols / 2 packed bytes of a row, and its widened scales.
    void set_row(size_t r, const uint8_t* packed, const float* scales);

    // The f32 values of row r (cols of them).
    void row(size_t r, float* out) const;
    std::vector<float> row(size_t r) const;
    // Rows first .. first + count - 1 one after another (cols values each), exactly as row() gives
    // them, made a whole block at a time where the run covers one. The run must lie within rows().
    void rows(size_t first, size_t count, float* out) const;

    // Raw access for the products.
    const uint8_t* block_bytes(size_t b) const { return packed_ + b * (cols_ / 2) * kBlockRows; }
    const float* block_scales(size_t b) const { return scales_ + b * (cols_ / group_) * kBlockRows; }
    // The same for filling a whole block at once (padding rows included).
    uint8_t* filling_bytes(size_t b) { return packed_ + b * (cols_ / 2) * kBlockRows; }
    float* filling_scales(size_t b) { return scales_ + b * (cols_ / group_) * kBlockRows; }

private:
    static size_t packed_len(const Shape& s);
    static size_t scales_len(const Shape& s);

    size_t rows_ = 0, cols_ = 0, group_ = 2;
    std::shared_ptr<void> storage_;  // holds packed_ and scales_
    uint8_t* packed_ = nullptr;
    float* scales_ = nullptr;
};

// outs[n][r] = sum over c ascending of w(r, c) * xs[n][c] in f32, each product rounded, then added
// (the reference's product); n < count. Each x holds cols values, each out rows.
void matvec_f32(const Matrix& w, const float* const* xs, float* const* outs, size_t count);
// out[r] = sum over c ascending of double(w(r, c)) * double(x[c]) in double, rounded once to f32
// (the kernel's product).
void matmul_f64(const Matrix& w, const float* x, float* out);
// The same for count vectors at once: outs[n] is exactly what the one-vector form gives for xs[n],
// the matrix read once for all of them.
// Large products are shared out over threads by blocks of rows (see product_threads); the bits do
// not depend on it.
void matmul_f64(const Matrix& w, const float* const* xs, float* const* outs, size_t count);
// How many threads a product of `blocks` blocks of rows, each `work_per_block` multiply-adds, uses.
size_t product_threads(size_t blocks, size_t work_per_block);

// The same two products one row at a time from row(): the definitions the vector forms must match.
void matvec_f32_plain(const Matrix& w, const float* x, float* out);
void matmul_f64_plain(const Matrix& w, const float* x, float* out);

}  // namespace qent_core::q4
