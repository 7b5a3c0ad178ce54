// One chapter 4 layer: its four checks, its rounded per-head tables and its packed tables, on a
// record of one head of size 4 whose numbers are worked out by hand.
#include "viz/data/ch4/layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

using namespace transformer_kolu::viz::data;
using namespace transformer_kolu::viz::data::ch4;
using Value = qent_core::json::Value;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every test here shares this shape. The worked layer's tables have two rows, one per position, of
// 4 values each.
const Shape kShape{4, 1, 1, 4, 256, 10000.0, 2};

// q (1, 0, 0, 0) at both positions against k (2, 0, 0, 0) and (0, 0, 0, 0): scores [1] and [1, 0],
// whose softmax is (0.731059, 0.268941). Values (1, 2, 3, 4) and (5, 6, 7, 8); wo the identity.
Layer worked() {
    // q·k for the first k is 2, and the expected scores of 1 show it divided by sqrt(4) = 2.
    // softmax(1, 0) gives e/(e+1) = 0.731059.
    Layer l;
    l.normed = {{0.5, -0.5, 1.0, 0.0}, {1.0, 1.0, 1.0, 1.0}};
    l.q_turned = {{1, 0, 0, 0}, {1, 0, 0, 0}};
    l.k_turned = {{2, 0, 0, 0}, {0, 0, 0, 0}};
    l.v = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    l.w = {{{1.0}, {0.731059, 0.268941}}};
    std::vector<double> y1(4);
    // Each column of position 1's y is 0.731059 * v0 + 0.268941 * v1, i.e. c + 1 + 1.075764. That
    // gives 2.075764 for column 0 and 5.075764 for column 3.
    for (size_t c = 0; c < 4; ++c) y1[c] = 0.731059 * l.v[0][c] + 0.268941 * l.v[1][c];
    l.y = {{{1, 2, 3, 4}}, {y1}};
    l.xb = {{1, 2, 3, 4}, y1};
    // Setting out, wo_xb and wo_share all equal to xb makes wo act as the identity and the single
    // head's share the whole output, so all four checks pass.
    l.out = l.xb;
    l.wo_xb = l.xb;
    l.wo_share = l.xb;
    return l;
}

// Made gathers what layer_json gives back: the written object, the checks it noted, and the
// packing error it reports through its out parameter.
struct Made {
    Value json;
    Checks checks;
    double pack_error = 0.0;
};

Made make(const Layer& l) {
    Made m;
    // value() expects success. The test that expects a failure calls layer_json directly instead.
    m.json = layer_json(kShape, l, m.pack_error, m.checks).value();
    return m;
}

TEST(Ch4Layer, AWorkedLayerPassesAndIsWrittenRounded) {
    auto m = make(worked());
    EXPECT_TRUE(m.checks.failed().empty()) << m.checks.json().dump();
    EXPECT_EQ(m.checks.json().size(), 4u);
    const Value& j = m.json;
    EXPECT_EQ(j.at("scores"), Value::parse("[[[1.0],[1.0,0.0]]]"));
    EXPECT_EQ(j.at("w"), Value::parse("[[[1.0],[0.731059,0.268941]]]"));
    // The norm of y at position 0 is sqrt(30) = 5.4772. At position 1 the norm is sqrt(2.0758² +
    // 3.0758² + 4.0758² + 5.0758²) = 7.493.
    EXPECT_EQ(j.at("norm").at("y")[0][0], 5.4772);  // |(1, 2, 3, 4)|
    EXPECT_EQ(j.at("norm").at("out").size(), 2u);
    EXPECT_EQ(j.at("norm").at("share"), Value::parse("[[5.4772],[7.493]]"));
    // Position 0 weighs value 0 alone, whose band is y itself; position 1 mostly value 0.
    EXPECT_EQ(j.at("cos_y_top")[0][0], 1.0);
    // Position 1's top weight is on value 0. The cosine of y1 with (1, 2, 3, 4) is 40.7576 /
    // (7.493 * 5.4772) = 0.993.
    EXPECT_EQ(j.at("cos_y_top")[0][1], 0.993);
    for (const char* t : {"normed", "q", "k", "v", "y", "out", "share"})
        EXPECT_EQ(j.at(t).at("shape"), Value({2, 4})) << t;
    // Rounding loses something, so the error is above 0. The upper bound is the layer's largest
    // magnitude, 8, over 32767.
    EXPECT_GT(m.pack_error, 0.0);
    EXPECT_LT(m.pack_error, 8.0 / 32767);
}

// Each fault must fail exactly the listed checks, given in the sorted order that failed() returns.
TEST(Ch4Layer, EachCheckCatchesItsFault) {
    struct Case {
        const char* name;
        std::function<void(Layer&)> fault;
        std::vector<std::string> fails;
    };
    const Case cases[] = {
        // Bound at 0.5: 1e-4 + 1e-4 * 0.5.
        {"mha off by 2e-4",
         [](Layer& l) {
             // At 0.5 the bound is 1.5e-4, so a gap of 2e-4 fails. wo_share moves along with out,
             // so the shares still add up.
             l.wo_xb[0][0] = 0.5;
             l.out[0][0] = l.wo_share[0][0] = 0.5002;
         },
         {"mha_vs_wo_xb"}},
        {"mha not finite",
         [](Layer& l) { l.out[1][2] = kNaN; },
         {"mha_vs_wo_xb", "shares_sum_vs_mha"}},
        {"shares do not add up", [](Layer& l) { l.wo_share[1][3] += 0.01; }, {"shares_sum_vs_mha"}},
        {"weights off",
         [](Layer& l) {
             // The weights change but the scores and y stay as they were. Both the softmax check
             // and the weighted-sum check see the mismatch, and a short weight row fails both in
             // the same way.
             l.w[0][1] = {0.7, 0.3};
         },
         {"softmax_scores_vs_w", "sum_wv_vs_y"}},
        {"weights short",
         [](Layer& l) { l.w[0][1] = {0.731059}; },
         {"softmax_scores_vs_w", "sum_wv_vs_y"}},
        // A score of -infinity has weight 0 in a softmax: the weights (0, 1) would match it.
        {"score not finite",
         [](Layer& l) {
             // -1e308 * 2 overflows to a score of -infinity against position 0. Setting y to value
             // 1 alone makes sum_wv_vs_y pass, so only the non-finite score fails.
             l.q_turned[1][0] = -1e308;
             l.w[0][1] = {0.0, 1.0};
             l.y[1][0] = {5, 6, 7, 8};
         },
         {"softmax_scores_vs_w"}},
        {"y off", [](Layer& l) { l.y[1][0][1] += 0.001; }, {"sum_wv_vs_y"}},
    };
    for (const auto& c : cases) {
        Layer l = worked();
        c.fault(l);
        auto m = make(l);
        EXPECT_EQ(m.checks.failed(), c.fails) << c.name;
    }
    // A gap of 1e-4 lies inside the 1.5e-4 bound at 0.5, so no check fails.
    Layer l = worked();
    l.wo_xb[0][0] = 0.5;
    l.out[0][0] = l.wo_share[0][0] = 0.5001;
    EXPECT_TRUE(make(l).checks.failed().empty());
}

TEST(Ch4Layer, CosineOfTheFirstTopWeightAndOfZeroRows) {
    Layer l = worked();
    // v0 is (0,1,0,0) and v1 is (1,0,0,0), with y on v1's direction and the weights tied. The
    // first tied weight picks v0, which is orthogonal to y, so the cosine is 0 rather than 1.
    l.v = {{0, 1, 0, 0}, {1, 0, 0, 0}};
    l.y[1][0] = {1, 0, 0, 0};
    l.w[0][1] = {0.5, 0.5};
    EXPECT_EQ(make(l).json.at("cos_y_top")[0][1], 0.0);  // the earlier of the tied weights

    // A zero y row has no direction, so its cosine is written as null.
    l.y[1][0] = {0, 0, 0, 0};
    EXPECT_TRUE(make(l).json.at("cos_y_top")[0][1].is_null());
}

TEST(Ch4Layer, NoPositions) {
    // Clearing out leaves no positions. No check is noted and the per-position tables are empty,
    // but w is still written as the layer holds it.
    Layer l = worked();
    l.out.clear();
    auto m = make(l);
    EXPECT_EQ(m.checks.json(), Value::object());
    EXPECT_EQ(m.json.at("scores"), Value::parse("[[]]"));
    EXPECT_EQ(m.json.at("cos_y_top"), Value::parse("[[]]"));
    EXPECT_EQ(m.json.at("w"), Value::parse("[[[1.0],[0.731059,0.268941]]]"));
    EXPECT_EQ(m.json.at("norm").at("out"), Value::array());
    EXPECT_EQ(m.json.at("out").at("shape"), Value({0, 0}));
}

TEST(Ch4Layer, RowsOfUnequalLengthEndItWithThePackingError) {
    Layer l = worked();
    // Dropping one value from a row makes the tables ragged. layer_json fails with both row
    // lengths and the row index, yet the checks were already noted because they run before
    // packing.
    l.normed[1].pop_back();
    Checks checks;
    double err = 0.0;
    auto r = layer_json(kShape, l, err, checks);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, "a table to pack has rows of 4 and 3 numbers (row 1)");
    EXPECT_EQ(checks.json().size(), 4u);  // noted before packing
}

}  // namespace
