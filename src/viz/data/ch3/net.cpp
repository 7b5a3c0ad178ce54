/*
 * Builds the small drawn network for one prompt position. draw checks that the position exists and
 * compares a fresh kernel w1·n and w3·n with the record's gate and up at four decimals. Net::pick
 * then chooses nine hidden units and eight input and eight output dimensions from rounded values,
 * and draw fetches the kernel weight rows for them. rows_give_back confirms in f32 that the
 * fetched rows reproduce the recorded gate and up. network_ok accepts a Drawn only when both
 * checks and the pick shapes hold, and net_json turns it into JSON, bounds-checking every weight
 * cell it reads.
 */
#include "viz/data/ch3/net.hpp"

#include <algorithm>
#include <cmath>

#include "viz/data/ch3/weights.hpp"

namespace transformer_kolu::viz::data::ch3 {

using qent_core::err;

namespace {

// kIns and kOuts are the input and output dimensions drawn; kUnits, nine, is the hidden count
// network_ok requires exactly.
constexpr size_t kTop = 5, kNeg = 2, kShut = 2, kIns = 8, kOuts = 8;
constexpr size_t kUnits = kTop + kNeg + kShut;
constexpr double kShownClose = 0.0001;  // gate and up are shown to 4 decimals

std::vector<double> abs_of(std::span<const double> values) {
    std::vector<double> out;
    out.reserve(values.size());
    for (double v : values) out.push_back(std::fabs(v));
    return out;
}

// Keeps the first k of a ranked order and re-sorts them ascending, so the set is chosen by rank
// but listed by index.
std::vector<size_t> first_sorted(std::vector<size_t> order, size_t k) {
    if (order.size() > k) order.resize(k);
    std::sort(order.begin(), order.end());
    return order;
}

std::vector<double> rounded(unsigned places, std::span<const double> values) {
    std::vector<double> out;
    out.reserve(values.size());
    for (double v : values) out.push_back(round(places, v));
    return out;
}

// True only for exactly count entries, strictly increasing and each below bound; strictness also
// rules out duplicates.
bool increasing_below(const std::vector<size_t>& v, size_t count, size_t bound) {
    if (v.size() != count) return false;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] >= bound) return false;
        if (i > 0 && v[i] <= v[i - 1]) return false;
    }
    return true;
}

// The one row of layers.3.<name> . x.
Result<std::vector<double>, CallError> single_row(const kernel::Kernel& kernel, const char* name,
                                                  const std::vector<double>& x) {
    // The vector is sent as a one-row matrix and the last returned row is taken as the product; an
    // empty result is a kernel error rather than an out-of-range read.
    auto rows = matmul(kernel, name, Rows64{x});
    if (!rows) return err(std::move(rows).error());
    if (rows->empty())
        return err(kernel_error("kernel matmul " + layer_weight(name) + ": no row"));
    return std::move(rows->back());
}

// Row r of `rows` at each of `cols`, rounded to 5 decimals.
Result<Value, CallError> cells(const Rows64& rows, const std::vector<size_t>& cols,
                               const char* weight) {
    Value out = Value::array();
    // Output holds one array per weight row; the first column past a row's width stops with an app
    // error naming the column and width.
    for (const auto& row : rows) {
        std::vector<double> picked;
        picked.reserve(cols.size());
        for (size_t c : cols) {
            if (c >= row.size())
                return err(app_error("the drawn network reads column " + std::to_string(c) + " of " +
                                     layer_weight(weight) + ", whose rows have " +
                                     std::to_string(row.size()) + " values"));
            picked.push_back(row[c]);
        }
        out.push_back(rounded_json(5, picked));
    }
    return out;
}

}  // namespace

// Nine units that tell the story of SiLU gating: the five that act most, two whose gate is negative
// (SiLU lets a little through), two nearly shut. Picks are made from the rounded values the page
// shows, so a reader who re-ranks the drawn numbers gets the same units.
Picks Net::pick(std::span<const double> act5, std::span<const double> gate4,
                std::span<const double> x, std::span<const double> f5) {
    // Ranked on |act|, so strongly negative activations count as active.
    const auto act_abs = abs_of(act5);
    const std::vector<size_t> order = rank(act_abs, act_abs.size());
    // top takes at most five, fewer when act has fewer units.
    const std::vector<size_t> top(order.begin(), order.begin() + std::min(kTop, order.size()));
    const std::vector<size_t> neg = first_negatives(order, gate4, top, kNeg);

    std::vector<size_t> shut;
    // Shut candidates are drawn from every unit index of gate4 that top and neg did not take.
    for (size_t u = 0; u < gate4.size(); ++u)
        if (in_neither(top, neg, u)) shut.push_back(u);
    if (shut.size() > 1) {
        // Smallest |gate| first, equal ones by unit (the sort is stable); NaN last, which keeps
        // the order strict.
        std::stable_sort(shut.begin(), shut.end(), [&](size_t a, size_t b) {
            // Example: |gate| values 0.3, NaN and 0.1 for units 4, 6 and 9 sort to 9, 4, 6.
            double x = std::fabs(gate4[a]), y = std::fabs(gate4[b]);
            if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
            return x < y;
        });
        if (shut.size() > kShut) shut.resize(kShut);
    }

    Picks p;
    p.hid = top;
    p.hid.insert(p.hid.end(), neg.begin(), neg.end());
    p.hid.insert(p.hid.end(), shut.begin(), shut.end());
    // hid is sorted by unit, and kind is built in the same loop order, so kind[i] labels hid[i]; a
    // unit found in top is labelled top before neg is tested.
    std::sort(p.hid.begin(), p.hid.end());
    for (size_t u : p.hid) {
        bool is_top = std::find(top.begin(), top.end(), u) != top.end();
        bool is_neg = std::find(neg.begin(), neg.end(), u) != neg.end();
        p.kind.push_back(is_top ? "top" : is_neg ? "neg" : "shut");
    }
    const auto x_abs = abs_of(x);
    // Inputs rank on the magnitudes of the unrounded normalized row.
    p.ins = first_sorted(rank(x_abs, x_abs.size()), kIns);
    const auto f_abs = abs_of(f5);
    p.outs = first_sorted(rank(f_abs, f_abs.size()), kOuts);
    return p;
}

Result<Drawn, CallError> draw(const kernel::Kernel& kernel, const Layer& layer, size_t p) {
    // Only the five lists draw reads are checked; a position past any of them is an app error.
    for (const Rows64* rows : {&layer.n, &layer.gate, &layer.up, &layer.act, &layer.f})
        if (p >= rows->size())
            return err(app_error("the drawn network needs position " + std::to_string(p) +
                                 " of rows that stop at " + std::to_string(rows->size())));
    const auto& xp = layer.n[p];
    const auto& gate_p = layer.gate[p];
    const auto& up_p = layer.up[p];
    // The rounded copies match the decimals shown on the page, and Net::pick ranks on them; the
    // unrounded gate_p and up_p are kept for rows_give_back.
    const auto gate4 = rounded(4, gate_p), up4 = rounded(4, up_p);
    const auto act5 = rounded(5, layer.act[p]), f5 = rounded(5, layer.f[p]);

    // The kernel's own w1·x and w3·x against their gate and up, to the 4 places shown: the drawn
    // weights come from the kernel, so this says the figure and their numbers are one computation.
    Drawn d;
    d.pos = p;
    auto g1 = single_row(kernel, "w1", xp);
    if (!g1) return err(std::move(g1).error());
    // check_gate and check_up are the largest gaps between the kernel's product and the shown
    // values; network_ok wants both below 0.0001.
    d.check_gate = max_abs_diff(*g1, gate4);
    auto u1 = single_row(kernel, "w3", xp);
    if (!u1) return err(std::move(u1).error());
    d.check_up = max_abs_diff(*u1, up4);

    d.net.picks = Net::pick(act5, gate4, xp, f5);
    // The drawn input is n[p], the row gate and up were computed from.
    d.net.x = xp;
    auto w1 = weight_rows(kernel, "w1", d.net.picks.hid);
    if (!w1) return err(std::move(w1).error());
    auto w3 = weight_rows(kernel, "w3", d.net.picks.hid);
    if (!w3) return err(std::move(w3).error());
    auto w2 = weight_rows(kernel, "w2", d.net.picks.outs);
    if (!w2) return err(std::move(w2).error());
    d.net.w1 = std::move(w1).value();
    d.net.w3 = std::move(w3).value();
    d.net.w2 = std::move(w2).value();
    d.gives_back = rows_give_back(d.net.w1, d.net.picks.hid, xp, gate_p) &&
                   rows_give_back(d.net.w3, d.net.picks.hid, xp, up_p);
    return d;
}

bool rows_give_back(const Rows64& rows, std::span<const size_t> units, std::span<const double> x,
                    std::span<const double> target) {
    // ch33 also calls this with its per-position units, so one row per unit is required there too;
    // a unit beyond target's width fails rather than being read.
    if (units.size() != rows.size()) return false;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (units[i] >= target.size()) return false;
        // In f32 with the ffn part's own tolerance, so a correct part never fails here.
        double d = to_f32(dot(rows[i], x));
        double t = to_f32(target[units[i]]);
        // Both sides are cast to f32 first, and the gap must be within 1e-4 relative plus 1e-4
        // absolute, so a target of 2.0 allows 0.0003. A NaN target fails because the comparison is
        // false.
        if (!std::isfinite(d) || !(std::fabs(d - t) <= 0.0001 * std::fabs(t) + 0.0001)) return false;
    }
    return true;
}

bool network_ok(const Drawn& d, size_t dim) {
    const Picks& p = d.net.picks;
    // The hidden picks have no upper bound on their indexes, so only their count of nine and
    // strict order are checked.
    return d.check_gate < kShownClose && d.check_up < kShownClose && d.gives_back &&
           increasing_below(p.ins, kIns, dim) &&
           increasing_below(p.hid, kUnits, static_cast<size_t>(-1)) &&
           increasing_below(p.outs, kOuts, dim);
}

Result<Value, CallError> net_json(const Drawn& d) {
    const Net& net = d.net;
    Value out = Value::object();
    // The checks are written unrounded, unlike the weight cells.
    out["check_gate"] = d.check_gate;
    out["check_up"] = d.check_up;
    out["hid"] = net.picks.hid;
    out["ins"] = net.picks.ins;
    out["outs"] = net.picks.outs;
    Value kind = Value::object();
    // The loop is bounded by both lists, so a length mismatch cannot read past either.
    for (size_t i = 0; i < net.picks.hid.size() && i < net.picks.kind.size(); ++i)
        kind[std::to_string(net.picks.hid[i])] = net.picks.kind[i];
    out["kind"] = std::move(kind);
    out["layer"] = LAYER;
    out["pos"] = static_cast<uint64_t>(d.pos);
    // w1 and w3 cells are taken at the input dims and w2 cells at the hidden units, so each weight
    // array is its rows by the drawn columns.
    auto w1 = cells(net.w1, net.picks.ins, "w1");
    if (!w1) return err(std::move(w1).error());
    auto w3 = cells(net.w3, net.picks.ins, "w3");
    if (!w3) return err(std::move(w3).error());
    auto w2 = cells(net.w2, net.picks.hid, "w2");
    if (!w2) return err(std::move(w2).error());
    out["w1"] = std::move(w1).value();
    out["w2"] = std::move(w2).value();
    out["w3"] = std::move(w3).value();
    out["x"] = rounded_json(5, net.x);
    return out;
}

}  // namespace transformer_kolu::viz::data::ch3
