// The "ch3" block on a four-layer model with an in-process participant: the checks of a right
// participant and of wrong ones, the calls it makes, and every answer of the wrong shape ending the
// block with an error charged to the part that gave it.
#include "viz/data/ch3/mod.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "src/viz/data/ch3/world.hpp"
#include "viz/data/mod.hpp"

namespace {

namespace data = transformer_kolu::viz::data;
namespace ch3 = transformer_kolu::viz::data::ch3;
using ch3_test::ReferenceParts;
using qent_core::json::Value;
using Edit = ReferenceParts::Edit;

// Five ids make the prompt, so the error texts below say "for 5 tokens" and the last position
// shown is 4.
const std::vector<uint32_t> kIds{1, 50, 72, 100, 250};

// Runs chapter 3 alone with only the token ids in the shared input. The default is kIds, so a case
// that passes no ids gets the five-token prompt.
data::Outcome build(const ch3_test::World& w, ReferenceParts& parts,
                    const std::vector<uint32_t>& ids = kIds) {
    return ch3::build(w.ctx(parts), data::Shared{ids, {}, {}});
}

// A request without a "layer" field reads as 99, so it matches none of the layers 1 to 3 that the
// edits below pick out.
bool is_layer(const Value& request, unsigned layer) { return request.value("layer", 99u) == layer; }

// Drops the last value of every row of answer[key].
void trim_rows(Value& answer, const char* key) {
    // Each row of 16 values becomes 15, which is the width the "15 values" errors below expect.
    for (auto& row : answer[key]) row.erase(row.size() - 1);
}

// Builds answers of the right shape (n rows of width zeros) so that the calls after a wrong one
// are not the ones that fail.
Value rows_of_zeros(size_t n, size_t width) {
    Value rows = Value::array();
    for (size_t i = 0; i < n; ++i) rows.push_back(std::vector<double>(width, 0.0));
    return rows;
}

// In the count below, the second entries add to 4+5+1+10 = 20, which is 3n+5 for n = 5. Each first
// entry is twice its second.
TEST(Ch3Block, ARightParticipantPassesEveryCheckIn3nPlus5Calls) {
    ch3_test::World w;
    ReferenceParts parts(w.model);
    Value tokens = Value::array();
    for (uint32_t id : kIds) tokens.push_back(Value{{"id", id}, {"piece", "p"}});
    data::BlockRequest request;
    request.blocks["prompt"]["tokens"] = tokens;
    // The prompt's tokens go in under blocks["prompt"]["tokens"], as {"id", "piece"} objects, one
    // per id in kIds.
    auto run = data::run_block(parts, *w.kernel, "", "ch3", request);
    ASSERT_TRUE(run.outcome.ok()) << run.outcome.error().status;
    EXPECT_EQ(qent_core::json::to_string(run.calls),
              R"({"block":[8,4],"ffn":[10,5],"mha":[2,1],"rmsnorm":[20,10]})");
    // The participant's own tally has to agree with the count data::expected gives for "ch3" at
    // five tokens.
    EXPECT_EQ(parts.total(), data::expected("ch3", kIds.size()));

    const Value& d = *run.outcome;
    std::vector<std::string> keys;
    for (const auto& [k, v] : d.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ch33", "ch34", "more", "verify"}));
    EXPECT_EQ(qent_core::json::to_string(d["verify"]),
              R"({"block3_rebuilt":true,"ffn_net":true,"ffn_rebuilt":true})");

    const Value& ch34 = d["ch34"];
    EXPECT_EQ(qent_core::json::to_string(ch34["calls"]),
              R"({"block":[6,3],"ffn":[2,1],"mha":[2,1],"rmsnorm":[12,6]})");
    EXPECT_EQ(ch34["tokens"][0], "<s>");
    // Position 4 is the last of the five. A one-token prompt shows position 0 instead.
    EXPECT_EQ(ch34["rmsnorm"]["pos"], 4u);
    EXPECT_EQ(ch34["rmsnorm"]["g"].size(), 16u);
    // The shown 1/rms is the one their rmsnorm applies: epsilon 1e-5 inside the root, so that
    // x * inv_rms * g gives their y.
    const Value& norm = ch34["rmsnorm"];
    // Worked example: for mean_square 1.0, inv_rms = 1/sqrt(1.00001) ≈ 0.999995. The tolerance is
    // relative, at 1e-12 of inv.
    const double ms = norm["mean_square"].get<double>(), inv = norm["inv_rms"].get<double>();
    EXPECT_NEAR(inv, 1.0 / std::sqrt(ms + 1e-5), 1e-12 * inv);
    for (size_t j = 0; j < 16; ++j)
        EXPECT_NEAR(norm["y"][j].get<double>(),
                    norm["x"][j].get<double>() * inv * norm["g"][j].get<double>(), 2e-4)
            << j;
    // The gate has 32 values, twice the model width of 16 that every row check below uses.
    EXPECT_EQ(ch34["ffn"]["gate"].size(), 32u);
    EXPECT_LT(ch34["ffn"]["max_abs_diff_rebuilt_vs_theirs"].get<double>(), 1e-4);
    EXPECT_EQ(ch34["net"]["hid"].size(), 9u);
    const Value& checks = d["ch33"]["checks"];
    EXPECT_LT(checks["y_vs_their_block_max_abs"].get<double>(), 1e-4);
    EXPECT_LT(checks["f_vs_kernel_w2_act_max_abs"].get<double>(), 1e-4);
    EXPECT_LT(checks["drawn_gate_up_vs_weight_rows_max_abs"].get<double>(), 1e-4);
    const Value& stages = d["more"]["rmsnorm_stages"];
    EXPECT_EQ(stages["g_top"].size(), 5u);
    EXPECT_EQ(stages["xn"].size(), 16u);
    // These gains come from other layers and the final norm. Each of them needs only a numeric
    // mean.
    for (const char* g : {"layers.0.rms_att", "layers.3.rms_ffn", "rms_final"})
        EXPECT_TRUE(stages["other_gains"][g]["mean"].is_number()) << g;
    // x . inv is the unit-mean-square row: its rms is 1 up to the epsilon.
    EXPECT_NEAR(stages["xn_rms"].get<double>(), 1.0, 1e-4);
    EXPECT_EQ(stages["inv"].get<double>(), data::round(5, inv));  // the strip's 1/rms, the same one

    // Building the envelope moves "verify" out of "data" and places it next to it, unchanged.
    Value env = data::block_json("ch3", run.outcome, run.calls, run.ms);
    EXPECT_FALSE(env["data"].contains("verify"));
    EXPECT_EQ(env["verify"], d["verify"]);
}

// One token gives 3·1+5 = 8 participant calls in all, and rmsnorm is called [4,2] where five
// tokens called it [12,6].
TEST(Ch3Block, AOneTokenPromptShowsItsOnlyPosition) {
    ch3_test::World w;
    ReferenceParts parts(w.model);
    auto out = build(w, parts, {1});
    ASSERT_TRUE(out.ok()) << out.error().status;
    EXPECT_EQ((*out)["ch34"]["calls"]["rmsnorm"], Value::array({4u, 2u}));
    EXPECT_EQ((*out)["ch34"]["rmsnorm"]["pos"], 0u);
    EXPECT_EQ((*out)["verify"]["block3_rebuilt"], true);
    EXPECT_EQ(parts.total(), 8u);
}

// Chapter 3 reads layer 3, which a three-layer model lacks. The block therefore refuses before it
// asks the participant anything, and the total stays 0.
TEST(Ch3Block, AModelOfThreeLayersEndsItBeforeAnyCall) {
    ch3_test::World w(ch3_test::small_model(3));
    ReferenceParts parts(w.model);
    auto out = build(w, parts);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), data::app_error("chapter 3 reads layer 3; the model has 3"));
    EXPECT_EQ(parts.total(), 0u);

    // The same parts serve this second build. An empty prompt is refused with its own text.
    auto none = build(w, parts, {});
    EXPECT_EQ(none.error(), data::app_error("chapter 3 needs the prompt's tokens: there are none"));
}

// A ReLU in place of SiLU in their ffn still gives answers of the right shape, so the block
// succeeds with all 20 calls. Only the ffn checks fail.
TEST(Ch3Block, AReluFfnFailsTheRebuiltFfnAndShowsWhere) {
    ch3_test::World w;
    ReferenceParts parts(w.model, {{"ffn", ch3_test::ref::Mutation::ReluNotSilu}});
    auto out = build(w, parts);
    ASSERT_TRUE(out.ok()) << out.error().status;
    EXPECT_EQ((*out)["verify"]["ffn_rebuilt"], false);
    EXPECT_GT((*out)["ch34"]["ffn"]["max_abs_diff_rebuilt_vs_theirs"].get<double>(), 1e-3);
    EXPECT_GT((*out)["ch33"]["checks"]["f_vs_kernel_w2_act_max_abs"].get<double>(), 1e-3);
    EXPECT_EQ(parts.total(), 20u);
}

TEST(Ch3Block, AnFfnOffByAThousandthFailsOnlyItsCheck) {
    ch3_test::World w;
    // Every value of every ffn answer is raised by 0.001. The rebuilt-vs-theirs difference then
    // comes out within 2e-5 of that step.
    Edit off = [](std::string_view part, size_t, const Value&, Value& a) -> std::optional<std::string> {
        if (part == "ffn")
            for (auto& v : a["y"]) v = v.get<double>() + 0.001;
        return std::nullopt;
    };
    ReferenceParts parts(w.model, {}, off);
    auto out = build(w, parts);
    ASSERT_TRUE(out.ok()) << out.error().status;
    EXPECT_EQ((*out)["verify"]["ffn_rebuilt"], false);
    EXPECT_NEAR((*out)["ch34"]["ffn"]["max_abs_diff_rebuilt_vs_theirs"].get<double>(), 0.001, 2e-5);
    // y is h + their f, so the block's own output is off by as much.
    EXPECT_EQ((*out)["verify"]["block3_rebuilt"], false);
}

TEST(Ch3Block, AShortRowOfTheLayerOutputIsOnlyAFailingCheck) {
    ch3_test::World w;
    // At layer 3, row 1 loses its 16th value. A short row there is reported as a failed check, not
    // as an error.
    Edit shorter = [](std::string_view part, size_t, const Value& req, Value& a) -> std::optional<std::string> {
        if (part == "block" && is_layer(req, 3)) a["ys"][1].erase(15);
        return std::nullopt;
    };
    ReferenceParts parts(w.model, {}, shorter);
    auto out = build(w, parts);
    ASSERT_TRUE(out.ok()) << out.error().status;
    EXPECT_EQ(qent_core::json::to_string((*out)["verify"]),
              R"({"block3_rebuilt":false,"ffn_net":true,"ffn_rebuilt":true})");
}

TEST(Ch3Block, AnswersOfTheWrongShapeAreChargedToTheirPart) {
    struct Case {
        const char* what;
        Edit edit;
        data::CallError error;
        // A count of 0 skips the exact-count check below.
        size_t calls;  // participant calls made before the block ended
    };
    const Case cases[] = {
        {"layer 3 answers a row short of the tokens: the mha still runs",
         [](std::string_view part, size_t, const Value& req, Value& a) -> std::optional<std::string> {
             // Erasing row 4 leaves four rows for five tokens. This is charged to the app, not to
             // the block, and the mha call still runs, for 10 calls.
             if (part == "block" && is_layer(req, 3)) a["ys"].erase(4);
             return std::nullopt;
         },
         data::app_error("their block answered 4 rows for 5 tokens"), 10},
        {"the mha answers six rows",
         [](std::string_view part, size_t, const Value&, Value& a) -> std::optional<std::string> {
             if (part == "mha") a["ys"].push_back(a["ys"][0]);
             return std::nullopt;
         },
         data::app_error("their mha answered 6 rows for 5 tokens"), 10},
        {"layer 2 answers four rows, layer 3 and the mha five",
         [](std::string_view part, size_t, const Value& req, Value& a) -> std::optional<std::string> {
             // When layer 2 is short, the error names layer 2 and is charged to "block", even
             // though layer 3 and the mha answer six rows each. It ends after 9 calls.
             if (part == "block" && is_layer(req, 2)) a["ys"].erase(4);
             if ((part == "block" && is_layer(req, 3)) || part == "mha") a["ys"].push_back(a["ys"][0]);
             return std::nullopt;
         },
         data::CallError{"block", {}, "their block answered 4 rows for 5 tokens at layer 2", {}}, 9},
        {"layer 2 answers rows of 15 values",
         [](std::string_view part, size_t, const Value& req, Value& a) -> std::optional<std::string> {
             // Only layer 2 is wrong. The other edits keep later answers at 16 values, so the
             // error that is reported has to come from the width layer 3 takes.
             if (part == "block" && is_layer(req, 2)) trim_rows(a, "ys");
             // The rest answers as if nothing were wrong.
             if (part == "block" && is_layer(req, 3)) a = Value{{"ys", rows_of_zeros(5, 16)}};
             // Where an rmsnorm answer is null it is given 15 ones, so it still carries a "y".
             if (part == "rmsnorm" && a.is_null()) a = Value{{"y", std::vector<double>(15, 1.0)}};
             if (part == "mha") a = Value{{"ys", rows_of_zeros(5, 16)}};
             return std::nullopt;
         },
         data::CallError{"block", {}, "their block answered 15 values at layer 2, layer 3 takes 16", {}}, 10},
        {"the mha answers rows of 15 values",
         [](std::string_view part, size_t, const Value&, Value& a) -> std::optional<std::string> {
             if (part == "mha") trim_rows(a, "ys");
             return std::nullopt;
         },
         data::CallError{"mha", {}, "their mha answered 15 values, layer 3 takes 16", {}}, 10},
        {"the rmsnorm of h answers 15 values: the ffn is not asked",
         [](std::string_view part, size_t nth, const Value&, Value& a) -> std::optional<std::string> {
             // From the sixth rmsnorm answer on (nth counts from 0), each loses its 16th value.
             // Per the case name, the ffn is then never asked, and the block ends after 15 calls.
             if (part == "rmsnorm" && nth >= 5) a["y"].erase(15);
             return std::nullopt;
         },
         data::CallError{"rmsnorm", {}, "their rmsnorm answered 15 values, layer 3 takes 16", {}}, 15},
        {"the rmsnorm of h answers without a y",
         [](std::string_view part, size_t nth, const Value&, Value& a) -> std::optional<std::string> {
             // Only one answer, the eighth rmsnorm answer (nth counts from 0), lacks "y". That
             // missing field is reported as an app error, not charged to rmsnorm.
             if (part == "rmsnorm" && nth == 7) a = Value{{"why", 1}};
             return std::nullopt;
         },
         data::app_error("an answer has no numbers under \"y\""), 15},
        {"the ffn answers 17 values",
         [](std::string_view part, size_t, const Value&, Value& a) -> std::optional<std::string> {
             if (part == "ffn") a["y"].push_back(0.5);
             return std::nullopt;
         },
         data::CallError{"ffn", {}, "their ffn answered 17 values, layer 3 takes 16", {}}, 20},
        {"an ffn call fails",
         [](std::string_view part, size_t, const Value&, Value&) -> std::optional<std::string> {
             // When an edit returns text, the call fails with that text. The expected error comes
             // from ReferenceParts::failure with the same part and text.
             if (part == "ffn") return "exit status 1";
             return std::nullopt;
         },
         ReferenceParts::failure("ffn", "exit status 1"), 0},
        {"the layer 1 call fails",
         [](std::string_view part, size_t, const Value& req, Value&) -> std::optional<std::string> {
             // The first layer-1 block call fails, after 2 participant calls have been made.
             if (part == "block" && is_layer(req, 1)) return "timed out";
             return std::nullopt;
         },
         ReferenceParts::failure("block", "timed out"), 2},
    };
    for (const auto& c : cases) {
        ch3_test::World w;
        // A fresh world and fresh parts for each case keep one case's call counts out of the next.
        ReferenceParts parts(w.model, {}, c.edit);
        auto out = build(w, parts);
        ASSERT_FALSE(out.ok()) << c.what;
        // On a mismatch, the part and status that did come back are printed next to the case's
        // description.
        EXPECT_EQ(out.error(), c.error) << c.what << ": " << out.error().part << " " << out.error().status;
        // A failing ffn batch may stop early; elsewhere the count is exact.
        if (c.calls) {
            EXPECT_EQ(parts.total(), c.calls) << c.what;
        }
    }
}

}  // namespace
