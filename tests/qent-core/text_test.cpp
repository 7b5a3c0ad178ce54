#include "qent_core/text.hpp"

#include <cerrno>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace text = qent_core::text;

TEST(DisplayFloat, F64PlainDecimalShortestDigits) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x;
        const char* want;
    } cases[] = {
        {5000.0, "5000"},
        {10000.5, "10000.5"},
        {0.0001, "0.0001"},
        {0.1, "0.1"},
        {-0.5, "-0.5"},
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {1e20, "100000000000000000000"},
        {1e-7, "0.0000001"},
        {1.5e-10, "0.00000000015"},
        {123456789.125, "123456789.125"},
        {0.30000000000000004, "0.30000000000000004"},
        {std::nan(""), "NaN"},
        {inf, "inf"},
        {-inf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::display_f64(c.x), c.want) << c.want;
    // Huge and tiny magnitudes keep every digit position without an exponent.
    EXPECT_EQ(text::display_f64(1e300), "1" + std::string(300, '0'));
    EXPECT_EQ(text::display_f64(5e-324), "0." + std::string(323, '0') + "5");
}

TEST(DisplayFloat, F32UsesItsOwnShortestDigits) {
    struct Case {
        float x;
        const char* want;
    } cases[] = {
        {0.1f, "0.1"},
        {10000.0f, "10000"},
        {10000.5f, "10000.5"},
        {1e-5f, "0.00001"},
        {3.4028235e38f, "340282350000000000000000000000000000000"},
        {16777216.0f, "16777216"},
        {-0.0f, "-0"},
        {std::nanf(""), "NaN"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::display_f32(c.x), c.want) << c.want;
}

TEST(DebugQuoted, EscapesLikeTheReference) {
    struct Case {
        std::string in;
        const char* want;
    } cases[] = {
        {"abc", R"("abc")"},
        {"a\tb\nc\rd", R"("a\tb\nc\rd")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {std::string("nul\0end", 7), R"("nul\0end")"},
        {"it's", R"("it's")"},
        {"\x7f", R"("\u{7f}")"},
        {"\x01\x1b", R"("\u{1}\u{1b}")"},
        {"zero\xE2\x80\x8Bwidth", R"("zero\u{200b}width")"},     // U+200B format char
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},                      // é kept
        {"e\xCC\x81", R"("e\u{301}")"},                          // combining acute: extender
        {"a\xC2\xA0" "b", R"("a\u{a0}b")"},                      // no-break space
        {"\xE2\x80\xA8", R"("\u{2028}")"},                       // line separator
        {"\xEE\x80\x80", R"("\u{e000}")"},                       // private use
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},            // emoji kept
        {"\xE3\x81\x82", "\"\xE3\x81\x82\""},                    // hiragana kept
        {"bad\xFFz", "\"bad\xEF\xBF\xBDz\""},                    // lossy first
        {"", R"("")"},
        {" ", R"(" ")"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::debug_quoted(c.in), c.want) << c.want;
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"plain", "plain"},
        {"\xF0\x9F\x98" "A", fffd + "A"},                  // truncated 4-byte sequence: one
        {"\xC0\xAF", fffd + fffd},                          // overlong lead: each byte
        {"\xED\xA0\x80", fffd + fffd + fffd},               // encoded surrogate
        {"\xE0\x80\x80", fffd + fffd + fffd},               // overlong 3-byte
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},    // above U+10FFFF
        {"\xE2\x82", fffd},                                 // truncated at end
        {"\xE2\x82\xE2\x82\xAC", fffd + "\xE2\x82\xAC"},    // bad prefix then a valid euro sign
        {"\x80\x80", fffd + fffd},                          // lone continuation bytes
        {"a\xF8z", "a" + fffd + "z"},
        {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},           // U+10000 valid
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::from_utf8_lossy(c.in), c.want) << text::debug_quoted(c.in);
        EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.want) << text::debug_quoted(c.in);
        EXPECT_EQ(text::char_count(c.in), text::char_count(c.want)) << text::debug_quoted(c.in);
    }
}

TEST(Utf8, CharCountCountsScalars) {
    EXPECT_EQ(text::char_count(""), 0u);
    EXPECT_EQ(text::char_count("abc"), 3u);
    EXPECT_EQ(text::char_count("caf\xC3\xA9 \xF0\x9F\x98\x80"), 6u);
    EXPECT_EQ(text::char_count("\xC0\xAF" "a"), 3u);
}

TEST(OsErrorText, NamesTheCode) {
    EXPECT_EQ(text::os_error_text(ENOENT), "No such file or directory (os error 2)");
}
