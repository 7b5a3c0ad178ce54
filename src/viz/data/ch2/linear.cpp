// Section 2.3: the classifier as one vector (h, the last position after their final norm) dotted
// with rows of the embedding table, beside their own logits and probabilities.
#include <cmath>
#include <limits>

#include "viz/data/ch2/mt.hpp"
#include "viz/data/ch2/pieces.hpp"

namespace transformer_kolu::viz::data::ch2 {

using qent_core::err;

namespace {
constexpr size_t kTop = 8;       // ids ranked for the probability bars
constexpr size_t kShownTop = 5;  // of which drawn as rows
constexpr uint64_t kSampled = 4;
constexpr uint64_t kSeed = 11;
}  // namespace

Outcome linear(const Ctx& ctx, const std::vector<double>& logits, const std::vector<double>& h,
               const std::vector<double>& p, Value& verify) {
    const auto top = rank(logits, kTop);
    // Beside the winners, a few rows drawn at random from the rest, so the page shows that a low
    // logit is also just a dot product. The fixed seed draws the same rows on every run, so the
    // figure stays put while a participant works.
    const auto population = pieces::without(logits.size(), top);
    mt::Random random(kSeed);
    auto sampled = random.sample(population, std::min<uint64_t>(population.size(), kSampled));

    std::vector<size_t> drawn(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(std::min(top.size(), kShownTop)));
    if (sampled) drawn.insert(drawn.end(), sampled->begin(), sampled->end());

    auto rows = kernel_weight_rows(ctx.kernel, "tok_embeddings", drawn);
    if (!rows) return err(kernel_error(std::move(rows).error()));

    std::vector<double> dots;
    for (const auto& row : *rows) dots.push_back(pieces::dot(row, h));

    double worst = 0.0;
    bool agree = true;
    for (size_t i = 0; i < std::min(drawn.size(), dots.size()); ++i) {
        const double logit = logits[drawn[i]];
        // The shown gap is between the figures as drawn (4 places); the check itself compares in
        // f32, the precision their logits were computed in.
        worst = pieces::max_num(worst, std::fabs(round(4, dots[i]) - round(4, logit)));
        agree = agree && pieces::close(to_f32(dots[i]), to_f32(logit));
    }
    verify["ch23_row_dot"] = agree && drawn.size() == dots.size();

    Value items = Value::array();
    for (size_t i = 0; i < std::min({drawn.size(), rows->size(), dots.size()}); ++i) {
        Value e = pieces::token(ctx, drawn[i]);
        e["dot"] = round(4, dots[i]);
        e["row"] = pieces::rounded(std::span<const float>((*rows)[i]), 5);
        e["their_logit"] = round(4, logits[drawn[i]]);
        items.push_back(std::move(e));
    }

    double ss = -0.0;
    for (double x : h) ss += x * x;
    const double h_norm = h.empty() ? ss : std::sqrt(ss);

    Value top_json = Value::array();
    for (size_t id : top) {
        Value e = pieces::scored(ctx, id, "logit", logits[id], 4);
        e["p"] = round(5, pieces::at(p, id, "their softmax of the whole prompt's logits"));
        top_json.push_back(std::move(e));
    }

    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (double x : logits) {
        if (x < lo) lo = x;
        if (x > hi) hi = x;
    }

    Value out = Value::object();
    out["h"] = pieces::rounded(std::span<const double>(h), 5);
    out["h_norm"] = round(3, h_norm);
    out["logit_max"] = round(3, hi);
    out["logit_min"] = round(3, lo);
    out["max_abs_dot_vs_their_logit"] = worst;
    out["rows"] = std::move(items);
    out["top"] = std::move(top_json);
    return out;
}

}  // namespace transformer_kolu::viz::data::ch2
