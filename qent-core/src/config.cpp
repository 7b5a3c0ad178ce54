/*
 * Renders a Config's seven size fields and its shared_classifier flag as one line of debug text,
 * writing the flag as true or false.
 */
#include "qent_core/config.hpp"

namespace qent_core::config {

std::string Config::debug() const {
    auto n = [](size_t v) { return std::to_string(v); };
    return "Config { dim: " + n(dim) + ", hidden_dim: " + n(hidden_dim) + ", n_layers: " + n(n_layers) +
           ", n_heads: " + n(n_heads) + ", n_kv_heads: " + n(n_kv_heads) + ", vocab_size: " + n(vocab_size) +
           ", seq_len: " + n(seq_len) + ", shared_classifier: " + (shared_classifier ? "true" : "false") + " }";
}

}  // namespace qent_core::config
