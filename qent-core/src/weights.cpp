/*
 * Converts between the text names of a model's weight tensors and WeightName values, and gives
 * each tensor's (rows, columns) from a Config. parse accepts the three whole-model names or
 * "layers.N.kind", where the kind must equal layer_kind_text of an entry in kAllKinds. text writes
 * a name back; a parsed name comes back the same except that a '+' or leading zeros in N are
 * dropped, so "layers.+03.wq" returns as "layers.3.wq".
 */
#include "qent_core/weights.hpp"

#include <array>
#include <limits>

namespace qent_core::weights {

namespace {

// The kinds parse tries in turn; a kind left out of this list can be written by text() but never
// parsed.
constexpr std::array<LayerKind, 9> kAllKinds{LayerKind::Wq, LayerKind::Wk,     LayerKind::Wv,
                                             LayerKind::Wo, LayerKind::W1,     LayerKind::W2,
                                             LayerKind::W3, LayerKind::RmsAtt, LayerKind::RmsFfn};

// Unsigned decimal with one optional leading '+', digits only, no overflow.
std::optional<size_t> parse_index(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    size_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return std::nullopt;
        size_t d = size_t(ch - '0');
        // The check comes before the multiply because v*10+d fits in size_t only when v <=
        // (max-d)/10, so on 64 bits "18446744073709551616" is refused instead of wrapping.
        if (v > (std::numeric_limits<size_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

const char* layer_kind_text(LayerKind k) {
    switch (k) {
        case LayerKind::Wq: return "wq";
        case LayerKind::Wk: return "wk";
        case LayerKind::Wv: return "wv";
        case LayerKind::Wo: return "wo";
        case LayerKind::W1: return "w1";
        case LayerKind::W2: return "w2";
        case LayerKind::W3: return "w3";
        case LayerKind::RmsAtt: return "rms_att";
        case LayerKind::RmsFfn: return "rms_ffn";
    }
    // Reached only for a value outside the enumerators; parse never matches this empty text, since
    // it compares only kinds from kAllKinds.
    return "";
}

std::optional<WeightName> WeightName::parse(std::string_view text) {
    if (text == "output") return output();
    if (text == "rms_final") return rms_final();
    if (text == "tok_embeddings") return tok_embeddings();
    constexpr std::string_view prefix = "layers.";
    if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view rest = text.substr(prefix.size());
    size_t dot = rest.find('.');
    // The split is at the first dot: "layers.3.wq" gives layer text "3" and kind "wq", while
    // "layers.3.wq.x" leaves kind "wq.x", which matches no kind.
    if (dot == std::string_view::npos) return std::nullopt;
    auto layer = parse_index(rest.substr(0, dot));
    if (!layer) return std::nullopt;
    std::string_view kind = rest.substr(dot + 1);
    for (LayerKind k : kAllKinds)
        if (kind == layer_kind_text(k)) return of_layer(*layer, k);
    return std::nullopt;
}

std::string WeightName::text() const {
    switch (kind) {
        case Kind::TokEmbeddings: return "tok_embeddings";
        case Kind::RmsFinal: return "rms_final";
        case Kind::Output: return "output";
        case Kind::Layer: break;
    }
    return "layers." + std::to_string(layer) + "." + layer_kind_text(layer_kind);
}

std::pair<size_t, size_t> WeightName::shape(const config::Config& c) const {
    switch (kind) {
        case Kind::TokEmbeddings:
        case Kind::Output: return {c.vocab_size, c.dim};
        case Kind::RmsFinal: return {1, c.dim};
        case Kind::Layer: break;
    }
    // Key and value projections have kv_dim rows rather than dim; each other layer matrix has dim
    // or hidden_dim on each side, and the norm weights are one row of dim.
    size_t kv = c.kv_dim();
    switch (layer_kind) {
        case LayerKind::Wq:
        case LayerKind::Wo: return {c.dim, c.dim};
        case LayerKind::Wk:
        case LayerKind::Wv: return {kv, c.dim};
        case LayerKind::W1:
        case LayerKind::W3: return {c.hidden_dim, c.dim};
        case LayerKind::W2: return {c.dim, c.hidden_dim};
        case LayerKind::RmsAtt:
        case LayerKind::RmsFfn: return {1, c.dim};
    }
    return {0, 0};
}

}  // namespace qent_core::weights
