// The interleaved 4-bit matrix: filling it from the file's rows and reading rows back as f32.
#include "qent_core/q4.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace qent_core::q4 {

namespace {

// Cache-line aligned and uninitialised; `bytes` may be 0.
void* allocate(size_t bytes) {
    void* p = std::aligned_alloc(64, (bytes + 63) & ~size_t(63));
    if (!p && bytes) throw std::bad_alloc();
    return p;
}

int nibble(unsigned v) { return int(v & 15) - (v & 8 ? 16 : 0); }

}  // namespace

void Matrix::Free::operator()(void* p) const { std::free(p); }

Matrix::Matrix(size_t rows, size_t cols, size_t group) : rows_(rows), cols_(cols), group_(group) {
    const size_t pair_bytes = blocks() * (cols / 2) * kBlockRows;
    const size_t scale_count = blocks() * (cols / group) * kBlockRows;
    packed_.reset(static_cast<uint8_t*>(allocate(pair_bytes)));
    scales_.reset(static_cast<float*>(allocate(scale_count * sizeof(float))));
    // Only the last block can hold padding rows; every real row is written by set_row.
    if (rows % kBlockRows != 0) {
        const size_t b = blocks() - 1;
        std::memset(packed_.get() + b * (cols / 2) * kBlockRows, 0, (cols / 2) * kBlockRows);
        std::memset(scales_.get() + b * (cols / group) * kBlockRows, 0, (cols / group) * kBlockRows * sizeof(float));
    }
}

size_t Matrix::bytes() const {
    return blocks() * kBlockRows * (cols_ / 2 + (cols_ / group_) * sizeof(float));
}

void Matrix::set_row(size_t r, const uint8_t* packed, const float* scales) {
    const size_t b = r / kBlockRows, i = r % kBlockRows, pairs = cols_ / 2, groups = cols_ / group_;
    uint8_t* dst = packed_.get() + b * pairs * kBlockRows + i;
    for (size_t p = 0; p < pairs; ++p) dst[p * kBlockRows] = packed[p];
    float* sc = scales_.get() + b * groups * kBlockRows + i;
    for (size_t j = 0; j < groups; ++j) sc[j * kBlockRows] = scales[j];
}

void Matrix::row(size_t r, float* out) const {
    const size_t i = r % kBlockRows, pairs_per_group = group_ / 2;
    const uint8_t* bytes = block_bytes(r / kBlockRows) + i;
    const float* scales = block_scales(r / kBlockRows) + i;
    for (size_t p = 0; p < cols_ / 2; ++p) {
        const float s = scales[(p / pairs_per_group) * kBlockRows];
        const unsigned byte = bytes[p * kBlockRows];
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
        for (size_t c = 0; c < w.cols(); ++c) acc = acc + row[c] * x[c];
        out[r] = acc;
    }
}

void matmul_f64_plain(const Matrix& w, const float* x, float* out) {
    std::vector<float> row(w.cols());
    for (size_t r = 0; r < w.rows(); ++r) {
        w.row(r, row.data());
        double acc = 0.0;
        for (size_t c = 0; c < w.cols(); ++c) acc = acc + double(row[c]) * double(x[c]);
        out[r] = float(acc);
    }
}

}  // namespace qent_core::q4
