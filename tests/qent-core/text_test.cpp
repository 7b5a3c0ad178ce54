/*
 * Exercises the qent_core text helpers through GoogleTest. It covers shortest-digit float display
 * without exponents, quoted debug escaping, lossy UTF-8 repair and validation, per-sequence
 * decoding, scalar counting, OS error text, white-space trimming, hex digit values and reading
 * environment variables as UTF-8. Most tests loop a table of input and wanted output through
 * EXPECT_EQ. The UTF-8 tests check the functions against one another: lossy output against
 * validity and character counts, and validation against a walk of utf8_sequence_at calls.
 * debug_quoted is used throughout to print failing inputs readably.
 */
#include "qent_core/text.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cctype>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace text = qent_core::text;

// Doubles print in plain decimal with the fewest digits that name the same value, so
// 0.30000000000000004 keeps its tail while 0.1 stays short. Negative zero keeps its minus sign,
// and NaN and the infinities have fixed spellings.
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
    // This is the smallest positive subnormal double: "0." then 323 zeros then its single shortest
    // digit 5, which is 326 characters in all.
    EXPECT_EQ(text::display_f64(5e-324), "0." + std::string(323, '0') + "5");
}

// Shortest digits are chosen for single precision, so 0.1f prints as 0.1 rather than the long
// decimal of its widened double. The largest finite float prints as the eight digits 34028235
// followed by 31 zeros.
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

// Each maximal invalid subpart becomes one U+FFFD. A truncated prefix that could still have grown
// into a valid sequence collapses into one replacement. Bytes that can never begin a valid
// sequence here, such as an overlong or surrogate lead, cost one replacement each, as does every
// byte after them.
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
        // A string counts as valid exactly when repair leaves it byte-for-byte unchanged.
        EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.want) << text::debug_quoted(c.in);
        // char_count gives the broken input as many characters as its repaired form, so every
        // invalid subpart counts as one character, the same as its replacement.
        EXPECT_EQ(text::char_count(c.in), text::char_count(c.want)) << text::debug_quoted(c.in);
    }
}

// Validation skips ASCII eight bytes at a time; it must still agree with taking one sequence
// after another wherever a broken or multi-byte sequence falls against those eight-byte steps.
TEST(Utf8, ValidityAgreesWithReadingEachSequenceAtEveryOffset) {
    // This is the reference validator. It advances by the len that utf8_sequence_at reports and
    // stops at the first sequence that is not Complete. A prefix cut off at the end, which is
    // Incomplete, therefore fails too.
    auto one_by_one = [](std::string_view s) {
        for (size_t i = 0, len = 0; i < s.size(); i += len)
            if (text::utf8_sequence_at(s, i, len) != text::Utf8Seq::Complete) return false;
        return true;
    };
    const std::string inserts[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x82",
                                   "\x80",     "\xFF",         "\xED\xA0\x80",     "\xF0\x9F\x98"};
    for (const auto& ins : inserts) {
        for (size_t before = 0; before < 20; ++before) {
            // Suffixes of 0, 1, 7, 8 and 9 ASCII bytes cover a sequence cut at the string end and
            // trailing runs just shorter than, equal to and longer than one eight-byte step.
            for (size_t after : {0u, 1u, 7u, 8u, 9u}) {
                const std::string s = std::string(before, 'a') + ins + std::string(after, 'b');
                EXPECT_EQ(text::is_valid_utf8(s), one_by_one(s)) << text::debug_quoted(s);
            }
        }
    }
    // The fixed seed makes every run see the same strings, 0 to 39 bytes long. About one byte in
    // sixteen has its high bit set, which mostly forms broken sequences among ASCII.
    std::mt19937 rng(5);
    for (int trial = 0; trial < 3000; ++trial) {
        std::string s(rng() % 40, 'x');
        for (auto& c : s) c = rng() % 16 == 0 ? char(0x80 + rng() % 128) : char(rng() % 128);
        EXPECT_EQ(text::is_valid_utf8(s), one_by_one(s)) << text::debug_quoted(s);
    }
}

// Scalars are counted, not bytes. The é and the emoji count once each, so the mixed text has 6.
// The overlong pair counts as two replacements, plus the 'a', for 3.
TEST(Utf8, CharCountCountsScalars) {
    EXPECT_EQ(text::char_count(""), 0u);
    EXPECT_EQ(text::char_count("abc"), 3u);
    EXPECT_EQ(text::char_count("caf\xC3\xA9 \xF0\x9F\x98\x80"), 6u);
    EXPECT_EQ(text::char_count("\xC0\xAF" "a"), 3u);
}

// The text is the system's description followed by the raw number in parentheses. The wanted
// string relies on ENOENT being 2 and on the usual English message.
TEST(OsErrorText, NamesTheCode) {
    EXPECT_EQ(text::os_error_text(ENOENT), "No such file or directory (os error 2)");
}

// The scalars sit on each switch between one-, two-, three- and four-byte encodings, on both sides
// of the surrogate gap and at U+10FFFF. Each must validate after encoding, and next_char must
// return it while consuming exactly the bytes written.
TEST(Utf8, AppendAndDecodeRoundTripAtEveryLengthBoundary) {
    for (char32_t c : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu,
                       0x10000u, 0x10FFFFu}) {
        std::string s;
        text::append_utf8(s, c);
        EXPECT_TRUE(text::is_valid_utf8(s)) << std::hex << unsigned(c);
        size_t i = 0;
        EXPECT_EQ(text::next_char(s, i), c) << std::hex << unsigned(c);
        EXPECT_EQ(i, s.size()) << std::hex << unsigned(c);
    }
}

// utf8_sequence_at reports Incomplete only when a valid prefix reaches the string end, and Invalid
// when another byte cuts it, with len covering the prefix. A lead that cannot start a valid
// sequence gets len 1. next_char instead steps one byte over any broken sequence and returns
// U+FFFD.
TEST(Utf8, BrokenSequencesDecodeAsReplacementOneByteAtATime) {
    struct Case {
        std::string bytes;
        text::Utf8Seq kind;
        size_t len;
    } cases[] = {
        {"\xE3\x80", text::Utf8Seq::Incomplete, 2},   // cut at the end
        {"\xE3\x80x", text::Utf8Seq::Invalid, 2},     // cut by another character
        {"\x80", text::Utf8Seq::Invalid, 1},          // a lone continuation byte
        {"\xC0\x80", text::Utf8Seq::Invalid, 1},      // overlong
        {"\xED\xA0\x80", text::Utf8Seq::Invalid, 1},  // a surrogate
        {"\xF4\x90\x80\x80", text::Utf8Seq::Invalid, 1},  // above U+10FFFF
        {"\xF0\x9F\x98\x80", text::Utf8Seq::Complete, 4},
    };
    for (const auto& c : cases) {
        size_t len = 0;
        EXPECT_EQ(text::utf8_sequence_at(c.bytes, 0, len), c.kind) << text::debug_quoted(c.bytes);
        EXPECT_EQ(len, c.len) << text::debug_quoted(c.bytes);
        size_t i = 0;
        const char32_t got = text::next_char(c.bytes, i);
        EXPECT_EQ(i, c.kind == text::Utf8Seq::Complete ? c.len : 1) << text::debug_quoted(c.bytes);
        if (c.kind != text::Utf8Seq::Complete) {
            EXPECT_EQ(got, 0xFFFDu);
        }
    }
}

// Only whole White_Space characters are removed, including multi-byte ones such as U+3000 and
// U+2028. U+200B is not White_Space and survives. Broken bytes stop trimming rather than being
// taken as space.
TEST(Trim, RemovesWhiteSpaceCharactersOnlyWhole) {
    struct Case {
        std::string in, start, end;
    } cases[] = {
        {"", "", ""},
        {" \t\n", "", ""},
        {"\u3000a b\u00A0", "a b\u00A0", "\u3000a b"},
        {"\u2028x\u205F\r\n", "x\u205F\r\n", "\u2028x"},
        {"a\u200B", "a\u200B", "a\u200B"},  // zero width space is not White_Space
        // A space followed by a stray continuation byte: the byte stays, and so does the space.
        {"a\u3000\x80", "a\u3000\x80", "a\u3000\x80"},
        {" \xE3\x80", "\xE3\x80", " \xE3\x80"},  // a cut sequence is not a space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::trim_start(c.in), c.start) << text::debug_quoted(c.in);
        EXPECT_EQ(text::trim_end(c.in), c.end) << text::debug_quoted(c.in);
        EXPECT_EQ(text::trim(c.in), text::trim_end(text::trim_start(c.in)));
    }
}

// Digits 0-9, a-f and A-F map to 0 through 15 and everything else to -1. The rejected characters
// sit just outside each accepted range, plus space, NUL and a high byte.
TEST(HexDigits, ValueOfEitherCaseAndNothingElse) {
    for (int v = 0; v < 16; ++v) {
        EXPECT_EQ(text::hex_digit_value(text::kHexDigits[v]), v);
        EXPECT_EQ(text::hex_digit_value(static_cast<char>(std::toupper(text::kHexDigits[v]))), v);
    }
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) EXPECT_EQ(text::hex_digit_value(c), -1);
}

// env_text returns nullopt for an unset variable and for a value that is not valid UTF-8, and the
// value otherwise. An empty value therefore stays distinct from an unset one. The variable is
// unset again at the end.
TEST(EnvText, SetAndValidUtf8OnlyEvenWhenEmpty) {
    const char* name = "KOLU_TEXT_TEST_VALUE";
    ::unsetenv(name);
    EXPECT_EQ(text::env_text(name), std::nullopt);
    ::setenv(name, "", 1);
    EXPECT_EQ(text::env_text(name), std::optional<std::string>(""));
    ::setenv(name, "caf\xC3\xA9", 1);
    EXPECT_EQ(text::env_text(name), std::optional<std::string>("caf\xC3\xA9"));
    ::setenv(name, "caf\xE9", 1);
    EXPECT_EQ(text::env_text(name), std::nullopt);
    ::unsetenv(name);
}
