// The chapter 4 rope section on a model of 5 heads of 4 values and 256 positions: a rope that
// ignores the position and one that turns by position alone pass; each fault fails its check.
#include "viz/data/ch4/rope.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "viz/data/ch4/mod.hpp"

namespace {

using namespace transformer_kolu::viz::data;
using namespace transformer_kolu::viz::data::ch4;
using Value = qent_core::json::Value;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A width of 20 is 5 heads of 4, over 256 positions.
constexpr size_t kDim = 20, kHs = 4, kSeq = 256;

using Vec = std::vector<double>;
using Rope = std::function<std::pair<Vec, Vec>(const Vec& q, const Vec& k, size_t pos)>;

// kIgnoresPosition hands q and k back unchanged. kTurnsByPosition turns both with app_rope at the
// given position.
const Rope kIgnoresPosition = [](const Vec& q, const Vec& k, size_t) { return std::pair{q, k}; };
const Rope kTurnsByPosition = [](const Vec& q, const Vec& k, size_t pos) {
    return std::pair{app_rope(q, pos, kHs, 10000.0), app_rope(k, pos, kHs, 10000.0)};
};

// answer shapes a Called the way the app returns it, with the numbers under "k" and "q".
Called answer(const Vec& q, const Vec& k) { return Called{Value{{"k", k}, {"q", q}}, 0, false}; }

// Layer 0 of `np` words and the three answer lists the builder would collect from `rope`.
struct Section {
    Shape shape{kDim, 1, 5, kHs, kSeq, 10000.0, 0};
    Layer layer0;
    std::vector<Called> table, words, pairs;

    Section(size_t np, const Rope& rope) {
        // n_tokens is overwritten with the word count, so one shape serves every prompt length.
        shape.n_tokens = np;
        for (size_t w = 0; w < np; ++w) {
            std::vector<float> q(kDim), k(kDim);
            for (size_t i = 0; i < kDim; ++i) {
                // Sines and cosines of distinct arguments keep every value of every word
                // different. They are stored as float and widened, as layer0.q and layer0.k are
                // float rows.
                q[i] = static_cast<float>(std::sin(0.7 * (w * kDim + i) + 0.3));
                k[i] = static_cast<float>(std::cos(1.3 * (w * kDim + i)));
            }
            layer0.q.push_back(q);
            layer0.k.push_back(k);
            auto [tq, tk] = rope(wide(q), wide(k), w);
            layer0.q_turned.push_back(tq);
            layer0.k_turned.push_back(tk);
        }
        // table holds the rope applied to rows of 1, 0, 1, 0, … with a zero k, once for each of
        // the 256 positions.
        Vec units(kDim), zeros(kDim, 0.0);
        for (size_t i = 0; i < kDim; ++i) units[i] = i % 2 == 0 ? 1.0 : 0.0;
        for (size_t p = 0; p < kSeq; ++p) table.push_back(to_answer(rope(units, zeros, p)));
        // words holds np * np answers, with word w at position p at index w * np + p. With 3
        // words, words[2 * 3 + 1] is word 2 at position 1.
        for (size_t w = 0; w < np; ++w)
            for (size_t p = 0; p < np; ++p)
                words.push_back(to_answer(rope(wide(layer0.q[w]), wide(layer0.k[w]), p)));
        // pairs uses the q of word min(np - 1, 4) against the k of the word before it. With 7
        // words these are words 4 and 3, as the pair test expects.
        const size_t row = std::min<size_t>(np - 1, 4);
        for (size_t p = 0; p < kSeq; ++p)
            pairs.push_back(to_answer(rope(wide(layer0.q[row]), wide(layer0.k[row - 1]), p)));
    }
    static Vec wide(const std::vector<float>& r) { return Vec(r.begin(), r.end()); }
    static Called to_answer(const std::pair<Vec, Vec>& qk) { return answer(qk.first, qk.second); }

    struct Out {
        Result<Value, CallError> json;
        Checks checks;
        double pack_error = 0.0;
    };
    // Each run starts from empty checks. rope_json reports the packing error through err.
    Out run() const {
        Checks checks;
        double err = 0.0;
        auto j = rope_json(shape, layer0, table, words, pairs, err, checks);
        return {std::move(j), std::move(checks), err};
    }
};

// These are the ten checks rope_json notes, listed in sorted order.
const char* const kRopeChecks[] = {
    "grid_diag_spread",    "pair_vs_run",        "pos0_identity",   "rope_heads_identical",
    "sweep_spread",        "sweep_vs_scores",    "turn_rule_angle", "turn_rule_length",
    "turn_rule_vs_probed", "word_at_real_vs_run"};

TEST(Ch4Rope, ARopeThatIgnoresThePositionPasses) {
    auto out = Section(5, kIgnoresPosition).run();
    ASSERT_TRUE(out.json.ok()) << out.json.error().status;
    EXPECT_TRUE(out.checks.failed().empty()) << out.checks.json().dump();
    for (const char* name : kRopeChecks) EXPECT_TRUE(out.checks.json().contains(name)) << name;
    EXPECT_EQ(out.checks.json().size(), std::size(kRopeChecks));
    const Value& j = *out.json;
    // Every cell of the grid is the same pair of plain vectors.
    for (const auto& row : j.at("grid"))
        for (const auto& cell : row) EXPECT_EQ(cell, j.at("grid")[0][0]);
    EXPECT_EQ(j.at("table").at("shape"), Value({kSeq, kHs}));
    // The table rows never exceed 1 in magnitude, so the scale is 1/32767 = 3.051851e-5.
    EXPECT_EQ(j.at("table").at("scale")[0], 3.051851e-5);  // rows of 1, 0, 1, 0
}

TEST(Ch4Rope, ARopeThatTurnsByPositionAlonePasses) {
    Section s(7, kTurnsByPosition);
    auto out = s.run();
    ASSERT_TRUE(out.json.ok()) << out.json.error().status;
    EXPECT_TRUE(out.checks.failed().empty()) << out.checks.json().dump();
    const Value& j = *out.json;
    // Row m of the grid holds m + 1 cells. When the rope depends only on m - n, each diagonal
    // matches its cell in column 0 to within 2e-5.
    ASSERT_EQ(j.at("grid").size(), 12u);
    for (size_t m = 0; m < 12; ++m) {
        ASSERT_EQ(j.at("grid")[m].size(), m + 1);
        for (size_t n = 0; n <= m; ++n)  // each diagonal holds one value
            EXPECT_NEAR(j.at("grid")[m][n].get<double>(), j.at("grid")[m - n][0].get<double>(),
                        2e-5);
    }
    // 256 positions give 255 gaps of one step, and each gap gives the same score.
    const Value& sweep = j.at("sweep_gap1");
    ASSERT_EQ(sweep.size(), kSeq - 1);
    for (const auto& x : sweep) EXPECT_NEAR(x.get<double>(), sweep[0].get<double>(), 2e-6);
    // q_at and k_at are compared with themselves, so only the head and the two word indices are
    // checked.
    EXPECT_EQ(j.at("pair"), (Value{{"head", 4},
                                   {"k_word", 3},
                                   {"q_word", 4},
                                   {"q_at", j.at("pair").at("q_at")},
                                   {"k_at", j.at("pair").at("k_at")}}));
    EXPECT_EQ(j.at("words").at("k_raw").size(), 7u);
    EXPECT_EQ(j.at("words").at("k_at").size(), 7u);
    EXPECT_EQ(j.at("words").at("k_at")[2].size(), 7u);
    // k_raw's first value for word 1 is value 16 of k, the first value of head 4.
    EXPECT_EQ(j.at("words").at("k_raw")[1][0], round(5, s.layer0.k[1][16]));
    EXPECT_LT(out.pack_error, 1.0 / 32767);
}

TEST(Ch4Rope, FarPairsFollowThePromptLength) {
    using P = std::vector<std::pair<size_t, size_t>>;
    // far_pairs(1) gives four pairs and far_pairs(2) adds (2, 0). In a section of np words the far
    // list matches far_pairs(np - 1): its first pair is (np - 1, np - 2) and its third starts at
    // 254.
    EXPECT_EQ(far_pairs(1), (P{{1, 0}, {104, 103}, {254, 253}, {104, 102}}));
    EXPECT_EQ(far_pairs(2), (P{{2, 1}, {104, 103}, {254, 253}, {2, 0}, {104, 102}}));
    for (size_t np : {2, 3}) {
        auto out = Section(np, kTurnsByPosition).run();
        ASSERT_TRUE(out.json.ok());
        const Value& far = out.json->at("far");
        ASSERT_EQ(far.size(), np + 2);
        EXPECT_EQ(far[0].at("m"), np - 1);
        EXPECT_EQ(far[0].at("n"), np - 2);
        EXPECT_EQ(out.json->at("pair").at("q_word"), np - 1);
        EXPECT_EQ(far[2].at("m"), 254u);
    }
}

TEST(Ch4Rope, EachFaultFailsItsCheck) {
    struct Case {
        const char* name;
        std::function<void(Section&)> fault;
        std::vector<std::string> fails;
        bool pack_fails = false;
    };
    auto set_q = [](Called& a, size_t i, double x) { a.edit()["q"][i] = x; };
    // Pair 0 of head 4 (values 16 and 17) stretched by f: its angle is kept, its length is not.
    auto stretch = [](Called& a, const char* key, double f) {
        for (size_t i : {16, 17}) a.edit()[key][i] = a.value().at(key)[i].get<double>() * f;
    };
    // Every case uses 3 words, so words[w * 3 + p] is word w at position p. Changing word 2 at
    // position 2, its own position, breaks word_at_real_vs_run. table[9] value 12 is head 3's
    // first value, so the heads stop matching. A NaN in pairs makes the packing error infinite: at
    // position 7 it reaches both the grid and the sweep, at 100 only the sweep.
    const Case cases[] = {
        {"position 0 moves",
         [&](Section& s) {
             // words[3] is the answer being edited, so word 1 at position 0 moves by 1e-3 away
             // from its raw q.
             set_q(s.words[1 * 3 + 0], 17, s.words[3].value().at("q")[17].get<double>() + 1e-3);
         },
         {"pos0_identity", "turn_rule_vs_probed"}},
        {"a word differs from the run",
         [&](Section& s) { set_q(s.words[2 * 3 + 2], 16, 5.0); },
         {"word_at_real_vs_run", "turn_rule_vs_probed"}},
        {"the pair differs from the run",
         [&](Section& s) { set_q(s.pairs[2], 18, 5.0); },
         {"pair_vs_run", "grid_diag_spread", "sweep_spread", "sweep_vs_scores"}},
        {"word 0's q stretches at position 1",
         [&](Section& s) { stretch(s.words[0 * 3 + 1], "q", 1.01); },
         {"turn_rule_vs_probed"}},
        {"word 2's k shrinks at position 1",
         [&](Section& s) { stretch(s.words[2 * 3 + 1], "k", 0.99); },
         {"turn_rule_vs_probed"}},
        {"heads turn differently",
         [&](Section& s) { set_q(s.table[9], 12, 0.5); },
         {"rope_heads_identical"}},
        // Values that are not finite away from the prompt positions.
        {"NaN in the turn of word 0 at position 1",
         [&](Section& s) { set_q(s.words[0 * 3 + 1], 16, kNaN); },
         {"turn_rule_vs_probed"}},
        {"NaN in the pair at position 7",
         [&](Section& s) { set_q(s.pairs[7], 16, kNaN); },
         {"grid_diag_spread", "sweep_spread"},
         true},
        {"NaN in the pair at position 100",
         [&](Section& s) { set_q(s.pairs[100], 19, kNaN); },
         {"sweep_spread"},
         true},
    };
    // A fresh section for every case keeps one case's fault out of the others.
    for (const auto& c : cases) {
        Section s(3, kTurnsByPosition);
        c.fault(s);
        auto out = s.run();
        ASSERT_TRUE(out.json.ok()) << c.name;
        EXPECT_EQ(out.checks.failed(), c.fails) << c.name << " " << out.checks.json().dump();
        EXPECT_EQ(std::isinf(out.pack_error), c.pack_fails) << c.name;
    }
}

TEST(Ch4Rope, UnreadableOrShortAnswersEndIt) {
    Section s(3, kTurnsByPosition);
    // A table answer without "q" ends the run with an app error before any check is noted.
    s.table[5].edit().erase("q");
    auto out = s.run();
    ASSERT_FALSE(out.json.ok());
    EXPECT_EQ(out.json.error(), (CallError{"app", {}, "an answer has no numbers under \"q\"", {}}));
    EXPECT_EQ(out.checks.json(), Value::object());

    Section t(3, kTurnsByPosition);
    // Erasing one of k's values leaves 19 where the width of 20 is expected.
    t.pairs[200].edit()["k"].erase(19);
    out = t.run();
    ASSERT_FALSE(out.json.ok());
    EXPECT_EQ(out.json.error(), (CallError{"rope", {}, "\"k\" has 19 numbers, expected 20", {}}));
}

}  // namespace
