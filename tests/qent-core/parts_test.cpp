/*
 * Tests sample_top_k and sample_walk from qent_core::parts. sample_top_k must return the ids of
 * the k largest logits, in falling order, with ties going to the lower id, which is exactly a
 * prefix of a stable descending sort. sample_walk adds the kept probabilities in f32 and returns
 * the first id whose running sum is above u, or the last id if none is. Death tests check the
 * messages printed when a precondition fails.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "qent_core/parts.hpp"

using namespace qent_core::parts;
using Ids = std::vector<uint32_t>;

TEST(SampleTopK, Cases) {
    struct Case {
        std::vector<float> logits;
        size_t k;
        Ids want;
    };
    // In {1, 3, 3} with k 2, the tie at 3 keeps id 1 before id 2.
    const Case cases[] = {
        {{1, 3, 3}, 2, {1, 2}},
        {{0.5f, -1, 2}, 10, {2, 0, 1}},  // k beyond n: all ids, ordered
        {{-0.0f, 0.0f, -0.0f}, 3, {0, 1, 2}},  // signed zeros are equal: by id
        {{-std::numeric_limits<float>::infinity(), 1, std::numeric_limits<float>::infinity()}, 1, {2}},
        {{}, 3, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(sample_top_k(c.logits.data(), c.logits.size(), c.k), c.want);
}

TEST(SampleTopK, EqualsThePrefixOfAFullSort) {
    std::mt19937 rng(5);
    // 41 values for 32000 logits, so almost every logit is tied.
    std::uniform_int_distribution<int> d(-20, 20);  // many ties
    std::vector<float> logits(32000);
    for (auto& l : logits) l = float(d(rng)) * 0.25f;
    Ids all(logits.size());
    std::iota(all.begin(), all.end(), 0u);
    // A stable sort keeps tied logits in id order, the tie rule that sample_top_k must follow.
    std::stable_sort(all.begin(), all.end(), [&](uint32_t a, uint32_t b) { return logits[a] > logits[b]; });
    for (size_t k : {1u, 2u, 40u, 1000u, 32000u}) {
        Ids want(all.begin(), all.begin() + std::ptrdiff_t(k));
        EXPECT_EQ(sample_top_k(logits.data(), logits.size(), k), want) << k;
    }
}

TEST(SampleTopKDeathTest, PreconditionsStopTheProgram) {
    // The first call sees only the first logit, so only k 0 fails; the second reaches the NaN.
    std::vector<float> logits{1, std::nanf(""), 2};
    EXPECT_DEATH(sample_top_k(logits.data(), 1, 0), "top_k must be at least 1");
    EXPECT_DEATH(sample_top_k(logits.data(), logits.size(), 2), "sample cannot order a NaN logit");
}

TEST(SampleWalk, Cases) {
    struct Case {
        Ids ids;
        std::vector<float> probs;
        float u;
        uint32_t want;
    };
    // Trace of the third case: the sum 0.5 is not above u = 0.5, while 0.75 is, so id 9 is
    // returned.
    const Case cases[] = {
        {{4, 9}, {0.0f, 0.3f}, 0.0f, 9},       // 0.0 is not above 0.0
        {{4, 9, 2}, {0.1f, 0.2f, 0.3f}, 0.9f, 2},  // sum below u: the last id
        {{4, 9, 2}, {0.5f, 0.25f, 0.25f}, 0.5f, 9},
        {{4, 9, 2}, {0.5f, 0.25f, 0.25f}, 0.49f, 4},
        {{7}, {1.0f}, 0.99f, 7},
    };
    for (const auto& c : cases) EXPECT_EQ(sample_walk(c.ids, c.probs, c.u), c.want) << c.u;
}

TEST(SampleWalk, AddsInSinglePrecision) {
    // 1 + 1e-8 is 1 in f32, not above u = 1; a double running sum would stop at the second id.
    EXPECT_EQ(sample_walk({1, 2, 3}, {1.0f, 1e-8f, 0.5f}, 1.0f), 3u);
}

TEST(SampleWalkDeathTest, PreconditionsStopTheProgram) {
    EXPECT_DEATH(sample_walk({1, 2}, {1.0f}, 0.5f), "one probability per kept id");
    EXPECT_DEATH(sample_walk({}, {}, 0.5f), "sample keeps at least one id");
}
