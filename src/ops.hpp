#pragma once
// The kernel protocol: one JSON request text in, one response out, against a loaded model.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "model_file.hpp"
#include "qent_core/checkpoint.hpp"
#include "qent_core/encode.hpp"
#include "qent_core/json.hpp"
#include "qent_core/quant.hpp"
#include "qent_core/result.hpp"

namespace transformer_kolu::ops {

// The kernel state: the model, its digest and a tokenizer loaded on first use (or the remembered
// error of that one attempt). Read-only apart from the digest's text and the encoder cell, each safe
// to fill from several threads at once.
class State {
public:
    State(qent_core::checkpoint::Checkpoint checkpoint, const qent_core::quant::Digest& digest,
          std::optional<std::string> tokenizer_path);
    // The digest is computed when first asked for, and the tokenizer looked for when first used.
    State(qent_core::checkpoint::Checkpoint checkpoint, qent_core::quant::PendingDigest digest,
          FindTokenizer find_tokenizer);
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    const qent_core::checkpoint::Checkpoint& checkpoint() const { return checkpoint_; }
    const std::string& weights_sha256() const;
    // Whether weights_sha256() has been answered (it never waits).
    bool weights_sha256_known() const { return sha256_known_.load(std::memory_order_acquire); }
    // Loads the encoder on the first call; every call gets the same encoder or the same error.
    const qent_core::Result<qent_core::encode::Encoder>& encoder() const;

private:
    qent_core::checkpoint::Checkpoint checkpoint_;
    qent_core::quant::PendingDigest digest_;
    mutable std::once_flag sha256_once_;
    mutable std::string weights_sha256_;
    mutable std::atomic<bool> sha256_known_{false};
    FindTokenizer find_tokenizer_;
    mutable std::once_flag encoder_once_;
    mutable std::optional<qent_core::Result<qent_core::encode::Encoder>> encoder_;
};

// The "config" object of a config answer.
struct ConfigBody {
    uint64_t dim = 0, hidden_dim = 0, n_layers = 0, n_heads = 0, n_kv_heads = 0, vocab_size = 0,
             seq_len = 0;
    float rope_theta = 10000.0f;
    bool shared_classifier = true;
};

// How a vector answer is written: one row as "y", rows as "y", or base64 with its shape.
enum class Form { Flat, Rows, B64 };

struct Response {
    enum class Body { None, Config, Vectors, Tokens };

    bool ok = true;
    std::optional<std::string> error;  // present exactly when !ok
    Body body = Body::None;

    // Config
    ConfigBody config;
    uint32_t format_version = 2;
    std::string weights_sha256;
    // Vectors: `rows` rows of `cols` values each, concatenated in `y`.
    Form form = Form::Flat;
    std::vector<float> y;
    size_t rows = 0, cols = 0;
    // Tokens
    std::vector<uint32_t> ids;
    std::vector<std::string> pieces;

    static Response failure(std::string message);
};

// The usage text of `tokenize`.
extern const char* const kTokenizeUsage;

// Answers one request text. Never fails and never prints: problems become ok=false responses.
Response handle_line(const State& state, std::string_view line);

// One compact JSON object, keys in the order "ok", "error", then the body's own fields.
std::string to_text(const Response& r);
// Appends to_text(r) to `out`.
void write_text(std::string& out, const Response& r);
// The same object as a JSON value (keys sorted, f32 widened to f64, non-finite as null).
qent_core::json::Value to_value(const Response& r);

// The `tokenize [--json] TEXT` command.
int tokenize_command(const Args& args);

}  // namespace transformer_kolu::ops
