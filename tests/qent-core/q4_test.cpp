// The interleaved 4-bit matrix: rows read back as the file defines them, and both products equal,
// bit for bit, the plain loops over those f32 rows.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "qent_core/math.hpp"
#include "qent_core/q4.hpp"
#include "qent_core/quant.hpp"

namespace {

using qent_core::q4::Matrix;

struct Built {
    Matrix m;
    std::vector<float> rows;  // the f32 values the file defines, row-major
};

// Rows of drawn nibbles; scales drawn from a list holding zero, -0, subnormal and large halves.
Built build(size_t rows, size_t cols, size_t group, uint32_t seed) {
    const uint16_t halves[] = {0x2e66, 0x0001, 0x8000, 0x0000, 0x7bff, 0x03ff, 0x3c00, 0x1234, 0x2a00};
    Built b{Matrix(rows, cols, group), std::vector<float>(rows * cols)};
    uint32_t s = seed;
    auto next = [&] { return s = s * 1664525u + 1013904223u; };
    std::vector<uint8_t> packed(cols / 2);
    std::vector<float> scales(cols / group);
    for (size_t r = 0; r < rows; ++r) {
        for (auto& p : packed) p = uint8_t(next() >> 24);
        for (auto& sc : scales) sc = qent_core::quant::half_to_f32(halves[(next() >> 16) % 9]);
        b.m.set_row(r, packed.data(), scales.data());
        qent_core::quant::dequantize_row(scales.data(), packed.data(), cols, group, b.rows.data() + r * cols);
    }
    return b;
}

std::vector<float> vec(size_t n, uint32_t seed) {
    std::vector<float> x(n);
    uint32_t s = seed;
    for (auto& v : x) {
        s = s * 1664525u + 1013904223u;
        v = float(int32_t(s >> 8) - (1 << 23)) * 0x1p-20f;  // both signs, wide range of magnitudes
    }
    return x;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) return false;
    return true;
}

struct Shape {
    size_t rows, cols, group;
};
// Whole blocks and a padded last block; groups of 2, 4, 18, 48 and 64 columns.
const Shape kShapes[] = {{1, 2, 2}, {7, 12, 4}, {16, 36, 18}, {33, 288, 48}, {40, 768, 64}, {64, 172, 4}, {50, 8, 8}};

TEST(Q4Matrix, RowsAreTheFilesValues) {
    for (const auto& sh : kShapes) {
        const Built b = build(sh.rows, sh.cols, sh.group, 11);
        for (size_t r = 0; r < sh.rows; ++r)
            ASSERT_TRUE(same_bits(b.m.row(r), std::vector<float>(b.rows.begin() + r * sh.cols,
                                                                 b.rows.begin() + (r + 1) * sh.cols)))
                << sh.rows << "x" << sh.cols << " row " << r;
    }
}

// Runs of rows read together, starting and ending inside blocks and on their edges, on shapes with
// and without whole 32-column tiles (groups of 8, 16, 32, 48 and 64 columns, and groups the
// block reader leaves to row()): the file's values, and nothing written past the run.
TEST(Q4Matrix, RunsOfRowsAreTheFilesValues) {
    const Shape shapes[] = {{33, 288, 48}, {40, 768, 64}, {48, 48, 8}, {35, 96, 32}, {50, 8, 8}, {32, 32, 16},
                            {64, 172, 4}, {34, 36, 18}};
    for (const auto& sh : shapes) {
        const Built b = build(sh.rows, sh.cols, sh.group, 5);
        const size_t n = sh.rows;
        const std::pair<size_t, size_t> runs[] = {{0, n}, {1, n - 1}, {15, n - 15}, {16, 16}, {0, 17},
                                                  {n - 1, 1}, {3, 0}, {17, n - 18}};
        for (auto [first, count] : runs) {
            std::vector<float> got(count * sh.cols + 8, -7.0f);
            b.m.rows(first, count, got.data());
            std::vector<float> want(b.rows.begin() + first * sh.cols, b.rows.begin() + (first + count) * sh.cols);
            want.resize(want.size() + 8, -7.0f);
            ASSERT_TRUE(same_bits(got, want)) << n << "x" << sh.cols << " group " << sh.group << " rows "
                                              << first << " + " << count;
        }
    }
}

// The reference's f32 product for one to five vectors at once, and the kernel's double product,
// each against the obvious loop over the f32 rows.
TEST(Q4Matrix, ProductsEqualThePlainLoopsOverF32Rows) {
    for (const auto& sh : kShapes) {
        const Built b = build(sh.rows, sh.cols, sh.group, uint32_t(sh.rows * 31 + sh.cols));
        for (size_t count = 1; count <= 5; ++count) {
            std::vector<std::vector<float>> xs, outs(count, std::vector<float>(sh.rows, -1.0f));
            std::vector<const float*> xp;
            std::vector<float*> op;
            for (size_t n = 0; n < count; ++n) xs.push_back(vec(sh.cols, uint32_t(n + 3)));
            for (size_t n = 0; n < count; ++n) {
                xp.push_back(xs[n].data());
                op.push_back(outs[n].data());
            }
            qent_core::q4::matvec_f32(b.m, xp.data(), op.data(), count);
            for (size_t n = 0; n < count; ++n) {
                std::vector<float> want(sh.rows);
                for (size_t r = 0; r < sh.rows; ++r) {
                    float acc = 0.0f;
                    for (size_t c = 0; c < sh.cols; ++c) acc = acc + b.rows[r * sh.cols + c] * xs[n][c];
                    want[r] = acc;
                }
                EXPECT_TRUE(same_bits(outs[n], want)) << sh.rows << "x" << sh.cols << " vector " << n << " of " << count;
                std::vector<float> plain(sh.rows);
                qent_core::q4::matvec_f32_plain(b.m, xs[n].data(), plain.data());
                EXPECT_TRUE(same_bits(plain, want));
            }
        }
        const auto x = vec(sh.cols, 5);
        std::vector<float> got(sh.rows), plain(sh.rows), want(sh.rows);
        qent_core::q4::matmul_f64(b.m, x.data(), got.data());
        qent_core::q4::matmul_f64_plain(b.m, x.data(), plain.data());
        qent_core::math::matmul_plain(want.data(), x.data(), b.rows.data(), sh.rows, sh.cols);
        EXPECT_TRUE(same_bits(got, want)) << sh.rows << "x" << sh.cols;
        EXPECT_TRUE(same_bits(plain, want)) << sh.rows << "x" << sh.cols;
    }
}

// The kernel's product for one to nine vectors at once (so every remainder of the blocking of
// vectors, and more than one block of them) gives each vector exactly the one-vector answer and
// writes nothing past its row count.
TEST(Q4Matrix, KernelProductOfManyVectorsEqualsEachAlone) {
    for (const auto& sh : kShapes) {
        const Built b = build(sh.rows, sh.cols, sh.group, uint32_t(sh.rows * 7 + sh.cols));
        for (size_t count = 1; count <= 9; ++count) {
            std::vector<std::vector<float>> xs, outs(count, std::vector<float>(sh.rows + 1, -1.0f));
            std::vector<const float*> xp;
            std::vector<float*> op;
            for (size_t n = 0; n < count; ++n) xs.push_back(vec(sh.cols, uint32_t(n * 17 + count)));
            for (size_t n = 0; n < count; ++n) {
                xp.push_back(xs[n].data());
                op.push_back(outs[n].data());
            }
            qent_core::q4::matmul_f64(b.m, xp.data(), op.data(), count);
            for (size_t n = 0; n < count; ++n) {
                std::vector<float> alone(sh.rows), want(sh.rows);
                qent_core::q4::matmul_f64(b.m, xs[n].data(), alone.data());
                qent_core::math::matmul_plain(want.data(), xs[n].data(), b.rows.data(), sh.rows, sh.cols);
                const std::vector<float> got(outs[n].begin(), outs[n].begin() + sh.rows);
                EXPECT_TRUE(same_bits(got, alone)) << sh.rows << "x" << sh.cols << " vector " << n << " of " << count;
                EXPECT_TRUE(same_bits(got, want)) << sh.rows << "x" << sh.cols << " vector " << n << " of " << count;
                EXPECT_EQ(outs[n][sh.rows], -1.0f) << "written past the rows";
            }
        }
    }
}

}  // namespace
