/*
 * Tests the JSON module. Number text for f64 and f32 uses shortest digits in decimal or exponent
 * form, with null for non-finite values. The tests also cover string escaping, compact output with
 * sorted keys, the Writer that keeps call order, and parsing with its error messages, positions,
 * number kinds and nesting limit. release, shared and member lookup are checked, along with
 * read_record for a fixed field table in object or array form. Random values are compared with
 * plain_number_text, built on std::to_chars, and parsed floats with std::from_chars, bit for bit.
 */
#include "qent_core/json.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace json = qent_core::json;
using json::Value;

// Whole numbers with up to 16 digits print in full with ".0" (1e15); 1e16 switches to exponent
// form. Small values stay decimal down to 0.00001, and 9.9e-6 switches. The exponent has no plus
// sign and no padding, and non-finite values print as null.
TEST(NumberText, F64MatchesReferenceLayout) {
    struct Case {
        double x;
        const char* want;
    } cases[] = {
        {1.0, "1.0"},
        {100.0, "100.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {1234.5678, "1234.5678"},
        {0.00001, "0.00001"},
        {0.000012345, "0.000012345"},
        {0.0000099, "9.9e-6"},
        {1e-7, "1e-7"},
        {-1.25e-10, "-1.25e-10"},
        {1e300, "1e300"},
        {-1e300, "-1e300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {0.30000000000000004, "0.30000000000000004"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::f64_text(c.x), c.want) << c.want;
}

// The digits are the shortest that read back as the same float, so 0.1f prints "0.1" rather than
// the digits of its widened double.
TEST(NumberText, F32UsesItsOwnShortestDigits) {
    struct Case {
        float x;
        const char* want;
    } cases[] = {
        {0.1f, "0.1"},
        {10000.0f, "10000.0"},
        {1e-5f, "0.00001"},
        {9.9e-6f, "9.9e-6"},
        {1e16f, "1e16"},
        {1e15f, "1000000000000000.0"},
        {3.4028235e38f, "3.4028235e38"},
        {-0.0f, "-0.0"},
        {1.17549435e-38f, "1.1754944e-38"},
        {std::nanf(""), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::f32_text(c.x), c.want) << c.want;
}

namespace {

// The number text as first written here, appended piece by piece from the digits of to_chars:
// the oracle for the writer's faster layout.
template <class F>
std::string plain_number_text(F x) {
    // Non-finite values become null before to_chars is reached.
    if (!std::isfinite(x)) return "null";
    // The sign comes from signbit, so -0.0 keeps its minus; the sign to_chars writes is stripped
    // below.
    std::string out = std::signbit(x) ? "-" : "";
    if (x == 0) return out + "0.0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string t(buf, r.ptr);
    if (t[0] == '-') t.erase(0, 1);
    const size_t at = t.find('e');
    std::string d = t.substr(0, at);
    // The digits without the point: "1.2345678e+03" gives "12345678".
    if (d.size() > 1) d.erase(1, 1);  // the point
    // n is the digit count, kk the number of digits before the decimal point (exponent + 1), and k
    // the zeros a whole number needs after the digits. For 1234.5678: n 8, kk 4, k -4.
    const int n = static_cast<int>(d.size()), kk = std::stoi(t.substr(at + 1)) + 1, k = kk - n;
    // Whole numbers with at most 16 integer digits. 100.0 comes from "1e+02": d "1", kk 3, k 2,
    // giving "100" plus ".0".
    if (k >= 0 && kk <= 16) return out + d + std::string(static_cast<size_t>(k), '0') + ".0";
    // The point falls inside the digits: 1234.5678 becomes "1234" + "." + "5678".
    if (kk > 0 && kk <= 16) return out + d.substr(0, static_cast<size_t>(kk)) + "." + d.substr(static_cast<size_t>(kk));
    // kk from -4 to 0 means up to four zeros after the point: 0.000012345 has kk -4, giving "0." +
    // "0000" + "12345".
    if (kk > -5 && kk <= 0) return out + "0." + std::string(static_cast<size_t>(-kk), '0') + d;
    // Everything else uses exponent form with exponent kk - 1: 9.9e-6 has kk -5, giving "9.9e-6".
    return out + d.substr(0, 1) + (n > 1 ? "." + d.substr(1) : "") + "e" + std::to_string(kk - 1);
}

}  // namespace

// Random bit patterns (every exponent, subnormals included), powers of ten and their neighbours
// around each layout boundary, and the extremes: the same text as the plain layout.
TEST(NumberText, LayoutEqualsThePlainLayoutOnManyValues) {
    std::mt19937_64 rng(11);
    // The extremes: the smallest subnormal, the smallest normal and the largest subnormal, the
    // largest finite value, and a literal just above 2^53.
    std::vector<double> doubles = {0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308,
                                   2.2250738585072009e-308, 1.7976931348623157e308,
                                   -1.7976931348623157e308, 9007199254740993.0, 0.1, 1.0 / 3};
    std::vector<float> floats = {0.0f, -0.0f, 1e-45f, 1.17549435e-38f, 1.1754942e-38f, 3.4028235e38f,
                                 16777217.0f, 0.1f};
    // pow(10, p) for p from -325 to 309 underflows to zero at the low end and overflows to
    // infinity at the high end. The neighbours and multiples of each power land on both sides of
    // every layout switch.
    for (int p = -325; p <= 309; ++p) {
        const double x = std::pow(10.0, p);
        for (double y : {x, std::nextafter(x, 0.0), std::nextafter(x, INFINITY), 1.5 * x, 9.9 * x})
            doubles.insert(doubles.end(), {y, -y});
        const float f = static_cast<float>(x);
        for (float y : {f, std::nextafter(f, 0.0f), std::nextafter(f, INFINITY), 2.5f * f})
            floats.insert(floats.end(), {y, -y});
    }
    for (int i = 0; i < 200000; ++i) {
        const uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        float f;
        // The low 32 bits of the same pattern are reused as a float.
        const auto low = static_cast<uint32_t>(bits);
        std::memcpy(&f, &low, sizeof f);
        doubles.push_back(d);
        floats.push_back(f);
        // Values of the sizes the tool moves most: widened f32 and short decimals near one.
        doubles.push_back(static_cast<double>(static_cast<float>(static_cast<double>(bits >> 11) * 0x1p-53 * 8 - 4)));
        // Multiples of 1e-6 in [-1, 1).
        doubles.push_back(std::round(static_cast<double>(bits % 2000000) - 1e6) / 1e6);
    }
    for (double x : doubles) ASSERT_EQ(json::f64_text(x), plain_number_text(x)) << std::hexfloat << x;
    for (float x : floats) ASSERT_EQ(json::f32_text(x), plain_number_text(x)) << std::hexfloat << x;
    // Appending keeps what was there.
    std::string out = "[1,";
    json::write_f64(out, -1.5e-7);
    EXPECT_EQ(out, "[1,-1.5e-7");
}

// The digit search's hard cases against to_chars: every power of two (its lower neighbour is
// nearer than its upper one) and its neighbours, whole numbers around 2^53, the subnormal range's
// ends and random subnormals, and many f32 values widened to f64 (the common case), besides
// random bit patterns.
TEST(NumberText, ShortestDigitsEqualToCharsOnHardCases) {
    std::mt19937_64 rng(23);
    std::vector<double> doubles;
    // Exponent fields 0 to 2046 with a zero mantissa: +0, then every normal power of two. 2047,
    // infinity, is left out.
    for (uint64_t be = 0; be < 2047; ++be) {
        double x;
        const uint64_t bits = be << 52;
        std::memcpy(&x, &bits, sizeof x);
        doubles.insert(doubles.end(), {x, std::nextafter(x, 0.0), std::nextafter(x, INFINITY)});
    }
    // Integers within 3000 of 0, 2^53, 2^54 and 10^18. Above 2^53 the conversion rounds, so
    // neighbouring integers can share a double.
    for (int64_t i = -3000; i <= 3000; ++i)
        for (int64_t base : {int64_t{0}, int64_t{1} << 53, int64_t{1} << 54, int64_t{1000000000000000000}})
            doubles.push_back(static_cast<double>(base + i));
    // The three smallest subnormals, the largest subnormal (2^52 - 1), and 2^51, half the smallest
    // normal.
    for (uint64_t m : {uint64_t{1}, uint64_t{2}, uint64_t{3}, (uint64_t{1} << 52) - 1, uint64_t{1} << 51})
        doubles.push_back(std::bit_cast<double>(m));
    std::vector<float> floats;
    // The same powers of two for float, with exponent fields 0 to 254.
    for (uint32_t be = 0; be < 255; ++be) {
        const float x = std::bit_cast<float>(be << 23);
        floats.insert(floats.end(), {x, std::nextafter(x, 0.0f), std::nextafter(x, INFINITY)});
    }
    for (int i = 0; i < 300000; ++i) {
        const uint64_t bits = rng();
        doubles.push_back(std::bit_cast<double>(bits));
        // Mantissa bits only, which give a subnormal or zero.
        doubles.push_back(std::bit_cast<double>(bits & ((uint64_t{1} << 52) - 1)));
        const float f = std::bit_cast<float>(static_cast<uint32_t>(bits >> 32));
        doubles.push_back(static_cast<double>(f));
        floats.push_back(f);
        floats.push_back(std::bit_cast<float>(static_cast<uint32_t>(bits) & 0x7fffff));
    }
    for (double x : doubles) ASSERT_EQ(json::f64_text(x), plain_number_text(x)) << std::hexfloat << x;
    for (float x : floats) ASSERT_EQ(json::f32_text(x), plain_number_text(x)) << std::hexfloat << x;
}

// Arrays long enough to fill the writer's buffer several times, floats mixed with other kinds
// and nested arrays: element by element the same text as each element written alone.
TEST(ToString, LongMixedArraysEqualTheirElementsJoined) {
    std::mt19937_64 rng(9);
    for (int round = 0; round < 20; ++round) {
        Value a = Value::array();
        std::string want = "[";
        // n can be zero, giving "[]".
        const size_t n = rng() % 3000;
        for (size_t i = 0; i < n; ++i) {
            Value e;
            // Even rounds draw only the three float kinds. Odd rounds draw from twelve, where 8 to
            // 11 all give NaN.
            switch (rng() % (round % 2 ? 12 : 3)) {
                case 0: e = -1.7976931348623157e308; break;
                // A float widened to double, the common case.
                case 1: e = static_cast<double>(static_cast<float>(rng() % 100000) / 7.0f); break;
                // Whole numbers up to 999999 scaled by powers of two from 2^-60 to 2^19.
                case 2: e = std::ldexp(static_cast<double>(rng() % 1000000), static_cast<int>(rng() % 80) - 60); break;
                case 3: e = static_cast<uint64_t>(rng() % 1000); break;
                case 4: e = -static_cast<int64_t>(rng() % 1000) - 1; break;
                case 5: e = nullptr; break;
                case 6: e = Value::array({0.5, Value::array({1, -0.0}), "s"}); break;
                case 7: e = "x\"y"; break;
                default: e = std::numeric_limits<double>::quiet_NaN(); break;
            }
            if (i) want += ',';
            // Each element's expected text is taken alone, before it is moved into the array.
            want += json::to_string(e);
            a.push_back(std::move(e));
        }
        want += ']';
        ASSERT_EQ(json::to_string(a), want) << "round " << round;
        // The same array as an object's value must give the same text inside the braces.
        ASSERT_EQ(json::to_string(Value{{"x", a}}), "{\"x\":" + want + "}");
    }
}

TEST(StringText, EscapesLikeTheReference) {
    struct Case {
        std::string in;
        const char* want;
    } cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f/", "\"\x7f/\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
    };
    for (const auto& c : cases) {
        std::string out;
        json::write_string(out, c.in);
        EXPECT_EQ(out, c.want);
    }
}

// Keys sort bytewise, so "Beta" (0x42) comes before "alpha" and the UTF-8 key, starting with byte
// 0xC3, comes last. A double always prints a point ("1.0"); integer kinds never do.
TEST(ToString, CompactWithSortedKeysAndNumberKinds) {
    Value v = Value::object();
    v["zeta"] = 1.0;
    v["alpha"] = Value::array({uint64_t{3}, int64_t{-4}, 0.5, nullptr, true, "s"});
    v["Beta"] = Value::object();
    v["\xC3\xA9"] = Value::array();
    EXPECT_EQ(json::to_string(v),
              R"({"Beta":{},"alpha":[3,-4,0.5,null,true,"s"],"zeta":1.0,)" "\"\xC3\xA9\":[]}");
    EXPECT_EQ(json::to_string(Value(std::nan(""))), "null");
}

TEST(Writer, KeepsDeclaredOrder) {
    json::Writer w;
    // A Value passed through value() still prints with sorted keys ("a" before "b"), while keys
    // written with key() keep call order.
    Value sorted = {{"b", 1}, {"a", 2}};
    // raw() inserts its text verbatim; f32(0.1f) and f64(0.1) both print "0.1", each with its own
    // shortest digits.
    w.begin_object()
        .key("ok").boolean(true)
        .key("z").u64(7)
        .key("a").begin_array().f32(0.1f).f64(0.1).i64(-3).null().end_array()
        .key("m").begin_object().end_object()
        .key("v").value(sorted)
        .key("r").raw("[1,2]")
        .key("s").str("x\ny")
        .end_object();
    EXPECT_EQ(w.text(),
              R"({"ok":true,"z":7,"a":[0.1,0.1,-3,null],"m":{},"v":{"a":2,"b":1},"r":[1,2],"s":"x\ny"})");
    json::Writer arr;
    // Empty containers nest and take commas as elements do; take() returns the text.
    arr.begin_array().begin_array().end_array().begin_object().end_object().u64(1).end_array();
    EXPECT_EQ(arr.take(), "[[],{},1]");
}

namespace {
// Returns "ok: " plus the value printed again, or the error message, so one string compares either
// outcome.
std::string parse_error(std::string_view text) {
    auto r = json::parse(text);
    return r ? "ok: " + json::to_string(*r) : r.error();
}
}  // namespace

// Column counts the characters read so far on the line, so empty input is column 0 and "   " is
// column 3. A newline starts the next line at column 0. NaN and Infinity are not values. A leading
// zero is refused at the digit after it.
TEST(Parse, ErrorsNameMessageAndPosition) {
    struct Case {
        std::string in;
        const char* want;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"NaN", "expected value at line 1 column 1"},
        {"Infinity", "expected value at line 1 column 1"},
        {"-Infinity", "invalid number at line 1 column 2"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[,1]", "expected value at line 1 column 2"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {R"({"a":1}x)", "trailing characters at line 1 column 8"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {R"("a\x")", "invalid escape at line 1 column 4"},
        {R"("\u12G4")", "invalid escape at line 1 column 7"},
        {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
        {R"("\)", "EOF while parsing a string at line 1 column 2"},
        {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"a\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xC3\\u00a9\"", "invalid unicode code point at line 1 column 9"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1.5e309]", "number out of range at line 1 column 9"},
        {"1e99999999999", "number out of range at line 1 column 12"},
        {"01", "invalid number at line 1 column 2"},
        {"-01", "invalid number at line 1 column 3"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"+1", "expected value at line 1 column 1"},
        {"[1,\n2,\n]", "trailing comma at line 3 column 1"},
        {"{\"a\":\n  x}", "expected value at line 2 column 3"},
    };
    // Invalid UTF-8 is reported at the string's closing quote: "\"\xff\"" gives column 3, and the
    // truncated C3 lead byte gives column 9.
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.in), c.want) << c.in;
}

TEST(Parse, NumberKinds) {
    // The kind names the tag checked first, so a value can report only one of u64, i64 or f64.
    auto kind = [](std::string_view t) {
        auto r = json::parse(t);
        if (!r) return std::string("error");
        return std::string(r->type_name()) + (r->is_number_unsigned() ? " u64"
                                              : r->is_number_integer() ? " i64"
                                              : r->is_number_float()   ? " f64"
                                                                       : "");
    };
    // A non-negative integer is u64 and a negative one is i64. Any point or exponent makes f64, as
    // does an integer outside both ranges. "-0" is f64, so its sign survives.
    EXPECT_EQ(kind("3"), "number u64");
    EXPECT_EQ(kind("0"), "number u64");
    EXPECT_EQ(kind("18446744073709551615"), "number u64");
    EXPECT_EQ(kind("-3"), "number i64");
    EXPECT_EQ(kind("-9223372036854775808"), "number i64");
    EXPECT_EQ(kind("-9223372036854775809"), "number f64");
    EXPECT_EQ(kind("3.0"), "number f64");
    EXPECT_EQ(kind("1e2"), "number f64");
    EXPECT_EQ(kind("1E2"), "number f64");
    EXPECT_EQ(kind("18446744073709551616"), "number f64");
    EXPECT_EQ(kind("-0"), "number f64");

    EXPECT_EQ(json::parse("18446744073709551615")->get<uint64_t>(), UINT64_MAX);
    EXPECT_EQ(json::parse("-9223372036854775808")->get<int64_t>(), INT64_MIN);
    EXPECT_EQ(json::parse("18446744073709551616")->get<double>(), 18446744073709551616.0);
    const double neg_zero = json::parse("-0")->get<double>();
    EXPECT_TRUE(neg_zero == 0 && std::signbit(neg_zero));
    EXPECT_EQ(json::parse("1e2")->get<double>(), 100.0);
    // Correct rounding, including a halfway case and the largest finite value.
    EXPECT_EQ(json::parse("0.1")->get<double>(), 0.1);
    // The same digits read as an integer stay exact; with ".0" they round to even, giving 2^53.
    EXPECT_EQ(json::parse("9007199254740993")->get<uint64_t>(), 9007199254740993u);
    EXPECT_EQ(json::parse("9007199254740993.0")->get<double>(), 9007199254740992.0);
    EXPECT_EQ(json::parse("1.7976931348623157e308")->get<double>(), 1.7976931348623157e308);
    EXPECT_EQ(json::parse("2.2250738585072014e-308")->get<double>(), 2.2250738585072014e-308);
    // Underflow gives a signed zero, a huge negative exponent too.
    const double tiny = json::parse("-1e-400")->get<double>();
    EXPECT_TRUE(tiny == 0 && std::signbit(tiny));
    EXPECT_EQ(json::parse("1e-99999999999")->get<double>(), 0.0);
    // A zero mantissa with a huge exponent is zero, not out of range the way "1e99999999999" is.
    EXPECT_EQ(json::parse("0e99999999999")->get<double>(), 0.0);

    // is_uint accepts the u64 kind and non-negative signed integers, but never a float kind, even
    // when it is integral. as_u64 follows the same rule; as_f64 converts any number kind and
    // refuses the rest.
    EXPECT_TRUE(json::is_uint(*json::parse("7")));
    EXPECT_FALSE(json::is_uint(*json::parse("7.0")));
    EXPECT_FALSE(json::is_uint(*json::parse("-7")));
    EXPECT_TRUE(json::is_uint(Value(7)));  // built in code as a signed integer
    EXPECT_EQ(json::as_u64(*json::parse("7")), 7u);
    EXPECT_EQ(json::as_u64(*json::parse("1e2")), std::nullopt);
    EXPECT_EQ(json::as_u64(Value("7")), std::nullopt);
    EXPECT_EQ(json::as_f64(*json::parse("-7")), -7.0);
    EXPECT_EQ(json::as_f64(*json::parse("7")), 7.0);
    EXPECT_EQ(json::as_f64(Value(nullptr)), std::nullopt);
}

// Decimal texts of every shape (short and long digit strings, the point anywhere, exponents near
// and past the exactly representable powers of ten, the 2^53 boundary, signs, zeros) read as the
// double the full conversion gives, bit for bit.
TEST(Parse, FloatsEqualTheFullConversion) {
    std::mt19937_64 rng(3);
    std::vector<std::string> texts = {"9007199254740992.5", "9007199254740993.0", "9007199254740991.0",
                                      "0.9007199254740993", "-0.0", "0.0e5", "-0e-400", "1e22",
                                      "1e23", "1.0e-22", "1e-23", "123456789012345678.9", "4.9e-324",
                                      "2.2250738585072011e-308", "1.7976931348623157e308",
                                      "0.1", "0.30000000000000004", "1E+2", "5e-1", "100.000"};
    for (int i = 0; i < 300000; ++i) {
        std::string digits;
        // 1 to 25 digits one time in four, otherwise 1 to 10.
        const int len = 1 + static_cast<int>(rng() % (rng() % 4 == 0 ? 25 : 10));
        for (int k = 0; k < len; ++k) digits.push_back(static_cast<char>('0' + rng() % 10));
        // The whole part takes digits up to and including this index, so it always has at least
        // one.
        const size_t point = rng() % digits.size();  // digits before the point, at least one
        std::string whole = digits.substr(0, point + 1), part = digits.substr(point + 1);
        const size_t lead = whole.find_first_not_of('0');
        // Leading zeros are stripped, and an all-zero whole part becomes "0", since JSON refuses
        // leading zeros.
        whole = lead == std::string::npos ? "0" : whole.substr(lead);
        std::string t = (rng() % 2 ? "-" : "") + whole;
        if (!part.empty()) t += "." + part;
        // An exponent (0 to 29, optional minus, 'e' or 'E') is always added when there is no
        // fraction, so every text has a point or an exponent and must read as a float.
        if (part.empty() || rng() % 3 == 0)
            t += (rng() % 2 ? "e" : "E") + std::string(rng() % 2 ? "-" : "") + std::to_string(rng() % 30);
        texts.push_back(t);
    }
    for (const auto& t : texts) {
        double want = 0;
        const auto r = std::from_chars(t.data(), t.data() + t.size(), want);
        ASSERT_EQ(r.ec, std::errc()) << t;
        auto got = json::parse(t);
        ASSERT_TRUE(got) << t << ": " << got.error();
        ASSERT_TRUE(got->is_number_float()) << t;
        const double v = got->get<double>();
        // memcmp compares bits, so 0.0 and -0.0 count as different.
        ASSERT_EQ(std::memcmp(&v, &want, sizeof v), 0) << t << " read " << std::hexfloat << v << " not " << want;
    }
}

// Release leaves null for any tree: long number arrays, objects, and nesting far deeper than the
// depth it empties itself (the rest goes to the value type's own iterative destructor).
TEST(Release, AnyTreeEndsNull) {
    Value deep = Value::array();
    // Each level holds the previous tree and an integer, 100000 levels deep.
    for (int i = 0; i < 100000; ++i) deep = Value::array({std::move(deep), i});
    // Moved in one by one: a braced list would copy the deep tree, recursively.
    std::vector<Value> trees;
    trees.push_back(Value(1.5));
    trees.push_back(Value("s"));
    trees.push_back(Value::array());
    trees.push_back(std::move(deep));
    trees.push_back(*json::parse(R"({"x":[[0.5,1,-2],[{"a":[3,"q"]}]],"y":null})"));
    for (auto& t : trees) {
        // Whatever its shape, the value is null afterwards.
        json::release(t);
        EXPECT_TRUE(t.is_null());
    }
    // The second handle keeps the tree alive after the first is reset.
    auto shared = json::shared(*json::parse(R"({"y":[0.25,0.5]})"));
    auto other = shared;
    shared.reset();
    EXPECT_EQ(json::to_string(*other), R"({"y":[0.25,0.5]})");
}

// member returns a pointer into the object for an exact, case-sensitive key of its own. It returns
// null for an absent key and for any value that is not an object, including an array that holds
// such an object.
TEST(Member, OnlyAnObjectsOwnKeyAnswers) {
    const Value v = *json::parse(R"({"a":null,"b":{"a":2},"":[1]})");
    ASSERT_NE(json::member(v, "a"), nullptr);
    EXPECT_TRUE(json::member(v, "a")->is_null());  // present and null is not absent
    // The empty string is a valid key and yields the stored member itself.
    EXPECT_EQ(json::member(v, ""), &v[""]);
    EXPECT_EQ(json::member(v, "c"), nullptr);
    EXPECT_EQ(json::member(v, "A"), nullptr);
    for (const char* text : {R"([{"a":1}])", R"("a")", "null", "1"})
        EXPECT_EQ(json::member(*json::parse(text), "a"), nullptr) << text;
}

TEST(Parse, ValuesStringsAndNesting) {
    // The output sorts the keys, turns "\/" into '/', and joins the surrogate pair into one
    // four-byte UTF-8 character.
    EXPECT_EQ(parse_error(R"( {"b" : [true,false,null,"x\/\"\u00e9\ud83d\ude00"], "a":{}} )"),
              "ok: {\"a\":{},\"b\":[true,false,null,\"x/\\\"\xC3\xA9\xF0\x9F\x98\x80\"]}");
    // With duplicate keys, the later value wins.
    EXPECT_EQ(parse_error(R"({"a":1,"a":2})"), R"(ok: {"a":2})");  // the later key wins
    EXPECT_EQ(parse_error(R"("\u0000")"), R"(ok: "\u0000")");
    EXPECT_EQ(parse_error("\t\r\n[]\n"), "ok: []");

    // 127 levels are accepted; the 128th opening bracket is refused where it stands.
    auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_EQ(parse_error(nested(127)), "ok: " + nested(127));
    EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
    std::string objects;
    for (int k = 0; k < 128; ++k) objects += R"({"a":)";
    // Each `{"a":` is five characters, so the 128th '{' stands at column 127*5 + 1 = 636.
    EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
}

namespace {
// The index order fixes the array form's positions and the order of the result; index 3 is the
// pieces list.
const std::vector<json::FieldSpec> kTable = {
    {"vocab_size", json::FieldKind::Usize},
    {"bos", json::FieldKind::OptionalU32},
    {"eos", json::FieldKind::OptionalU32},
    {"pieces", json::FieldKind::StringList},
    {"scores_b64", json::FieldKind::String},
};

// Reads `text` as the table twice: with the pieces in the result, and with them handed to a list of
// their own. Both must give the same message, or the same values.
std::string record(std::string_view text) {
    auto r = json::read_record(text, "Table", kTable);
    std::vector<std::string> pieces;
    std::vector<json::FieldSpec> to_list = kTable;
    // With strings set, the pieces go to this vector and the result's slot 3 is left as an empty
    // array.
    to_list[3].strings = &pieces;
    auto s = json::read_record(text, "Table", to_list);
    EXPECT_EQ(s.ok(), r.ok()) << text;
    if (!r) {
        if (!s) {
            EXPECT_EQ(s.error(), r.error()) << text;
        }
        return r.error();
    }
    if (s) {
        EXPECT_EQ((*s)[3], json::Value::array()) << text;
        (*s)[3] = pieces;
        EXPECT_EQ(*s, *r) << text;
    }
    std::string out = "ok:";
    // Prints each field value in table order after "ok:".
    for (const auto& v : *r) out += " " + json::to_string(v);
    return out;
}
}  // namespace

TEST(ReadRecord, ReadsObjectAndSequenceForms) {
    // The unknown field "extra" may hold an out-of-range number and a lone surrogate, though a
    // lone surrogate in a field that is read is refused. An absent optional field reads as null.
    EXPECT_EQ(record(R"({"vocab_size":2,"bos":1,"eos":null,"pieces":["a","\u00e9"],)"
                     R"("scores_b64":"AAAA","extra":{"x":[1,-2.5e999,{"y":"\udc00"}]}})"),
              "ok: 2 1 null [\"a\",\"\xC3\xA9\"] \"AAAA\"");
    EXPECT_EQ(record(R"( {"scores_b64":"","pieces":[],"vocab_size":0} )"), "ok: 0 null null [] \"\"");
    // In the array form, the elements are the fields by position.
    EXPECT_EQ(record(R"([2,null,2,["a","b"],"AAAA"])"), "ok: 2 null 2 [\"a\",\"b\"] \"AAAA\"");
    // Fields nobody reads may nest without limit.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    // The 300 levels in an unknown field are accepted, although parse refuses at 128.
    EXPECT_EQ(record(R"({"junk":)" + deep + R"(,"vocab_size":1,"pieces":[],"scores_b64":""})"),
              "ok: 1 null null [] \"\"");
}

// A missing field is reported at the closing brace (28 characters gives column 28), naming the
// first absent required field in table order. A duplicate is reported at the repeated key's
// closing quote, before its value. In the array form, too few elements are reported at ']' and a
// sixth element is trailing characters. A bad scalar is reported at its last character, an array
// at its '['. A float is shown in point form ("100.0", "-0.0"), and 2^32 is out of range for u32.
TEST(ReadRecord, MessagesAndPositions) {
    struct Case {
        std::string in;
        const char* want;
    } cases[] = {
        {R"({"vocab_size":2,"pieces":[]})", "missing field `scores_b64` at line 1 column 28"},
        {R"({"scores_b64":"","pieces":[]})", "missing field `vocab_size` at line 1 column 29"},
        {"{\n}", "missing field `vocab_size` at line 2 column 1"},
        {R"({"pieces":[],"pieces":[]})", "duplicate field `pieces` at line 1 column 21"},
        {R"({"bos":null,"bos":1})", "duplicate field `bos` at line 1 column 17"},
        {"[3,null,null]",
         "invalid length 3, expected struct Table with 5 elements at line 1 column 13"},
        {"[]", "invalid length 0, expected struct Table with 5 elements at line 1 column 2"},
        {R"([1,null,null,[],"",7])", "trailing characters at line 1 column 20"},
        {R"([1,null,null,[],"",])", "trailing comma at line 1 column 20"},
        {R"([1,null,null,[],""] x)", "trailing characters at line 1 column 21"},
        {R"({"vocab_size":"x"})", "invalid type: string \"x\", expected usize at line 1 column 17"},
        {R"({"vocab_size":-1})", "invalid value: integer `-1`, expected usize at line 1 column 16"},
        {R"({"vocab_size":1.5})",
         "invalid type: floating point `1.5`, expected usize at line 1 column 17"},
        {R"({"vocab_size":1e2})",
         "invalid type: floating point `100.0`, expected usize at line 1 column 17"},
        {R"({"vocab_size":-0})",
         "invalid type: floating point `-0.0`, expected usize at line 1 column 16"},
        {R"({"vocab_size":null})", "invalid type: null, expected usize at line 1 column 18"},
        {R"({"vocab_size":[1]})", "invalid type: sequence, expected usize at line 1 column 14"},
        {R"({"vocab_size":1e400})", "number out of range at line 1 column 19"},
        {R"({"bos":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
        {R"({"bos":true})", "invalid type: boolean `true`, expected u32 at line 1 column 11"},
        {R"({"bos":nul})", "expected ident at line 1 column 11"},
        {R"({"pieces":{}})", "invalid type: map, expected a sequence at line 1 column 10"},
        {R"({"pieces":[1]})", "invalid type: integer `1`, expected a string at line 1 column 12"},
        {R"({"pieces":["a",]})", "trailing comma at line 1 column 16"},
        {R"({"pieces":["a",7]})", "invalid type: integer `7`, expected a string at line 1 column 16"},
        {R"({"pieces":["a"],"vocab_size":1,"pieces":["b"]})", "duplicate field `pieces` at line 1 column 39"},
        {R"({"scores_b64":null})", "invalid type: null, expected a string at line 1 column 18"},
        {R"({"scores_b64":"\ud800"})", "unexpected end of hex escape at line 1 column 22"},
        {R"("x")", "invalid type: string \"x\", expected struct Table at line 1 column 3"},
        {"5", "invalid type: integer `5`, expected struct Table at line 1 column 1"},
        {"null", "invalid type: null, expected struct Table at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"vocab_size":1,)", "EOF while parsing a value at line 1 column 16"},
        {R"({"vocab_size":1,})", "trailing comma at line 1 column 17"},
        {R"({"vocab_size" 1})", "expected `:` at line 1 column 15"},
        {R"({"junk":[1,}})", "expected value at line 1 column 12"},
        {R"({"junk":{"a" 1}})", "expected `:` at line 1 column 14"},
        {R"({"junk":{"a":1,}})", "key must be a string at line 1 column 16"},
        {R"({"junk":[1 2]})", "expected `,` or `]` at line 1 column 12"},
        {R"({"junk":"a\q"})", "invalid escape at line 1 column 12"},
        {"{\"junk\":\"a\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
        {R"({"junk":01})", "invalid number at line 1 column 10"},
        {R"({"junk":-})", "invalid number at line 1 column 10"},
        {R"({"junk":[)", "EOF while parsing a list at line 1 column 9"},
        {R"({"junk":[1,)", "EOF while parsing a value at line 1 column 11"},
        {R"({"vocab_size":1,"pieces":[],"scores_b64":""} x)",
         "trailing characters at line 1 column 46"},
    };
    // Unknown fields are still checked for syntax, so the "junk" cases fail with parse-style
    // messages.
    for (const auto& c : cases) EXPECT_EQ(record(c.in), c.want) << c.in;
}
