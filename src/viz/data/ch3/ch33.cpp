/*
 * Builds the JSON section for one layer's feed-forward half. It picks one hidden unit per position
 * from act and the four model dimensions with the largest mean |f|. It fetches the kernel's w1 and
 * w3 rows for those units and its w2 rows for those dimensions, then checks that every record row
 * and weight row is wide enough before any unchecked index. It then measures how closely the
 * fetched rows reproduce gate and up and writes per-position values, norms, maxima, weight cells,
 * agreement figures and call timings. It returns that JSON with the gives-back flag.
 */
#include "viz/data/ch3/ch33.hpp"

#include <algorithm>
#include <cmath>

#include "viz/data/ch3/net.hpp"
#include "viz/data/ch3/weights.hpp"

namespace transformer_kolu::viz::data::ch3 {

using qent_core::err;

namespace {

// Count of model dimensions pick_dims asks rank for and the rule text reports.
constexpr size_t kDims = 4;

// Pairs a label, used in error messages and JSON keys, with the row list it names, so one loop can
// check or read several lists.
struct Named {
    const char* name;
    const Rows64* rows;
};

// Every row the positions read must exist and reach the largest index read from it.
std::optional<CallError> check_reach(std::initializer_list<Named> lists, size_t n, size_t need) {
    // Lists are checked in the order given and the first shortfall is returned; a need of 0, as
    // when dims is empty, checks only the row count.
    for (const auto& [name, rows] : lists) {
        if (rows->size() < n)
            return app_error("section 3.3 needs " + std::to_string(n) + " rows of " + name +
                             ", there are " + std::to_string(rows->size()));
        for (size_t p = 0; p < n; ++p)
            if ((*rows)[p].size() < need)
                return app_error("section 3.3 reads " + std::to_string(need) + " values of " +
                                 name + " at position " + std::to_string(p) + ", there are " +
                                 std::to_string((*rows)[p].size()));
    }
    return std::nullopt;
}

// One past the largest index, so a row at least this wide can be read at every index: dims
// {2,5,7,9} give 10, and an empty list gives 0.
size_t reach_of(const std::vector<size_t>& indexes) {
    size_t m = 0;
    for (size_t i : indexes) m = std::max(m, i + 1);
    return m;
}

// Reads row at each column without bounds checks, in the order of cols, so ch33 calls it only
// after check_reach has covered those columns.
Value at_each(unsigned places, const std::vector<double>& row, const std::vector<size_t>& cols) {
    std::vector<double> picked;
    picked.reserve(cols.size());
    for (size_t c : cols) picked.push_back(row[c]);
    return rounded_json(places, picked);
}

// A JSON number, or null when it is not finite.
Value number(double x) { return std::isfinite(x) ? Value(x) : Value(nullptr); }

// Where each drawn number comes from, shown beside the figure: a participant must be able to tell
// their own numbers from the app's arithmetic and the kernel's.
Value provenance() {
    const std::string layer = std::to_string(LAYER);
    // Each key names one drawn quantity and its value the computation that produced it; the layer
    // number comes from LAYER, so the weight names match the rows fetched.
    Value p = Value::object();
    p["act"] = "app: silu(gate) * up";
    p["att"] = "your mha on your rmsnorm(rms_att) rows";
    p["f"] = "your ffn";
    p["gate"] = "kernel matmul layers." + layer + ".w1 . n";
    p["h"] = "app: x + att";
    p["n"] = "your rmsnorm(h, rms_ffn)";
    p["norm ms inv"] = "app arithmetic on the full rows";
    p["top"] = "app: the largest value of each whole vector at that position (the colour scale's top)";
    p["up"] = "kernel matmul layers." + layer + ".w3 . n";
    p["w1 w3 w2 g_ffn"] = "kernel weight rows";
    p["x"] = "kernel embed -> your block for layers 0-2";
    p["y"] = "app: h + f, equal to your block's layer " + layer + " output";
    return p;
}

}  // namespace

// One unit per position, its most active one not picked yet: a few loud units would otherwise fill
// every row of the figure.
std::vector<size_t> pick_units(const Rows64& act) {
    std::vector<size_t> units;
    std::vector<bool> taken;
    // Example: act rows [5,1,0] and [4,2,0] give unit 0 for position 0, then unit 1 for position 1
    // because unit 0 is taken. taken grows to the widest row seen so far; a position whose
    // candidates are all taken adds no unit, leaving units shorter than the positions.
    for (const auto& row : act) {
        if (taken.size() < row.size()) taken.resize(row.size(), false);
        // At most units.size() of the row's indexes are taken, so the first free one in rank
        // order is among the first units.size() + 1.
        for (size_t u : rank(row, units.size() + 1)) {
            if (taken[u]) continue;
            taken[u] = true;
            units.push_back(u);
            break;
        }
    }
    return units;
}

std::vector<size_t> pick_dims(const Rows64& f, std::vector<double>& means) {
    // means is cleared first, so an empty f leaves it empty alongside the empty result.
    means.clear();
    if (f.empty()) return {};
    means.assign(f.front().size(), -0.0);
    for (size_t j = 0; j < means.size(); ++j) {
        // Rows narrower than the first contribute 0 at missing columns, and each mean divides by
        // the count of all rows, so f = [[1,-3],[3,1]] gives means [2,2].
        for (const auto& row : f) means[j] += j < row.size() ? std::fabs(row[j]) : 0.0;
        means[j] /= static_cast<double>(f.size());
    }
    // The chosen dims are sorted ascending, so the figure and the weight rows list dimensions by
    // index rather than by size.
    auto dims = rank(means, kDims);
    std::sort(dims.begin(), dims.end());
    return dims;
}

Result<Section, CallError> ch33(const Ctx& ctx, const Layer& L) {
    // n, the prompt length, is the row count every per-position list must reach.
    const size_t n = L.ids.size();
    const auto units = pick_units(L.act);
    std::vector<double> means;
    const auto dims = pick_dims(L.f, means);

    // Each w1 and w3 row belongs to units[k] in order, and each w2 row to dims[c]; a failed fetch
    // returns its error unchanged.
    auto w1 = weight_rows(ctx.kernel, "w1", units);
    if (!w1) return err(std::move(w1).error());
    auto w3 = weight_rows(ctx.kernel, "w3", units);
    if (!w3) return err(std::move(w3).error());
    auto w2 = weight_rows(ctx.kernel, "w2", dims);
    if (!w2) return err(std::move(w2).error());
    const Rows64& W1 = *w1;
    const Rows64& W3 = *w3;
    const Rows64& W2 = *w2;

    // Everything below indexes rows only after these checks.
    const size_t dim_reach = reach_of(dims), unit_reach = reach_of(units);
    // Lists read at dims must be dim_reach wide and lists read at units unit_reach wide. The
    // weight lists are sized by the picks: W1 and W3 hold one row per unit read at dims, and W2
    // one row per dim read at units.
    if (auto e = check_reach({{"x", &L.x}, {"att", &L.att}, {"h", &L.h}, {"n", &L.n}, {"f", &L.f},
                              {"y", &L.y}},
                             n, dim_reach))
        return err(std::move(*e));
    if (auto e = check_reach({{"gate", &L.gate}, {"up", &L.up}, {"act", &L.act}}, n, unit_reach))
        return err(std::move(*e));
    if (auto e = check_reach({{"layers.3.w1", &W1}, {"layers.3.w3", &W3}}, units.size(), dim_reach))
        return err(std::move(*e));
    if (auto e = check_reach({{"layers.3.w2", &W2}}, dims.size(), unit_reach))
        return err(std::move(*e));
    // g_ffn is a single row, so its width is checked here rather than through check_reach.
    if (L.g_ffn.size() < dim_reach)
        return err(app_error("section 3.3 reads " + std::to_string(dim_reach) +
                             " values of g_ffn, there are " + std::to_string(L.g_ffn.size())));

    // How far the drawn w1 and w3 rows are from the kernel's gate and up.
    double drawn = 0.0;
    // drawn stays 0 when n or units is empty; otherwise it is the largest f64 gap between
    // recomputed and recorded gate or up over every position and drawn unit.
    for (size_t p = 0; p < n; ++p) {
        for (size_t k = 0; k < units.size(); ++k) {
            const size_t u = units[k];
            double g = std::fabs(dot(W1[k], L.n[p]) - L.gate[p][u]);
            double v = std::fabs(dot(W3[k], L.n[p]) - L.up[p][u]);
            if (g > drawn) drawn = g;
            if (v > drawn) drawn = v;
        }
    }

    // Holds only when every position received a unit; each position then tests all drawn rows
    // against its own gate and up, stopping at the first failure. With n = 0 both sizes are 0 and
    // the flag is true.
    bool gives_back = units.size() == n;
    for (size_t p = 0; gives_back && p < n; ++p)
        gives_back = rows_give_back(W1, units, L.n[p], L.gate[p]) &&
                     rows_give_back(W3, units, L.n[p], L.up[p]);

    Value pos = Value::array();
    for (size_t p = 0; p < n; ++p) {
        std::vector<double> silu_row;
        silu_row.reserve(L.gate[p].size());
        // silu is taken over the whole gate row, so top["silu"] reflects the largest gated value
        // at the position, not only the drawn units.
        for (double g : L.gate[p]) silu_row.push_back(silu(g));
        // Mean square of h; the max with 1 keeps an empty row from dividing by zero. For example,
        // h = [3, 4] gives ms = 12.5 and inv = 1/sqrt(12.50001) ≈ 0.28284.
        const double ms = sum_sq(L.h[p]) / static_cast<double>(std::max<size_t>(L.h[p].size(), 1));

        Value o = Value::object();
        o["act"] = at_each(6, L.act[p], units);
        // Position p shows units[p], the unit chosen for it.
        if (p < units.size()) {
            Value m = Value::object();
            m["act"] = number(round(6, L.act[p][units[p]]));
            // own is true when the unit drawn for p is also p's single largest act, and false when
            // an earlier position took that unit first.
            auto own = rank(L.act[p], 1);
            m["own"] = !own.empty() && own.front() == units[p];
            m["unit"] = units[p];
            o["act_max"] = std::move(m);
        } else {
            // A hidden width below the number of positions leaves later positions no unit.
            o["act_max"] = nullptr;
        }
        o["att"] = at_each(6, L.att[p], dims);
        o["f"] = at_each(6, L.f[p], dims);
        o["gate"] = at_each(6, L.gate[p], units);
        // Counts negatives across the whole gate row, not just the drawn units.
        o["gate_neg"] = static_cast<uint64_t>(
            std::count_if(L.gate[p].begin(), L.gate[p].end(), [](double g) { return g < 0; }));
        o["h"] = at_each(6, L.h[p], dims);
        o["id"] = L.ids[p];
        o["inv"] = number(round(5, 1.0 / std::sqrt(ms + 0.00001)));
        o["ms"] = number(round(6, ms));
        o["n"] = at_each(6, L.n[p], dims);
        Value norm = Value::object();
        // Norms use full rows, unlike the drawn values, which show only dims or units.
        for (const auto& [name, rows] : {Named{"act", &L.act}, Named{"att", &L.att}, Named{"f", &L.f},
                                         Named{"h", &L.h}, Named{"n", &L.n}, Named{"x", &L.x},
                                         Named{"y", &L.y}})
            norm[name] = number(round(3, norm_of((*rows)[p])));
        o["norm"] = std::move(norm);
        o["p"] = static_cast<uint64_t>(p);
        o["token"] = ctx.piece(L.ids[p]);
        Value top = Value::object();
        for (const auto& [name, rows] :
             {Named{"act", &L.act}, Named{"att", &L.att}, Named{"f", &L.f}, Named{"gate", &L.gate},
              Named{"h", &L.h}, Named{"n", &L.n}, Named{"up", &L.up}, Named{"x", &L.x},
              Named{"y", &L.y}})
            top[name] = number(round(6, max_of((*rows)[p])));
        top["silu"] = number(round(6, max_of(silu_row)));
        o["top"] = std::move(top);
        o["up"] = at_each(6, L.up[p], units);
        o["x"] = at_each(6, L.x[p], dims);
        o["y"] = at_each(6, L.y[p], dims);
        pos.push_back(std::move(o));
    }

    Value rule = Value::object();
    rule["dims"] = "the " + std::to_string(kDims) + " dimensions with the largest mean |f| over the " +
                   std::to_string(n) + " positions (sorted)";
    Value mean_abs_f = Value::object();
    // Mean |f| is reported only for the drawn dimensions, keyed by index string and rounded to 4
    // places.
    for (size_t d : dims) mean_abs_f[std::to_string(d)] = number(round(4, means[d]));
    rule["mean_abs_f"] = std::move(mean_abs_f);
    rule["units"] = "for each position p, the hidden unit with the largest act at p (position order)";

    Value w1j = Value::array(), w3j = Value::array(), w2j = Value::array();
    // Each w1 and w3 entry is one unit read at the drawn dims, and each w2 entry one dimension
    // read at the drawn units, matching the units-by-dims and dims-by-units shape of the figure.
    for (size_t k = 0; k < units.size(); ++k) {
        w1j.push_back(at_each(5, W1[k], dims));
        w3j.push_back(at_each(5, W3[k], dims));
    }
    for (size_t c = 0; c < dims.size(); ++c) w2j.push_back(at_each(5, W2[c], units));

    Value checks = Value::object();
    checks["drawn_gate_up_vs_weight_rows_max_abs"] = number(drawn);
    // max_abs_diff compares only paired rows and columns up to the shorter length.
    checks["f_vs_kernel_w2_act_max_abs"] = number(max_abs_diff(L.f, L.w2_act));
    checks["y_vs_their_block_max_abs"] = number(max_abs_diff(L.y, L.ys));

    // Attention and ffn rmsnorm timings are concatenated, att first, so one [total ms, count] pair
    // covers both.
    std::vector<uint64_t> rmsnorm = L.calls.rmsnorm_att;
    rmsnorm.insert(rmsnorm.end(), L.calls.rmsnorm_ffn.begin(), L.calls.rmsnorm_ffn.end());
    Value calls = Value::object();
    calls["block"] = ms_json(L.calls.block);
    calls["ffn"] = ms_json(L.calls.ffn);
    // The single mha timing is wrapped as a one-element span, giving [ms, 1].
    calls["mha"] = ms_json(std::span<const uint64_t>(&L.calls.mha, 1));
    calls["rmsnorm"] = ms_json(rmsnorm);

    Value out = Value::object();
    out["layer"] = LAYER;
    out["ids"] = L.ids;
    out["dims"] = dims;
    out["units"] = units;
    out["rule"] = std::move(rule);
    out["g_ffn"] = at_each(5, L.g_ffn, dims);
    out["w1"] = std::move(w1j);
    out["w3"] = std::move(w3j);
    out["w2"] = std::move(w2j);
    out["pos"] = std::move(pos);
    out["checks"] = std::move(checks);
    out["calls"] = std::move(calls);
    out["provenance"] = provenance();
    // gives_back travels beside the JSON rather than inside it.
    return Section{std::move(out), gives_back};
}

}  // namespace transformer_kolu::viz::data::ch3
