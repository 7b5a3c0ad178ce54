// The chapter 4 check record: worst values, failures, comparisons, the written object.
#include "viz/data/ch4/checks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace transformer_kolu::viz::data::ch4;
using Value = qent_core::json::Value;
// NaN is fed both to note and to compare. note drops it and leaves 0 as the worst value, while
// compare fails the check but skips the NaN element when it picks the largest difference.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each name keeps the largest value noted for it, starting from 0. A name counts as failed once
// any of its notes fails, whatever comes later.
TEST(Ch4Checks, NotesKeepTheWorstValueAndEveryFailure) {
    Checks c;
    EXPECT_EQ(c.json(), Value::object());
    EXPECT_TRUE(c.failed().empty());

    c.note("neg", true, -3.0);  // never below 0
    c.note("nan", true, kNaN);  // ignored
    c.note("zero", true, -0.0);
    c.note("zero", true, 0.0);  // +0 counts above -0
    c.note("late", false, 0.5);
    c.note("late", true, 0.25);  // a pass never clears a failure
    c.note("twice", false, 1.0);
    c.note("late", false, 0.75);
    c.note("twice", false, 2.0);
    // Each value is the largest of its notes, never below 0. "late" is max(0.5, 0.25, 0.75) =
    // 0.75, "twice" is max(1, 2) = 2, and the NaN and the -3 both leave 0.
    EXPECT_EQ(c.json(),
              Value({{"late", 0.75}, {"nan", 0.0}, {"neg", 0.0}, {"twice", 2.0}, {"zero", 0.0}}));
    EXPECT_FALSE(std::signbit(c.json().at("zero").get<double>()));
    EXPECT_EQ(c.failed(), (std::vector<std::string>{"late", "twice"}));
    // ok holds only when every listed name was noted and none of them failed. A name that was
    // never noted makes it false.
    EXPECT_TRUE(c.ok({"neg", "zero"}));
    EXPECT_FALSE(c.ok({"neg", "late"}));
    EXPECT_FALSE(c.ok({"neg", "never_noted"}));
}

TEST(Ch4Checks, CompareElementByElement) {
    struct Case {
        const char* name;
        std::vector<double> want, got;
        bool ok;
        Value written;
    };
    // Each case uses absolute and relative tolerances of 1e-4. In "within" the element -2 has a
    // bound of 1e-4 + 1e-4 * 2 = 3e-4, so its gap of 2e-4 passes. The written value is the largest
    // difference over the elements it measures: a length mismatch or an infinite value writes
    // null, and "nan got" writes the 5e-5 of 3.00005.
    const Case cases[] = {
        {"empty", {}, {}, true, 0.0},
        {"within", {0.5, -2.0}, {0.5001, -2.0002}, true, 0.0002},
        {"beyond", {0.5}, {0.5002}, false, 0.0002},  // bound 1e-4 + 1e-4 * 0.5
        {"lengths", {1.0, 2.0, 3.0}, {1.0, 9.0}, false, nullptr},
        {"nan got", {1.0, 2.0, 3.0}, {1.0, kNaN, 3.00005}, false, 0.00005},
        {"nan want", {kNaN}, {1.0}, false, 0.0},
        {"inf got", {1.0, 2.0}, {1.0, kInf}, false, nullptr},
    };
    for (const auto& c : cases) {
        // A fresh Checks for every case keeps one case's failure out of the next case's ok.
        Checks checks;
        checks.compare(c.name, c.want, c.got, 1e-4, 1e-4);
        EXPECT_EQ(checks.ok({c.name}), c.ok) << c.name;
        const Value v = checks.json().at(c.name);
        if (c.written.is_null())
            EXPECT_TRUE(v.is_null()) << c.name;
        else
            EXPECT_NEAR(v.get<double>(), c.written.get<double>(), 1e-12) << c.name;
    }
}

// The names are noted out of order, but the dumped object lists them sorted: "app_" before "pack_"
// before "word_".
TEST(Ch4Checks, ObjectInNameOrder) {
    Checks c;
    for (const char* name : {"word_at_real_vs_run", "pack_max_err", "app_rotation_vs_rope"})
        c.note(name, true, 1.0);
    auto text = c.json().dump();
    EXPECT_LT(text.find("app_rotation_vs_rope"), text.find("pack_max_err"));
    EXPECT_LT(text.find("pack_max_err"), text.find("word_at_real_vs_run"));
}

// as_f32 rounds each double to float and widens it back. Magnitudes beyond the float range become
// signed infinities, and NaN stays NaN.
TEST(Ch4Checks, AsF32RoundsToSinglePrecision) {
    auto r = as_f32(std::vector<double>{0.1, 1e40, -1e40, kNaN, 16777217.0});
    EXPECT_EQ(r[0], static_cast<double>(0.1f));
    EXPECT_EQ(r[1], kInf);
    EXPECT_EQ(r[2], -kInf);
    EXPECT_TRUE(std::isnan(r[3]));
    // 16777217 is 2^24 + 1, the first integer a float cannot hold. It lies halfway between 2^24
    // and 2^24 + 2, and round-to-even picks 2^24.
    EXPECT_EQ(r[4], 16777216.0);  // the tie goes to even
    EXPECT_TRUE(as_f32(std::vector<double>{}).empty());
}

}  // namespace
