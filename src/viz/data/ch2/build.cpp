// The "ch2" block: their block chained over the prompt's embedding rows, one batch of forward and
// rmsnorm calls, one batch of softmax calls, the kernel's products and the whole token table,
// handed to sections 2.1, 2.2 and 2.3 in that order.
#include <cmath>
#include <limits>
#include <optional>

#include "viz/data/ch2/pieces.hpp"

namespace transformer_kolu::viz::data::ch2 {

using qent_core::err;

namespace {

// A non-negative integer member of the kernel's "config" object, or none.
std::optional<uint64_t> config_count(const Value& answer, const char* key) {
    if (!answer.is_object()) return std::nullopt;
    auto c = answer.find("config");
    if (c == answer.end() || !c->is_object()) return std::nullopt;
    auto v = c->find(key);
    if (v == c->end() || !v->is_number()) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer()) {
        const int64_t x = v->get<int64_t>();
        return x >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(x)) : std::nullopt;
    }
    const double x = v->get<double>();
    if (!(x >= 0.0) || std::floor(x) != x || x >= 18446744073709551616.0) return std::nullopt;
    return static_cast<uint64_t>(x);
}

// A row of theirs bound for a kernel product must have the model's width; a wrong one is charged
// to the part that answered it.
std::optional<CallError> wrong_width(const Rows64& rows, size_t dim, const std::string& what) {
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].size() != dim)
            return CallError{"rmsnorm", {}, what + " " + std::to_string(i) + ": \"y\" has " +
                                                std::to_string(rows[i].size()) + " numbers, expected " +
                                                std::to_string(dim) + ": one per model dimension", {}};
    return std::nullopt;
}

template <class T>
std::vector<T> slice(const std::vector<T>& v, size_t begin, size_t end) {
    return std::vector<T>(v.begin() + static_cast<std::ptrdiff_t>(begin),
                          v.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace

Outcome build(const Ctx& ctx, const Shared& shared) {
    const auto& ids = shared.ids;
    // 1. Inputs.
    if (ids.empty()) return err(app_error("chapter 2 needs the prompt's tokens: there are none"));
    if (shared.picks.empty())
        return err(app_error("chapter 2 needs 1.1's greedy picks: there are none"));
    const size_t n = ids.size();
    const size_t last = n - 1;

    // 2. Layers.
    auto layers = config_count(ctx.kernel.config(), "n_layers");
    if (!layers) return err(kernel_error("kernel config: no n_layers"));
    const uint64_t L = *layers;

    // 3. Stage 0: the kernel's embedding rows of the prompt.
    Prompt prompt{{}, ids, shared.picks};
    {
        auto rows = ctx.kernel.embed(ids);
        if (!rows) return err(kernel_error(std::move(rows).error()));
        Value stage0 = rows_json(*rows);
        prompt.stages.emplace_back(stage0.begin(), stage0.end());
    }

    // 4. Their block, one layer after another, each taking the previous answer as it came.
    {
        Value xs = Value::array();
        for (const auto& row : prompt.stages[0]) xs.push_back(row);
        for (uint64_t l = 0; l < L; ++l) {
            Value req = Value::object();
            req["layer"] = l;
            req["xs"] = std::move(xs);
            auto answer = ctx.call("block", req);
            if (!answer) return err(std::move(answer).error());
            const Value& v = answer->value();
            auto it = v.is_object() ? v.find("ys") : v.end();
            xs = v.is_object() && it != v.end() ? *it : Value();
            prompt.stages.emplace_back();
            if (xs.is_array()) prompt.stages.back().assign(xs.begin(), xs.end());
        }
    }

    // 6. The final norm's gains.
    std::vector<float> gains;
    {
        const size_t row0[] = {0};
        auto rows = kernel_weight_rows(ctx.kernel, "rms_final", row0);
        if (!rows) return err(kernel_error(std::move(rows).error()));
        if (rows->empty()) return err(kernel_error("kernel weight rms_final: no row"));
        gains = std::move(rows->back());
    }
    const Value g = floats_json(gains);

    // 7. First batch: every prefix through their forward, the last position of every stage and
    // every other position of the last stage through their rmsnorm.
    std::vector<Call> first = pieces::prefix_calls(ids, 0, n);
    for (auto& c : pieces::stage_calls(prompt.stages, 0, L, last, g)) first.push_back(std::move(c));
    for (auto& c : pieces::position_calls(prompt.stages, L, 0, last, g)) first.push_back(std::move(c));
    auto answers = ctx.par(std::move(first));
    if (!answers) return err(std::move(answers).error());

    // 8. Vocabulary.
    auto vocab = config_count(ctx.kernel.config(), "vocab_size");
    if (!vocab) return err(kernel_error("kernel config: no vocab_size"));
    const uint64_t V = *vocab;

    // 9. Prefix runs, read side by side (vocabularies of numbers each); the first refusal in
    // order is the block's.
    std::vector<Prefix> prefixes(n);
    if (auto e = each_or_error(n, [&](size_t p) -> std::optional<CallError> {
            auto pre = Prefix::read((*answers)[p], V);
            if (!pre) return std::move(pre).error();
            prefixes[p] = std::move(pre).value();
            return std::nullopt;
        }))
        return err(std::move(*e));

    // 10. Lens rows: the last position of every stage after their final norm.
    auto lens = spelled_y_rows(slice(*answers, n, n + L + 1));
    if (!lens) return err(std::move(lens).error());
    const Rows64 lens_rows = std::move(lens).value();
    const std::vector<double> h = lens_rows[L];

    // 11. Final rows: every position of the last stage after their final norm.
    auto finals = y_rows(slice(*answers, n + L + 1, 2 * n + L));
    if (!finals) return err(std::move(finals).error());
    Rows final_rows = std::move(finals).value();
    final_rows.push_back(narrow(h));

    // 12, 13. The classifier's scores of both.
    const size_t dim = ctx.kernel.checkpoint().config().dim;
    if (auto e = wrong_width(lens_rows, dim, "their final rmsnorm of the last position at stage"))
        return err(std::move(*e));
    for (size_t p = 0; p + 1 < final_rows.size(); ++p)
        if (final_rows[p].size() != dim)
            return err(CallError{"rmsnorm", {}, "their final rmsnorm of position " + std::to_string(p) +
                                                    ": \"y\" has " + std::to_string(final_rows[p].size()) +
                                                    " numbers, expected " + std::to_string(dim) +
                                                    ": one per model dimension", {}});
    Rows lens_narrow;
    for (const auto& r : lens_rows) lens_narrow.push_back(narrow(r));
    auto lens_logits = ctx.kernel.matmul("output", lens_narrow);
    if (!lens_logits) return err(kernel_error(std::move(lens_logits).error()));
    auto position_logits = ctx.kernel.matmul("output", final_rows);
    if (!position_logits) return err(kernel_error(std::move(position_logits).error()));

    // 14. Second batch: their softmax of every lens row and of their whole-prompt logits as
    // they answered them.
    std::vector<Call> second = pieces::softmax_calls(*lens_logits);
    {
        Value req = Value::object();
        req["x"] = (*answers)[last].value().at("logits");
        second.emplace_back("softmax", std::move(req));
    }
    auto soft = ctx.par(std::move(second));
    if (!soft) return err(std::move(soft).error());

    // 15. Probabilities.
    // Every answer is read side by side: the lens rows' first refusal in order, then that of the
    // whole prompt's.
    Rows64 read_probs(soft->size());
    if (auto e = each_or_error(soft->size(), [&](size_t i) -> std::optional<CallError> {
            auto y = spelled((*soft)[i].value(), "y");
            if (!y) return std::move(y).error();
            read_probs[i] = std::move(y).value();
            return std::nullopt;
        }))
        return err(std::move(*e));
    std::vector<double> their_probs = std::move(read_probs.back());
    read_probs.pop_back();
    const Rows64& lens_probs = read_probs;

    // 16. The token table.
    auto table = Table::read(ctx.kernel, V);
    if (!table) return err(std::move(table).error());
    // Its row memory goes back for the next block's read, however this one ends.
    struct Keep {
        Table& table;
        ~Keep() { Table::keep(std::move(table)); }
    } keep{*table};

    // 17. Sections.
    Value verify = Value::object();
    Value s21 = ch21(ctx, ids, prefixes, *position_logits, table->rows, verify);
    auto s22 = ch22(ctx, PathInputs{prompt, h, *lens_logits, lens_probs}, *table, verify);
    if (!s22) return err(std::move(s22).error());
    auto s23 = linear(ctx, prefixes[last].logits, h, their_probs, verify);
    if (!s23) return err(std::move(s23).error());

    // 18. Assembly.
    Value prompt_rows = Value::array();
    for (size_t p = 0; p < n; ++p) {
        Value e = pieces::token(ctx, ids[p]);
        e["row"] = pieces::rounded(std::span<const double>(pieces::numbers(prompt.stages[0].at(p))), 5);
        prompt_rows.push_back(std::move(e));
    }
    Value out = Value::object();
    out["ch2"] = Value{{"prompt_rows", std::move(prompt_rows)}};
    out["ch21"] = std::move(s21);
    out["ch22"] = std::move(s22).value();
    out["more"] = Value{{"linear", std::move(s23).value()}};
    out["verify"] = std::move(verify);
    return out;
}

}  // namespace transformer_kolu::viz::data::ch2
