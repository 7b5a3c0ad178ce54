// Chapter 2's token table, prefix runs and the helpers over table rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "support/kernel_world.hpp"
#include "support/model_writer.hpp"
#include "support/tmpdir.hpp"
#include "viz/data/ch2/mod.hpp"
#include "viz/data/ch2/pieces.hpp"

namespace {

using namespace transformer_kolu::viz;
using namespace transformer_kolu::viz::data;
namespace ch2 = transformer_kolu::viz::data::ch2;
namespace json = qent_core::json;

using kolu_test::J;

std::shared_ptr<kernel::Kernel> model_of_vocab(const kolu_test::TempDir& dir, int32_t vocab) {
    kolu_test::ModelSpec shape;
    shape.config = {4, 8, 1, 2, 1, static_cast<size_t>(vocab), 3, true};
    auto path = kolu_test::write_q4_file(dir.path() / "model.q4", shape);
    return kernel::Kernel::load(path.string(), std::nullopt).value();
}

TEST(Ch2Table, ReadsEveryRowInChunksOfFourThousand) {
    kolu_test::TempDir dir;
    auto k = model_of_vocab(dir, 4001);
    // 4000 ids fit one request; 4001 need a second holding id 4000 alone.
    for (uint64_t v : {0u, 1u, 4000u, 4001u}) {
        auto t = ch2::Table::read(*k, v).value();
        ASSERT_EQ(t.rows.size(), v);
        ASSERT_EQ(t.norms.size(), v);
        if (v == 0) continue;
        EXPECT_EQ(t.rows.back(), k->embed({static_cast<uint32_t>(v - 1)}).value().at(0)) << v;
        EXPECT_EQ(t.rows.front(), k->embed({0}).value().at(0)) << v;
        EXPECT_EQ(t.norms.back(), ch2::length(t.rows.back()));
    }
    // A chunk the kernel refuses ends the read with the kernel's text.
    auto bad = ch2::Table::read(*k, 4002);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().part, "kernel");
    EXPECT_EQ(bad.error().status, "kernel embed: token 4001 out of range: vocab size is 4001");
    EXPECT_TRUE(bad.error().argv.empty());
}

// Reads side by side in waves of eight requests: a table past one wave is whole and in order, and
// with two refused requests the first in id order is the one reported.
TEST(Ch2Table, ReadsInWavesAndReportsTheFirstRefusedChunk) {
    kolu_test::TempDir dir;
    auto k = model_of_vocab(dir, 36001);
    auto t = ch2::Table::read(*k, 36001).value();
    ASSERT_EQ(t.rows.size(), 36001u);
    ASSERT_EQ(t.norms.size(), 36001u);
    for (uint32_t id : {0u, 3999u, 4000u, 31999u, 32000u, 35999u, 36000u}) {
        EXPECT_EQ(t.rows[id], k->embed({id}).value().at(0)) << id;
        EXPECT_EQ(t.norms[id], ch2::length(t.rows[id])) << id;
    }
    auto small = model_of_vocab(dir, 4001);
    auto bad = ch2::Table::read(*small, 12000);  // ids 4001.. and 8000.. both refused
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().status, "kernel embed: token 4001 out of range: vocab size is 4001");
}

// A kept table's rows are refilled by the next read: whatever they held, however wide and however
// many, the read gives exactly a fresh read's rows and lengths.
TEST(Ch2Table, AKeptTableIsRefilledExactly) {
    kolu_test::TempDir dir_a, dir_b;
    auto wide = model_of_vocab(dir_a, 4001);
    kolu_test::ModelSpec shape;  // rows of 8 values
    shape.config = {8, 16, 1, 2, 1, 300, 3, true};
    auto narrow_rows = kernel::Kernel::load(kolu_test::write_q4_file(dir_b.path() / "model.q4", shape).string(),
                                            std::nullopt)
                           .value();
    const auto fresh = ch2::Table::read(*narrow_rows, 300).value();
    struct Case {
        const char* name;
        size_t kept_rows, kept_width;
        float fill;
    };
    const Case cases[] = {
        {"more and wider rows", 4001, 12, std::numeric_limits<float>::quiet_NaN()},
        {"fewer and narrower rows", 5, 3, -0.0f},
        {"as many rows, empty", 300, 0, 0.0f},
    };
    for (const auto& c : cases) {
        ch2::Table old;
        old.rows.assign(c.kept_rows, std::vector<float>(c.kept_width, c.fill));
        old.norms.assign(c.kept_rows, 7.0);
        ch2::Table::keep(std::move(old));
        auto t = ch2::Table::read(*narrow_rows, 300).value();
        ASSERT_EQ(t.rows.size(), fresh.rows.size()) << c.name;
        for (size_t i = 0; i < t.rows.size(); ++i) {
            ASSERT_EQ(t.rows[i].size(), 8u) << c.name << " row " << i;
            ASSERT_EQ(std::memcmp(t.rows[i].data(), fresh.rows[i].data(), 8 * sizeof(float)), 0) << c.name << " row " << i;
        }
        EXPECT_EQ(t.norms, fresh.norms) << c.name;
        ch2::Table::keep(std::move(t));
    }
    // A kept table of another model's width serves a read of the first model too.
    auto t = ch2::Table::read(*wide, 4001).value();
    ASSERT_EQ(t.rows.size(), 4001u);
    EXPECT_EQ(t.rows[4000], wide->embed({4000}).value().at(0));
    EXPECT_EQ(t.rows[17].size(), 4u);
}

TEST(Ch2Table, LengthsAndUnitRows) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::signbit(ch2::length({})));  // -0.0
    EXPECT_FALSE(std::signbit(ch2::length(std::vector<float>{-0.0f, 0.0f})));
    EXPECT_EQ(ch2::length(std::vector<float>{3, 4}), 5.0);

    struct Case {
        std::vector<double> x, want;
    };
    const Case cases[] = {
        {{3, 4}, {0.6, 0.8}},
        {{0, -0.0}, {0, -0.0}},
        {{}, {}},
        {{1e-200, 1e-200}, {1e-200, 1e-200}},  // squares underflow to 0: left as they are
    };
    for (const auto& c : cases) EXPECT_EQ(ch2::unit(c.x), c.want);
    auto n = ch2::unit(std::vector<double>{nan, 1});
    EXPECT_TRUE(std::isnan(n[0]));
    EXPECT_EQ(n[1], 1.0);

    ch2::Table t;
    t.rows = {{0, 3, 4}};
    t.norms = {5};
    EXPECT_EQ(t.unit(0), (std::vector<double>{0, 0.6, 0.8}));
    EXPECT_THROW(t.unit(1), std::out_of_range);
}

// Rows of many widths (groups of eight of one width, of mixed widths, widths not a multiple of
// four, empty rows, rows of -0, of values whose sums round, infinities and NaN): every length and
// every dot is the one the one-row function gives for that row alone, bit for bit.
TEST(Ch2Table, LengthsAndDotsOfManyRowsAreEachRowsOwn) {
    uint32_t s = 9;
    auto draw = [&] {
        s = s * 1664525u + 1013904223u;
        return float(int32_t(s >> 8) - (1 << 23)) * 0x1p-13f;
    };
    data::Rows table;
    for (size_t width : {288u, 7u, 0u, 1u, 4u, 13u}) {
        for (size_t i = 0; i < 19; ++i) {
            std::vector<float> r(width);
            for (float& v : r) v = draw();
            table.push_back(std::move(r));
        }
    }
    table.insert(table.begin() + 3, std::vector<float>(288, -0.0f));        // mixed widths in a group
    table.insert(table.begin() + 9, std::vector<float>{1e30f, 1e-30f, 3, 1e30f, 0.1f});
    table[5][17] = std::numeric_limits<float>::infinity();
    table[6][3] = std::numeric_limits<float>::quiet_NaN();
    const auto got = ch2::lengths(table);
    ASSERT_EQ(got.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        const double want = ch2::length(table[i]);
        EXPECT_EQ(std::memcmp(&got[i], &want, sizeof want), 0) << "row " << i << ": " << got[i] << " vs " << want;
    }
    // Dots with vectors as long as the widest rows, and shorter than some (read to the shorter).
    for (size_t width : {288u, 10u}) {
        std::vector<double> h(width);
        for (double& v : h) v = static_cast<double>(draw()) * 1e-3;
        const auto dots = ch2::pieces::dots(table, h);
        ASSERT_EQ(dots.size(), table.size());
        for (size_t i = 0; i < table.size(); ++i) {
            const double want = ch2::pieces::dot(table[i], h);
            EXPECT_EQ(std::memcmp(&dots[i], &want, sizeof want), 0) << "row " << i << " h of " << width;
        }
    }
}

TEST(Ch2Table, Thousands) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {32000, "32,000"}, {1234567, "1,234,567"},
        {100000, "100,000"}, {18446744073709551615ull, "18,446,744,073,709,551,615"}};
    for (const auto& [n, want] : cases) EXPECT_EQ(ch2::thousands(n), want);
}

TEST(Ch2Table, BitsCompareBitPatterns) {
    const float nan1 = std::bit_cast<float>(0x7fc00001u), nan2 = std::bit_cast<float>(0x7fc00002u);
    struct Case {
        std::vector<float> a, b;
        bool equal;
    };
    const Case cases[] = {
        {{0.0f, 1.0f}, {0.0f, 1.0f}, true},
        {{0.0f, 1.0f}, {-0.0f, 1.0f}, false},
        {{nan1}, {nan1}, true},
        {{nan1}, {nan2}, false},
        {{1.0f}, {1.0f, 0.0f}, false},
        {{}, {}, true},
    };
    ch2::BitsHash hash;
    for (const auto& c : cases) {
        EXPECT_EQ(ch2::Bits{c.a} == ch2::Bits{c.b}, c.equal);
        if (c.equal) EXPECT_EQ(hash(ch2::Bits{c.a}), hash(ch2::Bits{c.b}));
    }
}

TEST(Ch2Prefix, ReadsTheLogitsAsSpelledAndRefusesAWrongCount) {
    parts::Called good{J(R"({"logits":[0.1, -2, 3e-7]})"), 17, false};
    auto p = ch2::Prefix::read(good, 3).value();
    EXPECT_EQ(p.logits, (std::vector<double>{0.1, -2.0, 3e-7}));
    EXPECT_EQ(p.ms, 17u);

    struct Case {
        const char* answer;
        uint64_t vocab;
        const char* part;
        const char* status;
    };
    const Case cases[] = {
        {R"({"logits":[1,2]})", 3, "forward", "\"logits\" has 2 numbers, expected 3: one per row of the table"},
        {R"({"logits":[1,2,3,4]})", 3, "forward", "\"logits\" has 4 numbers, expected 3: one per row of the table"},
        {R"({"logits":[1,"2",3]})", 3, "app", "an answer has no numbers under \"logits\""},
        {R"({"y":[1,2,3]})", 3, "app", "an answer has no numbers under \"logits\""},
        {R"([1,2,3])", 3, "app", "an answer has no numbers under \"logits\""},
    };
    for (const auto& c : cases) {
        auto r = ch2::Prefix::read(parts::Called{J(c.answer), 1, false}, c.vocab);
        ASSERT_FALSE(r.ok()) << c.answer;
        EXPECT_EQ(r.error().part, c.part) << c.answer;
        EXPECT_EQ(r.error().status, c.status) << c.answer;
        EXPECT_TRUE(r.error().argv.empty());
    }
    std::vector<double> many(31999, 0.5);
    auto r = ch2::Prefix::read(parts::Called{Value{{"logits", many}}, 1, false}, 32000);
    EXPECT_EQ(r.error().status, "\"logits\" has 31999 numbers, expected 32000: one per row of the table");
}

}  // namespace
