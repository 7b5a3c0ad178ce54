#pragma once
// The kernel inside the visualizer's process: the same state and request handler `redevor` uses,
// answering kernel-protocol requests given as JSON values in the calling thread, plus typed
// operations that ask for the base64 form and take the f32 rows straight from the handler's
// response (the same rows and messages as decoding its text, without writing it).
//
//   auto k = viz::kernel::Kernel::load(model_path, tokenizer_path);   // once, at start-up
//   auto rows = (*k)->embed({1, 42});           // Result<Rows>: one row of dim values per id
//   auto ys = (*k)->matmul("l0.w1", rows.value());
//
// Read-only after loading and safe from any number of threads; the two lazily filled cells (the
// encoder and the display table) fill once under their own once-flags.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ops.hpp"
#include "qent_core/json.hpp"
#include "qent_core/result.hpp"

namespace transformer_kolu::viz::kernel {

using qent_core::Result;
using qent_core::json::Value;
using Rows = std::vector<std::vector<float>>;

// The tokenizer as the page shows it: one text per vocabulary id (lossy UTF-8) and its score.
// Both empty when the tokenizer cannot be loaded.
struct Display {
    std::vector<std::string> pieces;
    std::vector<float> scores;
};

class Kernel {
public:
    Kernel(qent_core::checkpoint::Checkpoint checkpoint, const qent_core::quant::Digest& digest,
           std::optional<std::string> tokenizer_path);
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    // Reads and checks the weights file; the error is "{model path}: {loader's text}".
    static Result<std::shared_ptr<Kernel>> load(const std::string& model_path,
                                                const std::optional<std::string>& tokenizer_path);

    const ops::State& state() const { return state_; }
    const qent_core::checkpoint::Checkpoint& checkpoint() const { return state_.checkpoint(); }

    // The answer to one request, as `redevor` would print it. Never fails.
    Value request(const Value& request) const;
    // The rows of a base64 answer, or "kernel {op}: ..." naming what went wrong.
    Result<Rows> rows(const Value& request) const;
    // One row of dim values per id; no ids give no rows without a request.
    Result<Rows> embed(const std::vector<uint32_t>& ids) const;
    // embed(ids) written into out, one element per id, each row's vector reused (assigned, so a
    // row with room for dim floats keeps its memory); no ids write nothing without a request. An
    // answer with another number of rows is an error; on an error, rows may be partly written.
    qent_core::Status<> embed_into(const std::vector<uint32_t>& ids, std::span<std::vector<float>> out) const;
    // One row per input row; a known weight name checks each row's width first.
    Result<Rows> matmul(std::string_view name, const Rows& xs) const;
    // The answer to {"op": "config"}, unchanged.
    Value config() const;

    // The tokenizer, loaded on first use; every call gets the same encoder or the same error.
    const Result<qent_core::encode::Encoder>& encoder() const { return state_.encoder(); }
    // The display table, built on first use.
    const Display& display() const;

private:
    ops::State state_;
    mutable std::once_flag display_once_;
    mutable Display display_;
};

// The rows of a base64 answer already in hand: what `rows` does after asking. `op` names the
// request in messages.
Result<Rows> decode_rows(std::string_view op, const Value& answer);

}  // namespace transformer_kolu::viz::kernel
