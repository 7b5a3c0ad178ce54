/*
 * Tests the encoder that turns text into token ids. It adds BOS when asked and a dummy leading
 * space for non-empty text, and maps each character to a piece or to byte-fallback ids (byte + 3).
 * It then keeps merging the adjacent pair whose joined text is a piece, picking the best score,
 * with ties going to the left pair. Vocabularies come from TokenizerSpec, whose merge pieces take
 * ids from first_merge_id in list order. scan_merge, a quadratic reference, must agree with the
 * encoder on long random texts, including texts whose vocabulary has NaN scores. create's refusals
 * and load's path-prefixed errors are covered as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <unordered_map>

#include "qent_core/encode.hpp"
#include "support/tmpdir.hpp"
#include "support/tokenizer_writer.hpp"

using qent_core::encode::Encoder;
using qent_core::tokenizer::Tokenizer;
using kolu_test::TokenizerSpec;
using Ids = std::vector<uint32_t>;

namespace {

constexpr uint32_t kSpace = TokenizerSpec::space_id;
constexpr uint32_t kM = TokenizerSpec::first_merge_id;  // id of the first merge piece

// Uses EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
// void.
Encoder encoder_with(std::vector<std::pair<std::string, float>> merges) {
    TokenizerSpec vocab;
    vocab.merges = std::move(merges);
    auto t = Tokenizer::from_json(kolu_test::tokenizer_json(vocab));
    EXPECT_TRUE(t.ok()) << t.error();
    auto e = Encoder::create(std::move(t).value());
    EXPECT_TRUE(e.ok()) << e.error();
    return std::move(e).value();
}

}  // namespace

TEST(Encoder, EncodeCases) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, float>> merges;
        std::string text;
        bool with_bos;
        Ids want;
    };
    // Empty text gets no dummy space, so it yields only BOS or nothing. Trace of "merges by best
    // score": the ids start as 1, space, H, i; "Hi" (score 5) merges first, then " Hi" (6) joins
    // the dummy space to it, leaving 1, kM+3. In the tie case, xy and yz both score 1, so the left
    // pair merges, leaving space, xy (kM+3), z (kM+2).
    const Case cases[] = {
        {"empty text with BOS", {}, "", true, {1}},
        {"empty text without BOS", {}, "", false, {}},
        {"byte fallback", {}, "\xc3\xa9", true, {1, kSpace, 0xc3 + 3, 0xa9 + 3}},
        {"byte fallback without BOS", {}, "a\xc3\xa9", false, {kSpace, 'a' + 3, 198, 172}},
        {"a character with its own piece", {{"\xc3\xa9", 0}}, "\xc3\xa9", false, {kSpace, kM}},
        {"leading space still gets the dummy space", {}, " ", false, {kSpace, kSpace}},
        {"merges by best score",
         {{"H", -1}, {"i", -2}, {"Hi", 5}, {" Hi", 6}},
         "Hi",
         true,
         {1, kM + 3}},
        {"a tie goes to the left pair", {{"x", 0}, {"y", 0}, {"z", 0}, {"xy", 1}, {"yz", 1}}, "xyz", false,
         {kSpace, kM + 3, kM + 2}},
        {"a strictly better pair to the right wins", {{"x", 0}, {"y", 0}, {"z", 0}, {"xy", 1}, {"yz", 1.5f}}, "xyz",
         false, {kSpace, kM, kM + 4}},
        {"BOS takes part with its own piece", {{"a", 0}, {"<s> ", 3}}, "a", true, {kM + 1, kM}},
        {"a duplicated piece maps to its smallest id", {{"q", 0}, {"r", 0}, {"q", 9}}, "qq", false,
         {kSpace, kM, kM}},
        {"merged pieces merge further", {{"a", 0}, {"aa", 1}, {"aaaa", 2}}, "aaaa", false, {kSpace, kM + 2}},
    };
    for (const auto& c : cases) {
        // The encoder is rebuilt for each case, since each case has its own merge list.
        Encoder e = encoder_with(c.merges);
        EXPECT_EQ(e.encode(c.text, c.with_bos), c.want) << c.what;
    }
}

TEST(Encoder, TokensShowDisplayPieces) {
    Encoder e = encoder_with({{"H", -1}, {"i", -2}});
    // tokens returns the ids together with each piece's display text; a byte-fallback id shows as
    // "<0x21>" rather than the raw byte.
    auto [ids, shown] = e.tokens("Hi!");
    EXPECT_EQ(ids, (Ids{1, kSpace, kM, kM + 1, '!' + 3}));
    EXPECT_EQ(shown, (std::vector<std::string>{"<s>", " ", "H", "i", "<0x21>"}));
}

TEST(Encoder, CreateRefusesUnusableVocabularies) {
    struct Case {
        std::vector<std::string> pieces;
        std::string want;
    };
    // The default vocabulary with its space piece renamed to "_".
    std::vector<std::string> no_space = kolu_test::tokenizer_pieces(TokenizerSpec{});
    no_space[kSpace] = "_";
    // The three-piece vocabulary fails on the space and the four-piece one fails on the byte
    // count, so the space check runs first.
    const Case cases[] = {
        {no_space, "the tokenizer has no piece \" \" (the dummy leading space)"},
        {{"<unk>", "<s>", "</s>"}, "the tokenizer has no piece \" \" (the dummy leading space)"},
        {{"<unk>", "<s>", "</s>", " "}, "the tokenizer has 4 pieces, but byte fallback needs the 256 byte pieces at ids 3 to 258"},
    };
    for (const auto& c : cases) {
        // Every piece gets a zero score.
        auto t = Tokenizer::from_json(kolu_test::tokenizer_json_from(c.pieces, std::vector<float>(c.pieces.size())));
        ASSERT_TRUE(t.ok()) << t.error();
        auto e = Encoder::create(std::move(t).value());
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.error(), c.want);
    }
}

TEST(Encoder, LoadPrefixesThePath) {
    kolu_test::TempDir dir;
    TokenizerSpec good;
    good.merges = {{"o", 0}};
    auto path = kolu_test::write_tokenizer_file(dir / "tokenizer.json", good);
    // load reads the file written above and builds a working encoder from it.
    auto e = Encoder::load(path.string());
    ASSERT_TRUE(e.ok()) << e.error();
    EXPECT_EQ(e->encode("o", false), (Ids{kSpace, kM}));
    EXPECT_EQ(e->space_id(), kSpace);

    TokenizerSpec no_space;
    no_space.with_space = false;
    const std::string missing = (dir / "missing.json").string();
    struct Case {
        std::string path;
        std::string want;
    };
    // Covers a missing file, bytes that are not UTF-8, JSON that lacks a required field, and a
    // readable vocabulary that create refuses.
    const Case cases[] = {
        {missing, missing + ": No such file or directory (os error 2)"},
        {dir.write("latin1.json", "{\"pieces\":[\"\xe9\"]}").string(), "stream did not contain valid UTF-8"},
        {dir.write("bad.json", "{}").string(), "not a tokenizer table: missing field `vocab_size`"},
        {kolu_test::write_tokenizer_file(dir / "nospace.json", no_space).string(),
         "the tokenizer has no piece \" \" (the dummy leading space)"},
    };
    for (const auto& c : cases) {
        auto r = Encoder::load(c.path);
        ASSERT_FALSE(r.ok()) << c.path;
        // Every message starts with the path and ": ". The cause only has to appear somewhere
        // after it.
        EXPECT_EQ(r.error().substr(0, c.path.size() + 2), c.path + ": ");
        EXPECT_NE(r.error().find(c.want), std::string::npos) << r.error();
    }
}

namespace {

// The merge loop as first written: a full left-to-right scan per merge, the first candidate kept
// unless a later one scores strictly higher. Quadratic, but plainly right; the encoder must agree.
Ids scan_merge(const Tokenizer& t, Ids ids) {
    std::unordered_map<std::string, uint32_t> map;
    // emplace keeps the first id when a piece text repeats, which matches the encoder's
    // smallest-id rule.
    for (size_t id = 0; id < t.pieces().size(); ++id) map.emplace(t.pieces()[id], uint32_t(id));
    while (ids.size() >= 2) {
        bool found = false;
        float best = 0;
        size_t at = 0;
        uint32_t merged = 0;
        for (size_t i = 0; i + 1 < ids.size(); ++i) {
            auto it = map.find(t.pieces()[ids[i]] + t.pieces()[ids[i + 1]]);
            if (it == map.end()) continue;
            // The strict '>' keeps the leftmost pair on ties. A comparison with NaN is always
            // false, so a NaN best is never displaced and a NaN candidate never beats a best that
            // is already set.
            if (!found || t.scores()[it->second] > best) {
                found = true;
                best = t.scores()[it->second];
                at = i;
                merged = it->second;
            }
        }
        if (!found) break;
        // The left id becomes the merged piece and the right one is erased, so every later index
        // moves down by one.
        ids[at] = merged;
        ids.erase(ids.begin() + std::ptrdiff_t(at) + 1);
    }
    return ids;
}

}  // namespace

TEST(Encoder, AgreesWithAFullScanPerMergeOnLongRandomTexts) {
    // Few letters and few distinct scores, so merges chain, overlap and tie all the time; one
    // vocabulary also holds NaN scores, which the scan compares in its own order-dependent way.
    const std::string letters[] = {"a", "b", "c", " ", "\xc3\xa9"};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (bool with_nan : {false, true}) {
        std::mt19937 rng(with_nan ? 7 : 3);
        TokenizerSpec table;
        std::vector<std::string> pieces = {"a", "b", "c"};
        // Each of the three rounds appends 12 joins of pieces that existed when the round began,
        // so merged pieces can merge again.
        for (int round = 0; round < 3; ++round) {
            const size_t have = pieces.size();
            for (int k = 0; k < 12; ++k) pieces.push_back(pieces[rng() % have] + pieces[rng() % have]);
        }
        // " " joined to each of the first four pieces lets merges start from the dummy space and
        // from spaces in the text.
        for (size_t i = 0; i < 4; ++i) pieces.push_back(" " + pieces[i]);
        for (const auto& p : pieces) {
            // Integer scores from -2 to 2, so ties are frequent.
            float score = float(int(rng() % 5) - 2);
            // About one piece in six gets a NaN score.
            if (with_nan && rng() % 6 == 0) score = nan;
            table.merges.emplace_back(p, score);
        }
        auto t = Tokenizer::from_json(kolu_test::tokenizer_json(table));
        ASSERT_TRUE(t.ok()) << t.error();
        // Passes *t rather than moving it, because scan_merge reads t later.
        auto e = Encoder::create(*t);
        ASSERT_TRUE(e.ok()) << e.error();
        // Each length gets six random texts, from one character up to 1200.
        for (size_t len : {1u, 2u, 5u, 40u, 300u, 1200u}) {
            for (int trial = 0; trial < 6; ++trial) {
                std::string text;
                for (size_t i = 0; i < len; ++i) text += letters[rng() % std::size(letters)];
                // The ids before any merge: BOS, the dummy space, one per character.
                Ids unmerged{1, kSpace};
                for (size_t i = 0; i < text.size(); ++i) {
                    if (text[i] == ' ') {
                        unmerged.push_back(kSpace);
                    } else if (text[i] >= 'a' && text[i] <= 'c') {
                        // a, b and c are the first three merge pieces, so their ids are kM to
                        // kM+2.
                        unmerged.push_back(kM + uint32_t(text[i] - 'a'));
                    } else {  // no piece for the two bytes of the accented letter
                        // Each of é's two bytes becomes byte + 3, since no piece contains é.
                        unmerged.push_back(static_cast<unsigned char>(text[i]) + 3);
                    }
                }
                ASSERT_EQ(e->encode(text, true), scan_merge(*t, unmerged))
                    << "nan " << with_nan << ", length " << len << ", trial " << trial;
            }
        }
    }
}
