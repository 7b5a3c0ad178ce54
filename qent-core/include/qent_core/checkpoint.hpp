#pragma once
// The model as one validated configuration plus one flat f32 buffer with a fixed place per tensor.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qent_core/config.hpp"
#include "qent_core/quant_error.hpp"
#include "qent_core/result.hpp"
#include "qent_core/weights.hpp"

namespace qent_core::checkpoint {

using config::Config;
using weights::WeightName;

// Offsets (in f32 elements) of each tensor group in the flat buffer.
struct Layout {
    size_t tok_embeddings = 0, rms_att = 0, wq = 0, wk = 0, wv = 0, wo = 0, rms_ffn = 0, w1 = 0,
           w2 = 0, w3 = 0, rms_final = 0;
    size_t freq_start = 0;  // end of rms_final: where the two (never stored) frequency halves start
    size_t total = 0;       // end of the frequency halves
    static std::optional<Layout> try_new(const Config& c);
};

Status<quant::Error> validate_config(const Config& c);
Status<quant::Error> check_len(const Config& c, size_t length);

class Checkpoint {
public:
    // `buffer` holds the whole layout (frequency halves included, as zeros).
    static Result<Checkpoint, quant::Error> from_parts(const Config& c, std::vector<float> buffer);
    // The loader's form: the buffer ends at rms_final; `logical_len` is the full layout length,
    // checked as from_parts checks it. The frequency halves are zeros nobody reads, so they are
    // never materialised.
    static Result<Checkpoint, quant::Error> from_stored(const Config& c, std::vector<float> stored,
                                                        size_t logical_len);

    const Config& config() const { return config_; }
    // Stops the program for a layer not below n_layers.
    std::span<const float> tensor(const WeightName& name) const;

    std::span<const float> tok_embeddings() const;
    std::span<const float> rms_final() const;
    std::span<const float> wcls() const;
    std::span<const float> wq(size_t layer) const;
    std::span<const float> wk(size_t layer) const;
    std::span<const float> wv(size_t layer) const;
    std::span<const float> wo(size_t layer) const;
    std::span<const float> w1(size_t layer) const;
    std::span<const float> w2(size_t layer) const;
    std::span<const float> w3(size_t layer) const;
    std::span<const float> rms_att(size_t layer) const;
    std::span<const float> rms_ffn(size_t layer) const;

    size_t logical_len() const { return logical_len_; }
    const std::vector<float>& stored() const { return data_; }

private:
    Config config_;
    Layout layout_;
    std::vector<float> data_;
    size_t logical_len_ = 0;
};

}  // namespace qent_core::checkpoint
