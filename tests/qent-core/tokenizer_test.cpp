/*
 * Tests Tokenizer::from_json, which loads a tokenizer table and reports each kind of bad table
 * with a fixed message. The table is either a JSON object with vocab_size, optional bos and eos,
 * pieces and base64-packed float scores, or the same five fields as an array. Tables are built as
 * JSON text, with scores encoded by the test helpers. The loaded pieces, scores, longest piece
 * length and size are read back. display_piece and decode are then checked against a table of
 * special pieces, byte pieces and space-led pieces.
 */
#include <gtest/gtest.h>

#include "qent_core/tokenizer.hpp"
#include "support/tokenizer_writer.hpp"

using qent_core::tokenizer::Tokenizer;

namespace {

// Wraps a comma-separated field list in braces, so each case shows only its fields.
std::string table(const std::string& fields) { return "{" + fields + "}"; }

const std::string kTwoScores = kolu_test::scores_b64({0.5f, -1.0f});  // 8 bytes

}  // namespace

// bos and eos may be null, absent or exactly 1 and 2, field order is free, and unknown fields are
// ignored. The array form lists vocab_size, bos, eos, pieces and scores in that order.
// max_piece_len is the byte length of the longest piece: 3 for bcd, and 0 for an empty table.
TEST(Tokenizer, FromJsonAcceptsAndReadsScores) {
    struct Case {
        std::string text;
    };
    const Case cases[] = {
        {table(R"("vocab_size":2,"bos":null,"eos":null,"pieces":["a","bcd"],"scores_b64":")" + kTwoScores + "\"")},
        {table(R"("pieces":["a","bcd"],"scores_b64":")" + kTwoScores + R"(","vocab_size":2,"extra":[1,{}])")},
        {table(R"("vocab_size":2,"bos":1,"eos":2,"pieces":["a","bcd"],"scores_b64":")" + kTwoScores + "\"")},
        {R"([2,1,null,["a","bcd"],")" + kTwoScores + "\"]"},  // the sequence form
    };
    for (const auto& c : cases) {
        auto t = Tokenizer::from_json(c.text);
        ASSERT_TRUE(t.ok()) << c.text << "\n" << t.error();
        EXPECT_EQ(t->pieces(), (std::vector<std::string>{"a", "bcd"}));
        EXPECT_EQ(t->scores(), (std::vector<float>{0.5f, -1.0f}));
        EXPECT_EQ(t->max_piece_len(), 3u);
        EXPECT_EQ(t->size(), 2u);
    }
    auto empty = Tokenizer::from_json(R"({"vocab_size":0,"pieces":[],"scores_b64":""})");
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(empty->max_piece_len(), 0u);
}

// Checks come in a fixed order: vocab_size against the piece count before bos, bos before eos, and
// base64 strictness before the byte count, which must be four per piece. "AAAA" decodes to 3 bytes
// and fails the count. JSON-layer errors keep the "not a tokenizer table: " prefix, and only that
// start is compared because a position follows.
TEST(Tokenizer, FromJsonMessages) {
    struct Case {
        std::string text;
        std::string want;  // the whole message, or its start when `prefix`
        bool prefix = false;
    };
    const std::string pieces = R"("pieces":["a","b"])";
    const Case cases[] = {
        {table(R"("vocab_size":2,"bos":0,)" + pieces + R"(,"scores_b64":")" + kTwoScores + "\""),
         "bos is 0, but this tokenizer expects 1"},
        {table(R"("vocab_size":2,"bos":5,"eos":7,)" + pieces + R"(,"scores_b64":")" + kTwoScores + "\""),
         "bos is 5, but this tokenizer expects 1"},
        {table(R"("vocab_size":2,"eos":7,)" + pieces + R"(,"scores_b64":")" + kTwoScores + "\""),
         "eos is 7, but this tokenizer expects 2"},
        // vocab_size is looked at before the scores
        {table(R"("vocab_size":3,"bos":9,)" + pieces + R"(,"scores_b64":"!!")"), "vocab_size is 3 but there are 2 pieces"},
        {table(R"("vocab_size":2,)" + pieces + R"(,"scores_b64":"AAAAAAAAAAA")"),
         "scores_b64 is not standard base64: ", true},  // 8 bytes but unpadded
        {table(R"("vocab_size":2,)" + pieces + R"(,"scores_b64":"AAAA")"),
         "scores_b64 holds 3 bytes, but 2 pieces need 8 (one f32 each)"},
        {table(R"("vocab_size":3,"pieces":["a","b","c"],"scores_b64":")" + kTwoScores + "\""),
         "scores_b64 holds 8 bytes, but 3 pieces need 12 (one f32 each)"},
        {table(R"("vocab_size":2,"scores_b64":"")"), "not a tokenizer table: missing field `pieces` at line 1 column ", true},
        {table(R"("vocab_size":2,"vocab_size":2,)" + pieces + R"(,"scores_b64":"")"),
         "not a tokenizer table: duplicate field `vocab_size` at line 1 column ", true},
        {R"([2,null])", "not a tokenizer table: invalid length 2, expected struct Table with 5 elements", true},
        {"nope", "not a tokenizer table: ", true},
    };
    for (const auto& c : cases) {
        auto t = Tokenizer::from_json(c.text);
        ASSERT_FALSE(t.ok()) << c.text;
        if (c.prefix)
            EXPECT_EQ(t.error().substr(0, c.want.size()), c.want) << t.error();
        else
            EXPECT_EQ(t.error(), c.want);
    }
}

TEST(Tokenizer, DisplayAndDecode) {
    const std::vector<std::string> pieces{"<unk>", "X", "</s>", " Once", "<0x0A>", "<0xZZ>", "<0x+A>", "<0xff>",
                                          " ",     "<0x-1>", "<0x0A", "<0x++>", "  two"};
    // Every score is zero, because only the pieces matter for display and decode.
    auto t = Tokenizer::from_json(kolu_test::tokenizer_json_from(pieces, std::vector<float>(pieces.size(), 0.0f)));
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->display_piece(1), "<s>");  // whatever piece 1 holds
    EXPECT_EQ(t->display_piece(2), "</s>");
    EXPECT_EQ(t->display_piece(3), " Once");
    EXPECT_EQ(t->display_piece(4), "<0x0A>");
    EXPECT_EQ(t->display_piece(99), "");  // past the table: empty, never out of bounds
    struct Case {
        uint32_t previous, id;
        std::string want;
    };
    // decode depends on the previous id. After id 1, one leading space is dropped, so "  two"
    // keeps one space and " " becomes empty. Byte pieces such as <0x0A> and <0xff> become that raw
    // byte. <0xZZ>, <0x-1>, <0x++> and the unclosed <0x0A stay as text. Unlike display_piece,
    // decoding id 1 gives its stored piece.
    const Case cases[] = {
        {1, 3, "Once"},     {5, 3, " Once"},   {0, 3, " Once"},  {1, 4, "\n"},   {7, 4, "\n"},
        {1, 5, "<0xZZ>"},   {1, 6, "\n"},      {1, 7, "\xff"},   {1, 8, ""},     {2, 8, " "},
        {1, 9, "<0x-1>"},   {1, 10, "<0x0A"},  {1, 11, "<0x++>"}, {1, 12, " two"}, {0, 1, "X"},
        {0, 99, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(t->decode(c.previous, c.id), c.want) << c.previous << " " << c.id;
}
