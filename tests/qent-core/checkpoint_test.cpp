/*
 * Tests the checkpoint module: weight names (parsing, printing, and their (rows, cols) shapes),
 * config validation messages, the flat float layout with each tensor's offset, length checks, and
 * tensor views into a loaded buffer. Buffers come from iota_buffer, where each value equals its
 * own index, so the first element of a view gives its offset in the logical layout. The logical
 * layout ends with frequency values that the stored buffer leaves out. When the classifier is not
 * shared, it follows those frequency values. A last test checks that FloatBuffer copies hold their
 * own values at sizes on both sides of 4 MiB.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "qent_core/checkpoint.hpp"

using namespace qent_core::checkpoint;
using qent_core::weights::LayerKind;

namespace {

// Fields in order: dim 4, hidden_dim 8, one layer, two heads, one kv head, vocab 6, seq_len 3,
// shared classifier. That gives head size 4/2 = 2, kv_dim 2 and a logical length of 186 floats.
Config tiny() { return Config{4, 8, 1, 2, 1, 6, 3, true}; }

// Each element holds its own index (0, 1, 2, ...), so the values a tensor view holds show which
// offsets of the buffer it covers.
std::vector<float> iota_buffer(size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
}

}  // namespace

// A name parses as one of the three top-level names, spelled exactly, or as
// "layers.<index>.<kind>". The index is decimal digits with an optional '+' and leading zeros, up
// to the largest u64 value. Case changes, spaces, signs other than '+', missing parts and extra
// segments all give nullopt.
TEST(WeightName, ParseCases) {
    struct Case {
        const char* text;
        std::optional<WeightName> want;
    };
    const Case cases[] = {
        {"tok_embeddings", WeightName::tok_embeddings()},
        {"rms_final", WeightName::rms_final()},
        {"output", WeightName::output()},
        {"layers.3.wq", WeightName::of_layer(3, LayerKind::Wq)},
        {"layers.+3.wq", WeightName::of_layer(3, LayerKind::Wq)},
        {"layers.007.rms_ffn", WeightName::of_layer(7, LayerKind::RmsFfn)},
        {"layers.0.rms_att", WeightName::of_layer(0, LayerKind::RmsAtt)},
        {"layers.18446744073709551615.w2", WeightName::of_layer(18446744073709551615ull, LayerKind::W2)},
        {"layers.18446744073709551616.w2", std::nullopt},  // 2^64 overflows
        {"layers.3.w4", std::nullopt},
        {"layers..wq", std::nullopt},
        {"layers.+.wq", std::nullopt},
        {"layers.3", std::nullopt},
        {"layers.-1.wq", std::nullopt},
        {"layers. 1.wq", std::nullopt},
        {"layers.3.wq.x", std::nullopt},
        {"Output", std::nullopt},
        {"output ", std::nullopt},
        {"layer.3.wq", std::nullopt},
        {"", std::nullopt},
    };
    // The text is streamed so a failing row names its input.
    for (const auto& c : cases) EXPECT_EQ(WeightName::parse(c.text), c.want) << c.text;
}

// Shapes are (rows, cols): embeddings and output are vocab x dim, wk and wv are kv_dim x dim, w1
// and w3 are hidden_dim x dim, w2 is dim x hidden_dim, and the norms are 1 x dim.
TEST(WeightName, TextAndShapes) {
    Config c{64, 172, 2, 4, 2, 512, 128, true};  // kv_dim 32
    struct Case {
        WeightName name;
        const char* text;
        std::pair<size_t, size_t> shape;
    };
    const Case cases[] = {
        {WeightName::tok_embeddings(), "tok_embeddings", {512, 64}},
        {WeightName::output(), "output", {512, 64}},
        {WeightName::rms_final(), "rms_final", {1, 64}},
        {WeightName::of_layer(1, LayerKind::Wq), "layers.1.wq", {64, 64}},
        {WeightName::of_layer(1, LayerKind::Wk), "layers.1.wk", {32, 64}},
        {WeightName::of_layer(1, LayerKind::Wv), "layers.1.wv", {32, 64}},
        {WeightName::of_layer(1, LayerKind::Wo), "layers.1.wo", {64, 64}},
        {WeightName::of_layer(0, LayerKind::W1), "layers.0.w1", {172, 64}},
        {WeightName::of_layer(0, LayerKind::W2), "layers.0.w2", {64, 172}},
        {WeightName::of_layer(0, LayerKind::W3), "layers.0.w3", {172, 64}},
        {WeightName::of_layer(0, LayerKind::RmsAtt), "layers.0.rms_att", {1, 64}},
        {WeightName::of_layer(0, LayerKind::RmsFfn), "layers.0.rms_ffn", {1, 64}},
    };
    // Each row is checked three ways: text() prints the name, parse() of that text returns the
    // same name, and shape() takes its sizes from the config.
    for (const auto& k : cases) {
        EXPECT_EQ(k.name.text(), k.text);
        EXPECT_EQ(WeightName::parse(k.text), k.name);
        EXPECT_EQ(k.name.shape(c), k.shape) << k.text;
    }
}

// The messages show the order of the checks. Positivity comes before divisibility: n_kv_heads 0 is
// reported even though 4 is not divisible by 3. dim by n_heads is checked before n_heads by
// n_kv_heads, and dim 0 is reported before n_heads 0.
TEST(Checkpoint, ValidateConfigMessages) {
    struct Case {
        Config c;
        const char* want;  // nullptr: valid
    };
    const Case cases[] = {
        {tiny(), nullptr},
        {Config{0, 8, 1, 0, 1, 6, 3, true}, "invalid checkpoint config: dim must be positive, got 0"},
        {Config{4, 8, 1, 3, 0, 6, 3, true}, "invalid checkpoint config: n_kv_heads must be positive, got 0"},
        {Config{4, 8, 1, 2, 1, 6, 0, true}, "invalid checkpoint config: seq_len must be positive, got 0"},
        {Config{6, 8, 1, 4, 3, 6, 3, true}, "invalid checkpoint config: dim 6 is not divisible by n_heads 4"},
        {Config{4, 8, 1, 2, 3, 6, 3, true}, "invalid checkpoint config: n_heads 2 is not divisible by n_kv_heads 3"},
        {Config{5, 7, 1, 1, 1, 6, 3, true}, nullptr},  // evenness is the file's business, not the checkpoint's
    };
    for (const auto& k : cases) {
        auto s = validate_config(k.c);
        if (!k.want) {
            // The debug form of the config shows which valid case was refused.
            EXPECT_TRUE(s.ok()) << k.c.debug();
        } else {
            // ASSERT ends this case on an unexpected success, before error() is read.
            ASSERT_FALSE(s.ok()) << k.want;
            EXPECT_EQ(s.error().kind, qent_core::quant::Error::Kind::InvalidData);
            EXPECT_EQ(s.error().display(), k.want);
        }
    }
}

// Offsets for tiny: tok_embeddings takes 6*4 = 24 values. Each kind's block then holds that kind
// for every layer: rms_att 4, wq 16, wk and wv 4*2 = 8 each, wo 16, rms_ffn 4, and w1, w2 and w3
// 8*4 = 32 each. Then come rms_final 4 and 2*3*1 = 6 frequency values, for a total of 186.
TEST(Checkpoint, LayoutOffsetsAndFrequencyHalves) {
    auto l = Layout::try_new(tiny());  // kv_dim 2
    ASSERT_TRUE(l);
    EXPECT_EQ(l->rms_att, 24u);
    EXPECT_EQ(l->wq, 28u);
    EXPECT_EQ(l->wk, 44u);
    EXPECT_EQ(l->wv, 52u);
    EXPECT_EQ(l->wo, 60u);
    EXPECT_EQ(l->rms_ffn, 76u);
    EXPECT_EQ(l->w1, 80u);
    EXPECT_EQ(l->w2, 112u);
    EXPECT_EQ(l->w3, 144u);
    EXPECT_EQ(l->rms_final, 176u);
    EXPECT_EQ(l->freq_start, 180u);
    EXPECT_EQ(l->total, 186u);
    // head size 16: 2 x 128 x 8 frequency values; odd head size 5: 2 x seq_len x 2.
    auto a = Layout::try_new(Config{64, 172, 2, 4, 2, 512, 128, true});
    EXPECT_EQ(a->total - a->freq_start, 2u * 128 * 8);
    auto b = Layout::try_new(Config{10, 4, 1, 2, 1, 3, 7, true});
    EXPECT_EQ(b->total - b->freq_start, 2u * 7 * 2);
    // With zero heads there is no layout.
    EXPECT_FALSE(Layout::try_new(Config{4, 8, 1, 0, 1, 6, 3, true}));
    // vocab 2^32 times dim 2^32 is 2^64, which does not fit in 64 bits, so try_new refuses.
    EXPECT_FALSE(Layout::try_new(Config{size_t(1) << 32, 8, 1, 1, 1, size_t(1) << 32, 3, true}));
}

TEST(Checkpoint, CheckLenMessages) {
    // check_len compares against the full logical length (186), not the stored one.
    EXPECT_TRUE(check_len(tiny(), 186).ok());
    EXPECT_EQ(check_len(tiny(), 180).error().display(),
              "checkpoint size mismatch: expected 186 f32 values for this config, got 180");
    Config sep = tiny();
    sep.shared_classifier = false;
    // A separate classifier adds vocab*dim = 24 values after the frequency values.
    EXPECT_TRUE(check_len(sep, 186 + 24).ok());
    Config huge{size_t(1) << 32, 8, 1, 1, 1, size_t(1) << 32, 3, true};
    // Overflow is reported as a config error, and the message ends with the config's debug form.
    EXPECT_EQ(check_len(huge, 0).error().display(),
              "invalid checkpoint config: tensor sizes overflow for this config: " + huge.debug());
}

TEST(Checkpoint, FromPartsPlacesEveryTensor) {
    auto cp = Checkpoint::from_parts(tiny(), iota_buffer(186));
    ASSERT_TRUE(cp.ok()) << cp.error().display();
    struct Case {
        std::span<const float> got;
        float first;
        size_t len;
    };
    const Case cases[] = {
        {cp->tok_embeddings().f32(), 0, 24}, {cp->rms_att(0), 24, 4}, {cp->wq(0).f32(), 28, 16}, {cp->wk(0).f32(), 44, 8},
        {cp->wv(0).f32(), 52, 8},           {cp->wo(0).f32(), 60, 16},     {cp->rms_ffn(0), 76, 4}, {cp->w1(0).f32(), 80, 32},
        {cp->w2(0).f32(), 112, 32},          {cp->w3(0).f32(), 144, 32},    {cp->rms_final(), 176, 4},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.got.size(), c.len);
        EXPECT_EQ(c.got[0], c.first);
        EXPECT_EQ(c.got[c.len - 1], c.first + float(c.len - 1));
    }
    // With a shared classifier, wcls views the same memory as tok_embeddings.
    EXPECT_EQ(cp->wcls().f32().data(), cp->tok_embeddings().f32().data());
    EXPECT_EQ(cp->logical_len(), 186u);
    // The stored length is 180, which is freq_start: everything from there on is dropped.
    EXPECT_EQ(cp->stored().size(), 180u);  // the frequency halves are not kept
}

TEST(Checkpoint, SecondLayerAndSeparateClassifier) {
    // Two layers, separate classifier.
    Config c{4, 8, 2, 2, 1, 6, 3, false};
    auto l = *Layout::try_new(c);
    auto cp = Checkpoint::from_parts(c, iota_buffer(l.total + 24));
    ASSERT_TRUE(cp.ok()) << cp.error().display();
    // Layer 1 of a block starts one layer's size after layer 0: wq moves by dim*dim = 16, w2 by
    // dim*hidden = 32, and rms_ffn by dim = 4.
    EXPECT_EQ(cp->wq(1).f32()[0], float(l.wq + 16));
    EXPECT_EQ(cp->w2(1).f32()[0], float(l.w2 + 32));
    EXPECT_EQ(cp->rms_ffn(1)[0], float(l.rms_ffn + 4));
    ASSERT_EQ(cp->wcls().f32().size(), 24u);
    EXPECT_EQ(cp->wcls().f32()[0], float(l.total));  // after the frequency halves in the full buffer
    EXPECT_EQ(cp->wcls().f32()[23], float(l.total + 23));
}

TEST(Checkpoint, FromPartsAndFromStoredRefuse) {
    // The buffer has the right length (186), but the config error is reported, so validation runs
    // before the length check.
    EXPECT_EQ(Checkpoint::from_parts(Config{4, 8, 1, 2, 0, 6, 3, true}, iota_buffer(186)).error().display(),
              "invalid checkpoint config: n_kv_heads must be positive, got 0");
    EXPECT_EQ(Checkpoint::from_parts(tiny(), iota_buffer(187)).error().display(),
              "checkpoint size mismatch: expected 186 f32 values for this config, got 187");
    // from_stored takes the stored values plus a claimed logical length, and the mismatch is
    // reported against the expected 186.
    EXPECT_EQ(Checkpoint::from_stored(tiny(), iota_buffer(180), 185).error().display(),
              "checkpoint size mismatch: expected 186 f32 values for this config, got 185");
    // A stored buffer must leave out the six frequency values, so 186 stored values are refused
    // even with the right logical length.
    EXPECT_FALSE(Checkpoint::from_stored(tiny(), iota_buffer(186), 186).ok());
    auto ok = Checkpoint::from_stored(tiny(), iota_buffer(180), 186);
    ASSERT_TRUE(ok.ok());
    // rms_final fills stored values 176 to 179, so its index 3 reads 179.
    EXPECT_EQ(ok->rms_final()[3], 179.0f);
}

// A layer index out of range stops the program with the message instead of returning an error.
// Both the named accessor and tensor() with a layer name check it.
TEST(CheckpointDeathTest, LayerOutOfRangeStopsTheProgram) {
    auto cp = Checkpoint::from_parts(tiny(), iota_buffer(186));
    ASSERT_TRUE(cp.ok());
    EXPECT_DEATH(cp->wq(1), "layer 1 out of range: checkpoint has 1 layers");
    EXPECT_DEATH(cp->tensor(WeightName::of_layer(5, LayerKind::RmsAtt)), "layer 5 out of range");
}

TEST(FloatBuffer, CopiesHoldEveryValueOnTheHeapAndInMappings) {
    // Small arrays come from the heap, large ones from a mapping cut to a 2 MiB boundary: every
    // element of either must be writable and read back, and copies must not share storage.
    for (size_t n : {size_t(0), size_t(1), size_t(1000), (size_t(4) << 20) / 4 - 1, (size_t(4) << 20) / 4,
                     size_t(3) << 20 | 7}) {
        std::vector<float> values = iota_buffer(n);
        FloatBuffer a = FloatBuffer::copy_of(values);
        ASSERT_EQ(a.size(), n);
        ASSERT_TRUE(std::equal(a.begin(), a.end(), values.begin())) << n;
        // b is copied before a is negated, so b still matching the input shows that the two do not
        // share storage.
        FloatBuffer b = a;
        for (float& x : a) x = -x;
        ASSERT_TRUE(std::equal(b.begin(), b.end(), values.begin())) << n;
        FloatBuffer moved = std::move(b);
        EXPECT_EQ(moved.size(), n);
        // Guards against reading index n - 1 when n is zero.
        if (n) {
            EXPECT_EQ(moved[n - 1], float(n - 1));
        }
    }
}
