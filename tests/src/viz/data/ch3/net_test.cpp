// Chapter 3's drawn network: which units, inputs and outputs are drawn, the give-back test, the
// network's share of "ffn_net", and its JSON; drawn from the kernel on a small model.
#include "viz/data/ch3/net.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "src/viz/data/ch3/world.hpp"
#include "viz/data/ch3/weights.hpp"

namespace {

namespace data = transformer_kolu::viz::data;
namespace ch3 = transformer_kolu::viz::data::ch3;
using data::Rows64;
using V = std::vector<double>;
using I = std::vector<size_t>;
using S = std::vector<std::string>;

// Used as a gate value and as a check figure, to show NaN loses every comparison.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// |act| ranks 0 2 4 5 7 | 10 9 11 1 3 6 8; x and f rank 1 9 8 7 6 5 3 2 | 0 4.
const V kAct{0.9, -0.1, 0.8, 0.05, -0.7, 0.6, 0.02, 0.5, 0.01, 0.3, 0.4, 0.2};
// Negative gates sit at 1, 4, 6, 9 and 11. Walking the non-top units in |act| order (10, 9, 11, 1,
// ...) meets 9 and 11 first, so those two become "neg". Of the rest, 8 and 6 have the smallest
// |gate| and become "shut".
const V kGate{1, -0.5, 1, 0.3, -1, 1, -0.2, 1, 0.01, -0.9, 0.7, -0.05};
// The eight largest |x| are at dims 1, 9, 8, 7, 6, 5, 3 and 2, which sorted gives the expected
// ins. Dims 0 and 4 are left out.
const V kX{0.1, -0.9, 0.2, 0.3, -0.05, 0.4, 0.5, 0.6, 0.7, 0.8};

TEST(Ch3Net, PicksTopNegativeAndShutUnits) {
    struct Case {
        const char* what;
        V act, gate;
        I hid;
        S kind;
    };
    const Case cases[] = {
        {"five top, the first two negatives outside them in act order, the two quietest others",
         kAct, kGate, {0, 2, 4, 5, 6, 7, 8, 9, 11},
         {"top", "top", "top", "top", "shut", "top", "shut", "neg", "neg"}},
        {"one negative outside the top: eight units",
         kAct, {-1, 0.5, 1, -0.3, -1, 1, 0.2, 1, 0.01, 0.9, 0.7, 0.05}, {0, 2, 3, 4, 5, 7, 8, 11},
         {"top", "top", "neg", "top", "top", "top", "shut", "shut"}},
        {"no negative at all: seven units",
         kAct, {1, 0.5, 1, 0.3, 1, 1, 0.2, 1, 0.01, 0.9, 0.7, 0.05}, {0, 2, 4, 5, 7, 8, 11},
         {"top", "top", "top", "top", "top", "shut", "shut"}},
        {"a hidden width of 7: nothing left to shut",
         {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7}, {-1, -2, 1, 1, 1, 1, 1}, {0, 1, 2, 3, 4, 5, 6},
         {"neg", "neg", "top", "top", "top", "top", "top"}},
        {"equal |act| at the fifth place: the lower unit is top",
         {0.9, 0.8, 0.7, 0.5, 0.6, 0.0, 0.5, 0.1}, {1, 1, 1, 1, 1, -1, 1, -1}, {0, 1, 2, 3, 4, 5, 6, 7},
         {"top", "top", "top", "top", "top", "neg", "shut", "neg"}},
        {"equal |gate| among the shut candidates: lower units first, NaN last",
         {0.9, 0.8, 0.7, 0.6, 0.5, 0.4, 0.3, 0.2, 0.1, 0.0, 0.0},
         {1, 1, 1, 1, 1, -1, -1, kNaN, 0.5, -0.01, 0.01}, {0, 1, 2, 3, 4, 5, 6, 9, 10},
         {"top", "top", "top", "top", "top", "neg", "neg", "shut", "shut"}},
    };
    for (const auto& c : cases) {
        // pick takes act, gate, x and f. Here f is kX too, so ins and outs both follow kX.
        auto p = ch3::Net::pick(c.act, c.gate, kX, kX);
        EXPECT_EQ(p.hid, c.hid) << c.what;
        EXPECT_EQ(p.kind, c.kind) << c.what;
    }
}

TEST(Ch3Net, InputsAndOutputsAreTheEightLargestInOrder) {
    // f is nonzero at 6, 7, 8, 11, 12 and 15. Two zero dimensions, 0 and 1, fill the remaining
    // places.
    const V f{0, 0, 0, 0, 0, 0, 3, -4, 0.5, 0, 0, 2, -1, 0, 0, 6};
    auto p = ch3::Net::pick(kAct, kGate, kX, f);
    EXPECT_EQ(p.ins, (I{1, 2, 3, 5, 6, 7, 8, 9}));
    // Six nonzero values, then the lowest zero dimensions.
    EXPECT_EQ(p.outs, (I{0, 1, 6, 7, 8, 11, 12, 15}));
    // With only six dimensions, all six are drawn as inputs and outputs.
    auto narrow = ch3::Net::pick(kAct, kGate, V{1, 2, 3, 4, 5, 6}, V{1, 2, 3, 4, 5, 6});
    EXPECT_EQ(narrow.ins, (I{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(narrow.outs, (I{0, 1, 2, 3, 4, 5}));
}

TEST(Ch3Net, RowsGiveBackTheirTargets) {
    // rows[i] belongs to units[i], and its dot with x must match target[units[i]]. Unit 3 gets 1 +
    // 2 = 3 and unit 0 gets 0.5. At t = 3.0003 the error 0.0003 is within 0.0001 + 0.0001 × 3.0003
    // ≈ 0.0004; at 3.001 the error 0.001 is not.
    const Rows64 rows{{1, 2}, {0.5, 0}};
    const V x{1, 1};
    struct Case {
        const char* what;
        Rows64 rows;
        I units;
        V x, target;
        bool ok;
    };
    const Case cases[] = {
        {"exact", rows, {3, 0}, x, {0.5, 9, 9, 3.0}, true},
        {"within 0.0001 + 0.0001 |t|", rows, {3, 0}, x, {0.5, 9, 9, 3.0003}, true},
        {"beyond it", rows, {3, 0}, x, {0.5, 9, 9, 3.001}, false},
        {"x shorter than a row", {{1, 2, 7}}, {0}, x, {3.0}, true},
        {"more units than rows", rows, {3, 0, 1}, x, {0.5, 9, 9, 3.0}, false},
        {"a unit beyond the target", rows, {4, 0}, x, {0.5, 9, 9, 3.0}, false},
        {"a NaN target", rows, {3, 0}, x, {kNaN, 9, 9, 3.0}, false},
        {"a dot beyond f32", {{1e200, 1e200}}, {0}, x, {3.0}, false},
        {"nothing to give back", {}, {}, x, {}, true},
    };
    // The x-shorter case passes with 1 + 2 = 3, so row columns beyond x's length are ignored.
    // 1e200 products fail because the dot overflows f32.
    for (const auto& c : cases) EXPECT_EQ(ch3::rows_give_back(c.rows, c.units, c.x, c.target), c.ok) << c.what;
}

// The baseline that network_ok accepts: nine units from the kAct/kGate pick, eight inputs within
// dimension 10, both checks under 0.0001, and give-back set.
ch3::Drawn well_drawn() {
    ch3::Drawn d;
    d.net.picks = ch3::Net::pick(kAct, kGate, kX, kX);
    d.check_gate = 0.00004;
    d.check_up = 0.00005;
    d.gives_back = true;
    return d;
}

// Each case changes one thing from well_drawn. A check of exactly 0.0001 already fails, as does
// NaN. Six inputs fail even when the dimension is 6, and so do eight units.
TEST(Ch3Net, NetworkShareOfTheCheck) {
    EXPECT_TRUE(ch3::network_ok(well_drawn(), 10));
    struct Case {
        const char* what;
        void (*bend)(ch3::Drawn&);
        size_t dim;
    };
    const Case cases[] = {
        {"check_gate at 0.0001", [](ch3::Drawn& d) { d.check_gate = 0.0001; }, 10},
        {"check_up NaN", [](ch3::Drawn& d) { d.check_up = kNaN; }, 10},
        {"no give-back", [](ch3::Drawn& d) { d.gives_back = false; }, 10},
        {"an input beyond dim", [](ch3::Drawn&) {}, 9},
        {"six inputs (dim 6)", [](ch3::Drawn& d) { d.net.picks.ins.resize(6); }, 6},
        {"eight units", [](ch3::Drawn& d) { d.net.picks.hid.pop_back(); }, 10},
        {"outputs not increasing", [](ch3::Drawn& d) { std::swap(d.net.picks.outs[0], d.net.picks.outs[1]); }, 10},
    };
    for (const auto& c : cases) {
        auto d = well_drawn();
        c.bend(d);
        EXPECT_FALSE(ch3::network_ok(d, c.dim)) << c.what;
    }
}

// Units are keyed as text, so "100" < "17" < "3". Rows keep only the ins columns: w1 [1.000004, 9,
// 2.5] at columns 0 and 2 becomes [1.0, 2.5] after rounding to 5 places. w2 keeps the columns at
// units 3, 17 and 100. x is written whole, with NaN as null.
TEST(Ch3Net, JsonKeysUnitsAsTextAndRefusesColumnsBeyondARow) {
    ch3::Drawn d;
    d.pos = 4;
    d.net.picks.hid = {3, 17, 100};
    d.net.picks.kind = {"top", "neg", "shut"};
    d.net.picks.ins = {0, 2};
    d.net.picks.outs = {1};
    d.net.x = {0.123456, -2.0, kNaN};
    d.net.w1 = d.net.w3 = {{1.000004, 9, 2.5}, {0, 0, 0}, {0, 0, 0}};
    d.net.w2 = {std::vector<double>(101, 0.0)};
    d.net.w2[0][17] = 0.333333;
    auto j = ch3::net_json(d);
    ASSERT_TRUE(j.ok()) << j.error().status;
    std::vector<std::string> keys;
    for (const auto& [k, v] : (*j)["kind"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (S{"100", "17", "3"}));
    EXPECT_EQ(qent_core::json::to_string((*j)["w1"]), "[[1.0,2.5],[0.0,0.0],[0.0,0.0]]");
    EXPECT_EQ(qent_core::json::to_string((*j)["w2"]), "[[0.0,0.33333,0.0]]");
    EXPECT_EQ(qent_core::json::to_string((*j)["x"]), "[0.12346,-2.0,null]");
    EXPECT_EQ((*j)["pos"], 4u);
    EXPECT_EQ((*j)["layer"], 3u);

    // Column 3 is past the 3-value w1 rows, so net_json refuses the draw and charges "app".
    d.net.picks.ins = {0, 3};  // an input their longer rmsnorm row had, the w1 rows do not
    auto bad = ch3::net_json(d);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().part, "app");
    EXPECT_EQ(bad.error().status, "the drawn network reads column 3 of layers.3.w1, whose rows have 3 values");
}

// A record position whose gate and up are the kernel's own products of its n row.
ch3::Layer consistent(const ch3_test::World& w) {
    // Row 0 is all zeros and row 1 is a sin pattern. gate, up and act are the kernel's own values
    // for these rows, and f is set to n.
    ch3::Layer L;
    V n(16);
    for (size_t j = 0; j < n.size(); ++j) n[j] = std::sin(1.0 + 0.7 * static_cast<double>(j));
    L.n = {V(16, 0.0), n};
    L.gate = ch3::matmul(*w.kernel, "w1", L.n).value();
    L.up = ch3::matmul(*w.kernel, "w3", L.n).value();
    L.act = L.gate;
    for (size_t i = 0; i < L.act.size(); ++i)
        for (size_t j = 0; j < L.act[i].size(); ++j) L.act[i][j] = L.up[i][j] * ch3::silu(L.gate[i][j]);
    L.f = {V(16, 0.0), n};
    return L;
}

TEST(Ch3Net, DrawnFromTheKernelGivesBackGateAndUp) {
    ch3_test::World w;
    auto L = consistent(w);
    // Draws position 1, the row holding the sin pattern.
    auto d = ch3::draw(*w.kernel, L, 1);
    ASSERT_TRUE(d.ok()) << d.error().status;
    EXPECT_LE(d->check_gate, 0.00005);
    EXPECT_LE(d->check_up, 0.00005);
    EXPECT_TRUE(d->gives_back);
    EXPECT_TRUE(ch3::network_ok(*d, 16));
    // One w1 row per drawn unit, and one w2 row per output. In JSON, w1 becomes units × ins (9 ×
    // 8) and w2 becomes outs × units (8 × 9).
    ASSERT_EQ(d->net.picks.hid.size(), 9u);
    ASSERT_EQ(d->net.w1.size(), 9u);
    ASSERT_EQ(d->net.w2.size(), 8u);
    auto w1 = ch3::weight_rows(*w.kernel, "w1", d->net.picks.hid).value();
    // net.w1 holds the full kernel rows; column picking happens only in net_json.
    EXPECT_EQ(d->net.w1, w1);
    auto j = ch3::net_json(*d);
    ASSERT_TRUE(j.ok()) << j.error().status;
    ASSERT_EQ((*j)["w1"].size(), 9u);
    ASSERT_EQ((*j)["w1"][0].size(), 8u);
    ASSERT_EQ((*j)["w2"].size(), 8u);
    ASSERT_EQ((*j)["w2"][0].size(), 9u);
    const size_t c = d->net.picks.ins[2];
    // JSON w1[4][2] is unit 4's row read at input column ins[2], rounded to 5 places.
    EXPECT_EQ((*j)["w1"][4][2].get<double>(), data::round(5, w1[4][c]));

    // A gate the kernel did not compute, at a unit drawn for its act (so drawn either way): the
    // shown figure and the give-back both catch it.
    size_t top = 0;
    while (d->net.picks.kind.at(top) != "top") ++top;
    // act is not recomputed, so the picks stay the same and the bumped top unit remains drawn. The
    // 0.01 offset raises check_gate above 0.009 and breaks the give-back.
    L.gate[1][d->net.picks.hid[top]] += 0.01;
    auto off = ch3::draw(*w.kernel, L, 1);
    ASSERT_TRUE(off.ok());
    EXPECT_GT(off->check_gate, 0.009);
    EXPECT_FALSE(off->gives_back);
    EXPECT_FALSE(ch3::network_ok(*off, 16));

    // Position 2 is not in the record.
    auto missing = ch3::draw(*w.kernel, L, 2);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().part, "app");
}

}  // namespace
