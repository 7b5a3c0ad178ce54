/*
 * Tests the logit lens: row_norm, lens_block, which builds per-stage top tokens and per-position
 * heat rows, and the chain and chained helpers it relies on. The fixture's six-layer model answers
 * through recorded parts. That lets the tests count calls by part, read the requests sent, and
 * edit answers. The edits check ranking, tie order and vocabulary limits, and which malformed
 * answer ends the block with which part and status. The chain makes one block call per layer,
 * while the heat rows come from one forward per prefix of the ids.
 */
#include "viz/data/lens.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "blocks_fixture.hpp"
#include "viz/data/chain.hpp"

namespace shared = transformer_kolu::viz::data::shared;
using blocks_fixture::IDS;
using blocks_fixture::Model;
using qent_core::json::Value;
using CallError = transformer_kolu::viz::parts::CallError;

TEST(RowNorm, SumsTheSquaresOfTheNumbersFromNegativeZero) {
    struct Case {
        const char* row;
        double want;
    } cases[] = {
        {"[3, 4]", 5.0}, {"[3, \"x\", -4, null]", 5.0}, {"[]", -0.0}, {"7", -0.0}, {"[0]", 0.0}};
    for (const auto& c : cases) {
        const double got = shared::row_norm(*qent_core::json::parse(c.row));
        EXPECT_EQ(got, c.want) << c.row;
        // EXPECT_EQ treats -0.0 and +0.0 as equal, so the sign is checked separately.
        EXPECT_EQ(std::signbit(got), std::signbit(c.want)) << c.row;
    }
}

// For n ids the block makes 16n + 6 calls: six block calls, one per layer whatever n is, one
// forward per prefix, and the rest growing with n. The lens has seven stages, the embedding and
// then one per layer. Each stage has n positions, each with five tops in non-increasing
// probability.
TEST(LensBlock, MakesSixteenCallsPerIdAndSixOnTheSixLayerModel) {
    Model m;
    for (size_t n : {2, 4, 16}) {
        auto parts = m.parts();
        std::vector<uint32_t> ids{1};
        // Ids start with 1 and go on 241, 242 and so on, all distinct and inside the vocabulary.
        for (uint32_t i = 1; i < n; ++i) ids.push_back(240 + i);
        auto out = shared::lens_block(m.ctx(*parts), ids);
        ASSERT_TRUE(out.ok()) << out.error().status;
        EXPECT_EQ(parts->calls().size(), 16 * n + 6) << n;
        EXPECT_EQ(parts->count("block"), 6u);
        EXPECT_EQ(parts->count("forward"), n);
        const Value& lens = (*out)["lens"];
        ASSERT_EQ(lens.size(), 7u);
        EXPECT_EQ(lens[0]["stage"], "embedding");
        EXPECT_EQ(lens[1]["stage"], "layer 0");
        EXPECT_EQ(lens[6]["stage"], "layer 5");
        for (const auto& stage : lens) {
            ASSERT_EQ(stage["positions"].size(), n);
            for (size_t p = 0; p < n; ++p) {
                const Value& at = stage["positions"][p];
                EXPECT_EQ(at["pos"], p);
                ASSERT_EQ(at["top"].size(), 5u);
                for (size_t i = 1; i < 5; ++i) EXPECT_GE(at["top"][i - 1]["p"], at["top"][i]["p"]);
            }
        }
        ASSERT_EQ((*out)["heatmap"].size(), n);
        ASSERT_EQ((*out)["heat_p"].size(), n);
        // One forward per prefix.
        std::set<Value> prefixes;
        // The forward requests' token lists must be exactly the n prefixes, so their set has n
        // members and holds each prefix.
        for (const auto& r : parts->requests("forward")) prefixes.insert(r["tokens"]);
        ASSERT_EQ(prefixes.size(), n);
        for (size_t p = 0; p < n; ++p)
            EXPECT_TRUE(
                prefixes.count(Value(std::vector<uint32_t>(ids.begin(), ids.begin() + p + 1))));
    }
}

// Only the forward for the two-token prefix is edited: logits 5 and 7 tie at 3.14159, 263 gets
// 1e-4 and all others are 0. Heat row 1 ranks ten ids by logit, lower id first on ties: 5, 7, 263,
// then the zero logits from id 0 upward.
TEST(LensBlock, HeatRowsRankTheirLogitsAndShowTheirProbabilities) {
    Model m;
    auto parts = m.parts();
    parts->edit = [](std::string_view part, const Value& req,
                     Value& a) -> std::optional<CallError> {
        if (part == "forward" && req["tokens"].size() == 2) {
            for (auto& x : a["logits"]) x = 0.0;
            a["logits"][7] = 3.14159;
            a["logits"][5] = 3.14159;
            a["logits"][263] = 1e-4;
        }
        return std::nullopt;
    };
    auto out = shared::lens_block(m.ctx(*parts), IDS);
    ASSERT_TRUE(out.ok()) << out.error().status;
    const Value& row = (*out)["heatmap"][1];
    EXPECT_EQ(row["pos"], 1);
    ASSERT_EQ(row["top"].size(), 10u);
    // The logit 3.14159 is shown rounded to three decimals, 3.142, next to the tokenizer's piece
    // for id 5.
    EXPECT_EQ(row["top"][0], (Value{{"id", 5}, {"logit", 3.142}, {"piece", "<0x02>"}}));
    EXPECT_EQ(row["top"][1]["id"], 7);
    EXPECT_EQ(row["top"][2]["id"], 263);
    EXPECT_EQ(row["top"][3]["id"], 0);
    EXPECT_EQ(row["top"][3]["piece"], "<unk>");
    EXPECT_EQ(row["top"][4]["piece"], "<s>");
    const Value& p = (*out)["heat_p"][1];
    ASSERT_EQ(p.size(), 10u);
    // The probabilities come from float logits: two of e^3.14159, one of e^0.0001 and 261 of e^0,
    // the 264 ids of this vocabulary.
    const double big = std::exp(3.14159f), sum = 2 * big + std::exp(1e-4f) + 261;
    EXPECT_NEAR(p[0]["p"].get<double>(), big / sum, 1e-5);
    EXPECT_EQ(p[0]["id"], 5);
}

// Ranking takes ten ids, or every id when the vocabulary is smaller; here that is eight, in both
// the logit rows and the probability rows.
TEST(LensBlock, AVocabularyOfEightRanksEightNotTen) {
    auto s = blocks_fixture::small_model();
    s.config.vocab_size = 8;
    Model m(s);
    auto parts = m.parts();
    auto out = shared::lens_block(m.ctx(*parts), {1, 5});
    ASSERT_TRUE(out.ok()) << out.error().status;
    for (const auto& row : (*out)["heatmap"]) EXPECT_EQ(row["top"].size(), 8u);
    for (const auto& row : (*out)["heat_p"]) EXPECT_EQ(row.size(), 8u);
}

// Each case spoils the answers in one way, and the block must fail with the given part and status.
// An rmsnorm answer without y fails under "app". One a value short passes through to the kernel,
// whose output matmul refuses 7 values where it takes 8. When the block calls and a heat-row
// forward both fail, the block's error is the one reported.
TEST(LensBlock, BrokenAnswersEndTheBlockNamingThePartChainFirst) {
    struct Case {
        const char* what;
        std::function<std::optional<CallError>(std::string_view, const Value&, Value&)> edit;
        std::string part, status;
    } cases[] = {
        {"a block answer one row short",
         [](std::string_view part, const Value&, Value& a) -> std::optional<CallError> {
             if (part == "block") a["ys"].erase(0);
             return std::nullopt;
         },
         "block", "the answer does not fit: \"ys\" has 3 rows, expected 4 (one per row of xs)"},
        {"rmsnorm without y",
         [](std::string_view part, const Value&, Value& a) -> std::optional<CallError> {
             if (part == "rmsnorm") a.erase("y");
             return std::nullopt;
         },
         "app", "an answer has no numbers under \"y\""},
        {"rmsnorm y of the wrong width",
         [](std::string_view part, const Value&, Value& a) -> std::optional<CallError> {
             if (part == "rmsnorm") a["y"].erase(0);
             return std::nullopt;
         },
         "kernel", "kernel matmul output: x[0] has 7 values, output takes 8"},
        {"both threads fail: the chain's error wins",
         [](std::string_view part, const Value& req, Value&) -> std::optional<CallError> {
             if (part == "block") return CallError{"block", {}, "chain", {}};
             // Only the three-token prefix's forward fails; the shorter prefixes are answered.
             if (part == "forward" && req["tokens"].size() == 3)
                 return CallError{"forward", {}, "heat", {}};
             return std::nullopt;
         },
         "block", "chain"},
        {"the third prefix's forward fails",
         [](std::string_view part, const Value& req, Value&) -> std::optional<CallError> {
             if (part == "forward" && req["tokens"].size() == 3)
                 return CallError{"forward", {}, "heat", {}};
             return std::nullopt;
         },
         "forward", "heat"},
    };
    // One model serves all cases, but each gets fresh parts, so edits and recorded calls do not
    // carry over.
    Model m;
    for (const auto& c : cases) {
        auto parts = m.parts();
        parts->edit = c.edit;
        auto out = shared::lens_block(m.ctx(*parts), IDS);
        ASSERT_FALSE(out.ok()) << c.what;
        EXPECT_EQ(out.error().part, c.part) << c.what;
        EXPECT_EQ(out.error().status, c.status) << c.what;
    }
}

TEST(LensBlock, ASoftmaxAnswerShorterThanItsLogitsIsRefused) {
    Model m;
    auto parts = m.parts();
    // Only the heat rows' softmax sees a forward's logits spelled as the forward wrote them; the
    // chain's come from the kernel. Break the one for the first prefix.
    parts->edit = [](std::string_view part, const Value& req,
                     Value& a) -> std::optional<CallError> {
        // 123.5 marks the first prefix's logits, so the softmax edit can recognise that request by
        // its first input.
        if (part == "forward" && req["tokens"].size() == 1) a["logits"][0] = 123.5;
        // Dropping index 263 leaves 263 probabilities for 264 logits.
        if (part == "softmax" && req["x"][0] == 123.5) a["y"].erase(263);
        return std::nullopt;
    };
    auto out = shared::lens_block(m.ctx(*parts), IDS);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().part, "softmax");
    EXPECT_EQ(out.error().status, "the answer does not fit: \"y\" has 263 numbers, expected 264");
}

// A block answer number with more digits than a float holds must reach the next layer's request,
// and some rmsnorm request, exactly as written. The chain returns seven stages of norms and tops,
// with one list of five tops per id in each stage.
TEST(Chain, KeepsTheirBlockNumbersAsTheySpelledThem) {
    Model m;
    auto parts = m.parts();
    parts->edit = [](std::string_view part, const Value& req,
                     Value& a) -> std::optional<CallError> {
        if (part == "block" && req["layer"] == 0) a["ys"][1][2] = 0.12345678901234;
        return std::nullopt;
    };
    auto out = shared::chain(m.ctx(*parts), IDS);
    ASSERT_TRUE(out.ok()) << out.error().status;
    const auto blocks = parts->requests("block");
    // blocks[1] is the layer 1 request, the first to take layer 0's output.
    EXPECT_EQ(blocks[1]["xs"][1][2].get<double>(), 0.12345678901234);
    bool seen = false;
    for (const auto& r : parts->requests("rmsnorm")) seen = seen || r["x"][2] == 0.12345678901234;
    EXPECT_TRUE(seen);
    ASSERT_EQ(out->norms.size(), 7u);
    ASSERT_EQ(out->tops.size(), 7u);
    for (const auto& stage : out->tops) {
        ASSERT_EQ(stage.size(), IDS.size());
        for (const auto& top : stage) EXPECT_EQ(top.size(), 5u);
    }
}

// chained gives the last position's logits, which must match the float reference forward within
// 1e-4 plus 1e-4 of each logit's size. It calls rmsnorm once and block once per layer.
TEST(Chained, MatchesTheReferenceForwardOnTheLastPosition) {
    Model m;
    auto parts = m.parts();
    auto logits = shared::chained(m.ctx(*parts), IDS);
    ASSERT_TRUE(logits.ok()) << logits.error().status;
    auto want = transformer_kolu::reference::F32Math{}.forward(m.kernel->checkpoint(), IDS);
    ASSERT_EQ(logits->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR((*logits)[i], want[i], 1e-4 + 1e-4 * std::fabs(want[i])) << i;
    EXPECT_EQ(parts->count("rmsnorm"), 1u);
    EXPECT_EQ(parts->count("block"), 6u);
}
