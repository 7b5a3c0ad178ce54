/*
 * Tests steps_block, which extends a prompt step by step along at most the 24 picks of the
 * reference greedy path. Each step sends the tokens so far to forward and their logits to softmax.
 * It picks the next id with the participant's sample when one is declared, or by the app's argmax
 * otherwise. Each step records the pick, who made it, and the top five by logit with probabilities
 * and pieces; a pick of EOS (id 2) ends the steps with that step kept. A broken answer or failed
 * call ends the whole block with an error naming a part. The fixture's edit hook changes answers
 * in flight.
 */
#include "viz/data/steps.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "blocks_fixture.hpp"

namespace shared = transformer_kolu::viz::data::shared;
using blocks_fixture::IDS;
using blocks_fixture::Model;
using qent_core::json::Value;
using CallError = transformer_kolu::viz::parts::CallError;

// The draws are fixed. Each lies in [0, 1) and is a whole multiple of 2^-24, which the ldexp check
// shows by finding no fraction left after scaling by 2^24.
TEST(StepDraws, AreTheSeedOneSplitMixDrawsCutToTwentyFourBits) {
    const auto u = shared::step_draws();
    EXPECT_EQ(u[0], 0.5665615200996399);
    EXPECT_EQ(u[1], 0.7457817196846008);
    EXPECT_EQ(u[2], 0.9710026979446411);
    EXPECT_EQ(u[23], 0.1231088638305664);
    for (double x : u) {
        EXPECT_TRUE(x >= 0.0 && x < 1.0);
        EXPECT_EQ(std::ldexp(x, 24), std::floor(std::ldexp(x, 24))) << x;
    }
}

// Each step's sample request carries that step's draw, top_k 1 and temperature 1.0, so the
// participant's sample follows the greedy path. len is the prompt's length plus the step number.
TEST(StepsBlock, TheirSampleWalksTheReferenceGreedyPathWithEachStepsDraw) {
    Model m;
    auto parts = m.parts();
    auto out = shared::steps_block(m.ctx(*parts), IDS);
    ASSERT_TRUE(out.ok()) << out.error().status;
    const Value& steps = (*out)["steps"];
    const auto want = m.greedy(IDS, 24);
    ASSERT_EQ(steps.size(), want.size());
    const auto samples = parts->requests("sample");
    ASSERT_EQ(samples.size(), want.size());
    const auto u = shared::step_draws();
    for (size_t k = 0; k < steps.size(); ++k) {
        const Value& s = steps[k];
        EXPECT_EQ(s["chosen"], want[k]) << k;
        EXPECT_EQ(s["step"], k);
        EXPECT_EQ(s["len"], IDS.size() + k);
        EXPECT_EQ(s["pick_by"], "their sample");
        EXPECT_EQ(s["p_by"], "their softmax");
        EXPECT_EQ(samples[k]["u"], u[k]);
        EXPECT_EQ(samples[k]["top_k"], 1);
        // Printed as "1.0", the temperature is sent as a floating-point number rather than the
        // integer 1.
        EXPECT_EQ(qent_core::json::to_string(samples[k]["temperature"]), "1.0");
        ASSERT_EQ(s["top"].size(), 5u);
        EXPECT_EQ(s["top"][0]["id"], want[k]);
        // The top five come in non-increasing logit order, led by the chosen id.
        for (size_t i = 1; i < 5; ++i) EXPECT_GE(s["top"][i - 1]["logit"], s["top"][i]["logit"]);
    }
    // Each step makes one forward call and one softmax call.
    EXPECT_EQ(parts->count("forward"), want.size());
    EXPECT_EQ(parts->count("softmax"), want.size());
}

// Without a sample part the app takes the argmax. Ids 3 and 261 tie at 2.123456, and the lower id,
// 3, wins. Logits show four decimals, 2.123456 as 2.1235 and 1.00004 as 1.0, and p is each logit's
// softmax share over all 264 logits.
TEST(StepsBlock, TopEntriesCarryRoundedLogitsTheirProbabilitiesAndPieces) {
    Model m;
    auto parts = m.parts({"forward", "softmax"});
    // Step 0's logits: ids 261 and 3 tie for the lead, 5 follows, the rest far below.
    parts->edit = [](std::string_view part, const Value& request,
                     Value& answer) -> std::optional<CallError> {
        // Only step 0 sends four tokens, the prompt alone.
        if (part == "forward" && request["tokens"].size() == 4) {
            for (auto& x : answer["logits"]) x = -10.0;
            answer["logits"][261] = 2.123456;
            answer["logits"][3] = 2.123456;
            answer["logits"][5] = 1.00004;
        }
        return std::nullopt;
    };
    auto out = shared::steps_block(m.ctx(*parts), IDS);
    ASSERT_TRUE(out.ok()) << out.error().status;
    const Value& s0 = (*out)["steps"][0];
    EXPECT_EQ(s0["pick_by"], "app argmax");
    EXPECT_EQ(s0["chosen"], 3);
    EXPECT_EQ(parts->count("sample"), 0u);
    const Value& top = s0["top"];
    EXPECT_EQ(top[0]["id"], 3);
    EXPECT_EQ(top[1]["id"], 261);
    EXPECT_EQ(top[1]["piece"], " big");
    EXPECT_EQ(top[0]["piece"], "<0x00>");
    EXPECT_EQ(top[0]["logit"], 2.1235);
    EXPECT_EQ(top[2]["logit"], 1.0);
    EXPECT_EQ(top[3]["id"], 0);  // the -10 ties go by the lower id
    // The sum counts the two leaders, id 5, and the other 261 ids at -10.
    const double sum = 2 * std::exp(2.123456) + std::exp(1.00004) + 261 * std::exp(-10.0);
    EXPECT_NEAR(top[2]["p"].get<double>(), std::exp(1.00004) / sum, 1e-5);
}

TEST(StepsBlock, APickOfEosEndsTheStepsWithThatStepKept) {
    Model m;
    auto parts = m.parts();
    // Their sample answers 7 five times, then EOS.
    size_t sample_calls = 0;
    parts->edit = [&](std::string_view part, const Value&,
                      Value& answer) -> std::optional<CallError> {
        // The sixth sample answers 2, EOS, and every earlier one answers 7.
        if (part == "sample" && ++sample_calls == 6)
            answer["id"] = 2;
        else if (part == "sample")
            answer["id"] = 7;
        return std::nullopt;
    };
    auto out = shared::steps_block(m.ctx(*parts), IDS);
    ASSERT_TRUE(out.ok()) << out.error().status;
    const Value& steps = (*out)["steps"];
    ASSERT_EQ(steps.size(), 6u);
    EXPECT_EQ(steps[5]["chosen"], 2);
    EXPECT_EQ(steps[4]["chosen"], 7);
    EXPECT_EQ(parts->count("forward"), 6u);
    EXPECT_EQ(parts->count("softmax"), 6u);
    const auto forwards = parts->requests("forward");
    // The sixth forward sends the prompt followed by the five picked 7s.
    EXPECT_EQ(forwards[5]["tokens"], Value({1, 260, 261, 262, 7, 7, 7, 7, 7}));
}

// Missing or non-numeric logits and a missing "y" fail in the readers and name "app". Empty logits
// are blamed on forward itself. A sample id that is a float, beyond 32 bits or missing is refused
// with one message.
TEST(StepsBlock, BrokenAnswersEndTheBlockWithAnErrorNamingThePart) {
    struct Case {
        const char* what;
        std::string part;                    // the part whose answer is broken
        std::function<void(Value&)> breaks;  // what is done to it
        std::string error_part, status;
    } cases[] = {
        {"no logits", "forward", [](Value& a) { a.erase("logits"); }, "app",
         "an answer has no numbers under \"logits\""},
        {"empty logits", "forward", [](Value& a) { a["logits"] = Value::array(); }, "forward",
         "the answer does not fit: \"logits\" is empty"},
        {"logits not numbers", "forward", [](Value& a) { a["logits"][3] = "x"; }, "app",
         "an answer has no numbers under \"logits\""},
        {"sample id a float", "sample", [](Value& a) { a["id"] = 3.0; }, "app",
         "their sample's answer has no id"},
        {"sample id beyond 32 bits", "sample", [](Value& a) { a["id"] = 4294967296ull; }, "app",
         "their sample's answer has no id"},
        {"sample id missing", "sample", [](Value& a) { a.erase("id"); }, "app",
         "their sample's answer has no id"},
        {"softmax without y", "softmax", [](Value& a) { a.erase("y"); }, "app",
         "an answer has no numbers under \"y\""},
    };
    Model m;
    for (const auto& c : cases) {
        // Fresh parts for each case, so the counts and the edit hook start anew.
        auto parts = m.parts();
        parts->edit = [&](std::string_view part, const Value&,
                          Value& answer) -> std::optional<CallError> {
            if (part == c.part) c.breaks(answer);
            return std::nullopt;
        };
        auto out = shared::steps_block(m.ctx(*parts), IDS);
        ASSERT_FALSE(out.ok()) << c.what;
        EXPECT_EQ(out.error().part, c.error_part) << c.what;
        EXPECT_EQ(out.error().status, c.status) << c.what;
    }
}

TEST(StepsBlock, AFailedSoftmaxLeavesNoStepsAtAll) {
    Model m;
    auto parts = m.parts();
    size_t n = 0;
    parts->edit = [&](std::string_view part, const Value&, Value&) -> std::optional<CallError> {
        // The third softmax call, the one for step 2, fails outright.
        if (part == "softmax" && ++n == 3)
            return CallError{"softmax", {"python3"}, "boom", {"trace"}};
        return std::nullopt;
    };
    auto out = shared::steps_block(m.ctx(*parts), IDS);
    ASSERT_FALSE(out.ok());
    // The call's error comes back whole, command and trace included, and none of the two finished
    // steps is returned.
    EXPECT_EQ(out.error(), (CallError{"softmax", {"python3"}, "boom", {"trace"}}));
}
