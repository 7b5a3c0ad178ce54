#include <gtest/gtest.h>

#include <cmath>

#include "support/model_writer.hpp"

using namespace kolu_test;
using qent_core::weights::LayerKind;
using qent_core::weights::WeightName;

TEST(ModelWriter, HalfEncoderRoundsToNearestEven) {
    struct Case { float in; uint16_t out; };
    const Case cases[] = {
        {0.0f, 0x0000},         {-0.0f, 0x8000},       {1.0f, 0x3c00},
        {-2.0f, 0xc000},        {0.5f, 0x3800},        {65504.0f, 0x7bff},
        {65520.0f, 0x7c00},     // halfway to the next binade above max: rounds to inf
        {1e10f, 0x7c00},        {-INFINITY, 0xfc00},   {5.9604645e-8f, 0x0001},  // smallest subnormal
        {2.9802322e-8f, 0x0000},  // exactly half the smallest subnormal: ties to even (zero)
        {4.4703484e-8f, 0x0001},  // 0.75 of it rounds up
        {1.0009765625f, 0x3c01},  // 1 + 2^-10
        {1.00048828125f, 0x3c00}, // 1 + 2^-11: tie, to even
        {1.00146484375f, 0x3c02}, // 1 + 3*2^-11: tie, to even (up)
        {6.097555e-5f, 0x03ff},   // largest subnormal
    };
    for (const auto& c : cases) EXPECT_EQ(f32_to_f16(c.in), c.out) << c.in;
    EXPECT_EQ(f32_to_f16(NAN) & 0x7c00, 0x7c00);
    EXPECT_NE(f32_to_f16(NAN) & 0x03ff, 0);
}

TEST(ModelWriter, TinyModelLayout) {
    ModelSpec shape;  // dim 4, hidden 8, 1 layer, 2 heads, 1 kv head, vocab 6, seq 3, group 4
    std::string b = write_q4(shape);
    EXPECT_EQ(b.size(), 261u);
    EXPECT_EQ(q4_file_len(shape), 261u);
    EXPECT_EQ(b.substr(0, 4), "elq4");
    EXPECT_EQ(q4_scale_offset(shape, WeightName::tok_embeddings()), 45u + 48u);
    EXPECT_EQ(q4_scale_offset(shape, WeightName::tok_embeddings(), 1, 0), 45u + 48u + 2u);
    EXPECT_EQ(q4_packed_offset(shape, WeightName::tok_embeddings()), 45u + 48u + 12u);
    // tok_embeddings 24, wq 16, wk 8, wv 8, wo 16, w1 32, w2 32 (two groups a row)
    EXPECT_EQ(q4_scale_offset(shape, WeightName::of_layer(0, LayerKind::W2)), 93u + 24 + 16 + 8 + 8 + 16 + 32);
    EXPECT_EQ(q4_scale_offset(shape, WeightName::of_layer(0, LayerKind::W2), 0, 1), 93u + 104 + 2);
    EXPECT_EQ(write_q4(shape), b);  // deterministic
    shape.seed = 2;
    EXPECT_NE(write_q4(shape), b);
}

TEST(ModelWriter, CourseSizedModelHasTheExpectedLength) {
    ModelSpec shape;
    shape.config = {288, 768, 6, 6, 6, 32000, 256, true};
    shape.group_size = 64;
    std::string b = write_q4(shape);
    EXPECT_EQ(b.size(), q4_file_len(shape));
}
