// Packed tables: layout, scales, rounding and clamping, the running error and what cannot be
// packed.
#include "viz/data/pack.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qent_core/b64.hpp"

namespace {

using namespace transformer_kolu::viz::data;
using Value = qent_core::json::Value;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The integers of a packed table, row-major, as the page reads them.
std::vector<int> ints(const Value& t) {
    auto bytes = qent_core::b64::decode(t.at("b64").get<std::string>()).value();
    std::vector<int> out;
    // Reads two bytes per integer, little-endian, as a signed 16-bit value; a trailing odd byte is
    // ignored.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<int16_t>(static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8)));
    return out;
}

// Each row is scaled by its largest magnitude over 32767, stored as seven significant digits, and
// its values are rounded half to even. A row of zeros, or a row with no values, gets scale 1. The
// stored 3.051851e-5 is slightly above 1/32767, so 0.5 divides to just under 16383.5 and packs as
// 16383.
TEST(Pack, Tables) {
    struct Case {
        const char* name;
        Rows64 rows;
        Value shape, scale;
        std::vector<int> ints;
    };
    const Case cases[] = {
        {"no rows", {}, {0, 0}, Value::array(), {}},
        {"rows of no values", {{}, {}}, {2, 0}, {1.0, 1.0}, {}},
        {"zeros", {{0.0, -0.0}}, {1, 2}, {1.0}, {0, 0}},
        {"largest 1", {{1.0, -1.0, 0.5}}, {1, 3}, {3.051851e-5}, {32767, -32767, 16383}},
        {"halves to even", {{32767.0, 2.5, 3.5, -2.5}}, {1, 4}, {1.0}, {32767, 2, 4, -2}},
        {"a scale per row",
         {{2.0, 1.0}, {-4.0, 0.0}},
         {2, 2},
         {6.103702e-5, 1.220740e-4},
         {32767, 16383, -32767, 0}},
    };
    for (const auto& c : cases) {
        double err = 0.0;
        auto t = ch4::packed(c.rows, err);
        ASSERT_TRUE(t.ok()) << c.name;
        EXPECT_EQ(t->at("shape"), c.shape) << c.name;
        ASSERT_EQ(t->at("scale").size(), c.scale.size()) << c.name;
        for (size_t i = 0; i < c.scale.size(); ++i)
            EXPECT_EQ(t->at("scale")[i].get<double>(), c.scale[i].get<double>()) << c.name;
        EXPECT_EQ(ints(*t), c.ints) << c.name;
        EXPECT_TRUE(std::isfinite(err)) << c.name;
    }
}

// err becomes the largest gap between a value and what the page rebuilds, the integer times its
// row's scale taken to float. That keeps it near half a step of the widest row's scale.
TEST(Pack, ErrorIsTheLargestDifferenceThePageSees) {
    Rows64 rows{{0.1, 3.0, -2.9999}, {1e-3, 7e-4, 0.0}};
    double err = 0.0;
    auto t = ch4::packed(rows, err).value();
    auto q = ints(t);
    double worst = 0.0;
    for (size_t r = 0; r < 2; ++r)
        for (size_t c = 0; c < 3; ++c) {
            float page = static_cast<float>(q[r * 3 + c] * t.at("scale")[r].get<double>());
            worst = std::max(worst, std::fabs(page - rows[r][c]));
        }
    EXPECT_EQ(err, worst);
    EXPECT_GT(err, 0.0);
    EXPECT_LE(err, 3.0 / 32767 / 2 * 1.001);

    double held = 1.0;  // raised, never lowered
    ASSERT_TRUE(ch4::packed(rows, held).ok());
    EXPECT_EQ(held, 1.0);
}

TEST(Pack, ValuesThatAreNotFiniteCannotPassAsPacked) {
    // A NaN is stored as 0 and an infinity as the end of the range; the row's scale comes from its
    // finite values; either makes the error infinite, so the block's packing check fails.
    struct Case {
        Rows64 rows;
        double scale;
        std::vector<int> ints;
    };
    // Only finite values set a scale. In {NaN, 2, -1} the row scales by 2, so -1 packs to -16383.
    // In {inf, 1, -inf} the finite 1 sets the scale and the infinities clamp to ±32767.
    const Case cases[] = {
        {{{kNaN, kNaN}}, 1.0, {0, 0}},
        {{{kNaN, 2.0, -1.0}}, 6.103702e-5, {0, 32767, -16383}},
        {{{kInf, 1.0, -kInf}}, 3.051851e-5, {32767, 32767, -32767}},
    };
    for (const auto& c : cases) {
        double err = 0.0;
        auto t = ch4::packed(c.rows, err).value();
        EXPECT_EQ(t.at("scale")[0].get<double>(), c.scale);
        EXPECT_EQ(ints(t), c.ints);
        EXPECT_EQ(err, kInf);
    }
}

// The refusal names both lengths and the index of the row that differs, and err keeps its earlier
// value.
TEST(Pack, RowsOfUnequalLengthAreRefused) {
    double err = 0.25;
    auto t = ch4::packed({{1, 2, 3}, {4, 5}}, err);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(),
              (CallError{"app", {}, "a table to pack has rows of 3 and 2 numbers (row 1)", {}}));
    EXPECT_EQ(err, 0.25);
}

}  // namespace
