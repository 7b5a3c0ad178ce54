/*
 * Holds the model's shape as plain sizes and one classifier flag, and derives the per-head and
 * key/value widths from them.
 */
#pragma once
#include <cstddef>
#include <string>

namespace qent_core::config {

struct Config {
    size_t dim = 0;
    size_t hidden_dim = 0;
    size_t n_layers = 0;
    size_t n_heads = 0;
    size_t n_kv_heads = 0;
    size_t vocab_size = 0;
    size_t seq_len = 0;
    bool shared_classifier = true;

    size_t head_size() const { return dim / n_heads; }
    // Example: dim 8, n_heads 4, n_kv_heads 2 gives head_size 2 and kv_dim 4.
    size_t kv_dim() const { return (dim / n_heads) * n_kv_heads; }
    // "Config { dim: 64, hidden_dim: 172, ..., shared_classifier: true }"
    std::string debug() const;
    bool operator==(const Config&) const = default;
};

}  // namespace qent_core::config
