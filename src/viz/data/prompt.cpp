// The "prompt" and "logits" blocks of chapter 1.
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "viz/data/shared.hpp"

namespace transformer_kolu::viz::data::shared {

using qent_core::err;

// The participant's own tokenize part is used when declared, otherwise the kernel's encoder;
// "tokens_by" records which one produced the list.
Outcome prompt_block(const Ctx& ctx) {
    std::vector<uint32_t> ids;
    std::vector<std::string> pieces;
    std::string by;
    if (ctx.parts.declared("tokenize")) {
        Value req = Value::object();
        req["text"] = std::string(ctx.prompt);
        auto answer = ctx.call("tokenize", req);
        if (!answer) return err(std::move(answer).error());
        const Value& v = answer->value();
        auto it = v.is_object() ? v.find("pieces") : v.end();
        // A missing or non-array "pieces" leaves the pieces empty, and a non-string piece becomes
        // "".
        if (v.is_object() && it != v.end() && it->is_array())
            for (const auto& p : *it) pieces.push_back(p.is_string() ? p.get<std::string>() : "");
        // Unlike the pieces, the ids must be present and well formed, or the block fails with the
        // "app" error from data::ids.
        auto read = data::ids(v, "ids");
        if (!read) return err(std::move(read).error());
        ids = std::move(read).value();
        by = "their tokenize";
    } else {
        const auto& enc = ctx.kernel.encoder();
        if (!enc) return err(kernel_error(enc.error()));
        std::tie(ids, pieces) = enc->tokens(ctx.prompt);
        by = "the kernel";
    }
    Value tokens = Value::array();
    // Ids and pieces are paired only up to the shorter list, so any ids beyond the last piece are
    // dropped.
    for (size_t i = 0; i < ids.size() && i < pieces.size(); ++i) {
        Value t = Value::object();
        t["id"] = ids[i];
        t["piece"] = std::move(pieces[i]);
        tokens.push_back(std::move(t));
    }
    Value data = Value::object();
    data["tokens"] = std::move(tokens);
    data["tokens_by"] = by;
    return data;
}

// Forward is called first, its logits are passed unchanged to softmax, and both answers must hold
// arrays of numbers or the block fails.
Outcome logits_block(const Ctx& ctx, const std::vector<uint32_t>& ids) {
    Value req = Value::object();
    req["tokens"] = ids;
    auto forward = ctx.call("forward", req);
    if (!forward) return err(std::move(forward).error());
    auto logits = spelled(forward->value(), "logits");
    if (!logits) return err(std::move(logits).error());

    // The softmax gets the participant's own numbers, not a re-encoding of them.
    Value sreq = Value::object();
    // at() cannot fail here, since spelled just found an array under "logits".
    sreq["x"] = forward->value().at("logits");
    auto softmax = ctx.call("softmax", sreq);
    if (!softmax) return err(std::move(softmax).error());
    auto y = spelled(softmax->value(), "y");
    if (!y) return err(std::move(y).error());

    Value shown = Value::array();
    // Each logit is shown to 9 significant digits, so 1.23456789012 becomes 1.23456789; non-finite
    // values pass through unchanged.
    for (double x : *logits) shown.push_back(sig(9, x));
    Value top = Value::array();
    // rank puts larger probabilities first, breaks ties by lower id and puts NaN last; a
    // vocabulary shorter than 10 gives fewer entries.
    for (size_t id : rank(*y, 10)) {
        Value e = Value::object();
        e["id"] = static_cast<uint64_t>(id);
        e["p"] = round(5, (*y)[id]);
        // An id outside uint32 gets an empty piece; Ctx::piece also gives "" for an id past the
        // vocabulary.
        e["piece"] = id <= UINT32_MAX ? ctx.piece(static_cast<uint32_t>(id)) : std::string();
        top.push_back(std::move(e));
    }
    Value data = Value::object();
    data["logits"] = std::move(shown);
    data["softmax_top10"] = std::move(top);
    return data;
}

}  // namespace transformer_kolu::viz::data::shared
