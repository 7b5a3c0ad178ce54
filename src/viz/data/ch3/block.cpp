// The "ch3" block: layer 3 of the participant's model, opened up. Their block runs the prompt up to
// and through layer 3; their rmsnorm, mha and ffn replay the inside of layer 3 beside the kernel's
// weights; the record feeds section 3.1 and 3.2's view of the last position ("ch34", "more"),
// section 3.3's view of every position ("ch33") and three checks ("verify").
//
// Participant calls, 3n + 5 for n prompt ids, in this order:
//   block    layers 0, 1, 2, 3, one after another   {"layer": L, "xs": rows}
//   rmsnorm  one per position of layer 3's input    {"x": row, "g": rms_att}
//   mha      once                                   {"layer": 3, "xs": the rmsnorm answers}
//   rmsnorm  one per position of x + att            {"x": row, "g": rms_ffn}
//   ffn      one per position                       {"layer": 3, "x": the second rmsnorm answer}
//
// Answers that are merely wrong are read as they come and show up as failing checks. Answers of
// the wrong shape end the block with an error charged to the part that gave them, before any row
// is indexed past its end or handed to a kernel product it does not fit.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "viz/data/ch3/ch33.hpp"
#include "viz/data/ch3/layer.hpp"
#include "viz/data/ch3/mod.hpp"
#include "viz/data/ch3/net.hpp"
#include "viz/data/ch3/weights.hpp"

namespace transformer_kolu::viz::data::ch3 {

using qent_core::err;
namespace json = qent_core::json;

namespace {

using qent_core::json::member;

// A member copied as it came; null when missing.
Value unchanged(const Value& answer, const char* key) {
    const Value* m = member(answer, key);
    return m ? *m : Value(nullptr);
}

// The numbers of a row value, skipping anything else; a non-array gives an empty row.
std::vector<double> numbers_of(const Value& row) {
    std::vector<double> out;
    if (!row.is_array()) return out;
    out.reserve(row.size());
    for (const auto& e : row)
        if (auto x = json::as_f64(e)) out.push_back(*x);
    return out;
}

// One row per element of an array value; a non-array gives no rows.
Rows64 rows_of(const Value& rows) {
    Rows64 out;
    if (!rows.is_array()) return out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(numbers_of(r));
    return out;
}

// a + b over the shorter row, and over the shorter list of rows.
Rows64 add_rows(const Rows64& a, const Rows64& b) {
    Rows64 out(std::min(a.size(), b.size()));
    for (size_t i = 0; i < out.size(); ++i) {
        const size_t w = std::min(a[i].size(), b[i].size());
        out[i].resize(w);
        for (size_t j = 0; j < w; ++j) out[i][j] = a[i][j] + b[i][j];
    }
    return out;
}

Value number(double x) { return std::isfinite(x) ? Value(x) : Value(nullptr); }

Value f64s_json(const std::vector<double>& v) {
    Value out = Value::array();
    for (double x : v) out.push_back(number(x));
    return out;
}

// A participant answer that does not fit the layer, charged to the part that gave it.
CallError misfit(const char* part, const std::string& message) {
    return CallError{part, {}, message, {}};
}

std::optional<CallError> check_widths(const Rows64& rows, size_t dim, const char* part,
                                      const char* where) {
    for (const auto& r : rows)
        if (r.size() != dim)
            return misfit(part, std::string("their ") + part + " answered " +
                                    std::to_string(r.size()) + " values" + where + ", layer " +
                                    std::to_string(LAYER) + " takes " + std::to_string(dim));
    return std::nullopt;
}

std::vector<uint64_t> ms_of(const std::vector<Called>& answers) {
    std::vector<uint64_t> out;
    out.reserve(answers.size());
    for (const auto& a : answers) out.push_back(a.ms);
    return out;
}

// Builds the record; every participant call of the chapter is made here.
Result<Layer, CallError> record(const Ctx& ctx, const std::vector<uint32_t>& ids) {
    const size_t n = ids.size();
    Value config = ctx.kernel.config();
    const Value* c = member(config, "config");
    const Value* layers = c ? member(*c, "n_layers") : nullptr;
    if (!layers || !json::is_uint(*layers)) return err(kernel_error("kernel config: no n_layers"));
    const uint64_t n_layers = json::as_u64(*layers).value_or(0);
    if (n_layers <= LAYER)
        return err(app_error("chapter 3 reads layer " + std::to_string(LAYER) + "; the model has " +
                             std::to_string(n_layers)));
    const size_t dim = ctx.kernel.checkpoint().config().dim;

    Layer L;
    L.ids = ids;
    auto g_att = vector(ctx.kernel, layer_weight("rms_att"));
    if (!g_att) return err(std::move(g_att).error());
    auto g_ffn = vector(ctx.kernel, layer_weight("rms_ffn"));
    if (!g_ffn) return err(std::move(g_ffn).error());
    auto rows0 = ctx.kernel.embed(ids);
    if (!rows0) return err(kernel_error(std::move(rows0).error()));

    // Their block, layer after layer; each layer gets the previous answer as it came.
    Value xs = rows_json(*rows0);
    Value input;
    for (unsigned layer = 0; layer <= LAYER; ++layer) {
        if (layer == LAYER) input = xs;
        Value req = Value::object();
        req["layer"] = layer;
        req["xs"] = std::move(xs);
        auto answer = ctx.call("block", req);
        if (!answer) return err(std::move(answer).error());
        L.calls.block.push_back(answer->ms);
        xs = unchanged(answer->value(), "ys");
    }
    L.x = rows_of(input);
    L.ys = rows_of(xs);
    L.g_att = spell(*g_att);
    L.g_ffn = spell(*g_ffn);
    const Value g_att_json = floats_json(*g_att);
    const Value g_ffn_json = floats_json(*g_ffn);

    // Their rmsnorm of each input row, then their mha of those rows.
    std::vector<Call> batch;
    if (input.is_array())
        for (const auto& row : input) {
            Value req = Value::object();
            req["x"] = row;
            req["g"] = g_att_json;
            batch.emplace_back("rmsnorm", std::move(req));
        }
    auto normed = ctx.par(batch);
    if (!normed) return err(std::move(normed).error());
    L.calls.rmsnorm_att = ms_of(*normed);
    Value mha_xs = Value::array();
    for (const auto& a : *normed) {
        mha_xs.push_back(unchanged(a.value(), "y"));
        L.normed.push_back(numbers_of(unchanged(a.value(), "y")));
    }
    Value mreq = Value::object();
    mreq["layer"] = LAYER;
    mreq["xs"] = std::move(mha_xs);
    auto mha = ctx.call("mha", mreq);
    if (!mha) return err(std::move(mha).error());
    L.calls.mha = mha->ms;
    L.att = rows_of(unchanged(mha->value(), "ys"));

    for (const auto& [part, rows] : {std::pair{"block", &L.ys}, std::pair{"mha", &L.att}})
        if (rows->size() != n)
            return err(app_error(std::string("their ") + part + " answered " +
                                 std::to_string(rows->size()) + " rows for " + std::to_string(n) +
                                 " tokens"));
    // Layer 3's input is their layer-2 answer: one row of dim values per token, like att.
    if (L.x.size() != n)
        return err(misfit("block", "their block answered " + std::to_string(L.x.size()) +
                                       " rows for " + std::to_string(n) + " tokens at layer " +
                                       std::to_string(LAYER - 1)));
    if (auto e = check_widths(L.x, dim, "block", (" at layer " + std::to_string(LAYER - 1)).c_str()))
        return err(std::move(*e));
    if (auto e = check_widths(L.att, dim, "mha", "")) return err(std::move(*e));
    L.h = add_rows(L.x, L.att);

    // Their rmsnorm of each h row, then their ffn of each answer.
    batch.clear();
    for (const auto& row : L.h) {
        Value req = Value::object();
        req["x"] = f64s_json(row);
        req["g"] = g_ffn_json;
        batch.emplace_back("rmsnorm", std::move(req));
    }
    auto normed2 = ctx.par(batch);
    if (!normed2) return err(std::move(normed2).error());
    L.calls.rmsnorm_ffn = ms_of(*normed2);
    auto nrows = spelled_y_rows(*normed2);
    if (!nrows) return err(std::move(nrows).error());
    L.n = std::move(nrows).value();
    // The ffn and the kernel products take rows of dim values.
    if (auto e = check_widths(L.n, dim, "rmsnorm", "")) return err(std::move(*e));

    batch.clear();
    for (const auto& a : *normed2) {
        Value req = Value::object();
        req["layer"] = LAYER;
        req["x"] = unchanged(a.value(), "y");
        batch.emplace_back("ffn", std::move(req));
    }
    auto ffn = ctx.par(batch);
    if (!ffn) return err(std::move(ffn).error());
    L.calls.ffn = ms_of(*ffn);
    auto frows = spelled_y_rows(*ffn);
    if (!frows) return err(std::move(frows).error());
    L.f = std::move(frows).value();

    // f is added to h and compared with w2 . act.
    if (auto e = check_widths(L.f, dim, "ffn", "")) return err(std::move(*e));

    auto gate = matmul(ctx.kernel, "w1", L.n);
    if (!gate) return err(std::move(gate).error());
    auto up = matmul(ctx.kernel, "w3", L.n);
    if (!up) return err(std::move(up).error());
    L.gate = std::move(gate).value();
    L.up = std::move(up).value();
    L.act.resize(std::min(L.gate.size(), L.up.size()));
    for (size_t i = 0; i < L.act.size(); ++i) {
        const size_t w = std::min(L.gate[i].size(), L.up[i].size());
        L.act[i].resize(w);
        for (size_t j = 0; j < w; ++j) {
            const double g = L.gate[i][j];
            L.act[i][j] = L.up[i][j] * (g / (std::exp(-g) + 1.0));
        }
    }
    auto w2_act = matmul(ctx.kernel, "w2", L.act);
    if (!w2_act) return err(std::move(w2_act).error());
    L.w2_act = std::move(w2_act).value();
    L.y = add_rows(L.h, L.f);
    return L;
}

Value rmsnorm_view(const Ctx& ctx, const Layer& L, size_t p) {
    const auto& xp = L.x[p];
    const auto& yp = L.normed[p];
    const double d = static_cast<double>(std::max<size_t>(xp.size(), 1));
    const double ms = sum_sq(xp) / d;
    Value v = Value::object();
    v["g"] = rounded_json(5, L.g_att);
    v["inv_rms"] = number(1.0 / std::sqrt(ms + 0.00001));
    v["layer"] = LAYER;
    v["mean_square"] = number(ms);
    v["pos"] = static_cast<uint64_t>(p);
    v["token"] = ctx.piece(L.ids[p]);
    v["x"] = rounded_json(5, xp);
    v["x_norm"] = number(norm_of(xp));
    v["y"] = rounded_json(5, yp);
    v["y_norm"] = number(norm_of(yp));
    return v;
}

Value ffn_view(const Ctx& ctx, const Layer& L, size_t p) {
    const auto& gate = L.gate[p];
    Value v = Value::object();
    v["act"] = rounded_json(5, L.act[p]);
    v["gate"] = rounded_json(4, gate);
    const auto negative = std::count_if(gate.begin(), gate.end(), [](double g) { return g < 0; });
    v["gate_negative_share"] = number(static_cast<double>(negative) /
                                      static_cast<double>(std::max<size_t>(gate.size(), 1)));
    v["layer"] = LAYER;
    v["max_abs_diff_rebuilt_vs_theirs"] = number(max_abs_diff(L.w2_act[p], L.f[p]));
    v["pos"] = static_cast<uint64_t>(p);
    v["residual_after"] = number(norm_of(L.y[p]));
    v["residual_before"] = number(norm_of(L.h[p]));
    v["token"] = ctx.piece(L.ids[p]);
    v["up"] = rounded_json(4, L.up[p]);
    v["y_theirs"] = rounded_json(5, L.f[p]);
    return v;
}

// What one position's path costs: layers 0-2 of their block, every rmsnorm of the input rows and
// the one of this position's h, the mha, and this position's ffn.
Value path_calls(const Calls& c) {
    auto first = [](const std::vector<uint64_t>& v, size_t k) {
        return std::vector<uint64_t>(v.begin(), v.begin() + std::min(k, v.size()));
    };
    auto last = [](const std::vector<uint64_t>& v) {
        return v.empty() ? std::vector<uint64_t>{} : std::vector<uint64_t>{v.back()};
    };
    std::vector<uint64_t> rmsnorm = c.rmsnorm_att;
    for (uint64_t ms : last(c.rmsnorm_ffn)) rmsnorm.push_back(ms);
    Value v = Value::object();
    v["block"] = ms_json(first(c.block, LAYER));
    v["ffn"] = ms_json(last(c.ffn));
    v["mha"] = ms_json(std::span<const uint64_t>(&c.mha, 1));
    v["rmsnorm"] = ms_json(rmsnorm);
    return v;
}

Value gain_figures(const std::vector<double>& g) {
    Value v = Value::object();
    v["max"] = number(round(4, max_of(g)));
    v["mean"] = number(round(4, mean_of(g)));
    v["min"] = number(round(4, min_of(g)));
    return v;
}

// The figures of section 3.1's x -> x * inv -> * g -> y strip.
Result<Value, CallError> rmsnorm_stages(const Ctx& ctx, const Layer& L, size_t p) {
    const auto& xp = L.x[p];
    const auto& yp = L.normed[p];
    const double ms = sum_sq(xp) / static_cast<double>(std::max<size_t>(xp.size(), 1));
    const double inv = 1.0 / std::sqrt(ms + 0.00001);
    std::vector<double> xn, neg;
    for (double v : xp) xn.push_back(v * inv);
    for (double g : L.g_att) neg.push_back(-g);

    Value other = Value::object();
    for (std::string name : {std::string("layers.0.rms_att"), layer_weight("rms_ffn"),
                             std::string("rms_final")}) {
        auto g = vector(ctx.kernel, name);
        if (!g) return err(std::move(g).error());
        other[name] = gain_figures(spell(*g));
    }
    Value s = Value::object();
    s["g_low"] = rank(neg, 5);
    s["g_max"] = number(round(4, max_of(L.g_att)));
    s["g_mean"] = number(round(4, mean_of(L.g_att)));
    s["g_min"] = number(round(4, min_of(L.g_att)));
    s["g_top"] = rank(L.g_att, 5);
    s["inv"] = number(round(5, inv));
    s["other_gains"] = std::move(other);
    s["x_rms"] = number(round(5, std::sqrt(ms)));
    s["xn"] = rounded_json(5, xn);
    s["xn_rms"] = number(round(5, std::sqrt(sum_sq(xn) / static_cast<double>(std::max<size_t>(xn.size(), 1)))));
    s["y_rms"] = number(round(5, std::sqrt(sum_sq(yp) / static_cast<double>(std::max<size_t>(yp.size(), 1)))));
    return s;
}

}  // namespace

Outcome build(const Ctx& ctx, const Shared& shared) {
    if (shared.ids.empty()) return err(app_error("chapter 3 needs the prompt's tokens: there are none"));
    auto rec = record(ctx, shared.ids);
    if (!rec) return err(std::move(rec).error());
    const Layer& L = *rec;
    const size_t p = L.ids.size() - 1;

    auto drawn = draw(ctx.kernel, L, p);
    if (!drawn) return err(std::move(drawn).error());
    auto section = ch33(ctx, L);
    if (!section) return err(std::move(section).error());

    Value verify = Value::object();
    verify["block3_rebuilt"] = rows_agree(L.ys, L.y, "block");
    verify["ffn_rebuilt"] = rows_agree(L.w2_act, L.f, "ffn");
    verify["ffn_net"] = network_ok(*drawn, L.n[p].size()) && section->gives_back;

    auto net = net_json(*drawn);
    if (!net) return err(std::move(net).error());
    Value tokens = Value::array();
    for (uint32_t id : L.ids) tokens.push_back(ctx.piece(id));
    Value ch34 = Value::object();
    ch34["calls"] = path_calls(L.calls);
    ch34["ffn"] = ffn_view(ctx, L, p);
    ch34["net"] = std::move(net).value();
    ch34["rmsnorm"] = rmsnorm_view(ctx, L, p);
    ch34["tokens"] = std::move(tokens);

    auto stages = rmsnorm_stages(ctx, L, p);
    if (!stages) return err(std::move(stages).error());
    Value more = Value::object();
    more["rmsnorm_stages"] = std::move(stages).value();

    Value data = Value::object();
    data["ch33"] = std::move(section->json);
    data["ch34"] = std::move(ch34);
    data["more"] = std::move(more);
    data["verify"] = std::move(verify);
    return data;
}

}  // namespace transformer_kolu::viz::data::ch3
