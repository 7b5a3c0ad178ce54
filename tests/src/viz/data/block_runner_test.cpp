// The block runner: dispatch, what builders take from earlier blocks, call summaries, envelope.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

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

// Builds a prompt block of `n` tokens with ids 1..n and piece "p". The first token stands for <s>,
// so `prompt_of(3)` is two tokens after <s>.
Value prompt_of(size_t n) {
    Value tokens = Value::array();
    for (size_t i = 0; i < n; ++i) tokens.push_back({{"id", i + 1}, {"piece", "p"}});
    return {{"prompt", {{"tokens", tokens}}}};
}

TEST(BlockRunner, UnknownNamesAreQuoted) {
    World w;
    // Every part answers with an empty object. These parts are never reached, since the name is
    // rejected first.
    kolu_test::ScriptedParts parts([](std::string_view, const Value&) { return kolu_test::called(Value::object()); });
    const std::pair<const char*, const char*> cases[] = {
        {"Lens", "no block is called \"Lens\""},
        {"a\"b\\c\td\n", "no block is called \"a\\\"b\\\\c\\td\\n\""},
        {"x\x01", "no block is called \"x\\u{1}\""},
    };
    for (const auto& [name, status] : cases) {
        auto r = run_block(parts, *w.kernel, "p", name, {});
        ASSERT_FALSE(r.outcome.ok());
        EXPECT_EQ(r.outcome.error(), (parts::CallError{"app", {}, status, {}}));
        EXPECT_EQ(r.calls, Value::object());
    }
}

TEST(BlockRunner, ReadsTheEarlierBlocks) {
    struct Case {
        Value blocks;
        std::string error;  // empty: read
    };
    // A prompt needs 2 to 16 tokens, that is 1 to 15 after <s>. `prompt_of(17)` reports 16 and
    // `prompt_of(0)` reports 0. An id must be a non-negative integer: 7.0 and -1 both count as
    // missing.
    const Case cases[] = {
        {Value::object(), "the prompt block has no tokens"},
        {J(R"({"prompt":{"tokens":{}}})"), "the prompt block has no tokens"},
        {prompt_of(17), "the prompt is 16 tokens after <s>: the page draws prompts of 1 to 15"},
        {prompt_of(1), "the prompt is 0 tokens after <s>: the page draws prompts of 1 to 15"},
        {prompt_of(0), "the prompt is 0 tokens after <s>: the page draws prompts of 1 to 15"},
        {J(R"({"prompt":{"tokens":[{"id":1},{"id":7.0}]}})"), "the prompt block has a token without an id"},
        {J(R"({"prompt":{"tokens":[{"id":1},{"id":-1}]}})"), "the prompt block has a token without an id"},
        {J(R"({"prompt":{"tokens":[{"id":1},{"piece":"x"}]}})"), "the prompt block has a token without an id"},
        {prompt_of(2), ""},
        {prompt_of(16), ""},
    };
    for (const auto& c : cases) {
        auto s = read_shared(c.blocks);
        if (c.error.empty()) {
            EXPECT_TRUE(s.ok()) << c.blocks;
        } else {
            ASSERT_FALSE(s.ok()) << c.blocks;
            EXPECT_EQ(s.error().status, c.error);
            EXPECT_EQ(s.error().part, "app");
        }
    }
    // A missing piece reads as "". Steps without an integer `chosen` are dropped: 4, a step with
    // no `chosen`, 2.0 and 8 give picks {4, 8}. A request with no steps block gives no picks.
    auto s = read_shared(J(R"({"prompt":{"tokens":[{"id":1,"piece":"<s>"},{"id":9}]},
                               "steps":{"steps":[{"chosen":4},{"other":1},{"chosen":2.0},{"chosen":8}]}})"))
                 .value();
    EXPECT_EQ(s.ids, (std::vector<uint32_t>{1, 9}));
    EXPECT_EQ(s.pieces, (std::vector<std::string>{"<s>", ""}));
    EXPECT_EQ(s.picks, (std::vector<uint32_t>{4, 8}));
    EXPECT_TRUE(read_shared(prompt_of(3))->picks.empty());
}

TEST(BlockRunner, AnExceptionStopsTheBlockWithItsCallsCounted) {
    World w;
    // The forward call succeeds with 30 as its recorded cost, then softmax throws a standard
    // exception.
    kolu_test::ScriptedParts parts([](std::string_view part, const Value&) -> parts::CallResult {
        if (part == "softmax") throw std::out_of_range("vector::_M_range_check: __n (which is 9)");
        return kolu_test::called(J(R"({"logits":[1,2]})"), 30);
    });
    auto r = run_block(parts, *w.kernel, "p", "logits", {{}, prompt_of(3)});
    ASSERT_FALSE(r.outcome.ok());
    // The exception's message is wrapped into an "app"-style stop message. Calls made before the
    // throw are still summarized: forward once with 30. The throwing softmax call is not counted.
    EXPECT_EQ(r.outcome.error().status,
              "the logits block stopped: vector::_M_range_check: __n (which is 9)");
    EXPECT_EQ(r.calls, J(R"({"forward":[30,1]})"));
}

// Every block drawn from the prompt, given answers without the members it reads (or a model smaller
// than its chapter draws), ends with an "app" error that says what was missing.
TEST(BlockRunner, BlocksThatCannotBeDrawnEndWithAnAppError) {
    // With every answer empty, each dependent block fails. The blocks with no dependencies, such
    // as the prompt, are skipped because they read no answers.
    World w;  // 2 layers, dim 8, 2 heads, 32 positions
    kolu_test::ScriptedParts parts([](std::string_view, const Value&) { return kolu_test::called(Value::object()); });
    const std::map<std::string_view, std::string> statuses = {
        {"logits", "an answer has no numbers under \"logits\""},
        {"steps", "an answer has no numbers under \"logits\""},
        {"checks", "an answer has no rows under \"ys\""},
        {"lens", "an answer has no rows under \"ys\""},
        {"ch2", "chapter 2 needs 1.1's greedy picks: there are none"},
        {"ch3", "chapter 3 reads layer 3; the model has 2"},
        {"ch4",
         "chapter 4 draws one key per head, head 4 and positions up to 254: this model has 2 "
         "layers, dim 8, 2 heads, 2 key heads and 32 positions"},
    };
    size_t checked = 0;
    for (const Block& b : blocks()) {
        if (b.dependencies().empty()) continue;
        auto r = run_block(parts, *w.kernel, "p", b.name, {{}, prompt_of(3)});
        ASSERT_FALSE(r.outcome.ok()) << b.name;
        EXPECT_EQ(r.outcome.error().part, "app") << b.name;
        EXPECT_FALSE(r.outcome.error().status.empty()) << b.name;
        if (auto it = statuses.find(b.name); it != statuses.end()) {
            EXPECT_EQ(r.outcome.error().status, it->second) << b.name;
            ++checked;
        }
    }
    // `checked` proves that every name in `statuses` really is a row of the table, so a renamed
    // block cannot silently skip its exact-message check.
    EXPECT_EQ(checked, statuses.size());
}

TEST(BlockRunner, CallsSummarySumsPerPart) {
    World w;
    int forwards = 0;
    kolu_test::ScriptedParts inner([&](std::string_view part, const Value&) -> parts::CallResult {
        if (part == "softmax") return qent_core::err(parts::CallError{"softmax", {}, "x", {}});
        // The first forward costs 120 and the second 80, so the summary must add them to 200.
        return kolu_test::called(Value::object(), forwards++ == 0 ? 120 : 80);
    });
    Scoped scoped(inner);
    scoped.call("forward", Value::object());
    scoped.call("forward", Value::object());
    scoped.call("softmax", Value::object());
    // Each part maps to a pair whose second element is its call count. A failed softmax call still
    // counts once, and only parts that were called appear, hence two keys.
    Value calls = calls_json(scoped);
    EXPECT_EQ(calls.at("forward"), J("[200,2]"));
    EXPECT_EQ(calls.at("softmax").at(1), 1);
    EXPECT_EQ(calls.size(), 2u);
}

TEST(BlockRunner, EnvelopeByteForByte) {
    Value calls = J(R"({"forward":[12,1]})");
    Outcome with_verify = J(R"({"z":1,"verify":{"ok":true},"a":[0.5]})");
    // Keys come out sorted. A `verify` member is lifted out of the data to the top level, and it
    // is {} when absent. A failure replaces `data` with an `error` object built from the CallError
    // and drops `verify`.
    EXPECT_EQ(json::to_string(block_json("logits", with_verify, calls, 15)),
              R"({"calls":{"forward":[12,1]},"data":{"a":[0.5],"z":1},"ms":15,"name":"logits","ok":true,"verify":{"ok":true}})");
    Outcome without = J(R"({"tokens":[]})");
    EXPECT_EQ(json::to_string(block_json("prompt", without, Value::object(), 0)),
              R"({"calls":{},"data":{"tokens":[]},"ms":0,"name":"prompt","ok":true,"verify":{}})");
    Outcome failed = qent_core::err(parts::CallError{"forward", {"python3", "f.py"}, "TIMEOUT", {"x"}});
    EXPECT_EQ(json::to_string(block_json("logits", failed, calls, 7)),
              R"({"calls":{"forward":[12,1]},"error":{"argv":["python3","f.py"],"part":"forward","status":"TIMEOUT","stderr_tail":["x"]},"ms":7,"name":"logits","ok":false})");
}

TEST(BlockRunner, ExpectedCalls) {
    const std::tuple<const char*, uint64_t, uint64_t> cases[] = {
        {"prompt", 0, 1}, {"logits", 5, 2}, {"steps", 5, 72}, {"checks", 5, 11},
        {"lens", 5, 86}, {"ch2", 5, 30}, {"ch3", 5, 20}, {"ch4", 3, 784}, {"foo", 9, 0},
    };
    // Each tuple is a block name, an `n`, and the call count expected for them. An unknown name
    // such as "foo" expects 0 calls.
    for (const auto& [name, n, want] : cases) EXPECT_EQ(expected(name, n), want) << name;
}

}  // namespace
