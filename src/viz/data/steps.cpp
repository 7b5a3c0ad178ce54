/*
 * Runs the steps block. Starting from the prompt's ids, each step asks the participant's forward
 * for logits over the whole sequence so far. The next id comes from their sample, with top_k 1 and
 * that step's fixed draw, when sample is declared, and from the app's argmax otherwise; it is
 * appended until STEPS steps are done or a pick of 1 or 2 ends the run. Each step's logits are
 * queued as a softmax call, and all softmaxes run afterwards in one parallel batch whose
 * probabilities are matched to each step's top ids by index.
 */
#include "viz/data/steps.hpp"

#include <limits>
#include <string>
#include <utility>

#include "reference.hpp"
#include "viz/data/chain.hpp"

namespace transformer_kolu::viz::data::shared {

namespace {

// What one step keeps until the softmax batch answers: up to five ranked (id, logit) pairs, the
// token count forward saw, forward's time and the chosen id.
struct Step {
    std::vector<std::pair<size_t, double>> top;  // (id, logit), largest logit first
    size_t len = 0;
    uint64_t ms = 0;
    uint32_t chosen = 0;
};

}  // namespace

// Non-objects, a missing or non-unsigned "id", and any value above 2^32−1 all give none, so a
// large id is never narrowed into a different one.
std::optional<uint32_t> sampled_id(const Value& answer) {
    if (!answer.is_object()) return std::nullopt;
    auto it = answer.find("id");
    if (it == answer.end() || !qent_core::json::is_uint(*it)) return std::nullopt;
    auto id = qent_core::json::as_u64(*it);
    if (!id || *id > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(*id);
}

std::array<double, STEPS> step_draws() {
    // The reference's generator gives exactly these top-24-bit draws; an f32 holds them exactly.
    reference::Rng rng{1};
    std::array<double, STEPS> u{};
    for (double& x : u) x = rng.draw();
    return u;
}

Outcome steps_block(const Ctx& ctx, const std::vector<uint32_t>& ids) {
    // Decided once, so every step uses the same picker and pick_by names it for all of them.
    const bool their_sample = ctx.parts.declared("sample");
    const auto draws = step_draws();
    std::vector<uint32_t> tokens = ids;
    std::vector<Step> steps;
    std::vector<Call> softmaxes;

    for (size_t k = 0; k < STEPS; ++k) {
        auto forward = ctx.call("forward", Value{{"tokens", tokens}});
        if (!forward) return qent_core::err(std::move(forward).error());
        auto logits = spelled(forward->value(), "logits");
        if (!logits) return qent_core::err(std::move(logits).error());
        // No logits, no argmax and nothing to rank: the step cannot be drawn.
        if (logits->empty()) return qent_core::err(misfit("forward", "\"logits\" is empty"));
        // The answer's own "logits" JSON goes on to sample and softmax as it came, not the parsed
        // doubles; spelled succeeded, so the member exists.
        const Value& spelled_logits = forward->value().at("logits");

        uint32_t pick = 0;
        if (their_sample) {
            auto sampled = ctx.call("sample", Value{{"logits", spelled_logits},
                                                    {"temperature", 1.0},
                                                    {"top_k", 1},
                                                    {"u", draws[k]}});
            if (!sampled) return qent_core::err(std::move(sampled).error());
            auto id = sampled_id(sampled->value());
            if (!id) return qent_core::err(app_error("their sample's answer has no id"));
            pick = *id;
        } else {
            // rank with k 1 gives the largest logit's index, ties by smaller index and NaN last;
            // the logits are non-empty, so front() exists. For logits [0.5, -1.0, 0.5, 2.5] the
            // pick is 3.
            pick = static_cast<uint32_t>(rank(*logits, 1).front());
        }

        // The step is recorded before the end check, so a step that picks 1 or 2 still appears in
        // the output.
        Step& step = steps.emplace_back();
        for (size_t id : rank(*logits, 5)) step.top.emplace_back(id, (*logits)[id]);
        step.len = tokens.size();
        step.ms = forward->ms;
        step.chosen = pick;
        softmaxes.emplace_back("softmax", Value{{"x", spelled_logits}});
        // Ids 1 and 2 end generation: the pick is kept in the step but never appended, and no
        // further forward runs.
        if (pick == 1 || pick == 2) break;
        tokens.push_back(pick);
    }

    // Answers come back in call order, so the k-th softmax row belongs to steps[k].
    auto probs = ctx.par(softmaxes);
    if (!probs) return qent_core::err(std::move(probs).error());
    auto ys = spelled_y_rows(*probs);
    if (!ys) return qent_core::err(std::move(ys).error());

    const char* pick_by = their_sample ? "their sample" : "app argmax";
    Value out = Value::array();
    for (size_t k = 0; k < steps.size(); ++k) {
        const Step& s = steps[k];
        const auto& y = (*ys)[k];
        Value top = Value::array();
        for (const auto& [id, logit] : s.top) {
            // p is looked up by id in that step's softmax row; an id beyond the row gives null
            // instead of reading past it. Logits round to 4 decimals, probabilities to 5.
            top.push_back(Value{{"id", id},
                                {"logit", round(4, logit)},
                                {"p", id < y.size() ? Value(round(5, y[id])) : Value(nullptr)},
                                {"piece", ctx.piece(static_cast<uint32_t>(id))}});
        }
        out.push_back(Value{{"chosen", s.chosen},
                            {"len", s.len},
                            {"ms", s.ms},
                            {"p_by", "their softmax"},
                            {"pick_by", pick_by},
                            {"step", k},
                            {"top", std::move(top)}});
    }
    return Value{{"steps", std::move(out)}};
}

}  // namespace transformer_kolu::viz::data::shared
