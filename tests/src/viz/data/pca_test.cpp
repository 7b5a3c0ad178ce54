// The principal-component view: known axes and shares on small clouds, the reading of rows of
// unequal length, degenerate and non-finite input, and bit-for-bit reproducibility.
#include "viz/data/pca.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace pca = transformer_kolu::viz::data::pca;
using Rows = std::vector<std::vector<double>>;

namespace {

// Bit patterns make equality exact: they separate -0.0 from +0.0 and compare NaN like any other
// value.
std::vector<uint64_t> bits(const std::vector<double>& v) {
    std::vector<uint64_t> out;
    for (double x : v) out.push_back(std::bit_cast<uint64_t>(x));
    return out;
}

// Flattens the mean, then each axis, then the shares, so one comparison covers the whole view.
std::vector<uint64_t> bits(const pca::View& view) {
    std::vector<double> all = view.mean;
    for (const auto& a : view.axes) all.insert(all.end(), a.begin(), a.end());
    all.insert(all.end(), view.shares.begin(), view.shares.end());
    return bits(all);
}

// Runs over the length of a, so b must be at least as long.
double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0;
    for (size_t i = 0; i < a.size(); i++) s += a[i] * b[i];
    return s;
}

// A cloud like chapter 2's: n rows of width d, deterministic.
Rows cloud(size_t n, size_t d, unsigned seed) {
    // The same seed gives the same rows, so a failure repeats.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Rows rows(n, std::vector<double>(d));
    for (auto& r : rows) {
        for (auto& x : r) x = u(rng);
    }
    return rows;
}

// Fits six rows of width five and compares the mean, the three axes, the three shares and one
// projection bit for bit with precomputed patterns, so any change in the order of arithmetic
// shows. The mean's third entry is +0.0 because that column sums to exactly zero.
TEST(Pca, MatchesAnIndependentTranscriptionBitForBit) {
    // The expected bits were computed separately, step by step in the same order (five sweeps).
    const Rows rows = {{0.5, -1.25, 2.0, 3.5, 0.125},  {1.5, 0.75, -2.0, 0.25, 1.0},
                       {-0.375, 2.5, 1.0, -1.5, 0.0},  {2.25, -0.5, 0.5, 1.0, -3.0},
                       {0.0, 1.0, -1.75, 2.0, 0.5},    {-1.0, -2.0, 0.25, -0.75, 1.25}};
    const auto view = pca::fit(rows);
    EXPECT_EQ(bits(view.mean), (std::vector<uint64_t>{0x3fdeaaaaaaaaaaab, 0x3fb5555555555555, 0x0,
                                                      0x3fe8000000000000, 0xbf95555555555555}));
    EXPECT_EQ(bits(view.axes[0]), (std::vector<uint64_t>{0x3fcf2c76f1a6e874, 0xbfdeb7737d7b0cce,
                                                         0x3fd6ef951a41d3d0, 0x3fe575d3a26f71ae,
                                                         0xbfd744246d2dd2ec}));
    EXPECT_EQ(bits(view.axes[1]), (std::vector<uint64_t>{0x3fe07bb4f269f6d8, 0x3fe10570f1a27efc,
                                                         0xbfc6062f8ffd1e62, 0xbfb09bebd0ceb2b0,
                                                         0xbfe4afe1332b5d86}));
    EXPECT_EQ(bits(view.axes[2]), (std::vector<uint64_t>{0xbfc4efd7eab64cff, 0xbfb381d7e6fc834c,
                                                         0x3fe773455a4763d4, 0xbfe21f17b40deffb,
                                                         0xbfd533111c2e2269}));
    EXPECT_EQ(bits({view.shares.begin(), view.shares.end()}),
              (std::vector<uint64_t>{0x3fd8cd2224787df3, 0x3fd0213a2ba30b22, 0x3fcbd3d965193a46}));
    const auto p = view.project(std::vector<double>{1.0, -1.0, 2.0, 0.5, 3.0});
    EXPECT_EQ(bits({p.begin(), p.end()}),
              (std::vector<uint64_t>{0x3fb902e46c13c570, 0xc004b5bf3438fc9e, 0x3fe353893e645f6e}));
}

// Two fits of the same rows must agree to the bit.
TEST(Pca, SameInputGivesTheSameBitsTwice) {
    const auto rows = cloud(10, 288, 5);
    EXPECT_EQ(bits(pca::fit(rows)), bits(pca::fit(rows)));
}

// u and v are orthonormal, and on(a, b) moves the point (1, 2, 3, 4) by a along u and b along v.
// In the plane case the coefficients are 3, -3, 0, 0 along u and 0, 0, 1, -1 along v. Both sum to
// zero, so the mean stays at (1, 2, 3, 4). Their squares sum to 18 and 2, giving shares of 18 / 20
// = 0.9 and 0.1.
TEST(Pca, FindsTheKnownAxesOfLinesAndPlanes) {
    const double r2 = std::sqrt(0.5);
    const std::vector<double> u = {2.0 / 3, -1.0 / 3, 0.0, 2.0 / 3};  // unit, in 4-D
    const double r5 = std::sqrt(0.2);
    const std::vector<double> v = {r5, 2 * r5, 0.0, 0.0};  // unit, orthogonal to u
    auto on = [&](double a, double b) {
        std::vector<double> row = {1.0, 2.0, 3.0, 4.0};
        for (size_t j = 0; j < 4; j++) row[j] += a * u[j] + b * v[j];
        return row;
    };
    struct Case {
        const char* name;
        Rows rows;
        std::vector<std::vector<double>> axes;  // expected directions (up to sign), leading axes
        std::array<double, 3> shares;
    };
    const Case cases[] = {
        {"two points on a line", {{1, 0}, {-1, 0}}, {{1, 0}}, {1, 0, 0}},
        {"three collinear points", {{0, 0}, {1, 1}, {2, 2}}, {{r2, r2}}, {1, 0, 0}},
        {"a line in 4-D", {on(-2, 0), on(0, 0), on(1, 0), on(5, 0)}, {u}, {1, 0, 0}},
        // Variances 18 and 2 along u and v.
        {"a plane in 4-D", {on(3, 0), on(-3, 0), on(0, 1), on(0, -1)}, {u, v}, {0.9, 0.1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto view = pca::fit(c.rows);
        for (size_t k = 0; k < 3; k++) EXPECT_NEAR(view.shares[k], c.shares[k], 1e-12) << k;
        for (size_t k = 0; k < c.axes.size(); k++) {
            ASSERT_EQ(view.axes[k].size(), c.axes[k].size());
            // Axes are compared up to sign, since a direction and its negative fit equally well.
            EXPECT_NEAR(std::fabs(dot(view.axes[k], c.axes[k])), 1.0, 1e-12) << "axis " << k;
        }
        // Beyond the cloud's rank there is no direction: not a unit vector made of rounding
        // noise inside the span (which would count the variance twice).
        for (size_t k = c.axes.size(); k < 3; k++) {
            EXPECT_EQ(view.axes[k], std::vector<double>(c.rows[0].size(), 0.0)) << "axis " << k;
            EXPECT_EQ(view.shares[k], 0.0) << "share " << k;
        }
        // With spread in at most three directions, the three axes keep all of the variance.
        EXPECT_NEAR(view.kept(c.rows), 1.0, 1e-12);
        // A line's points project onto axis 0 at their signed distances from the mean.
        if (c.axes.size() == 1) {
            for (const auto& row : c.rows) {
                std::vector<double> centred(row.size());
                for (size_t j = 0; j < row.size(); j++) centred[j] = row[j] - view.mean[j];
                const auto p = view.project(row);
                // Projecting a point on a line gives its signed distance from the mean along axis
                // 0.
                EXPECT_NEAR(p[0], dot(centred, view.axes[0]), 1e-12);
                EXPECT_NEAR(std::fabs(p[0]), std::sqrt(dot(centred, centred)), 1e-12);
            }
        }
    }
}

// The four points spread equally along x and y and not at all along z, so any orthonormal pair in
// the xy-plane is correct. The test therefore checks those properties rather than fixed vectors,
// and the third axis must be exactly zero.
TEST(Pca, EqualEigenvaluesGiveTwoOrthogonalAxesInTheirPlane) {
    const Rows rows = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}};
    const auto view = pca::fit(rows);
    EXPECT_NEAR(view.shares[0], 0.5, 1e-12);
    EXPECT_NEAR(view.shares[1], 0.5, 1e-12);
    EXPECT_EQ(view.shares[2], 0.0);
    EXPECT_EQ(view.axes[2], (std::vector<double>{0, 0, 0}));
    for (size_t k = 0; k < 2; k++) {
        EXPECT_NEAR(dot(view.axes[k], view.axes[k]), 1.0, 1e-12);
        EXPECT_NEAR(view.axes[k][2], 0.0, 1e-12);
    }
    EXPECT_NEAR(dot(view.axes[0], view.axes[1]), 0.0, 1e-12);
    EXPECT_NEAR(view.kept(rows), 1.0, 1e-12);
}

// Without variance every axis is a zero vector of the cloud's width. Every share, and kept, is 0
// rather than the NaN of 0/0, and projection gives zeros whatever the point's width.
TEST(Pca, CloudsWithoutVarianceGiveZeroAxesAndShares) {
    struct Case {
        const char* name;
        Rows rows;
        size_t width;
    };
    const Case cases[] = {
        {"no rows", {}, 0},
        {"one row", {{1.5, -2.0, 3.0}}, 3},
        {"equal rows (a zero Gram matrix)", {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto view = pca::fit(c.rows);
        // The mean is the row itself for one row or equal rows, and empty when there are no rows.
        EXPECT_EQ(view.mean, c.rows.empty() ? std::vector<double>{} : c.rows[0]);
        for (size_t k = 0; k < 3; k++) {
            EXPECT_EQ(view.axes[k], std::vector<double>(c.width, 0.0)) << "axis " << k;
            EXPECT_EQ(view.shares[k], 0.0) << "share " << k;
        }
        EXPECT_EQ(view.kept(c.rows), 0.0);
        const auto p = view.project(std::vector<double>{7, 8, 9});
        EXPECT_EQ(p, (std::array<double, 3>{0, 0, 0}));
    }
    // Fitting nothing and keeping nothing still gives 0.
    EXPECT_EQ(pca::fit({}).kept({}), 0.0);
}

TEST(Pca, ReadsEachRowOverItsCommonLengthWithTheFirst) {
    // A longer row is cut to the first row's width.
    EXPECT_EQ(bits(pca::fit({{1, 0}, {-1, 0, 99}})), bits(pca::fit({{1, 0}, {-1, 0}})));

    // A shorter row adds only its own columns to the sums, but the mean divides by every row:
    // mean (3, 1), centred rows (0, 1) and (0), a Gram matrix already diagonal.
    const auto view = pca::fit({{3, 2}, {3}});
    EXPECT_EQ(view.mean, (std::vector<double>{3, 1}));
    EXPECT_EQ(view.axes[0], (std::vector<double>{0, 1}));
    EXPECT_EQ(view.axes[1], (std::vector<double>{0, 0}));
    EXPECT_EQ(view.axes[2], (std::vector<double>{0, 0}));
    EXPECT_EQ(view.shares, (std::array<double, 3>{1, 0, 0}));
    // The point (3, 5) centres to (0, 4), which lies along axis 0 at 4; the 100 lies past the
    // fitted width and is ignored.
    EXPECT_EQ(view.project(std::vector<double>{3, 5, 100}), (std::array<double, 3>{4, 0, 0}));
    // The point (10) centres to 7 over the one shared column, where axis 0 is zero.
    EXPECT_EQ(view.project(std::vector<double>{10}), (std::array<double, 3>{0, 0, 0}));
}

// Ten random rows of width 288 span at most nine directions. The three axes must be orthonormal
// and their shares strictly decreasing. Each share must equal the sum of squared projections on
// its axis over the total squared distance from the mean.
TEST(Pca, AxesOfAWideCloudAreOrthonormalAndOrderedByVariance) {
    const auto rows = cloud(10, 288, 9);
    const auto view = pca::fit(rows);
    for (size_t a = 0; a < 3; a++) {
        for (size_t b = 0; b < 3; b++) {
            EXPECT_NEAR(dot(view.axes[a], view.axes[b]), a == b ? 1.0 : 0.0, 1e-9) << a << b;
        }
    }
    EXPECT_GT(view.shares[0], view.shares[1]);
    EXPECT_GT(view.shares[1], view.shares[2]);
    // Each axis carries its share of the total variance, so the three add up to what is kept.
    std::array<double, 3> along{};
    double total = 0;
    for (const auto& row : rows) {
        const auto p = view.project(row);
        for (size_t k = 0; k < 3; k++) along[k] += p[k] * p[k];
        std::vector<double> c(row.size());
        for (size_t j = 0; j < row.size(); j++) c[j] = row[j] - view.mean[j];
        total += dot(c, c);
    }
    for (size_t k = 0; k < 3; k++) EXPECT_NEAR(along[k] / total, view.shares[k], 1e-12) << k;
    EXPECT_NEAR(view.kept(rows), view.shares[0] + view.shares[1] + view.shares[2], 1e-12);
    // The mean projects to exact zeros, and a one-row cloud keeps nothing.
    EXPECT_EQ(view.project(view.mean), (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(view.kept({rows[3]}), 0.0);
}

// A NaN, an infinity, or a -1e308 beside the 1e308 placed in every case whose squares overflow
// must not keep fit iterating forever. The view keeps width five, and kept is either NaN or a
// share in [0, 1].
TEST(Pca, NonFiniteInputEndsWithoutConvergingAndKeepsTheShape) {
    const double cases[] = {std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(), -1e308};
    for (double bad : cases) {
        SCOPED_TRACE(bad);
        auto rows = cloud(6, 5, 3);
        rows[2][1] = bad;
        rows[4][3] = 1e308;
        const auto view = pca::fit(rows);
        ASSERT_EQ(view.mean.size(), 5u);
        for (const auto& a : view.axes) EXPECT_EQ(a.size(), 5u);
        const double kept = view.kept(rows);
        EXPECT_TRUE(std::isnan(kept) || (kept >= 0.0 && kept <= 1.0)) << kept;
    }
}

}  // namespace
