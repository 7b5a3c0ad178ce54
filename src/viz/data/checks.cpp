/*
 * Judges the participant's whole model on one prompt. checks_block runs their generate, their
 * forward and the shared chain's chained logits on three threads and joins all three. It then
 * compares forward with the chain, the steps' picks with the story case's ids and text and with
 * generate's tokens, and finally aims two sample calls at known ids. Each verdict is a boolean
 * under "verify"; a verdict whose part is undeclared, or whose prompt has no story case, is left
 * out.
 */
#include "viz/data/checks.hpp"

#include <algorithm>
#include <cmath>

#include "qent_core/text.hpp"
#include "qent_core/tokenizer.hpp"
#include "viz/data/chain.hpp"
#include "viz/data/steps.hpp"

namespace transformer_kolu::viz::data::shared {

namespace {

struct Probe {
    size_t k;
    size_t r;
};
// Aim at the id of rank r (from 0) among the k largest logits.
constexpr Probe PROBES[] = {{5, 1}, {40, 2}};

}  // namespace

Aimed aim(std::span<const double> logits, size_t k, size_t r) {
    const auto ids = rank(logits, k);
    if (ids.empty()) return {};
    std::vector<double> w;
    w.reserve(ids.size());
    double total = 0.0;
    // Weights are exp(logit - top logit): a softmax over the k largest logits only. u is the mass
    // of the ranks before j plus half of j's own. With normalized weights 0.5, 0.3 and 0.2 and r =
    // 1, u = 0.5 + 0.15 = 0.65.
    for (size_t id : ids) total += w.emplace_back(std::exp(logits[id] - logits[ids[0]]));
    // An r past the ranked ids falls back to the last of them.
    const size_t j = std::min(r, ids.size() - 1);
    double below = 0.0;
    for (size_t i = 0; i < j; ++i) below += w[i];
    const double u = below / total + (w[j] / total) * 0.5;
    // u is rounded to 6 digits and held below 1, since the segments cut [0, 1).
    return {std::min(round(6, u), 0.999999), ids[j]};
}

bool forward_vs_chain(std::span<const double> theirs, std::span<const float> chained) {
    if (theirs.size() != chained.size()) return false;
    for (size_t i = 0; i < theirs.size(); ++i) {
        // Their logit is rounded to f32 first, the width of the chained logits. A chained logit of
        // 10 allows a difference of up to 0.1002.
        const double t = to_f32(theirs[i]);
        const double c = chained[i];
        // A chained logit that is not finite matches nothing: the chain itself broke.
        if (!std::isfinite(t) || !std::isfinite(c)) return false;
        if (std::fabs(t - c) > 0.0002 + 0.01 * std::fabs(c)) return false;
    }
    return true;
}

std::span<const uint32_t> story_picks(std::span<const uint32_t> picks) {
    if (!picks.empty() && (picks.back() == 1 || picks.back() == 2))
        return picks.first(picks.size() - 1);
    return picks;
}

std::string picks_text(const std::vector<std::string>& pieces, uint32_t prev,
                       std::span<const uint32_t> picks) {
    std::string bytes;
    for (uint32_t t : picks) {
        bytes += qent_core::tokenizer::piece_bytes(
            prev, t < pieces.size() ? std::string_view(pieces[t]) : std::string_view());
        // Each piece is read against the id before it, starting from the caller's prev, so a
        // leading space depends on what came just before.
        prev = t;
    }
    return qent_core::text::from_utf8_lossy(bytes);
}

std::optional<Result<std::vector<uint32_t>, CallError>> generate(const Ctx& ctx,
                                                                 const std::vector<uint32_t>& ids) {
    if (!ctx.parts.declared("generate")) return std::nullopt;
    auto answer = ctx.call("generate", Value{{"max_new", STEPS}, {"tokens", ids}});
    if (!answer)
        return Result<std::vector<uint32_t>, CallError>(qent_core::err(std::move(answer).error()));
    return data::ids(answer->value(), "tokens");
}

CallError stopped(const std::exception_ptr& e) {
    return app_error("the block stopped: " + parts::panic_message(e));
}

Outcome checks_block(const Ctx& ctx, std::span<const story::StoryCase> cases,
                     const std::vector<uint32_t>& ids, const std::vector<uint32_t>& picks) {
    // The lambdas capture ctx and ids by reference; all three futures are joined before any
    // return, so no thread outlives them.
    auto generate_thread = std::async(std::launch::async, [&] { return generate(ctx, ids); });
    auto forward_thread = std::async(std::launch::async, [&] {
        return ctx.call("forward", Value{{"tokens", ids}});
    });
    auto chained_thread = std::async(std::launch::async, [&] { return chained(ctx, ids); });
    auto generated = joined(generate_thread);
    auto forward = joined(forward_thread);
    auto chain_logits = joined(chained_thread);

    // Errors are reported in a fixed order (chain, then forward, then generate), whatever order
    // the threads failed in.
    if (!chain_logits) return qent_core::err(std::move(chain_logits).error());
    if (!forward) return qent_core::err(std::move(forward).error());
    if (!generated) return qent_core::err(std::move(generated).error());
    auto theirs = spelled(forward->value(), "logits");
    if (!theirs) return qent_core::err(std::move(theirs).error());

    Value verify = Value::object();
    verify["forward_vs_chain"] = forward_vs_chain(*theirs, *chain_logits);

    const auto story = story_picks(picks);
    auto found = std::find_if(cases.begin(), cases.end(),
                              [&](const story::StoryCase& c) { return c.prompt == ctx.prompt; });
    if (found != cases.end()) {
        // ids.back() is the prev for the story text, so an empty prompt cannot be judged.
        if (ids.empty()) return qent_core::err(app_error("the prompt has no ids"));
        // The four-iterator equal also requires equal lengths, and because of the && the text is
        // only built when the ids match.
        const bool same_ids = std::equal(story.begin(), story.end(), found->expect_ids.begin(),
                                         found->expect_ids.end());
        verify["story_text"] =
            same_ids && picks_text(ctx.kernel.display().pieces, ids.back(), story) == found->text;
    }

    // Present only when generate is declared; a generate that answered with an error gives false,
    // not a block error.
    if (generated->has_value()) {
        const auto& tokens = **generated;
        verify["generate_agrees"] =
            tokens.ok() && std::equal(story.begin(), story.end(), tokens->begin(), tokens->end());
    }

    Value out = Value::object();
    if (ctx.parts.declared("sample")) {
        // sample gets their logits as answered JSON, while aim ranks the parsed values, at
        // temperature 1 and the same top_k.
        const Value& spelled_logits = forward->value().at("logits");
        Value probes = Value::array();
        bool all_landed = true;
        for (const Probe& p : PROBES) {
            const Aimed aimed = aim(*theirs, p.k, p.r);
            auto answer = ctx.call("sample", Value{{"logits", spelled_logits},
                                                   {"temperature", 1.0},
                                                   {"top_k", p.k},
                                                   {"u", aimed.u}});
            // A failed sample call records a null id and a false probe instead of ending the
            // block.
            const std::optional<uint32_t> id = answer ? sampled_id(answer->value()) : std::nullopt;
            const bool ok = id && *id == aimed.id;
            all_landed = all_landed && ok;
            probes.push_back(Value{{"expect", aimed.id},
                                   {"id", id ? Value(*id) : Value(nullptr)},
                                   {"ok", ok},
                                   {"temperature", 1.0},
                                   {"top_k", p.k},
                                   {"u", aimed.u}});
        }
        verify["sample_probe"] = all_landed;
        out["sample_probe"] = std::move(probes);
    }
    out["verify"] = std::move(verify);
    return out;
}

}  // namespace transformer_kolu::viz::data::shared
