#include "qent_core/json.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace json = qent_core::json;
using json::Value;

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
    Value sorted = {{"b", 1}, {"a", 2}};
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
    arr.begin_array().begin_array().end_array().begin_object().end_object().u64(1).end_array();
    EXPECT_EQ(arr.take(), "[[],{},1]");
}
