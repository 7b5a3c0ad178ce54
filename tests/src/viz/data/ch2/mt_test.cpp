// The seeded sampler must reproduce Python's random.Random draws word for word: first outputs,
// bounded draws, both sampling methods and the population size where one gives way to the other.
#include "viz/data/ch2/mt.hpp"

#include <functional>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using transformer_kolu::viz::data::ch2::mt::Random;

namespace {

// Fills the half-open range from..to-1 in order, so range(100, 110) gives the ten values 100 to
// 109. from must not exceed to.
std::vector<uint64_t> range(uint64_t from, uint64_t to) {
    std::vector<uint64_t> v(to - from);
    std::iota(v.begin(), v.end(), from);
    return v;
}

// Runs f and returns the message of any invalid_argument it throws. Other exception types pass
// through. A normal return yields a marker string, so a missing refusal shows up as a readable
// mismatch.
std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(no refusal)";
}

TEST(MtRandom, FirstOutputsFollowTheSeedOneOrTwoKeyWords) {
    struct Case {
        uint64_t seed;
        std::vector<uint64_t> outputs;
    };
    const Case cases[] = {
        {22, {4115477951u, 3897096200u, 602878526u, 1042032339u, 101430565u}},
        {11, {1942955373u, 3718334796u, 2404204071u, 3680198571u, 3969454221u}},
        {(uint64_t{1} << 32) + 7, {968553300u, 3287823873u, 1540179448u}},  // key [7, 1]
    };
    for (const auto& c : cases) {
        // Each seed gets a fresh generator, so the expected words are the very first draws after
        // seeding.
        Random r(c.seed);
        for (size_t i = 0; i < c.outputs.size(); i++) {
            EXPECT_EQ(r.getrandbits(32), c.outputs[i]) << "seed " << c.seed << " output " << i;
        }
    }
}

TEST(MtRandom, LaterStateRegenerationsReadWordsAlreadyRegenerated) {
    Random r(22);
    std::vector<uint64_t> out;
    // At 624 words per state, 1250 draws cross two regenerations. Indices 623 and 624 straddle the
    // first, and 1247 and 1248 straddle the second.
    for (int i = 0; i < 1250; i++) out.push_back(r.getrandbits(32));
    EXPECT_EQ(out[623], 2797485149u);
    EXPECT_EQ(out[624], 3337376711u);
    EXPECT_EQ(out[625], 466929672u);
    EXPECT_EQ(out[1247], 681661841u);
    EXPECT_EQ(out[1248], 2160725639u);
    EXPECT_EQ(out[1249], 3763757162u);
}

// Each call consumes whole 32-bit words. Bits of a word beyond the count asked for are dropped,
// not kept for the next call.
TEST(MtRandom, BitDrawsTakeTopBitsAndPutTheFirstWordLow) {
    Random a(22);
    EXPECT_EQ(a.getrandbits(4), 15u);  // top 4 bits of 4115477951
    EXPECT_EQ(a.getrandbits(1), 1u);   // top bit of 3897096200
    Random b(22);
    EXPECT_EQ(b.getrandbits(34), 17000379839u);  // 4115477951 + (3897096200 >> 30) << 32
    Random c(22);
    EXPECT_EQ(c.getrandbits(64), 4115477951u + (uint64_t{3897096200u} << 32));
}

TEST(MtRandom, BelowRejectsDrawsAtOrAboveTheBound) {
    Random r(22);
    std::vector<uint64_t> got;
    // below(10) asks for 4 bits per try, so values from 0 to 15 come out and any value of 10 or
    // more is drawn again.
    for (int i = 0; i < 5; i++) got.push_back(r.below(10));
    EXPECT_EQ(got, (std::vector<uint64_t>{2, 3, 0, 9, 7}));  // 15 and 14 rejected first

    Random wide(22);
    // A bit length of 34 makes each try use two words. The second try takes words three and four,
    // and 1042032339 lies below 2^30, so its top two bits add nothing to 602878526.
    EXPECT_EQ(wide.below(uint64_t{1} << 33), 602878526u);  // 34-bit draws; 17000379839 rejected
    Random full(22);
    // The first 64-bit draw, the same value as in the previous test, lies below the bound and is
    // kept.
    EXPECT_EQ(full.below(UINT64_MAX), 16737900732481353151u);
    Random one(22);
    EXPECT_EQ(one.below(1), 0u);
}

TEST(MtRandom, BitCountsOutsideOneToSixtyFourAreRefused) {
    Random r(22);
    EXPECT_EQ(refusal([&] { r.getrandbits(0); }), "getrandbits takes 1 to 64 bits here, not 0");
    EXPECT_EQ(refusal([&] { r.getrandbits(65); }), "getrandbits takes 1 to 64 bits here, not 65");
    // below(0) asks for zero bits and fails with the same bit-count message as getrandbits(0).
    EXPECT_EQ(refusal([&] { r.below(0); }), "getrandbits takes 1 to 64 bits here, not 0");
    EXPECT_EQ(r.getrandbits(32), 4115477951u) << "a refusal draws nothing";
}

TEST(MtRandom, PoolLimitGrowsByPowersOfFourWithTheCount) {
    const std::pair<uint64_t, uint64_t> cases[] = {
        {0, 21},      {5, 21},      {6, 85},       {21, 85},      {22, 277},
        {85, 277},    {86, 1045},   {341, 1045},   {342, 4117},   {1365, 4117},
        {1366, 16405}, {5461, 16405}, {5462, 65557}, {UINT64_MAX, UINT64_MAX},
    };
    // Each limit is 21 for k up to 5, and otherwise 21 plus the smallest power of four that is at
    // least 3k. For example, k = 22 gives 66, rounded up to 256, so the limit is 277. The largest
    // count saturates instead of wrapping.
    for (const auto& [k, limit] : cases) EXPECT_EQ(Random::pool_limit(k), limit) << "k " << k;
}

TEST(MtRandom, SampleDrawsInOrderByPoolOrByRedrawnPositions) {
    struct Case {
        uint64_t seed;
        std::vector<uint64_t> population;
        uint64_t k;
        std::vector<uint64_t> want;
    };
    const Case cases[] = {
        // Pool: 109 moves into the vacancy at position 7 and is the third value drawn.
        {11, range(100, 110), 4, {107, 108, 109, 103}},
        {11, range(0, 100), 4, {57, 71, 99, 59}},          // 100 > 21: positions
        {2, range(0, 22), 5, {1, 2, 11, 5, 21}},           // the repeated 2 is drawn again
        {22, range(0, 5), 5, {1, 4, 0, 3, 2}},             // all of them, in draw order
        {22, range(0, 5), 0, {}},
    };
    // A population no larger than the limit uses the pool. Ten values with k = 4 stay under 21,
    // while one hundred values exceed it and use positions.
    for (const auto& c : cases) {
        Random r(c.seed);
        auto got = r.sample(c.population, c.k);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.want) << "seed " << c.seed << " k " << c.k;
    }
}

TEST(MtRandom, SampleSwitchesMethodJustAboveThePoolLimit) {
    // Pool at n = limit, positions at n = limit + 1: the first values agree, the rest do not.
    struct Case {
        uint64_t seed, k, n;
        std::vector<uint64_t> first;
        uint64_t last, sum;
    };
    // With n = k = 2000 the sum 1999000 equals 0 + 1 + ... + 1999, so every value appears exactly
    // once.
    const Case cases[] = {
        {7, 5, 21, {10, 4, 12}, 2, 29},
        {7, 5, 22, {10, 4, 12}, 1, 47},
        {7, 6, 85, {41, 19, 50}, 68, 193},
        {7, 6, 86, {41, 19, 50}, 9, 208},
        {7, 22, 277, {165, 77, 202}, 31, 2295},
        {7, 22, 278, {165, 77, 202}, 114, 2538},
        {7, 2000, 16405, {10611, 4943, 12937}, 8750, 15794453},
        {7, 2000, 16406, {10611, 4943, 12937}, 2188, 16164066},
        {22, 2000, 2000, {1962, 1858, 287}, 326, 1999000},
        {22, 2000, 2001, {1962, 1858, 287}, 1567, 2000674},
    };
    for (const auto& c : cases) {
        Random r(c.seed);
        auto got = r.sample(range(0, c.n), c.k);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->size(), c.k);
        // Only the first three values, the last value and the sum are compared, which is enough to
        // tell the two methods apart at each boundary.
        EXPECT_EQ(std::vector<uint64_t>(got->begin(), got->begin() + 3), c.first)
            << "k " << c.k << " n " << c.n;
        EXPECT_EQ(got->back(), c.last) << "k " << c.k << " n " << c.n;
        EXPECT_EQ(std::accumulate(got->begin(), got->end(), uint64_t{0}), c.sum)
            << "k " << c.k << " n " << c.n;
    }
}

TEST(MtRandom, TwoThousandOfThirtyTwoThousandAreDistinctAndUnsorted) {
    Random r(22);
    // 32000 exceeds the limit of 16405 for k = 2000, so this draw uses positions. The set size
    // below confirms that no position repeats.
    auto got = r.sample(range(0, 32000), 2000);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 2000u);
    EXPECT_EQ(std::vector<uint64_t>(got->begin(), got->begin() + 5),
              (std::vector<uint64_t>{31398, 29732, 4599, 7950, 773}));
    EXPECT_EQ(std::vector<uint64_t>(got->end() - 3, got->end()),
              (std::vector<uint64_t>{16236, 7409, 30432}));
    EXPECT_EQ(std::set<uint64_t>(got->begin(), got->end()).size(), 2000u);
}

TEST(MtRandom, SamplingMoreThanThePopulationGivesNoneAndDrawsNothing) {
    Random r(22);
    EXPECT_FALSE(r.sample(range(0, 5), 6).has_value());
    EXPECT_FALSE(r.sample({}, 1).has_value());
    // Matching the seed's first word shows that the refused samples consumed no state.
    EXPECT_EQ(r.getrandbits(32), 4115477951u);
}

}  // namespace
