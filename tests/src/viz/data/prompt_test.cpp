// The "prompt" and "logits" blocks against scripted participant answers.
#include <gtest/gtest.h>

#include "support/fast_participant.hpp"
#include "support/kernel_world.hpp"
#include "support/tmpdir.hpp"
#include "support/viz_fakes.hpp"
#include "viz/data/mod.hpp"

namespace {

using namespace transformer_kolu::viz;
using namespace transformer_kolu::viz::data;
namespace json = qent_core::json;

using kolu_test::J;

using World = kolu_test::KernelWorld;

// With no tokenize part, the block's tokens come from the kernel's own encoder, id and piece pair
// by pair, and the participant is never called. A kernel loaded without a tokenizer file makes the
// block fail, blamed on "kernel".
TEST(PromptBlock, TheKernelTokenizesWhenTheParticipantDoesNot) {
    World w;
    // No list of declared parts is given here, unlike the {"tokenize"} list in the next test, so
    // the block falls back to the kernel.
    kolu_test::ScriptedParts parts([](std::string_view, const Value&) { return kolu_test::called(Value::object()); });
    Ctx ctx{parts, *w.kernel, "There was"};
    auto data = shared::prompt_block(ctx).value();
    EXPECT_EQ(data.at("tokens_by"), "the kernel");
    EXPECT_EQ(data.at("tokens").at(0), J(R"({"id":1,"piece":"<s>"})"));
    auto [ids, pieces] = w.kernel->encoder()->tokens("There was");
    ASSERT_EQ(data.at("tokens").size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(data.at("tokens").at(i).at("id"), ids[i]);
        EXPECT_EQ(data.at("tokens").at(i).at("piece"), pieces[i]);
    }
    EXPECT_EQ(parts.count(), 0);

    // "no.json" does not exist in the world's directory, yet loading still succeeds: the kernel
    // has its model but no tokenizer.
    auto none = kernel::Kernel::load(w.files.model.string(), (w.dir.path() / "no.json").string()).value();
    Ctx bare{parts, *none, "x"};
    auto r = shared::prompt_block(bare);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().part, "kernel");
}

TEST(PromptBlock, TheParticipantsTokensAndPiecesAreKept) {
    World w;
    struct Case {
        const char* answer;
        const char* tokens;  // empty: the error status below
        const char* error;
    };
    // Ids and pieces pair up to the shorter list: two ids with one piece keep one token, and no
    // "pieces" keeps none. A non-string piece becomes "", and "ids" that is not an array fails
    // with the reader's message.
    const Case cases[] = {
        {R"({"ids":[1,7,9],"pieces":["<s>","A","b"]})", R"([{"id":1,"piece":"<s>"},{"id":7,"piece":"A"},{"id":9,"piece":"b"}])", ""},
        {R"({"ids":[1,7],"pieces":["<s>"]})", R"([{"id":1,"piece":"<s>"}])", ""},
        {R"({"ids":[1,7],"pieces":["<s>",5]})", R"([{"id":1,"piece":"<s>"},{"id":7,"piece":""}])", ""},
        {R"({"ids":[1,7]})", "[]", ""},
        {R"({"ids":"1","pieces":[]})", "", "an answer has no ids under \"ids\""},
    };
    for (const auto& c : cases) {
        kolu_test::ScriptedParts parts(
            [&](std::string_view part, const Value& req) {
                // The block asks the participant's tokenize with the prompt text alone.
                EXPECT_EQ(part, "tokenize");
                EXPECT_EQ(req, J(R"({"text":"hi"})"));
                return kolu_test::called(J(c.answer));
            },
            {"tokenize"});
        Ctx ctx{parts, *w.kernel, "hi"};
        auto r = shared::prompt_block(ctx);
        // A non-empty error text marks a case that must fail.
        if (*c.error) {
            ASSERT_FALSE(r.ok()) << c.answer;
            EXPECT_EQ(r.error().status, c.error);
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.answer;
        EXPECT_EQ(r->at("tokens"), J(c.tokens)) << c.answer;
        EXPECT_EQ(r->at("tokens_by"), "their tokenize");
    }
}

// Twelve logits. The shown ones are cut to nine significant digits and printed as floats, while
// softmax receives them unrounded. Probabilities rank high to low, ties by lower id: 0.2 gives 1
// then 3, 0.1 gives 0, 4, 5, then the first five 0.05 ids give 2, 6, 7, 8, 9. That leaves id 10
// and the tiny id 11 outside the ten.
TEST(LogitsBlock, ShowsNineDigitsAndTheTopTenByProbabilityThenId) {
    World w;
    Value sent_to_softmax;
    kolu_test::ScriptedParts parts([&](std::string_view part, const Value& req) {
        if (part == "forward") {
            // The forward request carries exactly the token ids handed to the block.
            EXPECT_EQ(req, J(R"({"tokens":[1,260]})"));
            return kolu_test::called(J(R"({"logits":[1.23456789012,-2,3,0,0,0,0,0,0,0,0,0]})"));
        }
        sent_to_softmax = req;
        return kolu_test::called(J(R"({"y":[0.1,0.2,0.05,0.2,0.1,0.1,0.05,0.05,0.05,0.05,0.05,0.0000049]})"));
    });
    Ctx ctx{parts, *w.kernel, "T"};
    auto data = shared::logits_block(ctx, {1, 260}).value();
    EXPECT_EQ(json::to_string(data.at("logits")),
              "[1.23456789,-2.0,3.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]");
    // The softmax gets the participant's own numbers.
    EXPECT_EQ(json::to_string(sent_to_softmax.at("x").at(0)), "1.23456789012");
    std::vector<uint64_t> ids;
    for (const auto& e : data.at("softmax_top10")) ids.push_back(e.at("id").get<uint64_t>());
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 3, 0, 4, 5, 2, 6, 7, 8, 9}));
    // Each entry pairs the id with its probability and its piece from the kernel's tokenizer.
    EXPECT_EQ(data.at("softmax_top10").at(0), J(R"({"id":1,"p":0.2,"piece":"<s>"})"));
}

// A missing or non-numeric "logits" and a non-array "y" each fail with the reader's message, while
// an empty "y" still succeeds. A call error from forward becomes the block's error with its part
// kept.
TEST(LogitsBlock, FailuresEndTheBlock) {
    World w;
    struct Case {
        const char* forward;
        const char* softmax;
        std::string status;
    };
    const Case cases[] = {
        {R"({"nologits":1})", R"({"y":[1]})", "an answer has no numbers under \"logits\""},
        {R"({"logits":[1,"a"]})", R"({"y":[1]})", "an answer has no numbers under \"logits\""},
        {R"({"logits":[1]})", R"({"y":{}})", "an answer has no numbers under \"y\""},
        {R"({"logits":[1,2,3]})", R"({"y":[]})", ""},
    };
    for (const auto& c : cases) {
        kolu_test::ScriptedParts parts([&](std::string_view part, const Value&) {
            // The forward answer goes to the part named "forward" and the softmax answer to every
            // other call.
            return kolu_test::called(J(part == "forward" ? c.forward : c.softmax));
        });
        Ctx ctx{parts, *w.kernel, "T"};
        auto r = shared::logits_block(ctx, {1, 2});
        if (c.status.empty()) {
            // A short softmax answer ranks what it has; nothing reads beyond it.
            ASSERT_TRUE(r.ok());
            EXPECT_TRUE(r->at("softmax_top10").empty());
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().status, c.status);
    }
    kolu_test::ScriptedParts failing([](std::string_view part, const Value&) -> parts::CallResult {
        return qent_core::err(parts::CallError{std::string(part), {"f"}, "TIMEOUT", {}});
    });
    Ctx ctx{failing, *w.kernel, "T"};
    // The block returns the first call's error, so the part it names is "forward".
    EXPECT_EQ(shared::logits_block(ctx, {1, 2}).error().part, "forward");
}

}  // namespace
