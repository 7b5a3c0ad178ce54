// Sections 2.1, 2.2 and 2.3 of chapter 2 on small hand-made inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <set>

#include "reference.hpp"
#include "support/fast_participant.hpp"
#include "support/kernel_world.hpp"
#include "support/model_writer.hpp"
#include "support/tmpdir.hpp"
#include "support/viz_fakes.hpp"
#include "viz/data/ch2/mod.hpp"
#include "viz/data/ch2/mt.hpp"
#include "viz/data/ch2/pieces.hpp"
#include "viz/data/pca.hpp"

namespace {

using namespace transformer_kolu;
using namespace transformer_kolu::viz::data;
namespace json = qent_core::json;
namespace pieces = ch2::pieces;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

using kolu_test::J;

struct World : kolu_test::KernelWorld {
    kolu_test::ScriptedParts parts{[](std::string_view, const Value&) { return kolu_test::called(Value::object()); }};
    Ctx ctx{parts, *kernel, "T"};
};

ch2::Prefix prefix(std::vector<double> logits) { return ch2::Prefix{std::move(logits), 3}; }

// ---- 2.1 --------------------------------------------------------------------------------------

TEST(Ch21, RowsPositionsRanksAndProvenance) {
    World w;
    const Rows table(10, std::vector<float>{1.0f, 2.0f});
    // Prompt 1 5 5: the repeated id is listed once; 0 and 9 always are.
    std::vector<ch2::Prefix> prefixes{
        prefix({0, 9, 8, 7, 0, 6, 0, 0, 0, 5}),         // top 1 2 3 5 9; next (5) ranks 5
        prefix({7, 7, 0, 7, 0, 7, 0, 0, 0, 0}),         // ties by id: 0 1 3 5 then 2; next (5) ranks 4
        prefix({NaN, 1, 2, 3, 4, 5, 6, 7, 8, -1}),      // NaN after every number
    };
    Rows positions(3, std::vector<float>(10, 0.0f));
    for (size_t p = 0; p < 3; ++p)
        for (size_t i = 0; i < 10; ++i) positions[p][i] = static_cast<float>(prefixes[p].logits[i]);
    Value verify = Value::object();
    Value s = ch2::ch21(w.ctx, {1, 5, 5}, prefixes, positions, table, verify);

    EXPECT_EQ(s.at("rows_fixed"), J("[0,1,5,9]"));
    EXPECT_EQ(s.at("rows_tops"), J("[2,3,4,6,7,8]"));
    EXPECT_EQ(s.at("rows"), J("[0,1,2,3,4,5,6,7,8,9]"));
    const auto& pos = s.at("positions");
    ASSERT_EQ(pos.size(), 3u);
    for (size_t p = 0; p < 3; ++p) {
        EXPECT_EQ(pos[p].at("pos"), p);
        EXPECT_EQ(pos[p].at("n"), p + 1);
        EXPECT_EQ(pos[p].at("ms"), 3);
        EXPECT_EQ(pos[p].at("at").size(), s.at("rows").size());
        EXPECT_EQ(pos[p].contains("next"), p < 2);
    }
    auto top_ids = [&](size_t p) {
        std::vector<uint64_t> v;
        for (const auto& e : pos[p].at("top")) v.push_back(e.at("id").get<uint64_t>());
        return v;
    };
    EXPECT_EQ(top_ids(0), (std::vector<uint64_t>{1, 2, 3, 5, 9}));
    EXPECT_EQ(top_ids(1), (std::vector<uint64_t>{0, 1, 3, 5, 2}));
    EXPECT_EQ(top_ids(2), (std::vector<uint64_t>{8, 7, 6, 5, 4}));
    EXPECT_EQ(pos[0].at("next").at("id"), 5);
    EXPECT_EQ(pos[0].at("next").at("logit"), 6.0);
    EXPECT_EQ(pos[0].at("next").at("rank"), 4);  // 9, 8, 7 above it
    EXPECT_EQ(pos[1].at("next").at("rank"), 4);  // 0, 1, 3 tie with it at lower ids
    EXPECT_EQ(pos[1].at("next").at("id"), 5);
    EXPECT_EQ(pos[2].at("min"), -1.0);  // NaN skipped
    EXPECT_EQ(pos[2].at("max"), 8.0);
    EXPECT_EQ(pos[0].at("token"), J(R"({"id":1,"piece":"<s>"})"));
    EXPECT_EQ(verify, J(R"({"ch21_causal":true})"));
    EXPECT_EQ(s.at("checks").at("rows_0_31999_byte_identical"), true);
    EXPECT_EQ(s.at("provenance").at("rank"),
              "app: 1 + the number of ids ranked above it (ties by id) on their logits");
    EXPECT_EQ(s.at("provenance").size(), 4u);
}

TEST(Ch21, NextRankOfANaNLogitFollowsEveryNumber) {
    World w;
    const Rows table(6, std::vector<float>{1.0f});
    // Position 0's next token (3) has a NaN logit: it ranks after the 4 numbers and after the
    // NaN at the lower id 2, the order its "top" list uses.
    std::vector<ch2::Prefix> prefixes{prefix({1, 2, NaN, NaN, 0, 3}), prefix({0, 0, 0, 0, 0, 0})};
    Rows positions(2, std::vector<float>(6, 0.0f));
    Value verify = Value::object();
    Value s = ch2::ch21(w.ctx, {1, 3}, prefixes, positions, table, verify);
    EXPECT_EQ(s.at("positions")[0].at("next").at("rank"), 6);
    EXPECT_EQ(json::to_string(s.at("positions")[0].at("next").at("logit")), "null");
}

TEST(Ch21, CausalCheckAndLargestDifferences) {
    World w;
    struct Case {
        double prefix_logit;  // id 0's logit in the prefix run (the top id)
        float whole;          // id 0's logit in the whole run
        bool causal;
    };
    const Case cases[] = {
        {10.0, 10.1002f, true},   // within 0.01 * 10 + 0.0002 (the f32 difference is 0.1001997)
        {10.0, 10.1003f, false},
        {10.0, 9.8998f, true},
        {0.0, 0.00019f, true},
        {0.0, 0.00021f, false},
        {10.0, static_cast<float>(Inf), false},
        {10.0, static_cast<float>(NaN), false},
        {Inf, 3.0f, false},       // an infinite expected value matches nothing
    };
    for (const auto& c : cases) {
        std::vector<ch2::Prefix> prefixes{prefix({c.prefix_logit, -5, -5, -5, -5, -5, -7})};
        Rows positions{{c.whole, -5, -5, -5, -5, -5, -1}};
        Value verify = Value::object();
        Value s = ch2::ch21(w.ctx, {1}, prefixes, positions, Rows(7, {0.0f}), verify);
        EXPECT_EQ(verify.at("ch21_causal"), c.causal) << c.prefix_logit << " " << c.whole;
    }
    // Every logit counts in the largest difference, unrounded; NaN differences are skipped.
    std::vector<ch2::Prefix> prefixes{prefix({1, 2, 3}), prefix({0.5, NaN, 0.25})};
    Rows positions{{1.0f, 2.0f, 3.123456f}, {0.5f, 7.0f, 0.0f}};
    Value verify = Value::object();
    Value s = ch2::ch21(w.ctx, {1, 2}, prefixes, positions, Rows(3, {0.0f}), verify);
    const auto& by_pos = s.at("checks").at("causal_logits_max_abs_by_pos");
    ASSERT_EQ(by_pos.size(), 2u);
    EXPECT_EQ(by_pos[0].get<double>(), static_cast<double>(3.123456f) - 3.0);
    EXPECT_EQ(by_pos[1].get<double>(), 0.25);
}

TEST(Ch21, FirstAndLastRowsCompareByBits) {
    World w;
    struct Case {
        Rows table;
        bool identical;
    };
    const Case cases[] = {
        {{{0.0f, 1.0f}, {2.0f, 2.0f}, {0.0f, 1.0f}}, true},
        {{{0.0f, 1.0f}, {2.0f, 2.0f}, {-0.0f, 1.0f}}, false},
        {{{0.0f, 1.0f}, {0.0f, 1.0f, 0.0f}}, false},
        {{{5.0f}}, true},
    };
    for (const auto& c : cases) {
        Value verify = Value::object();
        std::vector<ch2::Prefix> prefixes{prefix(std::vector<double>(c.table.size(), 0.0))};
        Rows positions{std::vector<float>(c.table.size(), 0.0f)};
        Value s = ch2::ch21(w.ctx, {0}, prefixes, positions, c.table, verify);
        EXPECT_EQ(s.at("checks").at("rows_0_31999_byte_identical"), c.identical);
    }
}

// ---- 2.2: the cloud and the same-direction rows -----------------------------------------------

ch2::Table table_of(Rows rows) {
    ch2::Table t;
    for (const auto& r : rows) t.norms.push_back(ch2::length(r));
    t.rows = std::move(rows);
    return t;
}

// Rows of width 4 that point in clearly different directions.
Rows distinct_rows(size_t n, uint64_t seed = 3) {
    kolu_test::SplitMix64 g{seed};
    Rows rows(n, std::vector<float>(4));
    for (auto& r : rows)
        for (float& x : r) x = g.unit() * 2.0f - 1.0f;
    return rows;
}

TEST(Ch22Cloud, GroupsRepAndSameDirection) {
    struct Case {
        const char* name;
        Rows rows;
        size_t rep;
        uint64_t identical;
        std::vector<uint64_t> same;
    };
    Rows distinct = distinct_rows(6);
    Rows two_groups = distinct;  // ids 1 and 4 alike, ids 2 and 5 alike: the group of 1 leads
    two_groups[4] = two_groups[1];
    two_groups[5] = two_groups[2];
    Rows zero_rep = distinct;  // three zero rows lead, and no row points their way
    for (size_t i : {2, 3, 5}) zero_rep[i] = {0, 0, 0, 0};
    Rows signed_zero = zero_rep;  // -0 is a pattern of its own: two groups of 2 and 1
    signed_zero[5] = {-0.0f, 0, 0, 0};
    Rows scaled = distinct;  // a row twice another points the same way but is not a copy
    scaled[3] = {2 * distinct[0][0], 2 * distinct[0][1], 2 * distinct[0][2], 2 * distinct[0][3]};
    const Case cases[] = {
        {"all distinct", distinct, 0, 2, {0}},
        {"one row", {{1.0f, 0.0f}}, 0, 1, {0}},
        {"two groups of equal size", two_groups, 1, 4, {1, 4}},
        {"a zero rep", zero_rep, 2, 4, {}},
        {"signed zeros", signed_zero, 2, 3, {}},
        {"a scaled copy", scaled, 0, 2, {0, 3}},
    };
    for (const auto& c : cases) {
        auto cloud = pieces::sample_cloud(table_of(c.rows), {});
        EXPECT_EQ(cloud.rep, c.rep) << c.name;
        EXPECT_EQ(cloud.identical, c.identical) << c.name;
        EXPECT_EQ(cloud.same, c.same) << c.name;
        // Fewer than 2000 candidates: every one of them, ascending.
        std::vector<uint64_t> rest;
        for (uint64_t i = 0; i < c.rows.size(); ++i)
            if (std::find(c.same.begin(), c.same.end(), i) == c.same.end()) rest.push_back(i);
        EXPECT_EQ(cloud.ids, rest) << c.name;
        EXPECT_EQ(cloud.candidates, rest.size()) << c.name;
    }
}

TEST(Ch22Cloud, SeedTwentyTwoOverThirtyTwoThousandRows) {
    Rows rows = distinct_rows(32000, 9);
    rows[0] = {1, 0, 0, 0};
    auto t = table_of(rows);
    auto cloud = pieces::sample_cloud(t, {});
    ASSERT_EQ(cloud.same, std::vector<uint64_t>{0});
    ASSERT_EQ(cloud.candidates, 31999u);
    ASSERT_EQ(cloud.ids.size(), 2000u);
    EXPECT_TRUE(std::is_sorted(cloud.ids.begin(), cloud.ids.end()));
    // Random(22).sample(range(32000), 2000) draws positions 31398, 29732, 4599, 7950, 773 first
    // and 16236, 7409, 30432 last; the candidates are ids 1 .. 31999.
    for (uint64_t position : {31398, 29732, 4599, 7950, 773, 16236, 7409, 30432})
        EXPECT_TRUE(std::binary_search(cloud.ids.begin(), cloud.ids.end(), position + 1)) << position;
    // Labelled ids leave the population, and the same table and labels give the same draw.
    auto labelled = pieces::sample_cloud(t, {31399, 5});
    EXPECT_EQ(labelled.candidates, 31997u);
    EXPECT_FALSE(std::binary_search(labelled.ids.begin(), labelled.ids.end(), 31399u));
    EXPECT_EQ(pieces::sample_cloud(t, {31399, 5}).ids, labelled.ids);
    EXPECT_THROW(pieces::sample_cloud(t, {32000}), std::out_of_range);
}

// ---- 2.2: the whole section on the small model ------------------------------------------------

struct PathFixture {
    World w;
    ch2::Table table;
    std::vector<uint32_t> ids{1, 40, 41};
    std::vector<uint32_t> picks;
    std::vector<std::vector<Value>> stages;
    std::vector<double> h;
    Rows lens_logits;
    Rows64 lens_probs;

    PathFixture() {
        table = ch2::Table::read(*w.kernel, 300).value();
        // A family of 18 identical rows: ids 100 .. 109 and 259 .. 266.
        for (size_t i : {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 259, 260, 261, 262, 263, 264, 265, 266}) {
            table.rows[i] = table.rows[7];
            table.rows[i][0] += 0.5f;
        }
        table.rows[7][0] += 0.5f;  // 7 joins too, as the family's first id
        for (size_t i = 0; i < table.rows.size(); ++i) table.norms[i] = ch2::length(table.rows[i]);
        // Three stages (two layers): embedding rows, then rows of other ids standing in for their
        // blocks' outputs.
        const std::vector<uint32_t> stand_in[] = {{1, 40, 41}, {2, 50, 51}, {3, 60, 61}};
        for (const auto& s : stand_in) {
            Value rows = rows_json(w.kernel->embed(s).value());
            stages.emplace_back(rows.begin(), rows.end());
        }
        reference::F32Math math;
        for (const auto& s : stages) {
            auto x = s.back().get<std::vector<float>>();
            auto y = math.rmsnorm(x, w.kernel->checkpoint().rms_final());
            lens_logits.push_back(w.kernel->matmul("output", Rows{y}).value().at(0));
            h.assign(y.begin(), y.end());
        }
        for (auto row : lens_logits) {
            math.softmax(row);
            lens_probs.emplace_back(row.begin(), row.end());
        }
        picks = {static_cast<uint32_t>(rank(lens_probs.back(), 1).at(0)), 9, 10};
    }

    Outcome run(Value& verify) {
        ch2::Prompt prompt{stages, ids, picks};
        return ch2::ch22(w.ctx, ch2::PathInputs{prompt, h, lens_logits, lens_probs}, table, verify);
    }
};

TEST(Ch22, PathProjectionMarkerAndChecks) {
    PathFixture f;
    Value verify = Value::object();
    Value s = f.run(verify).value();
    EXPECT_EQ(verify, J(R"({"ch22_pick_rank1":true,"ch22_tying":true})"));
    const auto& step = s.at("steps").at(0);
    const auto& path = step.at("path");
    ASSERT_EQ(path.size(), 4u);  // L + 2
    EXPECT_EQ(step.at("input").at("id"), 41);
    EXPECT_EQ(step.at("pick").at("id"), f.picks[0]);
    EXPECT_EQ(path[3].at("pick_rank"), 1);
    // The last two path points share the classifier's lens.
    EXPECT_EQ(path[2].at("lens"), path[3].at("lens"));
    EXPECT_EQ(s.at("projection").at("fitted_on"), Value({{"path_points", 4}, {"rows", {f.picks[0]}}}));

    // The view is oriented so that the final stage has no negative coordinate; the other points
    // follow the same flips, over the largest coordinate.
    std::vector<std::vector<double>> points;
    for (const auto& st : f.stages) points.push_back(ch2::unit(pieces::numbers(st.back())));
    points.push_back(ch2::unit(f.h));
    points.push_back(f.table.unit(f.picks[0]));
    auto view = pca::fit(points);
    auto last = view.project(points[3]);
    double M = 0;
    for (const auto& p : points)
        for (double c : view.project(p)) M = std::max(M, std::fabs(c));
    bool flipped = false;
    for (size_t k = 0; k < 4; ++k) {
        auto raw = view.project(points[k]);
        for (size_t a = 0; a < 3; ++a) {
            const double sign = last[a] < 0 ? -1.0 : 1.0;
            flipped = flipped || last[a] < 0;
            EXPECT_EQ(path[k].at("xyz")[a].get<double>(), round(4, sign * raw[a] / M)) << k << " " << a;
        }
    }
    for (const auto& c : path[3].at("xyz")) EXPECT_GE(c.get<double>(), 0.0);
    EXPECT_TRUE(flipped) << "the fixture should need at least one flip";

    // The final norm's turn, between the last block's output and the final stage, to 0.01 degree.
    double cos_turn = 0.0;
    for (size_t i = 0; i < points[2].size(); ++i) cos_turn += points[2][i] * points[3][i];
    const double turn = std::acos(std::clamp(cos_turn, -1.0, 1.0)) * 180.0 / std::numbers::pi;
    const double shown = s.at("angle_stage6_last_deg").get<double>();
    EXPECT_NEAR(shown, turn, 0.005 + 1e-9);
    EXPECT_EQ(shown, round(2, turn));

    // The family of 19 identical rows is the marker; examples start at 259.
    const auto& unused = s.at("unused_row");
    EXPECT_EQ(unused.at("rep_id"), 7);
    EXPECT_EQ(unused.at("count"), 19);
    EXPECT_EQ(unused.at("byte_identical_to_two_patterns"), 20);
    std::vector<uint64_t> examples;
    for (const auto& e : unused.at("examples")) examples.push_back(e.at("id").get<uint64_t>());
    EXPECT_EQ(examples, (std::vector<uint64_t>{259, 260, 261, 262, 263, 264}));
    EXPECT_EQ(unused.at("note").get<std::string>().substr(0, 60),
              "19 of the 300 rows point the same way (cosine > 0.9999 with ");
    const auto& cloud = s.at("cloud");
    EXPECT_EQ(cloud.at("ids").size(), cloud.at("xyz").size());
    for (const auto& id : cloud.at("ids")) {
        EXPECT_NE(id, 41);
        EXPECT_NE(id, f.picks[0]);
        EXPECT_NE(id, 259);
    }
    EXPECT_EQ(s.at("checks").at("stage0_equals_output_row_of_previous_pick").at("steps_checked"), 2);
}

TEST(Ch22, EdgeCasesOfPicksAndProbabilities) {
    {
        // A single pick: nothing to compare, so tying is not shown as passed.
        PathFixture f;
        f.picks.resize(1);
        Value verify = Value::object();
        Value s = f.run(verify).value();
        const auto& tying = s.at("checks").at("stage0_equals_output_row_of_previous_pick");
        EXPECT_EQ(tying.at("steps_checked"), 0);
        EXPECT_EQ(tying.at("max_abs_diff_as_float32"), 0.0);
        EXPECT_EQ(verify.at("ch22_tying"), false);
    }
    {
        // The pick equal to the input: one labelled entry, at the pick's point.
        PathFixture f;
        f.picks[0] = 41;
        Value verify = Value::object();
        Value s = f.run(verify).value();
        ASSERT_EQ(s.at("labelled").size(), 1u);
        EXPECT_EQ(s.at("labelled")[0].at("id"), 41);
    }
    {
        // A NaN probability for the pick ranks it below every number, never first.
        PathFixture f;
        f.lens_probs.back()[f.picks[0]] = NaN;
        Value verify = Value::object();
        Value s = f.run(verify).value();
        EXPECT_EQ(verify.at("ch22_pick_rank1"), false);
        EXPECT_EQ(s.at("steps")[0].at("path")[3].at("pick_rank"), 300);
    }
    {
        // A pick beyond the table.
        PathFixture f;
        f.picks[0] = 300;
        Value verify = Value::object();
        auto r = f.run(verify);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().part, "app");
        EXPECT_EQ(r.error().status, "1.1's first pick, 300, is not a row");
        EXPECT_TRUE(verify.empty());
    }
    {
        // A later pick beyond the table: the kernel refuses the tying check.
        PathFixture f;
        f.picks[1] = 999;
        Value verify = Value::object();
        auto r = f.run(verify);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().part, "kernel");
        EXPECT_TRUE(verify.empty());
    }
}

// ---- 2.3 --------------------------------------------------------------------------------------

TEST(Ch23, RowsDotsTopAndTheSeededDraw) {
    World w;
    // 108 logits: ids 100 .. 107 score highest, so the population is ids 0 .. 99 and
    // Random(11).sample(range(100), 4) draws positions 57, 71, 99, 59.
    std::vector<double> logits(108, -1.0);
    for (size_t i = 100; i < 108; ++i) logits[i] = static_cast<double>(i);
    std::vector<double> p(108, 0.001);
    std::vector<double> h{0.5, -1, 2, 0.25, 1, -0.5, 3, 1.5};
    Value verify = Value::object();
    Value s = ch2::linear(w.ctx, logits, h, p, verify).value();
    std::vector<uint64_t> drawn;
    for (const auto& r : s.at("rows")) drawn.push_back(r.at("id").get<uint64_t>());
    EXPECT_EQ(drawn, (std::vector<uint64_t>{107, 106, 105, 104, 103, 57, 71, 99, 59}));
    std::vector<uint64_t> top;
    for (const auto& r : s.at("top")) top.push_back(r.at("id").get<uint64_t>());
    EXPECT_EQ(top, (std::vector<uint64_t>{107, 106, 105, 104, 103, 102, 101, 100}));
    // The dots are the kernel's table rows against h, and they do not match these logits.
    auto row = w.kernel->embed({57}).value().at(0);
    double dot = -0.0;
    for (size_t j = 0; j < 8; ++j) dot += double(row[j]) * h[j];
    EXPECT_EQ(s.at("rows")[5].at("dot"), round(4, dot));
    EXPECT_EQ(s.at("rows")[5].at("row").size(), 8u);
    EXPECT_EQ(verify, J(R"({"ch23_row_dot":false})"));
    EXPECT_EQ(s.at("logit_max"), 107.0);
    EXPECT_EQ(s.at("logit_min"), -1.0);
    EXPECT_EQ(s.at("h_norm"), round(3, std::sqrt(0.25 + 1 + 4 + 0.0625 + 1 + 0.25 + 9 + 2.25)));
}

TEST(Ch23, RowDotCheckAgainstTheirLogits) {
    World w;
    std::vector<double> h{0.5, -1, 2, 0.25, 1, -0.5, 3, 1.5};
    // Logits equal to the kernel's dots for every id, then one changed per case.
    std::vector<double> dots;
    const auto table = ch2::Table::read(*w.kernel, 300).value();
    for (const auto& row : table.rows) dots.push_back(pieces::dot(row, h));
    struct Case {
        const char* name;
        std::function<void(std::vector<double>&)> change;
        bool pass;
    };
    const auto top = rank(dots, 1).at(0);
    const Case cases[] = {
        {"equal", [](auto&) {}, true},
        {"within the bound", [&](auto& l) { l[top] += 0.00015 + 0.01 * std::fabs(l[top]) * 0.5; }, true},
        {"beyond the bound", [&](auto& l) { l[top] = l[top] * 1.02 + 0.001; }, false},
        {"NaN logits among the drawn", [&](auto& l) {
             auto five = rank(l, 5);
             for (size_t i = 0; i < l.size(); ++i)
                 if (std::find(five.begin(), five.end(), i) == five.end()) l[i] = NaN;
         }, false},
        {"an infinite logit among the drawn", [&](auto& l) { l[top] = Inf; }, false},
    };
    for (const auto& c : cases) {
        auto logits = dots;
        c.change(logits);
        Value verify = Value::object();
        Value s = ch2::linear(w.ctx, logits, h, std::vector<double>(300, 0.0), verify).value();
        EXPECT_EQ(verify.at("ch23_row_dot"), c.pass) << c.name;
    }
    // A NaN logit is ranked after every number and takes part in neither bound.
    auto logits = dots;
    logits[top] = NaN;
    Value verify = Value::object();
    Value s = ch2::linear(w.ctx, logits, h, std::vector<double>(300, 0.0), verify).value();
    for (const auto& t : s.at("top")) EXPECT_NE(t.at("id"), top);
    std::vector<double> all_nan(300, NaN);
    s = ch2::linear(w.ctx, all_nan, h, std::vector<double>(300, 0.0), verify).value();
    EXPECT_EQ(json::to_string(s.at("logit_min")), "null");
    EXPECT_EQ(json::to_string(s.at("logit_max")), "null");
}

TEST(Ch23, SmallVocabulariesAndShortInputs) {
    World w;
    std::vector<double> h{1, 1, 1, 1, 1, 1, 1, 1};
    struct Case {
        size_t vocab;
        size_t rows, top;
    };
    const Case cases[] = {{3, 3, 3}, {8, 5, 8}, {9, 6, 8}, {12, 9, 8}, {13, 9, 8}};
    for (const auto& c : cases) {
        std::vector<double> logits(c.vocab);
        std::iota(logits.begin(), logits.end(), 0.0);
        Value verify = Value::object();
        Value s = ch2::linear(w.ctx, logits, h, std::vector<double>(c.vocab, 0.1), verify).value();
        EXPECT_EQ(s.at("rows").size(), c.rows) << c.vocab;
        EXPECT_EQ(s.at("top").size(), c.top) << c.vocab;
        std::set<uint64_t> ids;
        for (const auto& r : s.at("rows")) ids.insert(r.at("id").get<uint64_t>());
        EXPECT_EQ(ids.size(), c.rows) << c.vocab;
    }
    // A softmax answer shorter than a top id stops the section with the index and the length.
    std::vector<double> logits{0, 1, 2, 3};
    Value verify = Value::object();
    try {
        (void)ch2::linear(w.ctx, logits, h, {0.5, 0.5}, verify);
        ADD_FAILURE() << "no stop";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "their softmax of the whole prompt's logits has 2 values; index 3 is beyond it");
    }
    // An h shorter than the rows uses only its own length.
    auto s = ch2::linear(w.ctx, logits, {2.0}, {0.1, 0.1, 0.1, 0.1}, verify).value();
    auto row3 = w.kernel->embed({3}).value().at(0);
    EXPECT_EQ(s.at("rows")[0].at("dot"), round(4, 2.0 * row3[0]));
    EXPECT_EQ(s.at("h"), J("[2.0]"));
    auto empty = ch2::linear(w.ctx, logits, {}, {0.1, 0.1, 0.1, 0.1}, verify).value();
    EXPECT_TRUE(std::signbit(empty.at("h_norm").get<double>()));
}

}  // namespace
