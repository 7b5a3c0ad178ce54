// The example course's tokenizer: the course's vocabulary size, and listed words that the greedy
// merge really turns into one piece each (a missing link in a word's merge chain would leave it in
// fragments, and the golden files, computed by the same encoder, would not notice).
#include <gtest/gtest.h>

#include <set>

#include "qent_core/encode.hpp"
#include "support/course_writer.hpp"
#include "support/tokenizer_writer.hpp"

namespace {

using kolu_test::course::vocabulary;

const qent_core::encode::Encoder& encoder() {
    static const qent_core::encode::Encoder e = [] {
        const auto v = vocabulary();
        auto t = qent_core::tokenizer::Tokenizer::from_json(kolu_test::tokenizer_json_from(v.pieces, v.scores));
        if (!t) throw std::runtime_error(t.error());
        auto enc = qent_core::encode::Encoder::create(std::move(t).value());
        if (!enc) throw std::runtime_error(enc.error());
        return std::move(enc).value();
    }();
    return e;
}

std::vector<std::string> pieces_of(const std::string& text) {
    return encoder().tokens(text).second;
}

TEST(CourseVocabulary, HoldsTheCourseSizeWithEveryPieceOnce) {
    const auto v = vocabulary();
    ASSERT_EQ(v.pieces.size(), 32000u);
    ASSERT_EQ(v.scores.size(), 32000u);
    EXPECT_EQ(std::set<std::string>(v.pieces.begin(), v.pieces.end()).size(), 32000u);
    const auto fixed = kolu_test::tokenizer_pieces(kolu_test::TokenizerSpec{});
    EXPECT_TRUE(std::equal(fixed.begin(), fixed.end(), v.pieces.begin()));
}

TEST(CourseVocabulary, EveryListedWordIsOnePiece) {
    for (std::string_view w : kolu_test::course::words()) {
        std::string word(w), cap(w);
        cap[0] = char(std::toupper(static_cast<unsigned char>(cap[0])));
        // After the dummy space, capitalised, and with no space before it (after a quote).
        EXPECT_EQ(pieces_of(word), (std::vector<std::string>{"<s>", " " + word})) << word;
        EXPECT_EQ(pieces_of(cap), (std::vector<std::string>{"<s>", " " + cap})) << word;
        EXPECT_EQ(pieces_of("\"" + word), (std::vector<std::string>{"<s>", " ", "\"", word})) << word;
    }
}

TEST(CourseVocabulary, StoryPromptsSplitIntoWords) {
    EXPECT_EQ(pieces_of("There was a big tree with"),
              (std::vector<std::string>{"<s>", " There", " was", " a", " big", " tree", " with"}));
    EXPECT_EQ(pieces_of("Once upon a time, Lily saw a bird."),
              (std::vector<std::string>{"<s>", " Once", " upon", " a", " time", ",", " Lily", " saw",
                                        " a", " bird", "."}));
}

}  // namespace
