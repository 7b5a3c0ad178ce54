// The reference arithmetic on small generated models: forward against an independent scalar
// implementation, generate against forward, the variants' reach, and pass accounting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "qent_core/quant.hpp"
#include "reference.hpp"
#include "support/model_writer.hpp"
#include "support/tmpdir.hpp"

namespace {

using namespace transformer_kolu::reference;
using M = Mutation;
using qent_core::checkpoint::Checkpoint;
using qent_core::config::Config;
using qent_core::weights::LayerKind;
using qent_core::weights::WeightName;

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

// Writes the generated bytes to a file in a temporary directory and reads them back through
// load_q4, so the checkpoint goes through the same loader a file on disk would; a load error is
// recorded as a test failure.
Checkpoint load(const kolu_test::Q4Model& m) {
    kolu_test::TempDir dir;
    auto path = dir.write("model.q4", m.bytes());
    auto r = qent_core::quant::load_q4(path.string());
    if (!r) ADD_FAILURE() << r.error().display();
    return std::move(r->checkpoint);
}

// Builds a model of the given shape from a seed, a weight scale and a quantization group size,
// then loads it; different seeds give different weights of the same shape.
Checkpoint load(const Config& c, uint64_t seed = 3, float scale = 1.0f, uint32_t group = 4) {
    kolu_test::ModelSpec shape;
    shape.config = c;
    shape.seed = seed;
    shape.scale = scale;
    shape.group_size = group;
    return load(kolu_test::make_q4_model(shape));
}

// head_size 4 (so rotate-half differs from rope), grouped keys (4 heads over 2), two layers.
const Config kSmall{16, 24, 2, 4, 2, 40, 12, true};

// ---- An independent scalar model, written from the formulas --------------------------------------

struct Scalar {
    // group is the number of query heads that share one key/value head; for kSmall, 4 heads over 2
    // gives 2.
    const Checkpoint& c;
    size_t dim, hid, hs, kv, heads, group;
    explicit Scalar(const Checkpoint& ck)
        : c(ck), dim(ck.config().dim), hid(ck.config().hidden_dim), hs(ck.config().head_size()),
          kv(ck.config().kv_dim()), heads(ck.config().n_heads),
          group(ck.config().n_heads / ck.config().n_kv_heads) {}

    // The matrix as plain f32 rows, each sum one product at a time.
    static std::vector<float> mv(const qent_core::checkpoint::Tensor& t, const std::vector<float>& x, size_t rows) {
        // The weights come out row-major, rows × cols, with cols taken from the input length; the
        // inner sum runs j = 0, 1, … in float, and that fixed order of roundings is what the
        // bitwise comparisons rely on.
        const std::vector<float> w = t.values();
        std::vector<float> y(rows);
        const size_t cols = x.size();
        for (size_t r = 0; r < rows; ++r) {
            float s = 0.0f;
            for (size_t j = 0; j < cols; ++j) s += w[r * cols + j] * x[j];
            y[r] = s;
        }
        return y;
    }
    // RMS norm: scale = 1 / sqrt(1e-5 + mean of squares), applied as g * (scale * x). The order of
    // the products is kept fixed because a different order can change the last bit.
    static std::vector<float> norm(const std::vector<float>& x, std::span<const float> g) {
        float ss = 0.0f;
        for (float v : x) ss += v * v;
        float inv = 1.0f / sqrtf(1e-5f + ss / float(x.size()));
        std::vector<float> y(x.size());
        for (size_t i = 0; i < x.size(); ++i) y[i] = g[i] * (inv * x[i]);
        return y;
    }
    // Rotates the adjacent pair (v[i], v[i+1]) by the angle whose cosine and sine are given, so
    // pairs are interleaved and not split into halves.
    void turn(std::vector<float>& v, size_t i, float co, float si) const {
        float a = v[i], b = v[i + 1];
        v[i] = a * co - b * si;
        v[i + 1] = b * co + a * si;
    }
    // Runs every position through every layer and returns only the last position's logits.
    std::vector<float> logits(const std::vector<uint32_t>& ids) const {
        const size_t n = ids.size();
        std::vector<std::vector<float>> x(n);
        for (size_t p = 0; p < n; ++p) {
            x[p] = c.tok_embeddings().row(ids[p]);
        }
        for (size_t l = 0; l < c.config().n_layers; ++l) {
            std::vector<std::vector<float>> q(n), k(n), v(n);
            for (size_t p = 0; p < n; ++p) {
                auto xn = norm(x[p], c.rms_att(l));
                q[p] = mv(c.wq(l), xn, dim);
                k[p] = mv(c.wk(l), xn, kv);
                v[p] = mv(c.wv(l), xn, kv);
                for (size_t i = 0; i < dim; i += 2) {
                    // The exponent restarts in each head because of i % hs; with hs 4, i = 0 gives
                    // frequency 1 and i = 2 gives 10000^-0.5 = 0.01, and the angle grows linearly
                    // with the position p.
                    float fr = 1.0f / powf(10000.0f, float(i % hs) / float(hs));
                    float ang = fr * float(p);
                    turn(q[p], i, cosf(ang), sinf(ang));
                    // Keys hold only kv values (8 for kSmall against dim 16), so they are rotated
                    // only for i below that.
                    if (i < kv) turn(k[p], i, cosf(ang), sinf(ang));
                }
            }
            // Keys and values for every position are complete before this loop, so overwriting
            // x[p] at the end of each step cannot change what a later position attends to.
            for (size_t p = 0; p < n; ++p) {
                std::vector<float> cat(dim, 0.0f);
                for (size_t h = 0; h < heads; ++h) {
                    // Grouped heads share a key/value head: with group 2, heads 0 and 1 read
                    // offset 0 and heads 2 and 3 read offset 4.
                    size_t off = (h / group) * hs;
                    std::vector<float> sc(p + 1);
                    float mx = -INFINITY;
                    // Only positions t ≤ p are scored, which makes the attention causal.
                    for (size_t t = 0; t <= p; ++t) {
                        float s = 0.0f;
                        for (size_t j = 0; j < hs; ++j) s += q[p][h * hs + j] * k[t][off + j];
                        sc[t] = s / sqrtf(float(hs));
                        mx = fmaxf(mx, sc[t]);
                    }
                    float sum = 0.0f;
                    // Subtracting the row maximum before exp keeps every exponent at or below
                    // zero, so no term overflows; the largest term becomes exactly 1.
                    for (auto& s : sc) sum += (s = expf(s - mx));
                    for (auto& s : sc) s /= sum;
                    for (size_t t = 0; t <= p; ++t)
                        for (size_t d = 0; d < hs; ++d) cat[h * hs + d] += sc[t] * v[t][off + d];
                }
                auto o = mv(c.wo(l), cat, dim);
                std::vector<float> h(dim);
                // The attention residual adds the un-normed input row.
                for (size_t i = 0; i < dim; ++i) h[i] = x[p][i] + o[i];
                auto m = norm(h, c.rms_ffn(l));
                auto a = mv(c.w1(l), m, hid), b = mv(c.w3(l), m, hid);
                // SiLU written as a / (exp(-a) + 1), multiplied by the w3 product b.
                for (size_t i = 0; i < hid; ++i) a[i] = b[i] * (a[i] / (expf(-a[i]) + 1.0f));
                auto f = mv(c.w2(l), a, dim);
                for (size_t i = 0; i < dim; ++i) x[p][i] = h[i] + f[i];
            }
        }
        // Final norm and classifier on the last row only, giving vocab_size logits.
        return mv(c.wcls(), norm(x.back(), c.rms_final()), c.config().vocab_size);
    }
};

// Ties go to the lowest index; an empty vector returns 0.
uint32_t argmax(const std::vector<float>& v) {
    uint32_t best = 0;
    for (uint32_t i = 1; i < v.size(); ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

// Generates with top-k 1 and a fixed draw of 0.5, ignoring each streamed token; passes, when asked
// for, receives the number of forward passes generate reports.
std::vector<uint32_t> greedy(const F32Math& f, const Checkpoint& c, std::vector<uint32_t> prompt,
                             uint64_t max_new, uint64_t* passes = nullptr) {
    auto g = f.generate(c, prompt, max_new, 1, [] { return 0.5f; }, [](uint32_t) {});
    EXPECT_TRUE(g) << g.error();
    if (passes) *passes = g->passes;
    return g->ids;
}

// ---- Tests ---------------------------------------------------------------------------------------

TEST(Forward, EqualsAnIndependentScalarModelBitForBit) {
    // Three shapes: kSmall; dim 8 with one layer and two heads over two (group 1); and dim 12 with
    // three layers and three heads over one (group 3). All three have head size 4.
    const Config shapes[] = {kSmall, {8, 12, 1, 2, 2, 30, 8, true}, {12, 8, 3, 3, 1, 20, 6, true}};
    for (const auto& cfg : shapes) {
        auto c = load(cfg, 11);
        // Six positions fill the third shape's 6-position context exactly, and every id is below
        // its vocabulary of 20.
        const std::vector<uint32_t> ids{1, 7, 3, 19, 0, 5};
        const auto want = Scalar(c).logits(ids);
        // Both the lane path and the plain path must give the scalar model's bits.
        for (bool plain : {false, true}) {
            auto got = F32Math{M::None, plain}.forward(c, ids);
            ASSERT_EQ(got.size(), cfg.vocab_size);
            EXPECT_TRUE(same_bits(got, want)) << cfg.debug() << " plain=" << plain;
        }
        EXPECT_TRUE(same_bits(F32Math{}.forward(c, std::vector<uint32_t>{4}),
                              Scalar(c).logits({4})));
    }
}

// The feed-forward gate from its formulas: b * (a / (exp(-a) + 1)), or b * max(a, 0) under
// relu-not-silu, with a = w1 x and b = w3 x, then w2 of the gate.
TEST(Ffn, GateFromThePlainProductsUnderBothVariants) {
    // Scale 4 widens the weights so that the w1 products take both signs.
    auto c = load(kSmall, 7, 4.0f);
    std::vector<float> x(16);
    // Inputs run over (i mod 7 − 3) × 0.37, that is -1.11 up to 1.11, with zero at i = 3 and i =
    // 10.
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(int(i % 7) - 3) * 0.37f;
    for (M m : {M{}, M{M::ReluNotSilu}}) {
        const auto a = Scalar::mv(c.w1(1), x, 24), b = Scalar::mv(c.w3(1), x, 24);
        std::vector<float> g(24);
        size_t negative = 0;
        for (size_t i = 0; i < 24; ++i) {
            negative += a[i] < 0.0f;
            g[i] = m.code == M::ReluNotSilu ? b[i] * (a[i] > 0.0f ? a[i] : 0.0f)
                                            : b[i] * (a[i] / (expf(-a[i]) + 1.0f));
        }
        // With at least one negative and one non-negative product, the ReLU and SiLU branches both
        // affect the comparison.
        ASSERT_GT(negative, 0u);
        ASSERT_LT(negative, 24u);
        for (bool plain : {false, true})
            EXPECT_TRUE(same_bits(F32Math{m, plain}.ffn(c, 1, x), Scalar::mv(c.w2(1), g, 16)))
                << m.name() << " plain=" << plain;
    }
}

TEST(Forward, CourseShapeLanesEqualPlain) {
    // Full vectors of 8 lanes plus a column tail: dim 40, hidden 52.
    auto c = load({40, 52, 2, 4, 4, 64, 16, true}, 2, 1.0f, 4);
    const std::vector<uint32_t> ids{1, 9, 22, 63, 0, 5, 5, 17, 31};
    // Loops over mutation codes 0 through 8; each must give the same bits on the lane and plain
    // paths.
    for (uint8_t m = 0; m <= 8; ++m) {
        auto fast = F32Math{static_cast<M::Code>(m)}.forward(c, ids);
        auto plain = F32Math{static_cast<M::Code>(m), true}.forward(c, ids);
        EXPECT_TRUE(same_bits(fast, plain)) << int(m);
    }
}

TEST(Generate, GreedyIdsFollowForwardUnderEachVariant) {
    auto c = load(kSmall, 5, 4.0f);
    const std::vector<uint32_t> prompt{1, 12, 30};
    // causal-leak changes forward (two layers) but not generate; softmax-all only changes k > 1.
    for (uint8_t code = 0; code <= 8; ++code) {
        const M m{static_cast<M::Code>(code)};
        const F32Math f{m};
        uint64_t passes = 0;
        const auto ids = greedy(f, c, prompt, 6, &passes);
        std::vector<uint32_t> seq = prompt, want;
        // Under causal-leak the greedy ids are checked against the unmutated forward, since
        // generate is expected to be unaffected by it.
        const F32Math fw{m.code == M::CausalLeak ? M::None : m.code};
        // Mirrors generate's limits: at most 6 new ids, and never more positions than the
        // 12-position context.
        while (want.size() < 6 && seq.size() < kSmall.seq_len) {
            const uint32_t id = argmax(fw.forward(c, seq));
            // Ids 1 and 2 end generation and are not kept.
            if (id == 1 || id == 2) break;
            want.push_back(id);
            seq.push_back(id);
        }
        EXPECT_EQ(ids, want) << m.name();
        // With a sampled end mark, every kept id was fed back and the final pass produced the
        // mark, so passes = prompt + kept (3 + 4 = 7 after four ids). When a limit stops the loop,
        // the last kept id is never fed back, so passes = 3 + 6 − 1 = 8.
        const bool sampled_end = want.size() < 6 && seq.size() < kSmall.seq_len;
        EXPECT_EQ(passes, prompt.size() + ids.size() - (sampled_end ? 0 : 1)) << m.name();
        // The plain path with a different draw must give the same ids, because top-k 1 ignores the
        // draw.
        EXPECT_EQ((F32Math{m, true}).generate(c, prompt, 6, 1, [] { return 0.1f; }, [](uint32_t) {})->ids,
                  ids);
    }
}

TEST(Generate, VariantsReachTheOutputWhereTheyShould) {
    auto c = load(kSmall, 9, 4.0f);
    const std::vector<uint32_t> ids{1, 4, 8, 15, 16, 23};
    const auto base = F32Math{}.forward(c, ids);
    const M::Code changes[] = {M::NoMaxSubtraction, M::NoEps, M::NoAttentionScale, M::RotateHalf,
                               M::NoFfnResidual, M::CausalLeak, M::ReluNotSilu};
    // Every listed variant must change the logits, while softmax-all must leave forward untouched.
    for (auto m : changes) EXPECT_FALSE(same_bits(F32Math{m}.forward(c, ids), base)) << int(m);
    EXPECT_TRUE(same_bits(F32Math{M::SoftmaxAll}.forward(c, ids), base));

    // causal-leak: a single layer's forward, a single position and the last rows stay.
    auto one = load({16, 24, 1, 4, 2, 40, 12, true}, 9, 4.0f);
    // With one layer, leaked future keys only change earlier rows, and forward reads just the last
    // row.
    EXPECT_TRUE(same_bits(F32Math{M::CausalLeak}.forward(one, ids), F32Math{}.forward(one, ids)));
    Rows xs;
    for (uint32_t id : ids) xs.push_back(embed(c, id));
    // Attention on raw embeddings in layer 0: the last row already sees every position, so only
    // earlier rows can differ under the leak.
    const auto mha = F32Math{}.mha(c, 0, xs), leak = F32Math{M::CausalLeak}.mha(c, 0, xs);
    EXPECT_TRUE(same_bits(mha.back(), leak.back()));
    EXPECT_FALSE(same_bits(mha.front(), leak.front()));
    // A single row has no later positions to leak from.
    EXPECT_TRUE(same_bits(F32Math{}.mha(c, 1, Rows{xs[0]})[0], F32Math{M::CausalLeak}.mha(c, 1, Rows{xs[0]})[0]));
    const auto blk = F32Math{}.block(c, 1, xs), blk_leak = F32Math{M::CausalLeak}.block(c, 1, xs);
    EXPECT_TRUE(same_bits(blk.back(), blk_leak.back()));

    // no-ffn-residual: each block row is the ffn output of that row; the ffn itself is unchanged.
    const auto nores = F32Math{M::NoFfnResidual}.block(c, 0, xs);
    const F32Math f;
    const auto n0 = f.rmsnorm(xs[2], c.rms_att(0));
    Rows normed;
    // Rebuilds the block by hand: attention over the normed rows, then the residual h = x +
    // attention for row 2.
    for (const auto& x : xs) normed.push_back(f.rmsnorm(x, c.rms_att(0)));
    const auto a = f.mha(c, 0, normed);
    std::vector<float> h(16);
    for (size_t i = 0; i < 16; ++i) h[i] = xs[2][i] + a[2][i];
    // Without the ffn residual, a block row equals the ffn of the normed h, with h not added back.
    EXPECT_TRUE(same_bits(nores[2], f.ffn(c, 0, f.rmsnorm(h, c.rms_ffn(0)))));
    EXPECT_TRUE(same_bits(F32Math{M::NoFfnResidual}.ffn(c, 0, n0), f.ffn(c, 0, n0)));
    // ReLU in place of SiLU must change the ffn itself.
    EXPECT_FALSE(same_bits(F32Math{M::ReluNotSilu}.ffn(c, 0, n0), f.ffn(c, 0, n0)));
}

TEST(Generate, EmptyZeroAndContextEdges) {
    auto c = load(kSmall, 5, 4.0f);
    int calls = 0;
    auto count_draw = [&] { ++calls; return 0.5f; };
    // An empty prompt and a zero max_new both return no ids after zero passes, and neither
    // consults the draw.
    auto none = F32Math{}.generate(c, {}, 5, 1, count_draw, [](uint32_t) {});
    EXPECT_TRUE(none->ids.empty());
    EXPECT_EQ(none->passes, 0u);
    auto zero = F32Math{}.generate(c, std::vector<uint32_t>{1, 3}, 0, 1, count_draw, [](uint32_t) {});
    EXPECT_TRUE(zero->ids.empty());
    EXPECT_EQ(zero->passes, 0u);
    EXPECT_EQ(calls, 0);

    uint64_t passes = 0;
    // When one id is kept, only the three prompt positions are run; the kept id needs no pass of
    // its own. If an end mark comes first, nothing is kept.
    auto one = greedy(F32Math{}, c, {1, 3, 5}, 1, &passes);
    EXPECT_LE(one.size(), 1u);
    if (one.size() == 1) {
        EXPECT_EQ(passes, 3u);
    }

    // A prompt that fills all 12 positions still costs 12 passes and can keep at most the one id
    // sampled from the last pass.
    std::vector<uint32_t> full(kSmall.seq_len, 7);
    auto at_end = greedy(F32Math{}, c, full, 50, &passes);
    EXPECT_LE(at_end.size(), 1u);
    EXPECT_EQ(passes, kSmall.seq_len);

    // Beyond the context or the vocabulary: errors, not out-of-range reads.
    std::vector<uint32_t> over(kSmall.seq_len + 1, 7);
    auto e1 = F32Math{}.generate(c, over, 5, 1, count_draw, [](uint32_t) {});
    ASSERT_FALSE(e1);
    EXPECT_EQ(e1.error(), "13 positions do not fit the 12-position context");
    // Id 40 equals vocab_size, one past the last valid row, and must be an error.
    EXPECT_FALSE(F32Math{}.generate(c, std::vector<uint32_t>{40}, 5, 1, count_draw, [](uint32_t) {}));
}

TEST(Generate, TopKOneIgnoresTheDrawAndHigherKUsesIt) {
    auto c = load(kSmall, 5, 0.5f);  // flat logits: sampling with k > 1 spreads
    const std::vector<uint32_t> prompt{1, 2, 3};
    std::vector<uint32_t> seen_a, seen_b;
    // With top-k 1, draws of 0 and 0.99 must give the same ids.
    auto a = F32Math{}.generate(c, prompt, 8, 1, [] { return 0.0f; }, [&](uint32_t t) { seen_a.push_back(t); });
    auto b = F32Math{}.generate(c, prompt, 8, 1, [] { return 0.99f; }, [&](uint32_t t) { seen_b.push_back(t); });
    EXPECT_EQ(a->ids, b->ids);
    EXPECT_EQ(seen_a, a->ids);  // the token function sees exactly the kept ids, in order
    // The same seed repeats a sampled run, and a different seed changes it.
    Rng r1{42}, r2{42}, r3{43};
    auto s1 = F32Math{}.generate(c, prompt, 8, 40, [&] { return r1.draw(); }, [](uint32_t) {});
    auto s2 = F32Math{}.generate(c, prompt, 8, 40, [&] { return r2.draw(); }, [](uint32_t) {});
    auto s3 = F32Math{}.generate(c, prompt, 8, 40, [&] { return r3.draw(); }, [](uint32_t) {});
    EXPECT_EQ(s1->ids, s2->ids);
    EXPECT_NE(s1->ids, s3->ids);
    // Four kept ids hold about a tenth of the whole softmax: the walk falls through to the fourth.
    auto all = F32Math{M::SoftmaxAll}.generate(c, prompt, 8, 4, [&] { return 0.3f; }, [](uint32_t) {});
    auto cor = F32Math{}.generate(c, prompt, 8, 4, [&] { return 0.3f; }, [](uint32_t) {});
    // The ids differ because softmax-all normalizes over the whole vocabulary and not over the
    // four kept logits.
    EXPECT_NE(all->ids, cor->ids);
}

// A model whose token 2 dominates its own logits, and whose token 5 embeds as all zeros.
kolu_test::Q4Model rigged() {
    kolu_test::ModelSpec shape;
    shape.config = kSmall;
    shape.seed = 5;
    auto m = kolu_test::make_q4_model(shape);
    auto& emb = m.section(WeightName::tok_embeddings());
    // Scales are stored per row, groups after groups, so row r's scales are at r × groups through
    // r × groups + groups − 1; for dim 16 and group 4 that is 4 per row.
    const size_t groups = kSmall.dim / emb.group;
    for (size_t g = 0; g < groups; ++g) {
        // An f16 scale of 40 on every group of row 2 inflates token 2's embedding.
        emb.scales[2 * groups + g] = kolu_test::f32_to_f16(40.0f);
        // Zero scales make every value of row 5 zero.
        emb.scales[5 * groups + g] = 0;
    }
    return m;
}

TEST(Generate, SampledEndMarkStopsAndNaNLogitsAreAnError) {
    auto c = load(rigged());
    uint64_t passes = 0;
    // The first pass after prompt {2} samples an end mark, so no ids are kept and exactly one pass
    // is counted.
    auto ids = greedy(F32Math{}, c, {2}, 5, &passes);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(passes, 1u);  // P + G with a sampled end mark

    // An all-zero embedding: fine with eps, NaN everywhere without it.
    EXPECT_TRUE(F32Math{}.generate(c, std::vector<uint32_t>{5}, 2, 1, [] { return 0.5f; }, [](uint32_t) {}));
    // Without eps, an all-zero row gives a mean square of 0, so 1 / sqrt(0) = inf and inf × 0 =
    // NaN, and that NaN reaches every logit.
    auto bad = F32Math{M::NoEps}.generate(c, std::vector<uint32_t>{5}, 2, 1, [] { return 0.5f; }, [](uint32_t) {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              "the logits at position 0 cannot be sampled: logit 0 is NaN, so the logits cannot be "
              "ranked");
    for (float v : F32Math{M::NoEps}.forward(c, std::vector<uint32_t>{5})) ASSERT_TRUE(std::isnan(v));
}

}  // namespace
