// Section 3.3 from a layer record: one unit per position, the four dims, the kernel rows joining
// them, the agreement figures, the per-position objects and the reads it refuses.
#include "viz/data/ch3/ch33.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "src/viz/data/ch3/world.hpp"
#include "viz/data/ch3/weights.hpp"

namespace {

namespace data = transformer_kolu::viz::data;
namespace ch3 = transformer_kolu::viz::data::ch3;
using data::Rows64;
using V = std::vector<double>;
using I = std::vector<size_t>;
using qent_core::json::Value;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Adds b into a copy of a, cell by cell, over a's shape. b must have at least as many rows and
// columns as a; any extra entries in b are ignored.
Rows64 add(const Rows64& a, const Rows64& b) {
    Rows64 out = a;
    for (size_t i = 0; i < out.size(); ++i)
        for (size_t j = 0; j < out[i].size(); ++j) out[i][j] += b[i][j];
    return out;
}

// gate, up, act and w2_act from the kernel and n; y from h and f.
void derive(const ch3_test::World& w, ch3::Layer& L) {
    // h has to be rebuilt before y, since y = h + f reads it. Tests that change f call derive
    // again so gate, up, act, y and ys stay consistent with the kernel and with each other.
    L.h = add(L.x, L.att);
    L.gate = ch3::matmul(*w.kernel, "w1", L.n).value();
    L.up = ch3::matmul(*w.kernel, "w3", L.n).value();
    // act is copied from gate only to get its shape. Each cell is then overwritten with up ×
    // silu(gate), the product the section checks against the kernel.
    L.act = L.gate;
    for (size_t i = 0; i < L.act.size(); ++i)
        for (size_t j = 0; j < L.act[i].size(); ++j) L.act[i][j] = L.up[i][j] * ch3::silu(L.gate[i][j]);
    // w2_act is the kernel's own w2 product of act. The f_vs_kernel_w2_act check measures f
    // against it, and f here is synthetic rather than this product.
    L.w2_act = ch3::matmul(*w.kernel, "w2", L.act).value();
    L.y = add(L.h, L.f);
    // ys stands for the participant's block output. It starts equal to y so the y_vs_their_block
    // check is exactly 0; tests then change ys alone to move that check.
    L.ys = L.y;
}

// A consistent record of N positions on the 16-wide, 32-hidden model.
ch3::Layer record(const ch3_test::World& w, size_t N) {
    ch3::Layer L;
    for (size_t p = 0; p < N; ++p) {
        // Position 0 gets id 1, which the section shows as "<s>". Position p gets 40 + p, so
        // position 2 has id 42.
        L.ids.push_back(p == 0 ? 1 : static_cast<uint32_t>(40 + p));
        V x(16), att(16), n(16), f(16);
        for (size_t j = 0; j < 16; ++j) {
            const double pj = static_cast<double>(p), jj = static_cast<double>(j);
            // Different sin/cos frequencies per array give each position and dimension its own
            // values.
            x[j] = 2.0 * std::sin(0.3 * pj + 0.1 * jj);
            att[j] = std::cos(0.2 * pj + 0.05 * jj);
            n[j] = std::sin(1.0 + 0.7 * jj + 0.9 * pj);
            // (7j + p) % 5 lies in 0..4, so f takes values from -0.02 to 0.02 in steps of 0.01.
            // For example, p = 0, j = 1 gives 7 % 5 = 2, so f = 0.
            f[j] = 0.01 * static_cast<double>((j * 7 + p) % 5) - 0.02;
        }
        L.x.push_back(x);
        L.att.push_back(att);
        L.n.push_back(n);
        L.f.push_back(f);
    }
    // The gain is the kernel's layer-3 rms_ffn vector, spelled into doubles like the kernel
    // products.
    L.g_ffn = ch3::spell(ch3::vector(*w.kernel, "layers.3.rms_ffn").value());
    derive(w, L);
    // These counts are only distinguishable values. The section reports each part as a [sum,
    // count] pair, so block {4, 5, 6, 7} becomes [22, 4].
    L.calls.block = {4, 5, 6, 7};
    // The attention and ffn rmsnorm counts merge into one rmsnorm total. With N = 5 that is 5×1 +
    // 5×2 = 15 over 10 calls.
    L.calls.rmsnorm_att.assign(N, 1);
    L.calls.rmsnorm_ffn.assign(N, 2);
    L.calls.ffn.assign(N, 3);
    L.calls.mha = 9;
    return L;
}

// Pairs a fresh world with a reference participant that reads the same model file. section runs
// ch33 through the world's context on a given record.
struct Bench {
    ch3_test::World w;
    ch3_test::ReferenceParts parts{w.model};
    qent_core::Result<ch3::Section, data::CallError> section(const ch3::Layer& L) {
        return ch3::ch33(w.ctx(parts), L);
    }
};

TEST(Ch3Section, FivePositionsGiveTheirShapesAndGiveBack) {
    Bench r;
    auto L = record(r.w, 5);
    auto s = r.section(L);
    ASSERT_TRUE(s.ok()) << s.error().status;
    EXPECT_TRUE(s->gives_back);
    const Value& j = s->json;
    // units holds one hidden unit per position; dims holds four model dimensions.
    const auto units = j["units"].get<I>();
    const auto dims = j["dims"].get<I>();
    ASSERT_EQ(units.size(), 5u);
    ASSERT_EQ(dims.size(), 4u);
    EXPECT_TRUE(std::is_sorted(dims.begin(), dims.end()));
    EXPECT_EQ(j["pos"].size(), 5u);
    EXPECT_EQ(j["g_ffn"].size(), 4u);
    // w1 and w3 are drawn as positions' units × dims (5 × 4). w2 is drawn transposed, dims × units
    // (4 × 5), because its rows are indexed by dimension.
    for (const char* w : {"w1", "w3"}) {
        ASSERT_EQ(j[w].size(), 5u) << w;
        EXPECT_EQ(j[w][0].size(), 4u) << w;
    }
    ASSERT_EQ(j["w2"].size(), 4u);
    EXPECT_EQ(j["w2"][0].size(), 5u);
    EXPECT_EQ(j["layer"], 3u);
    EXPECT_EQ(j["ids"], L.ids);

    // The drawn numbers are the kernel's rows at the picked units and dims.
    auto w2 = ch3::weight_rows(*r.w.kernel, "w2", dims).value();
    // j["w2"][d][u] is row dims[d] of the kernel's w2 at column units[u], rounded to 5 places.
    // Per-position figures below use 6 places and norms use 3.
    EXPECT_EQ(j["w2"][3][1].get<double>(), data::round(5, w2[3][units[1]]));
    auto w3 = ch3::weight_rows(*r.w.kernel, "w3", units).value();
    EXPECT_EQ(j["w3"][4][2].get<double>(), data::round(5, w3[4][dims[2]]));
    const Value& p2 = j["pos"][2];
    EXPECT_EQ(p2["p"], 2u);
    EXPECT_EQ(p2["id"], 42u);
    EXPECT_EQ(j["pos"][0]["token"], "<s>");
    EXPECT_EQ(p2["act"][4].get<double>(), data::round(6, L.act[2][units[4]]));
    EXPECT_EQ(p2["x"][1].get<double>(), data::round(6, L.x[2][dims[1]]));
    EXPECT_EQ(p2["act_max"]["unit"], units[2]);
    EXPECT_EQ(p2["norm"]["h"].get<double>(), data::round(3, ch3::norm_of(L.h[2])));
    EXPECT_EQ(p2["top"]["up"].get<double>(), data::round(6, ch3::max_of(L.up[2])));

    // The drawn rows give back the kernel's gate and up; y is their block's output.
    EXPECT_LT(j["checks"]["drawn_gate_up_vs_weight_rows_max_abs"].get<double>(), 1e-5);
    EXPECT_EQ(j["checks"]["y_vs_their_block_max_abs"].get<double>(), 0.0);
    // The f check is the unrounded maximum absolute difference.
    EXPECT_EQ(j["checks"]["f_vs_kernel_w2_act_max_abs"].get<double>(), ch3::max_abs_diff(L.f, L.w2_act));

    // rmsnorm merges both norms: 5×1 + 5×2 = 15 over 10 calls; ffn is 5×3 = 15 over 5.
    EXPECT_EQ(qent_core::json::to_string(j["calls"]),
              R"({"block":[22,4],"ffn":[15,5],"mha":[9,1],"rmsnorm":[15,10]})");
    EXPECT_EQ(j["provenance"].size(), 12u);
    EXPECT_EQ(j["provenance"]["gate"], "kernel matmul layers.3.w1 . n");
    EXPECT_EQ(j["provenance"]["y"], "app: h + f, equal to your block's layer 3 output");
    EXPECT_EQ(j["rule"]["dims"], "the 4 dimensions with the largest mean |f| over the 5 positions (sorted)");
}

TEST(Ch3Section, AnEarlierPositionKeepsItsUnit) {
    Bench r;
    auto L = record(r.w, 3);
    // Only act is zeroed; the unit picks read act alone.
    for (auto& row : L.act) row.assign(32, 0.0);
    L.act[0][7] = 5.0;
    L.act[1][7] = 4.0;  // the same largest unit as position 0
    L.act[1][3] = 3.0;
    L.act[2][20] = 1.0;
    auto s = r.section(L);
    ASSERT_TRUE(s.ok()) << s.error().status;
    EXPECT_EQ(s->json["units"].get<I>(), (I{7, 3, 20}));
    const Value& pos = s->json["pos"];
    EXPECT_EQ(qent_core::json::to_string(pos[0]["act_max"]), R"({"act":5.0,"own":true,"unit":7})");
    EXPECT_EQ(qent_core::json::to_string(pos[1]["act_max"]), R"({"act":3.0,"own":false,"unit":3})");
    EXPECT_EQ(pos[2]["act_max"]["own"], true);
}

// Mean |f| over the 2 positions is 4 for dim 13, 3 for dim 2, 2 for dim 10 and 1 for dim 5. The
// dims come back sorted by index. As text keys, "10" < "13" < "2" < "5".
TEST(Ch3Section, DimsOfLargestMeanAbsFAreKeyedAsText) {
    Bench r;
    auto L = record(r.w, 2);
    for (auto& row : L.f) row.assign(16, 0.0);
    // Means rank 13, 2, 10, 5 (largest first).
    L.f[0][13] = 8.0;
    L.f[0][2] = -6.0;
    L.f[1][10] = 4.0;
    L.f[0][5] = 1.0;
    L.f[1][5] = -1.0;
    // Rebuilding after changing f keeps y equal to h + f and ys equal to y.
    derive(r.w, L);
    auto s = r.section(L);
    ASSERT_TRUE(s.ok()) << s.error().status;
    EXPECT_EQ(s->json["dims"].get<I>(), (I{2, 5, 10, 13}));
    EXPECT_EQ(qent_core::json::to_string(s->json["rule"]["mean_abs_f"]),
              R"({"10":2.0,"13":4.0,"2":3.0,"5":1.0})");
    // Position 0's f is read at dims 2, 5, 10, 13, in that order.
    EXPECT_EQ(s->json["pos"][0]["f"], (V{-6.0, 1.0, 0.0, 8.0}));
}

// Every f is NaN, so y is NaN, and ys = x, so both max-abs checks see only NaN differences. Both
// report 0, and NaN values are written as JSON null.
TEST(Ch3Section, NaNDifferencesNeverRaiseACheck) {
    Bench r;
    auto L = record(r.w, 2);
    for (auto& row : L.f) row.assign(16, kNaN);
    L.y = add(L.h, L.f);
    L.ys = L.x;
    auto s = r.section(L);
    ASSERT_TRUE(s.ok()) << s.error().status;
    EXPECT_EQ(s->json["checks"]["f_vs_kernel_w2_act_max_abs"].get<double>(), 0.0);
    EXPECT_EQ(s->json["checks"]["y_vs_their_block_max_abs"].get<double>(), 0.0);
    EXPECT_TRUE(s->json["pos"][1]["f"][0].is_null());
    EXPECT_TRUE(s->json["pos"][1]["top"]["y"].is_null());

    // One NaN among numbers: the others still count.
    auto M = record(r.w, 2);
    // One NaN cell in ys, plus a 0.25 shift at [0][3]. The check still reports that shift, so a
    // NaN does not hide the finite differences.
    M.ys[1][4] = kNaN;
    M.ys[0][3] += 0.25;
    auto t = r.section(M);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->json["checks"]["y_vs_their_block_max_abs"].get<double>(), std::fabs(M.y[0][3] - M.ys[0][3]));
}

// An all-zero h row gives mean square 0. inv is still reported as a finite number, not a division
// by zero.
TEST(Ch3Section, AZeroResidualRowHasNoMeanSquare) {
    Bench r;
    auto L = record(r.w, 2);
    L.h[1].assign(16, 0.0);
    auto s = r.section(L);
    ASSERT_TRUE(s.ok()) << s.error().status;
    EXPECT_EQ(s->json["pos"][1]["ms"].get<double>(), 0.0);
    EXPECT_EQ(s->json["pos"][1]["inv"].get<double>(), 316.22777);
}

TEST(Ch3Section, FewerUnitsThanPositionsGiveNoGiveBack) {
    Bench r;
    auto L = record(r.w, 5);
    // A hidden width of 3: positions 3 and 4 find every unit taken.
    for (auto* rows : {&L.gate, &L.up, &L.act})
        for (auto& row : *rows) row.resize(3);
    auto s = r.section(L);
    ASSERT_TRUE(s.ok()) << s.error().status;
    EXPECT_FALSE(s->gives_back);
    EXPECT_EQ(s->json["units"].size(), 3u);
    // Positions left without a unit get a null act_max but still list all 3 act values.
    EXPECT_TRUE(s->json["pos"][4]["act_max"].is_null());
    EXPECT_EQ(s->json["pos"][4]["act"].size(), 3u);
}

TEST(Ch3Section, AGateOffTheKernelFailsTheGiveBack) {
    Bench r;
    auto L = record(r.w, 3);
    // pick_units runs on the same act the section reads, so units[1] is a drawn unit. The bumped
    // gate cell therefore lies inside the drawn rows.
    auto units = ch3::pick_units(L.act);
    L.gate[2][units[1]] += 0.001;
    auto s = r.section(L);
    ASSERT_TRUE(s.ok()) << s.error().status;
    EXPECT_FALSE(s->gives_back);
    EXPECT_NEAR(s->json["checks"]["drawn_gate_up_vs_weight_rows_max_abs"].get<double>(), 0.001, 1e-5);
}

TEST(Ch3Section, ReadsBeyondTheRecordEndIt) {
    struct Case {
        const char* what;
        void (*bend)(ch3::Layer&);
        const char* part;
        std::string status_start;
    };
    const Case cases[] = {
        {"a short x row", [](ch3::Layer& L) { L.x[2].resize(2); }, "app",
         "section 3.3 reads "},
        {"a missing n row", [](ch3::Layer& L) { L.n.pop_back(); }, "app",
         "section 3.3 needs 4 rows of n, there are 3"},
        {"an act row wider than the model: its largest unit has no w1 row", [](ch3::Layer& L) {
             // A huge value at column 35 makes 35 position 0's unit. The kernel has only 32 w1
             // rows, so the failure is charged to "kernel".
             L.act[0].resize(40, 0.0);
             L.act[0][35] = 1e9;
         }, "kernel", "kernel weight: row 35 out of range: layers.3.w1"},
    };
    // Each case starts from a fresh bench and a fresh 4-position record.
    for (const auto& c : cases) {
        Bench r;
        auto L = record(r.w, 4);
        c.bend(L);
        auto s = r.section(L);
        ASSERT_FALSE(s.ok()) << c.what;
        EXPECT_EQ(s.error().part, c.part) << c.what;
        // rfind(prefix, 0) == 0 tests that status starts with the given text. The short-row case
        // fixes only its opening words.
        EXPECT_EQ(s.error().status.rfind(c.status_start, 0), 0u) << c.what << ": " << s.error().status;
    }
}

TEST(Ch3Section, CallTotalsSaturate) {
    Bench r;
    auto L = record(r.w, 2);
    // UINT64_MAX + 1 stays at UINT64_MAX instead of wrapping; the count is still 4.
    L.calls.block = {UINT64_MAX, 1, 0, 0};
    auto s = r.section(L);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->json["calls"]["block"], Value::array({UINT64_MAX, 4u}));
}

}  // namespace
