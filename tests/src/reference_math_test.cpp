// The reference arithmetic on plain vectors: exact values, the variants' effects, and the SIMD
// matrix-vector product against the one-row loop.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "reference.hpp"

namespace {

using namespace transformer_kolu::reference;
using M = Mutation;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Compares raw bytes (4 per float), so NaN must match NaN bit for bit and -0 differs from +0.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

TEST(Mutation, NamesLookupAndOrder) {
    EXPECT_EQ(Mutation::names(),
              "no-max-subtraction no-eps no-attention-scale rotate-half no-ffn-residual "
              "causal-leak relu-not-silu softmax-all");
    // Codes 1 to 8 each round-trip through name() and from_name().
    for (uint8_t c = 1; c <= 8; ++c) {
        Mutation m{static_cast<Mutation::Code>(c)};
        auto back = Mutation::from_name(m.name());
        ASSERT_TRUE(back) << int(c);
        EXPECT_EQ(back->code, c);
    }
    // Lookup is exact: case, trailing space and underscores all fail, and "none" is not a name.
    for (const char* bad : {"none", "", "No-Eps", "no-eps ", "rotate_half"})
        EXPECT_FALSE(Mutation::from_name(bad)) << bad;
    EXPECT_EQ(sizeof(Mutation), 1u);
}

TEST(Softmax, ExactValuesAndMaxSubtraction) {
    F32Math f;
    // [0,0] gives exactly 0.5 each.
    std::vector<float> x{0, 0};
    f.softmax(x);
    EXPECT_EQ(x, (std::vector<float>{0.5f, 0.5f}));

    // Sequential f32: exp(v - max) each, one f32 sum, division (not multiplication by 1/S).
    std::vector<float> in{1.5f, -2.25f, 0.125f, 3.0f};
    std::vector<float> want(in.size());
    float sum = 0;
    // 3.0 is the maximum of in; want follows the same f32 order so same_bits can demand exact
    // equality.
    for (size_t i = 0; i < in.size(); ++i) sum = sum + (want[i] = std::exp(in[i] - 3.0f));
    for (auto& w : want) w = w / sum;
    std::vector<float> got = in;
    f.softmax(got);
    EXPECT_TRUE(same_bits(got, want));

    // Large values: fine with the maximum subtracted, NaN without.
    std::vector<float> big{100.0f, 0.0f};
    f.softmax(big);
    // exp(-100) is about 3.7e-44, a subnormal float; 1 plus it rounds to 1, so y[0] is exactly 1.
    EXPECT_EQ(big, (std::vector<float>{1.0f, std::exp(-100.0f) / (1.0f + std::exp(-100.0f))}));
    std::vector<float> big2{100.0f, 0.0f};
    F32Math{M::NoMaxSubtraction}.softmax(big2);
    EXPECT_TRUE(std::isnan(big2[0]));  // inf / inf
    EXPECT_EQ(big2[1], 0.0f);          // 1 / inf
    // Between about -87 and 88 the unshifted exponentials stay finite: the same up to rounding.
    const std::vector<float> mid{-80.0f, -3.5f, 0.0f, 12.25f, 80.0f, 87.0f};
    auto shifted = mid, unshifted = mid;
    f.softmax(shifted);
    F32Math{M::NoMaxSubtraction}.softmax(unshifted);
    for (size_t i = 0; i < mid.size(); ++i)
        EXPECT_NEAR(unshifted[i], shifted[i], 1e-6f * shifted[i] + 1e-37f) << mid[i];
    // exp(-110) and exp(-120) both underflow to 0 in f32, so the sum is 0 and 0/0 gives NaN.
    std::vector<float> tiny{-110.0f, -120.0f};
    F32Math{M::NoMaxSubtraction}.softmax(tiny);
    EXPECT_TRUE(std::isnan(tiny[0]));
    // NaN does not become the maximum.
    std::vector<float> withnan{kNaN, 1.0f};
    f.softmax(withnan);
    EXPECT_TRUE(std::isnan(withnan[1]));  // the sum is NaN, but no crash and no reordering
    std::vector<float> empty;
    // An empty vector is left empty.
    f.softmax(empty);
    EXPECT_TRUE(empty.empty());
}

TEST(Rmsnorm, ZeroVectorGainsAndNoEps) {
    F32Math f;
    std::vector<float> zeros{0, 0, 0};
    std::vector<float> g{2, 3, 4, 5};
    EXPECT_EQ(f.rmsnorm(zeros, g), (std::vector<float>{0, 0, 0}));  // more gains than values
    // Without eps, 1/sqrt(0) is inf and inf x 0 is NaN in each slot.
    auto bad = F32Math{M::NoEps}.rmsnorm(zeros, g);
    ASSERT_EQ(bad.size(), 3u);
    for (float v : bad) EXPECT_TRUE(std::isnan(v));

    std::vector<float> x{1.0f, -2.0f, 0.5f};
    // Sum of squares of x, summed left to right from 0 as the reference does.
    const float ss = ((0.0f + 1.0f) + 4.0f) + 0.25f;
    const float inv = 1.0f / std::sqrt(1e-5f + ss / 3.0f);
    // Each output is gain x (inv x value), in that order, so the bits match exactly.
    const std::vector<float> want{2.0f * (inv * 1.0f), 3.0f * (inv * -2.0f), 4.0f * (inv * 0.5f)};
    EXPECT_TRUE(same_bits(f.rmsnorm(x, g), want));
    // The output length is the shorter of x and g: here one gain gives one value.
    EXPECT_EQ(f.rmsnorm(x, std::vector<float>{1.0f}).size(), 1u);
    const float inv0 = 1.0f / std::sqrt(ss / 3.0f);
    // no-eps drops only the 1e-5 term.
    EXPECT_EQ(F32Math{M::NoEps}.rmsnorm(x, g)[1], 3.0f * (inv0 * -2.0f));
}

TEST(Rope, PositionZeroKvRangeAndPairs) {
    const std::vector<float> q0{1, 2, 3, 4, 5, 6, 7, 8}, k0{-1, -2, -3, -4, -5, -6};
    for (M m : {M::None, M::RotateHalf}) {
        auto q = q0, k = k0;
        // At position 0 every angle is 0 (cos 1, sin 0), so both variants leave q and k as they
        // were.
        F32Math{m}.rope(q, k, 0, 4, 4);
        EXPECT_EQ(q, q0);
        EXPECT_EQ(k, k0);
    }
    // Interleaved pairs: pair (i, i+1) turns by pos / 10000^((i mod hs)/hs).
    auto q = q0, k = k0;
    F32Math{}.rope(q, k, 7, 4, 4);
    for (size_t i = 0; i < 8; i += 2) {
        // With head_size 4, pairs starting at 0 and 4 get exponent 0 (angle 7) and pairs at 2 and
        // 6 get exponent 0.5 (angle 7/100 = 0.07).
        const float e = static_cast<float>(i % 4) / 4.0f;
        const float ang = (1.0f / std::pow(10000.0f, e)) * 7.0f;
        const float c = std::cos(ang), s = std::sin(ang);
        EXPECT_EQ(q[i], q0[i] * c - q0[i + 1] * s);
        EXPECT_EQ(q[i + 1], q0[i + 1] * c + q0[i] * s);
        if (i < 4) {
            EXPECT_EQ(k[i], k0[i] * c - k0[i + 1] * s);
            EXPECT_EQ(k[i + 1], k0[i + 1] * c + k0[i] * s);
        }
    }
    EXPECT_EQ(k[4], -5.0f);  // at and above kv_dim the keys stay
    EXPECT_EQ(k[5], -6.0f);

    // q shorter than kv_dim: key pairs from len q on stay.
    std::vector<float> qs{1, 2}, ks{1, 2, 3, 4};
    // Keys turn only up to the smaller of q's length (2) and kv_dim (4), so ks[2] and ks[3] stay.
    F32Math{}.rope(qs, ks, 3, 2, 4);
    EXPECT_EQ(ks[2], 3.0f);
    EXPECT_EQ(ks[3], 4.0f);
    EXPECT_NE(ks[0], 1.0f);
}

TEST(Rope, RotateHalfPairsWithinHeads) {
    const std::vector<float> q0{1, 2, 3, 4, 5, 6, 7, 8, 9}, k0{1, 2, 3, 4, 5, 6, 7, 8};
    // head_size 2: the one pair of a head is (0, 1) either way.
    {
        auto a = q0, ka = k0, b = q0, kb = k0;
        a.pop_back();
        b.pop_back();
        F32Math{}.rope(a, ka, 5, 2, 8);
        F32Math{M::RotateHalf}.rope(b, kb, 5, 2, 8);
        // Swapping the operand order in a single float product does not change its bits, so the
        // two variants agree exactly here.
        EXPECT_TRUE(same_bits(a, b));
        EXPECT_TRUE(same_bits(ka, kb));
    }
    // head_size 4: pairs (0,2) and (1,3) of each whole head; the partial chunk (index 8) stays,
    // keys beyond kv_dim stay.
    auto q = q0, k = k0;
    // Nine values are two whole heads of 4 plus one left over; kv_dim 4 limits the keys to the
    // first four.
    F32Math{M::RotateHalf}.rope(q, k, 3, 4, 4);
    for (size_t base : {0u, 4u})
        for (size_t j = 0; j < 2; ++j) {
            // Pair j of a head uses exponent 2j/4: angle 3 for j 0 and 0.03 for j 1.
            const float e = static_cast<float>(2 * j) / 4.0f;
            const float ang = (1.0f / std::pow(10000.0f, e)) * 3.0f;
            const float c = std::cos(ang), s = std::sin(ang);
            const float a = q0[base + j], b = q0[base + j + 2];
            EXPECT_EQ(q[base + j], c * a - s * b);
            EXPECT_EQ(q[base + j + 2], s * a + c * b);
        }
    EXPECT_EQ(q[8], 9.0f);
    EXPECT_NE(k[0], 1.0f);
    EXPECT_EQ(std::vector<float>(k.begin() + 4, k.end()), std::vector<float>(k0.begin() + 4, k0.end()));
    // head_size 1: nothing turns.
    auto q1 = q0, k1 = k0;
    // With head_size 1 no pair exists, so the vectors stay as they were.
    F32Math{M::RotateHalf}.rope(q1, k1, 3, 1, 8);
    EXPECT_EQ(q1, q0);
}

TEST(AttentionHead, RowsScaleAndSoftmax) {
    F32Math f;
    const std::vector<float> q{0.5f, -1.0f, 2.0f};
    // One row: weight exactly 1, so the value row itself (its first len q values).
    EXPECT_EQ(f.attention_head(q, Rows{{1, 2, 3}}, Rows{{7, 8, 9}}), (std::vector<float>{7, 8, 9}));
    // With no rows the output is len q zeros.
    EXPECT_EQ(f.attention_head(q, Rows{}, Rows{}), (std::vector<float>{0, 0, 0}));

    const Rows ks{{1, 0, 1}, {0, 2, -1}, {3, 1, 0.5f}}, vs{{1, 2, 3}, {4, 5, 6}, {-7, 8, 0.25f}};
    // The reference path: sequential dot product, division by sqrt(len q) when scaled, softmax,
    // then rows accumulated in order; the bit comparison depends on this exact order.
    auto expect_for = [&](bool scaled) {
        std::vector<float> sc;
        for (const auto& k : ks) {
            float s = 0;
            for (size_t j = 0; j < 3; ++j) s = s + q[j] * k[j];
            sc.push_back(scaled ? s / std::sqrt(3.0f) : s);
        }
        F32Math{}.softmax(sc);
        std::vector<float> out(3, 0.0f);
        for (size_t t = 0; t < 3; ++t)
            for (size_t d = 0; d < 3; ++d) out[d] = out[d] + sc[t] * vs[t][d];
        return out;
    };
    EXPECT_TRUE(same_bits(f.attention_head(q, ks, vs), expect_for(true)));
    EXPECT_TRUE(same_bits(F32Math{M::NoAttentionScale}.attention_head(q, ks, vs), expect_for(false)));
    // Confirms the scale actually changes the result for this data.
    EXPECT_FALSE(same_bits(f.attention_head(q, ks, vs), expect_for(false)));
    // head_size 1: the scale is 1.
    const std::vector<float> q1{0.7f};
    const Rows k1{{1}, {2}}, v1{{3}, {4}};
    EXPECT_TRUE(same_bits(f.attention_head(q1, k1, v1),
                          F32Math{M::NoAttentionScale}.attention_head(q1, k1, v1)));
    // Under no-max-subtraction a large score overflows to NaN.
    auto nan = F32Math{M::NoMaxSubtraction}.attention_head(std::vector<float>{100}, Rows{{1}, {2}},
                                                           Rows{{1}, {1}});
    EXPECT_TRUE(std::isnan(nan[0]));
}

TEST(FfnResidual, AddOrCopy) {
    const std::vector<float> h{1, 2, 3}, f{0.5f, 0.25f};
    // The sum runs over f's length; h's extra value is dropped.
    EXPECT_EQ(F32Math{}.ffn_residual(h, f), (std::vector<float>{1.5f, 2.25f}));
    EXPECT_EQ(F32Math{M::NoFfnResidual}.ffn_residual(h, f), f);
}

TEST(Sample, TopKTemperatureAndWalk) {
    F32Math f;
    const std::vector<float> logits{1.0f, 3.0f, 3.0f, -2.0f};
    // top_k 1 keeps id 1, the first of the two tied 3.0 logits, for any u.
    for (float u : {0.0f, 0.5f, 0.999999f}) EXPECT_EQ(*f.sample(logits, 1, 1.0f, u), 1u) << u;
    // Kept [1, 2] with equal probabilities 0.5: u below 0.5 -> 1, else 2.
    EXPECT_EQ(*f.sample(logits, 2, 1.0f, 0.49f), 1u);
    EXPECT_EQ(*f.sample(logits, 2, 1.0f, 0.5f), 2u);
    // A top_k beyond the logits keeps them all; the walk falls through to the last kept id.
    EXPECT_EQ(*f.sample(logits, 100, 1.0f, 0.9999999f), 3u);
    // softmax-all: kept probabilities from the whole softmax (about 0.467 each), not renormalised.
    const struct { float u; uint32_t correct, all; } walks[] = {
        {0.40f, 1, 1}, {0.48f, 1, 2}, {0.95f, 2, 2}};
    // At u 0.48 the renormalised walk stops at id 1 (0.48 < 0.5), while softmax-all's 0.467 is
    // passed, giving 2; at 0.95 softmax-all's cumulative 0.934 falls short and the walk ends at
    // the last kept id, 2.
    for (const auto& w : walks) {
        EXPECT_EQ(*f.sample(logits, 2, 1.0f, w.u), w.correct) << w.u;
        EXPECT_EQ(*F32Math{M::SoftmaxAll}.sample(logits, 2, 1.0f, w.u), w.all) << w.u;
    }
    // With top_k 1 every variant returns the best id.
    for (uint8_t c = 0; c <= 8; ++c)
        EXPECT_EQ(*F32Math{static_cast<M::Code>(c)}.sample(logits, 1, 1.0f, 0.7f), 1u);
    // Temperature divides before the choice: a low temperature sharpens.
    const std::vector<float> close{1.0f, 1.1f};
    // p(1) for logits 1 and 1.1 is about 0.525, below u 0.6, so id 0; at temperature 0.01 the
    // logits become 100 and 110 and id 1 takes nearly all the probability.
    EXPECT_EQ(*f.sample(close, 2, 1.0f, 0.6f), 0u);
    EXPECT_EQ(*f.sample(close, 2, 0.01f, 0.6f), 1u);
    // NaN, no logits and top_k 0 are errors, not crashes.
    EXPECT_FALSE(f.sample(std::vector<float>{0.0f, kNaN}, 1, 1.0f, 0.5f));
    EXPECT_FALSE(f.sample(std::vector<float>{}, 1, 1.0f, 0.5f));
    EXPECT_FALSE(f.sample(logits, 0, 1.0f, 0.5f));
    // Infinite scaled values are ranked, not refused.
    EXPECT_EQ(*f.sample(std::vector<float>{1.0f, kInf}, 1, 1.0f, 0.5f), 1u);
}

TEST(Matvec, LanesMatchTheOneRowLoopBitForBit) {
    std::mt19937 gen(5);
    std::normal_distribution<float> dist(0.0f, 3.0f);
    // Sizes range from 1x1 to 288x288, including odd row and column counts.
    const std::pair<size_t, size_t> shapes[] = {{1, 1},  {7, 3},   {8, 8},   {9, 17},
                                                {16, 5}, {33, 64}, {40, 71}, {288, 288}};
    for (auto [rows, cols] : shapes) {
        std::vector<float> w(rows * cols), x(cols);
        for (auto& v : w) v = dist(gen);
        // x is kept small by a 1e-3 factor.
        for (auto& v : x) v = dist(gen) * 1e-3f;
        // A NaN, an inf and a -0 are planted so that NaN spread and sign handling must also match
        // bit for bit.
        if (rows * cols > 10) {
            w[3] = kNaN;
            w[rows * cols - 1] = kInf;
            x[0] = -0.0f;
        }
        std::vector<float> fast(rows), plain(rows), scalar(rows);
        matvec(fast.data(), w.data(), x.data(), rows, cols, false);
        // The last argument picks between the two paths named fast and plain here; both must equal
        // the scalar loop below.
        matvec(plain.data(), w.data(), x.data(), rows, cols, true);
        for (size_t r = 0; r < rows; ++r) {
            float acc = 0.0f;
            for (size_t j = 0; j < cols; ++j) acc = acc + w[r * cols + j] * x[j];
            scalar[r] = acc;
        }
        EXPECT_TRUE(same_bits(plain, scalar)) << rows << "x" << cols;
        EXPECT_TRUE(same_bits(fast, scalar)) << rows << "x" << cols;
    }
}

TEST(Matvec, SumIsSequentialNotPairwise) {
    // 1 + 2^-24 + 2^-24 ...: a sequential f32 sum never moves off 1; a pairwise one would.
    const size_t cols = 64;
    // Each row is 1 x 1 plus 63 products of 2^-24; 1 + 2^-24 lies halfway between 1 and the next
    // float and rounds to even, so each step stays at 1.
    std::vector<float> w(8 * cols, 1.0f), x(cols, std::ldexp(1.0f, -24));
    x[0] = 1.0f;
    std::vector<float> out(8);
    matvec(out.data(), w.data(), x.data(), 8, cols, false);
    for (float v : out) EXPECT_EQ(v, 1.0f);
}

TEST(RngDraw, SplitMixTopBits) {
    Rng r{0};
    const uint64_t want[] = {0xe220a8397b1dcdafull, 0x6e789e6aa1b965f4ull, 0x06c45d188009454full};
    // draw() keeps the top 24 bits of each output and divides by 2^24, so the result is in [0, 1).
    for (uint64_t w : want) EXPECT_EQ(r.draw(), static_cast<float>(w >> 40) / 16777216.0f);
    Rng s{0};
    s.draw();
    // SplitMix64 adds this constant to the state on every draw.
    EXPECT_EQ(s.state, 0x9E3779B97F4A7C15ull);
    Rng top{0};
    // The largest draw is (2^24-1)/2^24, exactly representable and below 1.
    for (int i = 0; i < 1000; ++i) {
        const float u = top.draw();
        ASSERT_TRUE(u >= 0.0f && u < 1.0f);
    }
}

TEST(Utf8HoldTest, HoldsIncompleteAndReplacesInvalid) {
    struct Case {
        std::vector<std::string> pushes;
        std::vector<std::string> outs;
        std::string finish;
    };
    // Push returns what is complete and holds an incomplete tail; a byte that cannot start or
    // continue a sequence becomes EF BF BD. E0 80 fails at its second byte, so E0 and 80 are
    // replaced separately; E1 80 is a valid start cut short, so it is replaced once. finish()
    // turns a held tail into one replacement.
    const Case cases[] = {
        {{"ab"}, {"ab"}, ""},
        {{"\xC3", "\xA9x"}, {"", "\xC3\xA9x"}, ""},                    // é split over two tokens
        {{"\xE2\x82", "\xAC"}, {"", "\xE2\x82\xAC"}, ""},              // € split 2 + 1
        {{"\xF0\x9F", "\x98", "\x80!"}, {"", "", "\xF0\x9F\x98\x80!"}, ""},
        {{"a\xFF" "b"}, {"a\xEF\xBF\xBD" "b"}, ""},                      // invalid byte
        {{"\xE0\x80z"}, {"\xEF\xBF\xBD\xEF\xBF\xBDz"}, ""},              // E0 80: two bad pieces
        {{"\xE1\x80z"}, {"\xEF\xBF\xBDz"}, ""},                          // truncated sequence
        {{"ok\xE2\x82"}, {"ok"}, "\xEF\xBF\xBD"},                         // incomplete tail at the end
        {{"\xC3", "z"}, {"", "\xEF\xBF\xBDz"}, ""},                       // never completed
    };
    for (const auto& c : cases) {
        Utf8Hold h;
        for (size_t i = 0; i < c.pushes.size(); ++i) EXPECT_EQ(h.push(c.pushes[i]), c.outs[i]);
        EXPECT_EQ(h.finish(), c.finish);
        // After finish() nothing stays held.
        EXPECT_TRUE(h.held().empty());
    }
}

TEST(StoryArgs, ParseAndMessages) {
    // The mutation passed in is carried into the parsed Story unchanged.
    auto ok = Story::parse({"a", "+5", "3"}, M::NoEps);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->prompt, "a");
    EXPECT_EQ(ok->max_new, 5u);
    EXPECT_EQ(ok->k, 3u);
    EXPECT_EQ(ok->mutation, M::NoEps);
    // An empty prompt is allowed; max_new defaults to 64 and k to 1.
    auto dflt = Story::parse({""}, M::None);
    ASSERT_TRUE(dflt);
    EXPECT_EQ(dflt->max_new, 64u);
    EXPECT_EQ(dflt->k, 1u);
    EXPECT_EQ(Story::parse({"a", "0"}, M::None)->max_new, 0u);
    // max_new may be 0 or as large as 2^64-1.
    EXPECT_EQ(Story::parse({"a", "18446744073709551615"}, M::None)->max_new, UINT64_MAX);

    // Unlike KOLU_SEED, a leading space is refused, a lone "+" is not a number, 2^64 overflows,
    // and a k of 0 or a non-number gives the same k message.
    const std::pair<std::vector<std::string>, std::string> bad[] = {
        {{}, "story needs a prompt (it may be empty: \"\")"},
        {{"a", "5", "1", "x"}, "story takes <prompt> [max_new] [k], got an extra \"x\""},
        {{"a", "-1"}, "story's max_new must be a whole number of tokens, got \"-1\""},
        {{"a", ""}, "story's max_new must be a whole number of tokens, got \"\""},
        {{"a", " 5"}, "story's max_new must be a whole number of tokens, got \" 5\""},
        {{"a", "+"}, "story's max_new must be a whole number of tokens, got \"+\""},
        {{"a", "18446744073709551616"},
         "story's max_new must be a whole number of tokens, got \"18446744073709551616\""},
        {{"a", "5", "0"}, "story's k must be at least 1, got \"0\""},
        {{"a", "5", "k"}, "story's k must be at least 1, got \"k\""},
    };
    for (const auto& [args, msg] : bad) {
        auto r = Story::parse(args, M::None);
        ASSERT_FALSE(r) << msg;
        EXPECT_EQ(r.error(), msg);
    }
}

}  // namespace
