#include "viz/data/ch4/layer.hpp"

#include <cmath>
#include <limits>

#include "viz/data/ch4/arith.hpp"
#include "viz/data/pack.hpp"

namespace transformer_kolu::viz::data::ch4 {

using qent_core::err;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

Value rounded(unsigned places, std::span<const double> row) {
    Value out = Value::array();
    for (double x : row) out.push_back(shown(round(places, x)));
    return out;
}

// exp(s - max) / sum, the maximum over the numbers (NaN skipped), the sum in index order.
std::vector<double> softmax(std::span<const double> s) {
    double m = -kInf;
    for (double x : s)
        if (x > m) m = x;
    std::vector<double> e(s.size());
    double z = -0.0;
    for (size_t i = 0; i < s.size(); ++i) z += e[i] = std::exp(s[i] - m);
    for (double& x : e) x /= z;
    return e;
}

bool all_finite(std::span<const double> xs) {
    for (double x : xs)
        if (!std::isfinite(x)) return false;
    return true;
}

}  // namespace

Result<Value, CallError> layer_json(const Shape& shape, const Layer& layer, double& pack_error,
                                    Checks& checks) {
    const size_t H = shape.n_heads, hs = shape.head_size;
    const size_t T = layer.out.size();
    const double d = std::sqrt(static_cast<double>(hs));

    Rows64 v;
    v.reserve(layer.v.size());
    for (const auto& row : layer.v) v.emplace_back(row.begin(), row.end());

    // scores[h][t][s], s <= t: head h's band of their turned q at t against their turned k at s.
    // The app's own scores from their rope's output, so the weights their attention_head gave can
    // be checked against a softmax of numbers the page can show.
    std::vector<Rows64> scores(H, Rows64(T));
    for (size_t h = 0; h < H; ++h)
        for (size_t t = 0; t < T; ++t) {
            auto q = cut(layer.q_turned.at(t), h * hs, hs);
            for (size_t s = 0; s <= t; ++s)
                scores[h][t].push_back(dot(q, cut(layer.k_turned.at(s), h * hs, hs)) / d);
        }

    // Tolerances are those the ladder holds mha (1e-4, 1e-4) and attention_head (1e-4, 2e-5) to: a
    // participant whose parts passed their tests sees these checks pass too.
    for (size_t t = 0; t < T; ++t) {
        const auto& out = layer.out[t];
        checks.compare("mha_vs_wo_xb", layer.wo_xb.at(t), out, 1e-4, 1e-4);
        std::vector<double> sum(out.size(), -0.0);
        for (size_t h = 0; h < H; ++h) {
            const auto& share = layer.wo_share.at(t * H + h);
            for (size_t i = 0; i < sum.size(); ++i) sum[i] += share.at(i);
        }
        checks.compare("shares_sum_vs_mha", sum, out, 1e-4, 1e-4);
        for (size_t h = 0; h < H; ++h) {
            const auto& w = layer.w.at(h).at(t);
            checks.compare("softmax_scores_vs_w", softmax(scores[h][t]), w, 1e-4, 2e-5);
            // A score that is not finite has no softmax to compare with.
            if (!all_finite(scores[h][t])) checks.note("softmax_scores_vs_w", false, kInf);
            std::vector<double> wv(hs, -0.0);
            for (size_t j = 0; j < w.size(); ++j) {
                auto band = cut(v.at(j), h * hs, hs);
                for (size_t c = 0; c < hs; ++c) wv[c] += w[j] * band[c];
            }
            checks.compare("sum_wv_vs_y", wv, layer.y.at(t).at(h), 1e-4, 2e-5);
        }
    }

    Value w_json = Value::array();
    for (const auto& head : layer.w) {
        Value rows = Value::array();
        for (const auto& row : head) rows.push_back(rounded(6, row));
        w_json.push_back(std::move(rows));
    }
    Value scores_json = Value::array();
    for (const auto& head : scores) {
        Value rows = Value::array();
        for (const auto& row : head) rows.push_back(rounded(4, row));
        scores_json.push_back(std::move(rows));
    }
    Value norm_y = Value::array();
    for (const auto& heads : layer.y) {
        Value row = Value::array();
        for (const auto& y : heads) row.push_back(shown(round(4, norm(y))));
        norm_y.push_back(std::move(row));
    }
    Value norm_share = Value::array();
    for (size_t i = 0; i < layer.wo_share.size(); i += H) {
        Value group = Value::array();
        for (size_t j = i; j < std::min(i + H, layer.wo_share.size()); ++j)
            group.push_back(shown(round(4, norm(layer.wo_share[j]))));
        norm_share.push_back(std::move(group));
    }
    // How much of a head's output is the value it attends to most: the cosine of y with that value
    // row, near 1 for a head that copies one token.
    Value cos_json = Value::array();
    for (size_t h = 0; h < H; ++h) {
        Value row = Value::array();
        for (size_t t = 0; t < T; ++t) {
            const auto& w = layer.w.at(h).at(t);
            size_t top = 0;
            for (size_t s = 1; s < w.size(); ++s)
                if (w[s] > w[top]) top = s;
            const auto& y = layer.y.at(t).at(h);
            auto band = cut(v.at(top), h * hs, hs);
            row.push_back(shown(round(3, dot(y, band) / (norm(y) * norm(band)))));
        }
        cos_json.push_back(std::move(row));
    }
    Value norm_out = Value::array();
    for (const auto& row : layer.out) norm_out.push_back(shown(round(4, norm(row))));

    // The big tables go packed (pack.hpp): their size is what makes the block slow to send; the
    // largest packing error is a check of its own.
    Value obj = Value::object();
    const std::pair<const char*, const Rows64*> tables[] = {
        {"normed", &layer.normed}, {"q", &layer.q_turned}, {"k", &layer.k_turned},    {"v", &v},
        {"y", &layer.xb},          {"out", &layer.out},    {"share", &layer.wo_share}};
    for (const auto& [key, rows] : tables) {
        auto t = packed(*rows, pack_error);
        if (!t) return err(std::move(t).error());
        obj[key] = std::move(*t);
    }
    obj["w"] = std::move(w_json);
    obj["scores"] = std::move(scores_json);
    obj["norm"] = Value::object();
    obj["norm"]["y"] = std::move(norm_y);
    obj["norm"]["share"] = std::move(norm_share);
    obj["norm"]["out"] = std::move(norm_out);
    obj["cos_y_top"] = std::move(cos_json);
    return obj;
}

}  // namespace transformer_kolu::viz::data::ch4
