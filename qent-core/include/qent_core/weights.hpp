/*
 * WeightName names one tensor of a checkpoint: a top-level kind, or a layer index together with a
 * LayerKind. parse and text convert to and from names like "layers.3.wq", and shape gives (rows,
 * cols) under a config. The non-layer factories fix layer at 0 and layer_kind at Wq, so the
 * defaulted equality compares two such names the same way however they were made.
 */
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qent_core/config.hpp"

namespace qent_core::weights {

enum class LayerKind { Wq, Wk, Wv, Wo, W1, W2, W3, RmsAtt, RmsFfn };

struct WeightName {
    enum class Kind { TokEmbeddings, Layer, RmsFinal, Output };
    Kind kind = Kind::TokEmbeddings;
    size_t layer = 0;                   // Layer only
    LayerKind layer_kind = LayerKind::Wq;  // Layer only

    static WeightName tok_embeddings() { return {Kind::TokEmbeddings, 0, LayerKind::Wq}; }
    static WeightName rms_final() { return {Kind::RmsFinal, 0, LayerKind::Wq}; }
    static WeightName output() { return {Kind::Output, 0, LayerKind::Wq}; }
    static WeightName of_layer(size_t layer, LayerKind k) { return {Kind::Layer, layer, k}; }

    static std::optional<WeightName> parse(std::string_view text);
    std::string text() const;  // "tok_embeddings", "layers.3.wq", ...
    std::pair<size_t, size_t> shape(const config::Config& c) const;  // (rows, cols)
    bool operator==(const WeightName&) const = default;
};

const char* layer_kind_text(LayerKind k);

}  // namespace qent_core::weights
