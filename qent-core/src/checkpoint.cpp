#include "qent_core/checkpoint.hpp"

#include "fatal.hpp"

namespace qent_core::checkpoint {

using detail::add;
using detail::mul;
using weights::LayerKind;

std::optional<Layout> Layout::try_new(const Config& c) {
    if (c.n_heads == 0) return std::nullopt;
    size_t head_size = c.dim / c.n_heads;
    size_t kv_dim = 0;
    if (!mul(head_size, c.n_kv_heads, kv_dim)) return std::nullopt;
    Layout l;
    size_t cursor = 0;
    // Each group: its offset is the running cursor, then the cursor moves past n_layers * a * b.
    auto group = [&](size_t& offset, size_t layers, size_t a, size_t b) {
        offset = cursor;
        size_t n = 0;
        return mul(layers, a, n) && mul(n, b, n) && add(cursor, n, cursor);
    };
    bool ok = group(l.tok_embeddings, 1, c.vocab_size, c.dim) && group(l.rms_att, c.n_layers, c.dim, 1) &&
              group(l.wq, c.n_layers, c.dim, c.dim) && group(l.wk, c.n_layers, kv_dim, c.dim) &&
              group(l.wv, c.n_layers, kv_dim, c.dim) && group(l.wo, c.n_layers, c.dim, c.dim) &&
              group(l.rms_ffn, c.n_layers, c.dim, 1) && group(l.w1, c.n_layers, c.hidden_dim, c.dim) &&
              group(l.w2, c.n_layers, c.dim, c.hidden_dim) && group(l.w3, c.n_layers, c.hidden_dim, c.dim) &&
              group(l.rms_final, 1, c.dim, 1) && group(l.freq_start, 2, c.seq_len, head_size / 2);
    if (!ok) return std::nullopt;
    l.total = cursor;
    return l;
}

Status<quant::Error> validate_config(const Config& c) {
    const std::pair<const char*, size_t> fields[] = {
        {"dim", c.dim},         {"hidden_dim", c.hidden_dim}, {"n_layers", c.n_layers},
        {"n_heads", c.n_heads}, {"n_kv_heads", c.n_kv_heads}, {"vocab_size", c.vocab_size},
        {"seq_len", c.seq_len}};
    for (const auto& [name, v] : fields)
        if (v == 0)
            return err(quant::Error::invalid_data(std::string("invalid checkpoint config: ") + name +
                                                  " must be positive, got 0"));
    if (c.dim % c.n_heads != 0)
        return err(quant::Error::invalid_data("invalid checkpoint config: dim " + std::to_string(c.dim) +
                                              " is not divisible by n_heads " + std::to_string(c.n_heads)));
    if (c.n_heads % c.n_kv_heads != 0)
        return err(quant::Error::invalid_data("invalid checkpoint config: n_heads " + std::to_string(c.n_heads) +
                                              " is not divisible by n_kv_heads " +
                                              std::to_string(c.n_kv_heads)));
    return Unit{};
}

namespace {

quant::Error overflow_error(const Config& c) {
    return quant::Error::invalid_data("invalid checkpoint config: tensor sizes overflow for this config: " +
                                      c.debug());
}

// The classifier's length when it is stored apart from tok_embeddings, else 0.
size_t classifier_len(const Config& c) { return c.shared_classifier ? 0 : c.vocab_size * c.dim; }

}  // namespace

Status<quant::Error> check_len(const Config& c, size_t length) {
    auto layout = Layout::try_new(c);
    if (!layout) return err(overflow_error(c));
    size_t expected = layout->total;
    if (!c.shared_classifier) {
        size_t cls = 0;
        if (!mul(c.vocab_size, c.dim, cls) || !add(expected, cls, expected)) return err(overflow_error(c));
    }
    if (length != expected)
        return err(quant::Error::invalid_data("checkpoint size mismatch: expected " + std::to_string(expected) +
                                              " f32 values for this config, got " + std::to_string(length)));
    return Unit{};
}

Result<Checkpoint, quant::Error> Checkpoint::from_parts(const Config& c, std::vector<float> buffer) {
    if (auto s = validate_config(c); !s) return err(std::move(s).error());
    if (auto s = check_len(c, buffer.size()); !s) return err(std::move(s).error());
    Layout layout = *Layout::try_new(c);
    size_t logical = buffer.size();
    // The frequency halves are never read: keep everything before them and the separate
    // classifier (which follows them) only.
    if (!c.shared_classifier)
        std::copy(buffer.begin() + std::ptrdiff_t(layout.total), buffer.end(),
                  buffer.begin() + std::ptrdiff_t(layout.freq_start));
    buffer.resize(layout.freq_start + classifier_len(c));
    buffer.shrink_to_fit();
    Checkpoint cp;
    cp.config_ = c;
    cp.layout_ = layout;
    cp.data_ = std::move(buffer);
    cp.logical_len_ = logical;
    return cp;
}

Result<Checkpoint, quant::Error> Checkpoint::from_stored(const Config& c, std::vector<float> stored,
                                                         size_t logical_len) {
    if (auto s = validate_config(c); !s) return err(std::move(s).error());
    if (auto s = check_len(c, logical_len); !s) return err(std::move(s).error());
    Layout layout = *Layout::try_new(c);
    size_t expected = layout.freq_start + classifier_len(c);
    if (stored.size() != expected)
        return err(quant::Error::invalid_data("checkpoint size mismatch: expected " + std::to_string(expected) +
                                              " stored f32 values for this config, got " +
                                              std::to_string(stored.size())));
    Checkpoint cp;
    cp.config_ = c;
    cp.layout_ = layout;
    cp.data_ = std::move(stored);
    cp.logical_len_ = logical_len;
    return cp;
}

std::span<const float> Checkpoint::tensor(const WeightName& name) const {
    const Config& c = config_;
    auto [rows, cols] = name.shape(c);
    size_t offset = 0;
    switch (name.kind) {
        case WeightName::Kind::TokEmbeddings: offset = layout_.tok_embeddings; break;
        case WeightName::Kind::RmsFinal: offset = layout_.rms_final; break;
        case WeightName::Kind::Output:
            // Stored apart, the classifier follows rms_final in the kept buffer.
            offset = c.shared_classifier ? layout_.tok_embeddings : layout_.freq_start;
            break;
        case WeightName::Kind::Layer: {
            if (name.layer >= c.n_layers)
                detail::fatal("layer " + std::to_string(name.layer) + " out of range: checkpoint has " +
                              std::to_string(c.n_layers) + " layers");
            size_t base = 0;
            switch (name.layer_kind) {
                case LayerKind::Wq: base = layout_.wq; break;
                case LayerKind::Wk: base = layout_.wk; break;
                case LayerKind::Wv: base = layout_.wv; break;
                case LayerKind::Wo: base = layout_.wo; break;
                case LayerKind::W1: base = layout_.w1; break;
                case LayerKind::W2: base = layout_.w2; break;
                case LayerKind::W3: base = layout_.w3; break;
                case LayerKind::RmsAtt: base = layout_.rms_att; break;
                case LayerKind::RmsFfn: base = layout_.rms_ffn; break;
            }
            offset = base + name.layer * rows * cols;
            break;
        }
    }
    return std::span<const float>(data_.data() + offset, rows * cols);
}

std::span<const float> Checkpoint::tok_embeddings() const { return tensor(WeightName::tok_embeddings()); }
std::span<const float> Checkpoint::rms_final() const { return tensor(WeightName::rms_final()); }
std::span<const float> Checkpoint::wcls() const { return tensor(WeightName::output()); }
std::span<const float> Checkpoint::wq(size_t l) const { return tensor(WeightName::of_layer(l, LayerKind::Wq)); }
std::span<const float> Checkpoint::wk(size_t l) const { return tensor(WeightName::of_layer(l, LayerKind::Wk)); }
std::span<const float> Checkpoint::wv(size_t l) const { return tensor(WeightName::of_layer(l, LayerKind::Wv)); }
std::span<const float> Checkpoint::wo(size_t l) const { return tensor(WeightName::of_layer(l, LayerKind::Wo)); }
std::span<const float> Checkpoint::w1(size_t l) const { return tensor(WeightName::of_layer(l, LayerKind::W1)); }
std::span<const float> Checkpoint::w2(size_t l) const { return tensor(WeightName::of_layer(l, LayerKind::W2)); }
std::span<const float> Checkpoint::w3(size_t l) const { return tensor(WeightName::of_layer(l, LayerKind::W3)); }
std::span<const float> Checkpoint::rms_att(size_t l) const {
    return tensor(WeightName::of_layer(l, LayerKind::RmsAtt));
}
std::span<const float> Checkpoint::rms_ffn(size_t l) const {
    return tensor(WeightName::of_layer(l, LayerKind::RmsFfn));
}

}  // namespace qent_core::checkpoint
