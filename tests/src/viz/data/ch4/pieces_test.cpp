// The chapter 4 builder's row pieces: one head's band of a row, rows under "ys", the app's
// rotation.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "support/fast_participant.hpp"
#include "support/tmpdir.hpp"
#include "viz/data/ch4/mod.hpp"

namespace {

using namespace transformer_kolu::viz::data;
using namespace transformer_kolu::viz::data::ch4;
using Value = qent_core::json::Value;

// J parses JSON text so that the cases can be written as literals.
Value J(const char* text) { return Value::parse(text); }

// band returns elements head*width up to (head+1)*width of an array row. A row that is too short,
// a row that is not an array, or a head*width product that would wrap all give one app error
// naming head and width.
TEST(Ch4Pieces, Band) {
    struct Case {
        const char* row;
        uint64_t head, width;
        const char* band;  // nullptr: the error
    };
    // "[1,2,3,4,5]" at head 2 needs elements 4 and 5 but has only five. "null" fails even for an
    // empty band because it is not an array.
    const Case cases[] = {
        {"[1,2,3,4,5,6]", 1, 2, "[3,4]"},
        {"[1,2,3,4,5,6]", 2, 2, "[5,6]"},
        {"[1,\"x\",null,4]", 0, 3, "[1,\"x\",null]"},  // any JSON kinds, unchanged
        {"[1,2,3,4,5,6]", 3, 2, nullptr},
        {"[1,2,3,4,5]", 2, 2, nullptr},
        {"[1,2]", 0xffffffffffffffffULL, 2, nullptr},  // no product wraps around
        {"{\"a\":1}", 0, 1, nullptr},
        {"null", 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        auto b = band(J(c.row), c.head, c.width);
        if (c.band) {
            ASSERT_TRUE(b.ok()) << c.row;
            EXPECT_EQ(*b, J(c.band)) << c.row;
        } else {
            ASSERT_FALSE(b.ok()) << c.row;
            EXPECT_EQ(b.error(), (CallError{"app",
                                            {},
                                            "a row has no head " + std::to_string(c.head) + " of " +
                                                std::to_string(c.width) + " numbers",
                                            {}}));
        }
    }
}

TEST(Ch4Pieces, SpelledRows) {
    // spelled_rows reads "ys" as an array of number arrays, and empty rows are allowed. Any other
    // shape, a non-number, or a missing "ys" key gives the same error.
    EXPECT_EQ(spelled_rows(J(R"({"ys":[[1,-2,0.5],[]]})")).value(), (Rows64{{1.0, -2.0, 0.5}, {}}));
    for (const char* bad : {R"({"ys":[[1],"row"]})", R"({"ys":[[1,"a"]]})", R"({"y":[[1]]})",
                            R"({"ys":[1,2]})", "[1]"}) {
        auto r = spelled_rows(J(bad));
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error(), (CallError{"app", {}, "an answer has no rows under \"ys\"", {}}));
    }
}

TEST(Ch4Pieces, AppRotationTurnsEachHeadsPairsAlike) {
    // Pair j of a head of 4 turns by position * 10000^(-2j / 4): 1 and 1/100 radians at 1.
    auto r = app_rope({1, 0, 1, 0, 1, 0, 1, 0, 7}, 1, 4, 10000.0);
    const std::vector<double> want{std::cos(1.0),  std::sin(1.0),  std::cos(0.01),
                                   std::sin(0.01), std::cos(1.0),  std::sin(1.0),
                                   std::cos(0.01), std::sin(0.01), 7.0};
    ASSERT_EQ(r.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(r[i], want[i], 1e-15) << i;
    // At position 0 every angle is 0, so the row comes back exactly as given.
    EXPECT_EQ(app_rope({0.5, -2.0, 3.0, 4.0}, 0, 4, 10000.0),
              (std::vector<double>{0.5, -2.0, 3.0, 4.0}));
    EXPECT_TRUE(app_rope({}, 3, 4, 10000.0).empty());
    // A head size of 0 leaves a single value as it is but throws std::invalid_argument for two
    // values.
    EXPECT_EQ(app_rope({2.5}, 3, 0, 10000.0), std::vector<double>{2.5});
    EXPECT_THROW(app_rope({1, 0}, 3, 0, 10000.0), std::invalid_argument);
}

TEST(Ch4Pieces, CountedCountsEveryProductAskedFor) {
    kolu_test::TempDir dir;
    auto files = kolu_test::write_small_world(dir.path());
    auto kernel = transformer_kolu::viz::kernel::Kernel::load(files.model.string(), std::nullopt);
    // The count starts at 5. One successful matmul and one rejected matmul bring it to 7, so the
    // failed call is counted as well.
    Counted counted{*kernel.value(), 5};
    auto ok = counted.matmul("layers.0.wo", Rows{std::vector<float>(8, 1.0f)});
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->size(), 1u);
    EXPECT_EQ(ok->at(0).size(), 8u);
    // wo takes 8 values, so a row of 7 is rejected with the kernel's message.
    auto bad = counted.matmul("layers.0.wo", Rows{std::vector<float>(7, 1.0f)});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(),
              (CallError{"kernel",
                         {},
                         "kernel matmul layers.0.wo: x[0] has 7 values, layers.0.wo takes 8",
                         {}}));
    EXPECT_EQ(counted.count, 7u);
}

}  // namespace
