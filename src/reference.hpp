#pragma once
// The all-f32 reference of every course part: its arithmetic (F32Math), the planted known-wrong
// variants (Mutation), the `reference-part` command with its request readers, and the story mode.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "model_file.hpp"
#include "qent_core/checkpoint.hpp"
#include "qent_core/encode.hpp"
#include "qent_core/json.hpp"
#include "qent_core/result.hpp"

namespace transformer_kolu::reference {

using qent_core::Result;
using qent_core::checkpoint::Checkpoint;
using qent_core::checkpoint::Tensor;
using Rows = std::vector<std::vector<float>>;

// ---- Known-wrong variants ------------------------------------------------------------------------

struct Mutation {
    enum Code : uint8_t {
        None = 0,
        NoMaxSubtraction = 1,
        NoEps = 2,
        NoAttentionScale = 3,
        RotateHalf = 4,
        NoFfnResidual = 5,
        CausalLeak = 6,
        ReluNotSilu = 7,
        SoftmaxAll = 8,
    };
    Code code = None;

    constexpr Mutation() = default;
    constexpr Mutation(Code c) : code(c) {}
    // Exact, case-sensitive lookup of one of the eight names ("none" is not a name).
    static std::optional<Mutation> from_name(std::string_view name);
    // The eight names in code order, joined by single spaces.
    static std::string names();
    // The variant's name; empty for None.
    std::string_view name() const;
    bool operator==(const Mutation&) const = default;
};

// ---- Arithmetic ----------------------------------------------------------------------------------

// The generated ids (the prompt excluded) and the number of positions run through the model.
struct Generated {
    std::vector<uint32_t> ids;
    uint64_t passes = 0;
};

// Single-precision arithmetic of every numeric part: every sum in ascending index order, rounded
// after each addition, no fused multiply-add. With `plain`, every matrix-vector product runs one row
// at a time; otherwise several rows run side by side (one per SIMD lane), with identical results.
struct F32Math {
    Mutation mutation{};
    bool plain = false;

    // In place: exp(s - max) / sum; under no-max-subtraction the maximum is taken as 0.
    void softmax(std::span<float> s) const;
    // min(len x, len g) values.
    std::vector<float> rmsnorm(std::span<const float> x, std::span<const float> g) const;
    // Rotates q and k in place. Pairs that would reach beyond either vector are left alone.
    void rope(std::span<float> q, std::span<float> k, uint64_t pos, size_t head_size,
              size_t kv_dim) const;
    // len q values; key rows need at least len q values, value rows likewise, and at least as many
    // value rows as key rows.
    std::vector<float> attention_head(std::span<const float> q, const Rows& ks, const Rows& vs) const;
    // Rows of dim values each; layer below n_layers.
    Rows mha(const Checkpoint& c, size_t layer, const Rows& xs) const;
    std::vector<float> ffn(const Checkpoint& c, size_t layer, std::span<const float> x) const;
    std::vector<float> ffn_residual(std::span<const float> h, std::span<const float> f) const;
    Rows block(const Checkpoint& c, size_t layer, const Rows& xs) const;
    // vocab_size logits of the last position; ids below vocab_size, at least one, at most seq_len.
    std::vector<float> forward(const Checkpoint& c, std::span<const uint32_t> ids) const;
    // Fails (instead of stopping) on a NaN among the scaled logits, no logits or top_k 0.
    Result<uint32_t> sample(std::span<const float> logits, size_t top_k, float temperature,
                            float u) const;
    // `draw` gives u in [0, 1) before each sampling; `on_token` receives each kept id. Fails on NaN
    // logits, a prompt beyond seq_len, a prompt id beyond the vocabulary or top_k 0.
    Result<Generated> generate(const Checkpoint& c, std::span<const uint32_t> prompt,
                               uint64_t max_new, size_t top_k, const std::function<float()>& draw,
                               const std::function<void(uint32_t)>& on_token) const;
};

// out[r] = ((w[r,0]*x[0]) + w[r,1]*x[1]) + ... for r < rows, f32 throughout. x holds cols values.
void matvec(float* out, const float* w, const float* x, size_t rows, size_t cols, bool plain);
// The same product with a checkpoint's matrix, kept 4-bit or as f32 (x holds w.cols() values).
void matvec(float* out, const Tensor& w, const float* x, bool plain);

// A copy of the dim values of row `id` of tok_embeddings (id below vocab_size).
std::vector<float> embed(const Checkpoint& c, uint32_t id);

// An unsigned 64-bit decimal: an optional leading "+", then digits only.
std::optional<uint64_t> parse_u64(std::string_view s);

// ---- Random source -------------------------------------------------------------------------------

// SplitMix64, cut to its top 24 bits.
struct Rng {
    uint64_t state = 0;
    // KOLU_SEED (trimmed, unsigned decimal) or the clock mixed with the process id.
    static Result<Rng> from_env();
    float draw();
};

// ---- Model of one run ----------------------------------------------------------------------------

// The model files of one run, each loaded on first need; a failure is kept and repeated.
class Weights {
public:
    Weights(std::string model_path, std::optional<std::string> tokenizer_path);
    Weights(std::string model_path, FindTokenizer find_tokenizer);
    // KOLU_MODEL (else ./model.q4), and the tokenizer found from the current directory when a part
    // first needs it.
    static Weights from_env();

    Result<const Checkpoint*> checkpoint();
    Result<const qent_core::encode::Encoder*> encoder();
    const std::string& model_path() const { return model_path_; }

private:
    std::string model_path_;
    FindTokenizer find_tokenizer_;
    bool ckpt_tried_ = false, enc_tried_ = false;
    std::shared_ptr<const Checkpoint> ckpt_;
    std::shared_ptr<const qent_core::encode::Encoder> enc_;
    std::string ckpt_error_, enc_error_;
};

// ---- Part answers --------------------------------------------------------------------------------

// The eleven part names in ladder order.
const std::vector<std::string>& part_names();
// The usage text of `reference-part` (thirteen lines, no final line feed).
extern const char* const kReferencePartUsage;
// The `reference-part` command: one part's answers (or the story) from the reference.
int reference_part(const Args& args);

// The answer of one part to one request: compact JSON, keys sorted, or an error text without the
// "error: " prefix. A generator of golden expectations calls this with a Weights of its own.
Result<std::string> answer(std::string_view part, Mutation mutation,
                           const qent_core::json::Value& request, Weights& weights);

// Request readers; each returns the value or the message naming the bad key or element.
enum class Length { AtLeastOne, Exactly };
Result<std::vector<float>> vector(const qent_core::json::Value& request, std::string_view key,
                                  Length rule, size_t n = 0);
Result<Rows> rows(const qent_core::json::Value& request, std::string_view key, size_t columns);
Result<uint64_t> integer(const qent_core::json::Value& request, std::string_view key = "pos");
Result<uint64_t> layer(const qent_core::json::Value& request, size_t n_layers);
Result<std::vector<uint32_t>> sequence(const qent_core::json::Value& request, size_t vocab_size,
                                       size_t seq_len);

// ---- Story mode ----------------------------------------------------------------------------------

// Bytes of the story that do not form complete UTF-8 yet.
class Utf8Hold {
public:
    // Appends bytes and returns the text that is now complete; an invalid sequence becomes U+FFFD,
    // an incomplete one at the end is kept.
    std::string push(std::string_view bytes);
    // The rest, decoded lossily; the hold is left empty.
    std::string finish();
    const std::string& held() const { return held_; }

private:
    std::string held_;
};

struct Story {
    std::string prompt;
    uint64_t max_new = 64;
    uint64_t k = 1;
    Mutation mutation{};

    // The story's arguments (everything after the word "story"), or the argument error's message.
    static Result<Story> parse(const std::vector<std::string>& args, Mutation mutation);
    // Writes the story on standard output; the status to exit with (0 or 1).
    int tell(Weights& weights) const;
};

}  // namespace transformer_kolu::reference
