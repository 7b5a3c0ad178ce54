// The in-process kernel: typed requests, base64 answers and their messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "qent_core/b64.hpp"
#include "qent_core/quant.hpp"
#include "support/fast_participant.hpp"
#include "support/kernel_world.hpp"
#include "support/tmpdir.hpp"
#include "viz/kernel.hpp"

namespace {

using namespace transformer_kolu::viz::kernel;
namespace json = qent_core::json;

using kolu_test::J;

using Loaded = kolu_test::KernelWorld;

// Loading a path that does not exist fails with a message that begins with that exact path,
// followed by the system's error text in the "(os error N)" form.
TEST(Kernel, LoadFailureNamesThePath) {
    kolu_test::TempDir dir;
    auto k = Kernel::load((dir.path() / "none.q4").string(), std::nullopt);
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error(), (dir.path() / "none.q4").string() + ": No such file or directory (os error 2)");
}

// The config answer must encode every size as an unsigned JSON integer, so a signed or floating
// encoding fails here. The small world has dim 8, and weights_sha256 is 64 characters, the hex
// length of a SHA-256 digest.
TEST(Kernel, ConfigSizesAreUnsignedIntegers) {
    Loaded l;
    Value c = l.kernel->config();
    ASSERT_TRUE(c.at("ok").get<bool>());
    for (const char* key : {"dim", "hidden_dim", "n_layers", "n_heads", "n_kv_heads", "vocab_size", "seq_len"})
        EXPECT_TRUE(c.at("config").at(key).is_number_unsigned()) << key;
    EXPECT_EQ(c.at("config").at("dim"), 8u);
    EXPECT_EQ(c.at("weights_sha256").get<std::string>().size(), 64u);
}

TEST(Kernel, EmbedAndMatmulGiveRowsOfTheirWidths) {
    Loaded l;
    // An empty id list and an empty batch are not errors: both succeed and give no rows.
    EXPECT_TRUE(l.kernel->embed({}).value().empty());
    EXPECT_TRUE(l.kernel->matmul("layers.0.w1", {}).value().empty());
    // Three ids give three rows, each dim (8) values wide. layers.0.w1 then turns every 8-wide row
    // into a 16-wide one.
    auto rows = l.kernel->embed({1, 5, 299});
    ASSERT_TRUE(rows.ok()) << rows.error();
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[2].size(), 8u);
    auto h = l.kernel->matmul("layers.0.w1", *rows);
    ASSERT_TRUE(h.ok()) << h.error();
    ASSERT_EQ(h->size(), 3u);
    EXPECT_EQ((*h)[0].size(), 16u);
    // layers.0.w2 takes 16 values per row, so the 8-wide embed rows are refused. The message names
    // the first row, x[0], and both widths.
    auto bad = l.kernel->matmul("layers.0.w2", *rows);
    EXPECT_EQ(bad.error(), "kernel matmul layers.0.w2: x[0] has 8 values, layers.0.w2 takes 16");
    auto unknown = l.kernel->matmul("nonsense", *rows);
    ASSERT_FALSE(unknown.ok());
    // rfind(prefix, 0) == 0 holds only when the error starts with the prefix. Only the op-named
    // prefix is fixed; the rest of the text is free.
    EXPECT_EQ(unknown.error().rfind("kernel matmul: ", 0), 0u) << unknown.error();
    // The vocabulary has 300 pieces (ids 0 to 299), so id 300 is one past the end and is refused.
    auto beyond = l.kernel->embed({300});
    ASSERT_FALSE(beyond.ok());
    EXPECT_EQ(beyond.error().rfind("kernel embed: ", 0), 0u) << beyond.error();
}

// The typed product gives bit for bit the rows decoded from the kernel's own base64 answer to the
// same request.
TEST(Kernel, MatmulRowsEqualTheDecodedBase64Answer) {
    Loaded l;
    auto xs = l.kernel->embed({1, 5, 17, 299});
    ASSERT_TRUE(xs.ok()) << xs.error();
    for (const char* name : {"output", "layers.1.wq", "layers.0.w1"}) {
        auto got = l.kernel->matmul(name, *xs);
        ASSERT_TRUE(got.ok()) << got.error();
        std::string bytes;
        // The request body is every row laid end to end as little-endian float32 bytes: four rows
        // of 8 floats make 128 bytes before base64.
        for (const auto& row : *xs) bytes += qent_core::quant::f32s_le(row.data(), row.size());
        Value req = Value::object();
        req["op"] = "matmul";
        req["name"] = name;
        req["x_b64"] = qent_core::b64::encode(bytes);
        req["encoding"] = "b64";
        auto want = l.kernel->rows(req);
        ASSERT_TRUE(want.ok()) << want.error();
        ASSERT_EQ(got->size(), want->size()) << name;
        for (size_t i = 0; i < got->size(); ++i) {
            ASSERT_EQ((*got)[i].size(), (*want)[i].size()) << name;
            // memcmp over 4 bytes per float compares bits, not values, so NaNs and signed zeros
            // must match exactly as well.
            EXPECT_EQ(std::memcmp((*got)[i].data(), (*want)[i].data(), 4 * (*got)[i].size()), 0)
                << name << " row " << i;
        }
    }
}

TEST(Kernel, DecodingBase64Answers) {
    // Ten bytes hold two whole floats and two spare bytes. Bytes 2 and 3 make the first float's
    // high half, which gives 1.0f.
    std::string ten(10, '\0');
    ten[2] = '\x80';
    ten[3] = '\x3f';  // 1.0f little-endian
    struct Case {
        Value answer;
        const char* op;
        std::string error;  // empty: decodes
    };
    const Case cases[] = {
        {J(R"({"ok":false})"), "matmul", "kernel matmul: no error message"},
        {J(R"({"ok":false,"error":"no such weight"})"), "?", "kernel ?: no such weight"},
        {J(R"({"ok":true,"y_b64":"AAAA"})"), "embed", "kernel embed: not a b64 answer"},
        {J(R"({"ok":true,"y_b64":"AAAA","cols":-1})"), "embed", "kernel embed: not a b64 answer"},
        {J(R"({"ok":true,"y_b64":"AAA","cols":1})"), "weight", "kernel weight: y_b64: "},
    };
    for (const auto& c : cases) {
        auto r = decode_rows(c.op, c.answer);
        ASSERT_FALSE(r.ok());
        // Each expected text only has to be a prefix. The last case ends in "y_b64: " so that the
        // base64 decoder's own message can follow it.
        EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
    }
    // With cols 0, each whole float becomes its own one-value row, so the ten bytes decode to
    // [1.0] and [0.0]; the two trailing bytes form no row.
    Value ok = {{"ok", true}, {"y_b64", qent_core::b64::encode(ten)}, {"cols", 0}};
    auto rows = decode_rows("matmul", ok).value();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], std::vector<float>{1.0f});
    EXPECT_EQ(rows[1], std::vector<float>{0.0f});
    // Sixteen zero bytes are four floats. With cols 3 they split into a row of 3 and a last, short
    // row of 1.
    ok["cols"] = 3;
    ok["y_b64"] = qent_core::b64::encode(std::string(16, '\0'));
    rows = decode_rows("matmul", ok).value();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].size(), 1u);
}

TEST(Kernel, RequestWithoutAnOpIsNamedWithAQuestionMark) {
    Loaded l;
    // A request with no "op" is named "?" in its error, as decode_rows does with an op of "?".
    auto r = l.kernel->rows(J(R"({"name":"output"})"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("kernel ?: ", 0), 0u) << r.error();
}

TEST(Kernel, DisplayTableDecodesPiecesLossily) {
    Loaded l;
    const auto& d = l.kernel->display();
    // The display table has one piece and one score for each of the 300 ids; id 260 decodes to
    // "T".
    ASSERT_EQ(d.pieces.size(), 300u);
    EXPECT_EQ(d.scores.size(), 300u);
    EXPECT_EQ(d.pieces[260], "T");
}

// Runs of consecutive ids (made a block of rows at a time), repeats, descending ids and the last
// rows: each row is the one a request for that id alone gets, and the rows (or the error) are
// bit for bit what the kernel's own base64 answer to the same request decodes to.
TEST(Kernel, EmbedRowsAreEachIdsOwnRow) {
    Loaded l;
    std::vector<uint32_t> ids;
    // Ids 3 to 49 form one long consecutive run, and ids 280 to 299 end at the last row. Together
    // with the seven listed ids (repeats, a descending pair, 0) that makes 74 ids.
    for (uint32_t id = 3; id < 50; ++id) ids.push_back(id);
    for (uint32_t id : {7u, 7u, 299u, 298u, 0u, 16u, 17u}) ids.push_back(id);
    for (uint32_t id = 280; id < 300; ++id) ids.push_back(id);
    auto rows = l.kernel->embed(ids);
    ASSERT_TRUE(rows.ok()) << rows.error();
    ASSERT_EQ(rows->size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        auto one = l.kernel->embed({ids[i]});
        ASSERT_TRUE(one.ok()) << one.error();
        ASSERT_EQ((*rows)[i].size(), 8u);
        // Each row of the batch must equal, bit for bit, the row that a request for that id alone
        // returns.
        EXPECT_EQ(std::memcmp((*rows)[i].data(), (*one)[0].data(), 8 * sizeof(float)), 0) << "row " << i;
    }
    // as_text sends the raw embed request with encoding "b64" and decodes the answer, so the typed
    // path can be checked against the base64 path.
    auto as_text = [&](const std::vector<uint32_t>& v) {
        return decode_rows("embed", l.kernel->request(Value{{"op", "embed"}, {"tokens", v}, {"encoding", "b64"}}));
    };
    auto decoded = as_text(ids);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    ASSERT_EQ(decoded->size(), rows->size());
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(std::memcmp((*rows)[i].data(), (*decoded)[i].data(), 8 * sizeof(float)), 0) << "row " << i;
    // For a refused batch, the typed error and the error decoded from the base64 answer are the
    // same text.
    EXPECT_EQ(l.kernel->embed({5, 300}).error(), as_text({5, 300}).error());
}

// Rows written into vectors that already hold something (longer, shorter, NaN) are exactly embed's
// rows; a refused id gives embed's own message.
TEST(Kernel, EmbedIntoOverwritesEachRow) {
    Loaded l;
    const std::vector<uint32_t> ids{3, 4, 5, 299, 0, 7, 7};
    const Rows want = l.kernel->embed(ids).value();
    // Seven output rows for seven ids, each already holding something: 20 NaNs, nothing, one
    // value, or 8 negative zeros. Every one must come back exactly 8 wide, and memcmp catches a
    // -0.0 that was left unwritten.
    Rows out{std::vector<float>(20, std::nanf("")), {}, {1.0f}, std::vector<float>(8, -0.0f), {}, {}, {}};
    ASSERT_TRUE(l.kernel->embed_into(ids, out).ok());
    for (size_t i = 0; i < ids.size(); ++i)
        ASSERT_EQ(std::memcmp(out[i].data(), want[i].data(), 8 * sizeof(float)), 0) << "row " << i;
    for (const auto& r : out) EXPECT_EQ(r.size(), 8u);
    Rows two(2);
    // A two-row output for a batch with an out-of-range id gives embed's own error text.
    EXPECT_EQ(l.kernel->embed_into({5, 300}, two).error(), l.kernel->embed({5, 300}).error());
    Rows none;
    // No ids into an empty output succeeds.
    EXPECT_TRUE(l.kernel->embed_into({}, none).ok());
}

}  // namespace
