// Every answer check of the part runner, its call records and the memo's key text.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "support/kernel_world.hpp"
#include "viz/parts/mod.hpp"

namespace {

using namespace transformer_kolu::viz::parts;
namespace json = qent_core::json;

using kolu_test::J;

// One row: the part, its request, the answer, and the expected message.
struct CheckCase {
    const char* part;
    const char* request;
    const char* answer;
    std::optional<std::string> message;  // none: the answer fits
};

// From the rows: ids must be non-negative integers below 2^32 written without a fraction. Pieces
// must match ids one for one, and there must be at least one. softmax checks y's length only when
// x is an array. rope checks q before k. block checks row widths only when xs holds rows. sample
// needs id below the logit count, and generate at most max_new tokens. story accepts anything.
TEST(AnswerChecks, EveryMessageOfTheTable) {
    const CheckCase cases[] = {
        {"tokenize", R"({"text":"a"})", R"({"ids":[1,2],"pieces":["<s>","a"]})", std::nullopt},
        {"tokenize", "{}", R"({"ids":[1,2.0],"pieces":["<s>","a"]})", "\"ids\" must be an array of token ids"},
        {"tokenize", "{}", R"({"ids":[1,-2],"pieces":["<s>","a"]})", "\"ids\" must be an array of token ids"},
        {"tokenize", "{}", R"({"ids":[4294967296],"pieces":["a"]})", "\"ids\" must be an array of token ids"},
        {"tokenize", "{}", R"({"pieces":["a"]})", "\"ids\" must be an array of token ids"},
        {"tokenize", "{}", R"({"ids":[1],"pieces":[3]})", "\"pieces\" must be an array of strings"},
        {"tokenize", "{}", R"({"ids":[1]})", "\"pieces\" must be an array of strings"},
        {"tokenize", "{}", R"({"ids":[],"pieces":[]})", "0 ids and 0 pieces: expected one piece per id, BOS first"},
        {"tokenize", "{}", R"({"ids":[1,5],"pieces":["<s>"]})", "2 ids and 1 pieces: expected one piece per id, BOS first"},
        {"softmax", R"({"x":[1,2,3,4]})", R"({"y":[0.1,0.2,0.3]})", "\"y\" has 3 numbers, expected 4"},
        {"softmax", R"({"x":[1,2]})", R"({"y":[0.1,0.9]})", std::nullopt},
        {"softmax", R"({"x":"no"})", R"({"y":[0.1,0.2,0.3]})", std::nullopt},
        {"rmsnorm", R"({"x":[1]})", R"({"z":[1]})", "the answer has no \"y\""},
        {"ffn", R"({"x":[]})", R"({"y":[]})", "\"y\" is empty"},
        {"ffn", "{}", R"({"y":5})", "\"y\" must be an array of numbers"},
        {"ffn", "{}", R"({"y":[1,"2"]})", "\"y\"[1] is not a finite number: \"2\""},
        {"ffn", "{}", R"({"y":[1,null]})", "\"y\"[1] is not a finite number: null"},
        {"ffn", "{}", R"({"y":[-1,2.5,3]})", std::nullopt},
        {"attention_head", R"({"q":[1,2]})", R"({"y":[1]})", "\"y\" has 1 numbers, expected 2"},
        {"rope", R"({"q":[1,2],"k":[3,4]})", R"({"q":[1],"k":[3,4]})", "\"q\" has 1 numbers, expected 2"},
        {"rope", R"({"q":[1,2],"k":[3,4]})", R"({"q":[1,2],"k":[3]})", "\"k\" has 1 numbers, expected 2"},
        {"rope", R"({"q":[1,2],"k":[3,4]})", R"({"q":[1,2]})", "the answer has no \"k\""},
        {"mha", R"({"xs":[[1,2]]})", R"({"ys":{}})", "\"ys\" must be an array of rows"},
        {"mha", R"({"xs":[[1,2],[3,4]]})", R"({"ys":[[1,2]]})", "\"ys\" has 1 rows, expected 2 (one per row of xs)"},
        {"block", R"({"xs":[[1,2],[3,4]]})", R"({"ys":[[1,2],[3]]})", "ys[1] has 1 numbers, expected 2"},
        {"block", R"({"xs":[[1,2]]})", R"({"ys":[[1,true]]})", "ys[0][1] is not a finite number: true"},
        {"block", R"({"xs":[5]})", R"({"ys":[[1,2,3]]})", std::nullopt},
        {"block", "{}", R"({"ys":[[1],[2,3]]})", std::nullopt},
        {"forward", R"({"tokens":[1]})", R"({"logits":[]})", "\"logits\" is empty"},
        {"forward", R"({"tokens":[1]})", R"({"logits":[1,2,3]})", std::nullopt},
        {"sample", R"({"logits":[1,2]})", R"({"id":2})", "\"id\" is 2, but there are only 2 logits"},
        {"sample", R"({"logits":[1,2]})", R"({"id":1})", std::nullopt},
        {"sample", "{}", R"({"id":-1})", "\"id\" must be a token id"},
        {"sample", "{}", R"({"id":1.0})", "\"id\" must be a token id"},
        {"generate", R"({"max_new":1})", R"({"tokens":[5,6]})", "2 tokens, but max_new is 1"},
        {"generate", "{}", R"({"tokens":[5,6,7]})", std::nullopt},
        {"generate", "{}", R"({"tokens":"abc"})", "\"tokens\" must be an array of token ids"},
        {"story", "{}", R"({"anything":1})", std::nullopt},
    };
    for (const auto& c : cases) {
        // Labels each failure with the part and the answer text.
        SCOPED_TRACE(std::string(c.part) + " " + c.answer);
        EXPECT_EQ(check_answer(c.part, J(c.request), J(c.answer)), c.message);
    }
}

// With 32000 logits, 31999 is the last valid id and 32000 is one past the end.
TEST(AnswerChecks, SampleAtTheEdgeOfTheVocabulary) {
    Value logits = Value::array();
    for (int i = 0; i < 32000; ++i) logits.push_back(0.0);
    Value req = {{"logits", logits}};
    EXPECT_TRUE(check_answer("sample", req, J(R"({"id":32000})")).has_value());
    EXPECT_FALSE(check_answer("sample", req, J(R"({"id":31999})")).has_value());
}

TEST(CallRecords, UndeclaredNamesTheManifestOrRefusesStoryAndBuild) {
    // story and build get a refusal naming them. The match is case-sensitive, so "Story" gets the
    // manifest message, and part carries the name unchanged.
    EXPECT_EQ(undeclared("story").status, "\"story\" is not a part: viz never calls it");
    EXPECT_EQ(undeclared("build").status, "\"build\" is not a part: viz never calls it");
    EXPECT_EQ(undeclared("Story").status, "not declared in kolu/parts.json");
    EXPECT_EQ(undeclared("rope").part, "rope");
}

TEST(CallRecords, JsonFormsHaveSortedKeys) {
    CallError e{"softmax", {"python3", "s.py"}, "bad\nworse", {"tail"}};
    // Keys come out in alphabetical order whatever the field order, and the newline in status is
    // escaped.
    EXPECT_EQ(json::to_string(e.json()),
              R"({"argv":["python3","s.py"],"part":"softmax","status":"bad\nworse","stderr_tail":["tail"]})");
    // By the expected JSON, the positional fields are part, via, seq, ms, at, ok and cached.
    Logged l{"forward", "logits", 3, 120, 7, true, false};
    EXPECT_EQ(json::to_string(l.json()),
              R"({"at":7,"cached":false,"ms":120,"ok":true,"part":"forward","seq":3,"via":"logits"})");
}

TEST(CallRecords, LogNumbersEntriesAndSinceCopiesTheRest) {
    // push numbers entries from 0; since(n) copies the entries whose seq is at least n, and
    // nothing when n is at or past the end.
    CallLog log;
    EXPECT_EQ(log.push("a", 1, true, false, "prompt"), 0u);
    EXPECT_EQ(log.push("b", 2, false, false, "page"), 1u);
    EXPECT_EQ(log.push("c", 3, true, true, "logits"), 2u);
    auto from1 = log.since(1).entries;
    ASSERT_EQ(from1.size(), 2u);
    EXPECT_EQ(from1[0].part, "b");
    EXPECT_EQ(from1[1].seq, 2u);
    EXPECT_EQ(log.since(0).entries.size(), 3u);
    EXPECT_TRUE(log.since(3).entries.empty());
    EXPECT_TRUE(log.since(1000).entries.empty());
}

// Pushed more than twice over the kept number: only the newest entries stay, numbered on from
// where the log began, and every cursor learns how many of its entries are gone.
TEST(CallRecords, TheLogKeepsTheNewestEntriesAndCountsTheDroppedFromACursor) {
    CallLog log;
    // With K = kCallLogKeep, total is 2K+3 and first is K+3. A cursor at 0 receives entries first
    // through total-1 and learns that first entries are gone; a cursor at first-1 lost just one.
    const uint64_t total = 2 * kCallLogKeep + 3;
    const uint64_t first = total - kCallLogKeep;  // the oldest kept seq
    for (uint64_t i = 0; i < total; ++i) {
        ASSERT_EQ(log.push(std::to_string(i), i, true, false, "page"), i);
    }
    struct Case {
        const char* what;
        uint64_t cursor;
        uint64_t from;  // the first seq given, or `total` when none
        uint64_t dropped;
    };
    const Case cases[] = {
        {"a cursor at the start", 0, first, first},
        {"a cursor just behind the kept", first - 1, first, 1},
        {"a cursor at the oldest kept", first, first, 0},
        {"a cursor inside the kept", first + 7, first + 7, 0},
        {"a cursor at the newest", total - 1, total - 1, 0},
        {"a cursor past the end", total, total, 0},
        {"a cursor far past the end", uint64_t{1} << 40, total, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto tail = log.since(c.cursor);
        EXPECT_EQ(tail.dropped, c.dropped);
        // Entries run from `from` to the newest, so there are total-from of them.
        ASSERT_EQ(tail.entries.size(), total - c.from);
        for (size_t k = 0; k < tail.entries.size(); ++k) {
            ASSERT_EQ(tail.entries[k].seq, c.from + k);
            ASSERT_EQ(tail.entries[k].part, std::to_string(c.from + k));
        }
    }
    // The numbering goes on past the drops and no seq is given twice.
    EXPECT_EQ(log.push("next", 0, true, false, "page"), total);
    auto tail = log.since(total);
    ASSERT_EQ(tail.entries.size(), 1u);
    EXPECT_EQ(tail.entries[0].part, "next");
    EXPECT_EQ(log.since(0).dropped, first + 1);
}

TEST(CallRecords, StderrTailKeepsTheLastTwentyLines) {
    std::string err;
    for (int i = 1; i <= 30; ++i) err += "line " + std::to_string(i) + "\r\n";
    err += "\n  \n";
    auto tail = stderr_tail(err);
    ASSERT_EQ(tail.size(), 20u);
    EXPECT_EQ(tail.front(), "line 11");
    EXPECT_EQ(tail.back(), "line 30");
    EXPECT_TRUE(stderr_tail(std::nullopt).empty());
    EXPECT_TRUE(stderr_tail(std::string("\n\n")).empty());
    // A byte that is not valid UTF-8 is replaced, as the expected value shows.
    EXPECT_EQ(stderr_tail(std::string("a\xff\n")), std::vector<std::string>{"a\xef\xbf\xbd"});
}

TEST(CallRecords, PanicMessageOfEveryPayload) {
    // Throws the payload by value; "borrowed" decays to const char*. A std::exception's text, a
    // std::string and a C string each give their message, and an int gives "(no message)".
    auto of = [](auto payload) {
        try {
            throw payload;
        } catch (...) {
            return panic_message(std::current_exception());
        }
    };
    EXPECT_EQ(of(std::runtime_error("boom")), "boom");
    EXPECT_EQ(of(std::string("owned")), "owned");
    EXPECT_EQ(of("borrowed"), "borrowed");
    EXPECT_EQ(of(42), "(no message)");
}

TEST(MemoKey, SpellingDoesNotChangeTheKey) {
    // Integers and floats of equal value, whitespace, key order and 5e-1 versus 0.5 all give the
    // same key.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"tokens":[1,2]})", R"({"tokens":[1.0,2.0]})"},
        {R"({"b":1,"a":[true,null,"x"]})", R"({ "a" : [true, null, "x"], "b" : 1.0 })"},
        {R"({"x":[-3,0.5]})", R"({"x":[-3.0,5e-1]})"},
    };
    for (const auto& [a, b] : cases) EXPECT_EQ(key::write(J(a)), key::write(J(b))) << a;
    // Keys are sorted, 3 and -1 are written as 3.0 and -1.0, and string escapes are kept.
    EXPECT_EQ(key::write(J(R"({"b":[3,-1],"a":"q\"\n"})")), R"({"a":"q\"\n","b":[3.0,-1.0]})");
    // Array order still matters.
    EXPECT_NE(key::write(J(R"({"x":[1,2]})")), key::write(J(R"({"x":[2,1]})")));
}

// A request without integers has one text for key and line; any integer, however deep, makes them
// differ.
TEST(MemoKey, KeyIsTheLineExactlyWhenNoIntegerAppears) {
    // 1e16 and 1.0 count as non-integers, so the parser keeps the spelling's kind. A top-level 12
    // is an integer, while 1.5 is not.
    const std::pair<const char*, bool> cases[] = {
        {R"({"x":[0.5,-0.0,1e16,1e-7,0.1,-2.5e300,5e-324]})", true},
        {R"({"g":[1.0,3.0],"x":[0.25]})", true},
        {R"({"s":"a\"b\n\u0001é","t":true,"f":false,"n":null,"e":[],"o":{}})", true},
        {R"({"layer":0,"xs":[[0.5,1.5]]})", false},
        {R"({"tokens":[1,2]})", false},
        {R"([-3])", false},
        {R"({"big":18446744073709551615})", false},
        {R"({"a":{"b":[{"c":[0.5,{"d":7}]}]}})", false},
        {R"(12)", false},
        {R"(1.5)", true},
    };
    for (const auto& [text, same] : cases) {
        const Value v = J(text);
        EXPECT_EQ(key::is_line(v), same) << text;
        // is_line predicts exactly whether the key text equals to_string's text.
        EXPECT_EQ(key::write(v) == json::to_string(v), same) << text;
    }
}

}  // namespace
