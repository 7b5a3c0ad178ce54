// Chapter 3's kernel helpers: layer-3 rows and products read as the numbers their f32 text spells,
// gain vectors unchanged, kernel failures charged to "kernel", the part-tolerance comparison at
// its edges, and the two unit filters.
#include "viz/data/ch3/weights.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "src/viz/data/ch3/world.hpp"

namespace {

namespace data = transformer_kolu::viz::data;
namespace ch3 = transformer_kolu::viz::data::ch3;
using data::Rows;
using data::Rows64;

// Rows that reach infinity must disagree.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Ch3Weights, SpellingGivesTheNumberTheShortestTextNames) {
    struct Case {
        float in;
        double out;
    };
    const Case cases[] = {
        {0.1f, 0.1},       {0.5f, 0.5},          {-2.75f, -2.75},          {1e-45f, 1e-45},
        {FLT_MAX, 3.4028235e38}, {1.0f / 3.0f, 0.33333334}, {16777217.0f, 16777216.0},
    };
    // Each float is read back as the double its shortest round-trip text names: 0.1f gives exactly
    // 0.1. The literal 16777217.0f is already 16777216 in f32, so that is what comes back.
    for (const auto& c : cases) EXPECT_EQ(ch3::spell(c.in), c.out) << c.in;
    // The sign of -0.0, infinity and NaN all pass through. Empty rows stay empty.
    EXPECT_TRUE(std::signbit(ch3::spell(-0.0f)));
    EXPECT_EQ(ch3::spell(std::numeric_limits<float>::infinity()), kInf);
    EXPECT_TRUE(std::isnan(ch3::spell(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_EQ(ch3::spell_rows(Rows{{0.1f}, {}, {0.2f, 0.3f}}), (Rows64{{0.1}, {}, {0.2, 0.3}}));
}

TEST(Ch3Weights, RowsComeInIndexOrderFromLayerThree) {
    ch3_test::World w;
    const std::vector<size_t> idx{7, 3};
    auto got = ch3::weight_rows(*w.kernel, "w1", idx);
    ASSERT_TRUE(got.ok()) << got.error().status;
    // The same rows read by full name, to show that "w1" is resolved to layer 3.
    auto direct = data::kernel_weight_rows(*w.kernel, "layers.3.w1", idx).value();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ(*got, ch3::spell_rows(direct));
    // The two indices fetch different rows, in the order given.
    EXPECT_NE((*got)[0], (*got)[1]);
    // Not layer 0's rows.
    EXPECT_NE(*got, ch3::spell_rows(data::kernel_weight_rows(*w.kernel, "layers.0.w1", idx).value()));

    // 32 is one past the 32 hidden rows. The whole request fails and is charged to "kernel", with
    // an empty argv and a status naming layers.3.w1.
    const std::vector<size_t> beyond{1, 32, 2};
    auto bad = ch3::weight_rows(*w.kernel, "w1", beyond);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().part, "kernel");
    EXPECT_TRUE(bad.error().argv.empty());
    EXPECT_NE(bad.error().status.find("layers.3.w1"), std::string::npos) << bad.error().status;
}

TEST(Ch3Weights, GainVectorsStayF32AndRowsSpellThem) {
    auto shape = ch3_test::small_model();
    auto m = kolu_test::make_q4_model(shape);
    const size_t dim = shape.config.dim, layers = shape.config.n_layers;
    // rms_att of every layer, then rms_ffn of every layer, then rms_final.
    m.norms[(layers + 3) * dim + 0] = 0.1f;
    // Per the layout above, layer 3's rms_ffn starts at (layers + 3) · dim, which is 7 × 16 = 112
    // here.
    m.norms[(layers + 3) * dim + 1] = 0.5f;
    ch3_test::World w(m.bytes());

    // vector returns the f32 values unchanged, so they compare equal to 0.1f and 0.5f.
    auto g = ch3::vector(*w.kernel, "layers.3.rms_ffn");
    ASSERT_TRUE(g.ok()) << g.error().status;
    ASSERT_EQ(g->size(), dim);
    EXPECT_EQ((*g)[0], 0.1f);
    EXPECT_EQ((*g)[1], 0.5f);
    const std::vector<size_t> zero{0};
    // weight_rows resolves "rms_ffn" to layer 3 too. A gain read as a row comes back spelled, so
    // 0.1f gives 0.1.
    auto row = ch3::weight_rows(*w.kernel, "rms_ffn", zero);
    ASSERT_TRUE(row.ok()) << row.error().status;
    EXPECT_EQ((*row)[0][0], 0.1);
    EXPECT_EQ((*row)[0][1], 0.5);

    // The model has 4 layers, so layer 9 has no vector.
    auto none = ch3::vector(*w.kernel, "layers.9.rms_ffn");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().part, "kernel");
}

TEST(Ch3Weights, ProductsAreTheKernelsSpelled) {
    ch3_test::World w;
    const Rows64 xs{std::vector<double>(16, 0.25), std::vector<double>(16, -1.5)};
    auto got = ch3::matmul(*w.kernel, "w3", xs);
    ASSERT_TRUE(got.ok()) << got.error().status;
    // matmul narrows x to f32, calls the kernel and spells the result. Doing the same steps by
    // hand must give identical rows.
    Rows narrowed{data::narrow(xs[0]), data::narrow(xs[1])};
    EXPECT_EQ(*got, ch3::spell_rows(w.kernel->matmul("layers.3.w3", narrowed).value()));
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].size(), 32u);

    // An empty input gives an empty result, even for w2.
    EXPECT_TRUE(ch3::matmul(*w.kernel, "w2", {}).value().empty());
    auto bad = ch3::matmul(*w.kernel, "w2", xs);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().part, "kernel");
    // w2 takes 32-wide inputs, so 16-wide rows are a kernel failure.
    EXPECT_EQ(bad.error().status, "kernel matmul layers.3.w2: x[0] has 16 values, layers.3.w2 takes 32");
}

TEST(Ch3Weights, RowsAgreeWithinThePartsTolerance) {
    struct Case {
        const char* part;
        Rows64 a, b;
        bool agree;
    };
    // For ffn the allowance is 0.0001 + 0.0001·|a|: 1.0 vs 1.0001 is inside the 0.0002 allowance.
    // Rows of different lengths, or different row counts, never agree.
    const Case cases[] = {
        {"ffn", {{1.0}}, {{1.0001}}, true},
        // 1.0002 narrowed to f32 is 2.00033e-4 away: beyond 0.0001 + 0.0001 x 1.
        {"ffn", {{1.0}}, {{1.0002}}, false},
        {"ffn", {{1.0}}, {{kNaN}}, false},
        {"ffn", {{kNaN}}, {{1.0}}, false},
        {"ffn", {{1.0}}, {{kInf}}, false},
        {"ffn", {}, {}, true},
        {"ffn", {std::vector<double>(288, 0.0)}, {std::vector<double>(287, 0.0)}, false},
        {"ffn", {{1.0}}, {{1.0}, {1.0}}, false},
        // The relative term scales with a, the first rows.
        {"block", {{100.0}}, {{100.0095}}, true},
        {"block", {{0.0}}, {{0.0095}}, false},
        {"block", {{1.0, 2.0}, {3.0}}, {{1.0, 2.0}, {3.0005}}, false},
        // forward is of the logits kind: 1% and 0.0002.
        {"forward", {{100.0}}, {{100.9}}, true},
        {"forward", {{100.0}}, {{101.1}}, false},
    };
    // On failure the message shows the part, a's row count and b's first value.
    for (const auto& c : cases)
        EXPECT_EQ(ch3::rows_agree(c.a, c.b, c.part), c.agree)
            << c.part << " " << c.a.size() << " " << (c.b.empty() || c.b[0].empty() ? 0.0 : c.b[0][0]);
}

TEST(Ch3Weights, RowsAgreeRefusesPartsWithoutATolerance) {
    // Returns the exception text, or "(accepted)" if rows_agree does not throw.
    auto what = [](const char* part) {
        try {
            ch3::rows_agree({}, {}, part);
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("(accepted)");
    };
    EXPECT_EQ(what("nonsense"), "unknown part nonsense");
    // A known part that has no tolerance gets its own message, distinct from an unknown part.
    EXPECT_EQ(what("tokenize"), "ffn and block are compared with a tolerance");
}

TEST(Ch3Weights, FirstNegativesWalkTheOrder) {
    // Only indices 4, 5 and 9 hold numbers below 0. Index 7 holds -0.0 and index 8 holds NaN.
    std::vector<double> values(10, 1.0);
    values[5] = -1;
    values[2] = 3;
    values[9] = -0.5;
    values[4] = -2;
    values[7] = -0.0;
    values[8] = kNaN;
    struct Case {
        std::vector<size_t> order, chosen;
        size_t k;
        std::vector<size_t> want;
    };
    const Case cases[] = {
        {{5, 2, 9, 4}, {9}, 2, {5, 4}},
        {{5, 2, 9, 4}, {}, 2, {5, 9}},
        {{5, 2, 9, 4}, {}, 9, {5, 9, 4}},
        {{7, 8, 5}, {}, 2, {5}},  // -0.0 and NaN are not below 0
        {{5, 9}, {}, 0, {}},
        {{99}, {}, 0, {}},        // k = 0 reads nothing
    };
    // first_negatives walks order, skips chosen indices and values not below 0, and stops at k.
    // With 9 chosen, it passes 9 and reaches 4.
    for (const auto& c : cases)
        EXPECT_EQ(ch3::first_negatives(c.order, values, c.chosen, c.k), c.want) << c.k;
    const std::vector<size_t> beyond{5, 10};
    // After taking 5, k = 2 still wants one more, so index 10 is read and throws out_of_range.
    // With k = 0, index 99 is never read.
    EXPECT_THROW(ch3::first_negatives(beyond, values, {}, 2), std::out_of_range);
}

TEST(Ch3Weights, InNeither) {
    const std::vector<size_t> a{1, 2}, b{3};
    EXPECT_FALSE(ch3::in_neither(a, b, 2));
    // in_neither is true only when the unit appears in neither list; empty lists exclude nothing.
    EXPECT_FALSE(ch3::in_neither(a, b, 3));
    EXPECT_TRUE(ch3::in_neither(a, b, 4));
    EXPECT_TRUE(ch3::in_neither({}, {}, 0));
}

}  // namespace
