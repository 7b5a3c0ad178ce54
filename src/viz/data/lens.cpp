/*
 * Builds the lens block for one prompt. chain gives every stage's row lengths and five likeliest
 * ids per position. heat gives, for each prefix of the prompt, their forward's logits and their
 * softmax of them. lens_block runs both on their own threads and joins both. It then writes the
 * stages under "lens", each prefix's ten largest logits under "heatmap" and those same ids'
 * probabilities under "heat_p".
 */
#include "viz/data/lens.hpp"

#include <algorithm>
#include <future>
#include <optional>
#include <string>

#include "viz/data/chain.hpp"
#include "viz/data/checks.hpp"

namespace transformer_kolu::viz::data::shared {

namespace {

Value stage_json(const Ctx& ctx, size_t stage, const std::vector<double>& norms,
                 const std::vector<std::vector<std::pair<size_t, double>>>& tops) {
    Value positions = Value::array();
    // Positions run only to the shorter of the two lists, so neither is read past its end.
    for (size_t pos = 0; pos < std::min(norms.size(), tops.size()); ++pos) {
        Value top = Value::array();
        for (const auto& [id, p] : tops[pos])
            top.push_back(Value{
                {"id", id}, {"p", round(4, p)}, {"piece", ctx.piece(static_cast<uint32_t>(id))}});
        positions.push_back(
            Value{{"norm", round(3, norms[pos])}, {"pos", pos}, {"top", std::move(top)}});
    }
    return Value{
        {"positions", std::move(positions)},
        {"stage", stage == 0 ? std::string("embedding") : "layer " + std::to_string(stage - 1)}};
}

}  // namespace

Result<std::vector<HeatRow>, CallError> heat(const Ctx& ctx, const std::vector<uint32_t>& ids) {
    std::vector<Call> forwards;
    forwards.reserve(ids.size());
    // Prefix k holds the first k ids: for ids a, b, c the forwards get [a], [a, b] and [a, b, c].
    for (size_t k = 1; k <= ids.size(); ++k)
        forwards.emplace_back(
            "forward", Value{{"tokens", std::vector<uint32_t>(ids.begin(), ids.begin() + k)}});
    auto answers = ctx.par(forwards);
    if (!answers) return qent_core::err(std::move(answers).error());

    std::vector<Call> softmaxes;
    softmaxes.reserve(answers->size());
    for (const Called& a : *answers) {
        auto it = a.value().is_object() ? a.value().find("logits") : a.value().end();
        // A forward answer without "logits" still gets its softmax call, with x null, so both
        // batches stay index for index. The missing logits are then reported when that row is
        // read.
        softmaxes.emplace_back("softmax", Value{{"x", it != a.value().end() ? *it : Value(nullptr)}});
    }
    auto probs = ctx.par(std::move(softmaxes));
    if (!probs) return qent_core::err(std::move(probs).error());

    // Rows read side by side; the first failure in position order is the error.
    std::vector<HeatRow> out(answers->size());
    auto unread = each_or_error(answers->size(), [&](size_t k) -> std::optional<CallError> {
        auto logits = spelled((*answers)[k].value(), "logits");
        if (!logits) return std::move(logits).error();
        auto p = spelled((*probs)[k].value(), "y");
        if (!p) return std::move(p).error();
        // Every ranked logit needs its probability.
        if (p->size() != logits->size())
            return misfit("softmax", "\"y\" has " + std::to_string(p->size()) +
                                         " numbers, expected " + std::to_string(logits->size()));
        out[k] = HeatRow{std::move(*logits), std::move(*p), (*answers)[k].ms};
        return std::nullopt;
    });
    if (unread) return qent_core::err(std::move(*unread));
    return out;
}

Outcome lens_block(const Ctx& ctx, const std::vector<uint32_t>& ids) {
    auto chain_thread = std::async(std::launch::async, [&] { return chain(ctx, ids); });
    auto heat_thread = std::async(std::launch::async, [&] { return heat(ctx, ids); });
    auto lens = joined(chain_thread);
    auto rows = joined(heat_thread);
    // chain's error is reported before heat's when both fail.
    if (!lens) return qent_core::err(std::move(lens).error());
    if (!rows) return qent_core::err(std::move(rows).error());

    Value stages = Value::array();
    for (size_t s = 0; s < std::min(lens->norms.size(), lens->tops.size()); ++s)
        stages.push_back(stage_json(ctx, s, lens->norms[s], lens->tops[s]));

    Value heatmap = Value::array();
    Value heat_p = Value::array();
    for (size_t pos = 0; pos < rows->size(); ++pos) {
        const HeatRow& row = (*rows)[pos];
        Value top = Value::array();
        Value ps = Value::array();
        // heat_p lists the same ten ids, in the same order, as the logits in heatmap, so the page
        // can pair them by place.
        for (size_t id : rank(row.logits, 10)) {
            top.push_back(Value{{"id", id},
                                {"logit", round(3, row.logits[id])},
                                {"piece", ctx.piece(static_cast<uint32_t>(id))}});
            ps.push_back(Value{{"id", id}, {"p", round(5, row.probs[id])}});
        }
        heatmap.push_back(Value{{"ms", row.ms}, {"pos", pos}, {"top", std::move(top)}});
        heat_p.push_back(std::move(ps));
    }
    return Value{{"heat_p", std::move(heat_p)},
                 {"heatmap", std::move(heatmap)},
                 {"lens", std::move(stages)}};
}

}  // namespace transformer_kolu::viz::data::shared
