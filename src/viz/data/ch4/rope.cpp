/*
 * Checks and draws the rotary position encoding of head kRopeHead in layer 0, using the
 * participant's rope answers to three kinds of probe. rope_json first rejects inputs of the wrong
 * shape. It then reads the table answers (their turn of unit pairs at each position), the answers
 * for every word at every position, and the per-position pair answers, cutting each to that head's
 * band. Every comparison goes to Checks under a fixed name, so repeated notes keep the worst
 * deviation and one miss fails the name. Last, it builds the JSON object; a read or pack failure
 * returns its error at once, and checks already noted stay in place.
 */
#include "viz/data/ch4/rope.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "viz/data/ch4/arith.hpp"
#include "viz/data/pack.hpp"

namespace transformer_kolu::viz::data::ch4 {

using qent_core::err;

namespace {

// The relative and absolute tolerances shared by every check in this file; a bound reads kRel *
// |reference| + kAbs.
constexpr double kRel = 6e-4, kAbs = 1e-4;
constexpr double kInf = std::numeric_limits<double>::infinity();

// One answer's "q" or "k", which must be as wide as the rows their rope was given.
Result<std::vector<double>, CallError> read(const Called& answer, const char* key, size_t dim) {
    auto row = spelled(answer.value(), key);
    if (!row) return row;
    // The width is checked here so that the later cuts and the pair indexing (2 * j + 1 < hs)
    // never run on a row shorter than dim.
    if (row->size() != dim)
        return err(CallError{"rope",
                             {},
                             "\"" + std::string(key) + "\" has " + std::to_string(row->size()) +
                                 " numbers, expected " + std::to_string(dim),
                             {}});
    return row;
}

std::vector<double> slice(const std::vector<double>& row, size_t hs) {
    auto s = cut(row, kRopeHead * hs, hs);
    return {s.begin(), s.end()};
}

// The kernel's float rows have no cut overload here, so this slice bounds-checks the row itself
// and throws instead of reading past its end.
std::vector<double> slice(const std::vector<float>& row, size_t hs) {
    if (row.size() < (kRopeHead + 1) * hs) throw std::out_of_range("a layer 0 row is too short");
    return {row.begin() + kRopeHead * hs, row.begin() + (kRopeHead + 1) * hs};
}

// The turn of (x, y) to (x2, y2) beyond the turn t, folded into [0, pi].
double angle_error(double x, double y, double x2, double y2, double t) {
    constexpr double two_pi = 2.0 * std::numbers::pi;
    // The measured turn minus the expected t, shifted by pi and wrapped into [0, 2pi), then
    // reflected around pi. An exact match gives r = pi and an error of 0. A turn that is short by
    // 0.01 gives r = pi - 0.01, and so an error of 0.01, even when the raw difference is near 2pi.
    double r = std::fmod(std::atan2(y2, x2) - std::atan2(y, x) - t + std::numbers::pi, two_pi);
    if (r < 0) r += two_pi;
    return std::fabs(r - std::numbers::pi);
}

// The largest value, or +infinity when a value is not finite.
void raise(double& worst, double x) {
    // A NaN or infinite x pins worst at +infinity for good, since no finite x is greater.
    if (!std::isfinite(x))
        worst = kInf;
    else if (x > worst)
        worst = x;
}

Value rounded(unsigned places, std::span<const double> row) {
    Value out = Value::array();
    for (double x : row) out.push_back(shown(round(places, x)));
    return out;
}

}  // namespace

std::vector<std::pair<size_t, size_t>> far_pairs(size_t row) {
    // The real pair (row, row - 1) beside pairs far along the sequence. For np = 2, row is 1, so
    // the list is (1,0), (104,103), (254,253), (104,102), and (row, row - 2) is skipped. Indices
    // up to 254 fit because rope_json demands at least 255 pair answers.
    std::vector<std::pair<size_t, size_t>> out{{row, row - 1}, {104, 103}, {254, 253}};
    if (row >= 2) out.emplace_back(row, row - 2);
    out.emplace_back(104, 102);
    return out;
}

Result<Value, CallError> rope_json(const Shape& shape, const Layer& layer0,
                                   std::span<const Called> table, std::span<const Called> words,
                                   std::span<const Called> pairs, double& pack_error,
                                   Checks& checks) {
    const size_t H = shape.n_heads, hs = shape.head_size, dim = shape.dim;
    const size_t np = layer0.q_turned.size();
    if (H <= kRopeHead || hs < 2 || hs % 2 != 0 || dim < H * hs || np < 2 || table.size() < np ||
        words.size() != np * np || pairs.size() < 255 || layer0.q.size() < np ||
        layer0.k.size() < np || layer0.k_turned.size() < np)
        return err(app_error("the rope section was given inputs of the wrong shape"));
    // row is at least 1 because np >= 2, so row - 1 is a valid earlier word. For np = 6 it is 4.
    const size_t row = std::min<size_t>(np - 1, 4);
    const double d = std::sqrt(static_cast<double>(hs));

    Rows64 turn;  // T[p]: their rope's turn of unit pairs at p
    for (const auto& a : table) {
        auto q = read(a, "q", dim);
        if (!q) return err(std::move(q).error());
        turn.push_back(std::move(*q));
    }
    // Every head's band of a table row must match head 0's band: the turn depends on the position
    // within a head, not on which head it is.
    for (const auto& t : turn)
        for (size_t h = 1; h < H; ++h)
            checks.compare("rope_heads_identical", cut(t, 0, hs), cut(t, h * hs, hs), kRel, kAbs);

    std::vector<Rows64> wq(np), wk(np);  // Q[w][p], K[w][p]
    // Answers arrive word-major: answer i is word i / np at position i % np. Pushing in order
    // makes wq[w][p] the word w at position p.
    for (size_t i = 0; i < words.size(); ++i) {
        auto q = read(words[i], "q", dim);
        if (!q) return err(std::move(q).error());
        wq[i / np].push_back(slice(*q, hs));
        auto k = read(words[i], "k", dim);
        if (!k) return err(std::move(k).error());
        wk[i / np].push_back(slice(*k, hs));
    }
    Rows64 plain_q, plain_k, run_q, run_k;
    for (size_t p = 0; p < np; ++p) {
        plain_q.push_back(slice(layer0.q[p], hs));
        plain_k.push_back(slice(layer0.k[p], hs));
        run_q.push_back(slice(layer0.q_turned[p], hs));
        run_k.push_back(slice(layer0.k_turned[p], hs));
    }
    for (size_t p = 0; p < np; ++p) {
        checks.compare("word_at_real_vs_run", run_q[p], wq[p][p], kRel, kAbs);
        checks.compare("word_at_real_vs_run", run_k[p], wk[p][p], kRel, kAbs);
        // At position 0 a word should come back unturned. got is rounded to single precision so
        // that it matches the float precision of the kernel's unrotated rows.
        checks.compare("pos0_identity", plain_q[p], as_f32(wq[p][0]), kRel, kAbs);
        checks.compare("pos0_identity", plain_k[p], as_f32(wk[p][0]), kRel, kAbs);
    }

    // Turn rule: word w at position p turns each pair by what the table shows for p, keeping its
    // length. An error that is not finite counts as infinite, so it cannot pass.
    double worst_angle = 0.0, worst_length = 0.0;
    for (size_t w = 0; w < np; ++w)
        for (size_t p = 0; p < np; ++p)
            for (size_t j = 0; j < hs / 2; ++j) {
                // The angle the table gives pair j at position p; every word's pair j at p should
                // be turned by exactly this.
                const double t = std::atan2(turn[p][2 * j + 1], turn[p][2 * j]);
                for (const auto& [plain, turned] :
                     {std::pair{&plain_k[w], &wk[w][p]}, std::pair{&plain_q[w], &wq[w][p]}}) {
                    const double x = (*plain)[2 * j], y = (*plain)[2 * j + 1];
                    const double x2 = (*turned)[2 * j], y2 = (*turned)[2 * j + 1];
                    raise(worst_angle, angle_error(x, y, x2, y2, t));
                    raise(worst_length, std::fabs(std::hypot(x2, y2) - std::hypot(x, y)));
                }
            }
    // Angle and length errors are both measured against kAbs alone, with no relative part. The two
    // notes after it always pass and only report each part.
    const double turn_worst = std::max(worst_angle, worst_length);
    checks.note("turn_rule_vs_probed", turn_worst <= kAbs, turn_worst);
    checks.note("turn_rule_angle", true, worst_angle);
    checks.note("turn_rule_length", true, worst_length);

    Rows64 q_at, k_at;
    for (const auto& a : pairs) {
        auto q = read(a, "q", dim);
        if (!q) return err(std::move(q).error());
        q_at.push_back(slice(*q, hs));
    }
    for (const auto& a : pairs) {
        auto k = read(a, "k", dim);
        if (!k) return err(std::move(k).error());
        k_at.push_back(slice(*k, hs));
    }
    // The pair probes must agree with the run at the real pair: the query of word row and the key
    // of word row - 1.
    checks.compare("pair_vs_run", run_q[row], q_at[row], kRel, kAbs);
    checks.compare("pair_vs_run", run_k[row - 1], k_at[row - 1], kRel, kAbs);

    // Scores are scaled by sqrt(head_size), as in layer_json, so they can be compared with the
    // run's attention scores.
    auto score = [&](size_t m, size_t n) { return dot(q_at.at(m), k_at.at(n)) / d; };
    Rows64 grid(kGridSize);
    for (size_t m = 0; m < kGridSize; ++m)
        for (size_t n = 0; n <= m; ++n) grid[m].push_back(score(m, n));
    std::vector<double> sweep;
    // Sweep entry s is the score of query s + 1 against key s, which is gap 1 at every place along
    // the pair probes.
    for (size_t s = 0; s + 1 < pairs.size(); ++s) sweep.push_back(score(s + 1, s));

    // Each diagonal of the grid (one gap m - n) holds one value when the turn depends on the
    // position alone. A value that is not finite makes the spread infinite.
    double spread = 0.0, grid_top = 0.0;
    // Each gap m - n is one diagonal of the lower-triangular grid. Gap 0 reads grid[m][m] for
    // every m, and the largest gap holds a single cell.
    for (size_t gap = 0; gap < kGridSize; ++gap) {
        double lo = kInf, hi = -kInf;
        for (size_t m = gap; m < kGridSize; ++m) {
            const double x = grid[m][m - gap];
            lo = std::min(lo, x);
            hi = std::max(hi, x);
            raise(grid_top, std::fabs(x));
            if (!std::isfinite(x)) spread = kInf;
        }
        // hi - lo can itself be NaN when the diagonal holds infinities; raise turns that into
        // infinity, so the check cannot pass.
        raise(spread, hi - lo);
    }
    checks.note("grid_diag_spread", std::isfinite(spread) && spread <= kRel * grid_top + kAbs,
                spread);
    double lo = kInf, hi = -kInf, sweep_top = 0.0;
    bool sweep_finite = true;
    for (double x : sweep) {
        lo = std::min(lo, x);
        hi = std::max(hi, x);
        raise(sweep_top, std::fabs(x));
        sweep_finite = sweep_finite && std::isfinite(x);
    }
    // Any non-finite score makes the spread infinite up front, because hi - lo alone could be NaN
    // or hide it.
    const double sweep_spread = sweep_finite ? hi - lo : kInf;
    checks.note("sweep_spread",
                std::isfinite(sweep_spread) && sweep_spread <= kRel * sweep_top + kAbs,
                sweep_spread);
    // The run's own score for the same pair. sweep[row - 1] is query row against key row - 1, so
    // the two should agree.
    const double s_run = dot(run_q[row], run_k[row - 1]) / d;
    const double gap = std::fabs(sweep[row - 1] - s_run);
    checks.note("sweep_vs_scores", std::isfinite(gap) && gap <= kRel * std::fabs(s_run) + kAbs,
                gap);

    Value out = Value::object();
    Rows64 table_rows;
    for (const auto& t : turn) {
        auto s = cut(t, 0, hs);
        table_rows.emplace_back(s.begin(), s.end());
    }
    // The table is packed one head wide (head 0's band), since the heads were checked identical
    // above. Its packing error raises pack_error.
    auto packed_table = packed(table_rows, pack_error);
    if (!packed_table) return err(std::move(packed_table).error());
    out["table"] = std::move(*packed_table);

    Value k_raw = Value::array(), k_words = Value::array();
    for (const auto& k : plain_k) k_raw.push_back(rounded(5, k));
    for (const auto& word : wk) {
        Value at = Value::array();
        for (const auto& k : word) at.push_back(rounded(5, k));
        k_words.push_back(std::move(at));
    }
    out["words"] = Value::object();
    out["words"]["k_raw"] = std::move(k_raw);
    out["words"]["k_at"] = std::move(k_words);

    Value pair = Value::object();
    pair["q_word"] = static_cast<uint64_t>(row);
    pair["k_word"] = static_cast<uint64_t>(row - 1);
    pair["head"] = static_cast<uint64_t>(kRopeHead);
    for (const auto& [key, rows] : {std::pair{"q_at", &q_at}, std::pair{"k_at", &k_at}}) {
        auto t = packed(*rows, pack_error);
        if (!t) return err(std::move(t).error());
        pair[key] = std::move(*t);
    }
    out["pair"] = std::move(pair);

    Value grid_json = Value::array();
    for (const auto& r : grid) grid_json.push_back(rounded(5, r));
    out["grid"] = std::move(grid_json);
    out["sweep_gap1"] = rounded(6, sweep);
    Value far = Value::array();
    // Each far score is computed from the pair probes through score's bounds-checked at() lookups.
    for (auto [m, n] : far_pairs(row)) {
        Value f = Value::object();
        f["m"] = static_cast<uint64_t>(m);
        f["n"] = static_cast<uint64_t>(n);
        f["score"] = shown(round(5, score(m, n)));
        far.push_back(std::move(f));
    }
    out["far"] = std::move(far);
    return out;
}

}  // namespace transformer_kolu::viz::data::ch4
