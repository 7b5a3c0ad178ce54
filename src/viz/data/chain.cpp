/*
 * Rebuilds the model's forward pass for one prompt out of the participant's own parts. stages
 * embeds the ids with the kernel and feeds each layer's "block" answer into the next layer. chain
 * runs every row of every stage through their rmsnorm, the kernel's output matrix and their
 * softmax to rank that row's five likeliest ids. chained takes only the last row of the last stage
 * through to its logits. Both chain and chained read the final gains before the first part call,
 * so a kernel without them fails before any part is called.
 */
#include "viz/data/chain.hpp"

#include <cmath>
#include <optional>
#include <string>

namespace transformer_kolu::viz::data::shared {

namespace {

using qent_core::json::member;

// The count sits at "config"."n_layers" in the kernel's config answer; a missing object, a missing
// member or a value that is not an unsigned integer all give the same kernel error.
Result<uint64_t, CallError> n_layers(const kernel::Kernel& kernel) {
    const Value answer = kernel.config();
    const Value* config = member(answer, "config");
    const Value* n = config ? member(*config, "n_layers") : nullptr;
    if (!n || !qent_core::json::is_uint(*n))
        return qent_core::err(kernel_error("kernel config: no n_layers"));
    return *qent_core::json::as_u64(*n);
}

// The block answer's rows must pair one to one with the positions; the runner's answer check says
// so too, but the grouping of the lens relies on it, so it is not taken on trust here.
std::optional<CallError> misfit_rows(const Value& ys, size_t want) {
    if (ys.size() == want) return std::nullopt;
    return misfit("block", "\"ys\" has " + std::to_string(ys.size()) + " rows, expected " +
                               std::to_string(want) + " (one per row of xs)");
}

Value rmsnorm_request(const Value& g, const Value& row) { return Value{{"g", g}, {"x", row}}; }

}  // namespace

CallError misfit(std::string part, const std::string& message) {
    return CallError{std::move(part), {}, "the answer does not fit: " + message, {}};
}

double row_norm(const Value& row) {
    double sum = -0.0;
    if (row.is_array()) {
        for (const auto& x : row) {
            // Elements that as_f64 cannot read add nothing, so a row mixing numbers and other
            // values still gets a length from its numbers.
            if (auto v = qent_core::json::as_f64(x)) sum += *v * *v;
        }
    }
    return std::sqrt(sum);
}

Result<std::vector<Value>, CallError> stages(const Ctx& ctx, const std::vector<uint32_t>& ids) {
    auto layers = n_layers(ctx.kernel);
    if (!layers) return qent_core::err(std::move(layers).error());
    auto embedded = ctx.kernel.embed(ids);
    if (!embedded) return qent_core::err(kernel_error(std::move(embedded).error()));

    std::vector<Value> out;
    // Stage 0 is the kernel's embedding, and each later stage is appended once its layer answers,
    // so out.back() is always the next layer's input.
    out.push_back(rows_json(*embedded));
    for (uint64_t layer = 0; layer < *layers; ++layer) {
        auto answer = ctx.call("block", Value{{"layer", layer}, {"xs", out.back()}});
        if (!answer) return qent_core::err(std::move(answer).error());
        // rows only checks that "ys" reads as rows; the stage kept is the answer's own JSON, so
        // their digits reach the next block unchanged.
        if (auto read = rows(answer->value(), "ys"); !read)
            return qent_core::err(std::move(read).error());
        const Value& ys = answer->value().at("ys");
        if (auto bad = misfit_rows(ys, ids.size())) return qent_core::err(std::move(*bad));
        out.push_back(ys);
    }
    return out;
}

Result<std::vector<float>, CallError> rms_final(const kernel::Kernel& kernel) {
    const size_t first[] = {0};
    // Asks the kernel for row 0 of the rms_final weight and keeps the last row returned; an empty
    // result is a kernel error.
    auto rows = kernel_weight_rows(kernel, "rms_final", first);
    if (!rows) return qent_core::err(kernel_error(std::move(rows).error()));
    if (rows->empty()) return qent_core::err(kernel_error("kernel weight rms_final: no row"));
    return std::move(rows->back());
}

Result<Chain, CallError> chain(const Ctx& ctx, const std::vector<uint32_t>& ids) {
    auto g = rms_final(ctx.kernel);
    if (!g) return qent_core::err(std::move(g).error());
    auto all = stages(ctx, ids);
    if (!all) return qent_core::err(std::move(all).error());

    Chain out;
    const Value gains = floats_json(*g);
    std::vector<Call> norms;
    for (const Value& stage : *all) {
        // There is one norms entry per stage and one length per row. The rmsnorm calls form a
        // single flat list, stage by stage and position by position. For 3 ids and 2 layers that
        // is 3 stages and 9 calls, and call 4 is stage 1, position 1.
        auto& lengths = out.norms.emplace_back();
        for (const Value& row : stage) {
            lengths.push_back(row_norm(row));
            norms.emplace_back("rmsnorm", rmsnorm_request(gains, row));
        }
    }
    auto normed = ctx.par(std::move(norms));
    if (!normed) return qent_core::err(std::move(normed).error());
    auto xs = y_rows(*normed);
    if (!xs) return qent_core::err(std::move(xs).error());

    auto logits = ctx.kernel.matmul("output", *xs);
    if (!logits) return qent_core::err(kernel_error(std::move(logits).error()));
    std::vector<Call> softmaxes(logits->size());
    each(softmaxes.size(), [&](size_t i) {
        softmaxes[i] = Call("softmax", Value{{"x", floats_json((*logits)[i])}});
    });
    auto probs = ctx.par(std::move(softmaxes));
    if (!probs) return qent_core::err(std::move(probs).error());

    // Read and rank every answer side by side; the first unreadable one, in call order, is the
    // error.
    std::vector<std::vector<std::pair<size_t, double>>> tops(probs->size());
    auto unread = each_or_error(probs->size(), [&](size_t i) -> std::optional<CallError> {
        auto y = spelled((*probs)[i].value(), "y");
        if (!y) return std::move(y).error();
        for (size_t id : rank(*y, 5)) tops[i].emplace_back(id, (*y)[id]);
        return std::nullopt;
    });
    if (unread) return qent_core::err(std::move(*unread));
    // Group s holds stage s, one entry per position; every stage has one row per id (stages
    // checked it), so the groups are whole.
    const size_t n = ids.size();
    // Cuts the flat answers back into stages of n entries: with n = 3, entries 0 to 2 are stage 0,
    // entries 3 to 5 are stage 1, and so on.
    for (size_t start = 0; start < tops.size(); start += n) {
        const size_t end = std::min(tops.size(), start + n);
        out.tops.emplace_back(std::make_move_iterator(tops.begin() + start),
                              std::make_move_iterator(tops.begin() + end));
    }
    return out;
}

Result<std::vector<float>, CallError> chained(const Ctx& ctx, const std::vector<uint32_t>& ids) {
    auto g = rms_final(ctx.kernel);
    if (!g) return qent_core::err(std::move(g).error());
    auto all = stages(ctx, ids);
    if (!all) return qent_core::err(std::move(all).error());

    const Value& last = all->back();
    if (!last.is_array() || last.empty()) return qent_core::err(app_error("the prompt has no ids"));
    auto answer = ctx.call("rmsnorm", rmsnorm_request(floats_json(*g), last.back()));
    if (!answer) return qent_core::err(std::move(answer).error());
    // Unlike chain, the normalized row is read into floats here, because the kernel's matmul takes
    // Rows.
    auto y = floats(answer->value(), "y");
    if (!y) return qent_core::err(std::move(y).error());

    auto logits = ctx.kernel.matmul("output", Rows{std::move(*y)});
    if (!logits) return qent_core::err(kernel_error(std::move(logits).error()));
    // Only one row was multiplied, so its logits are the single row returned; an empty answer is a
    // kernel error.
    if (logits->empty()) return qent_core::err(kernel_error("kernel matmul output: no row"));
    return std::move(logits->back());
}

}  // namespace transformer_kolu::viz::data::shared
