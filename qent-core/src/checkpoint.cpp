/*
 * Builds a Checkpoint in one of three ways: from a full f32 buffer (from_parts), from an already
 * trimmed buffer (from_stored), or from 4-bit matrices plus f32 norms (from_quantized). Each first
 * validates the config, then checks the logical value count against Layout. After that, tensor()
 * maps a WeightName either to a span of data_ or to a q4 matrix reached through matrix().
 * FloatBuffer owns the float storage and sits on huge pages from 4 MiB on.
 */
#include "qent_core/checkpoint.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "checked.hpp"
#include "qent_core/fatal.hpp"
#include "qent_core/pages.hpp"

namespace qent_core::checkpoint {

using detail::add;
using detail::mul;
using weights::LayerKind;

namespace {

// From this size on, an array sits on huge pages.
constexpr size_t kMapAtLeast = size_t(4) << 20;

}  // namespace

// A count of zero gives an empty buffer with no allocation. The bound keeps n * sizeof(float) from
// overflowing, with at least kHugePage bytes to spare; failing it throws std::bad_alloc the way
// operator new would.
FloatBuffer FloatBuffer::uninitialized(size_t n) {
    FloatBuffer b;
    if (n == 0) return b;
    if (n > SIZE_MAX / sizeof(float) - pages::kHugePage) throw std::bad_alloc();
    // Cache-line aligned, so that rows of whole lines start on a line.
    void* p = pages::allocate(n * sizeof(float), kMapAtLeast);
    // From here data_ owns the memory, and Release returns it with std::free when the buffer is
    // destroyed.
    b.data_ = std::unique_ptr<float[], Release>(static_cast<float*>(p));
    b.size_ = n;
    return b;
}

// An empty span gives an empty buffer, and memcpy is skipped because both of its pointers may then
// be null.
FloatBuffer FloatBuffer::copy_of(std::span<const float> values) {
    FloatBuffer b = uninitialized(values.size());
    if (!values.empty()) std::memcpy(b.data(), values.data(), values.size_bytes());
    return b;
}

void FloatBuffer::Release::operator()(float* p) const { std::free(p); }

// Returns nullopt when n_heads is 0, or when any group's size or running offset overflows size_t.
// Groups follow file order, ending with two frequency tables of seq_len * head_size / 2 each. For
// example, dim 288 with 6 heads and 6 kv heads gives head_size 48 and kv_dim 288.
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
        // The && chain stops at the first overflow, and try_new then discards the whole layout.
        return mul(layers, a, n) && mul(n, b, n) && add(cursor, n, cursor);
    };
    bool ok = group(l.tok_embeddings, 1, c.vocab_size, c.dim) && group(l.rms_att, c.n_layers, c.dim, 1) &&
              group(l.wq, c.n_layers, c.dim, c.dim) && group(l.wk, c.n_layers, kv_dim, c.dim) &&
              group(l.wv, c.n_layers, kv_dim, c.dim) && group(l.wo, c.n_layers, c.dim, c.dim) &&
              group(l.rms_ffn, c.n_layers, c.dim, 1) && group(l.w1, c.n_layers, c.hidden_dim, c.dim) &&
              group(l.w2, c.n_layers, c.dim, c.hidden_dim) && group(l.w3, c.n_layers, c.hidden_dim, c.dim) &&
              group(l.rms_final, 1, c.dim, 1) && group(l.freq_start, 2, c.seq_len, head_size / 2);
    if (!ok) return std::nullopt;
    // total includes the frequency tables but not a classifier stored apart; check_len adds that.
    l.total = cursor;
    return l;
}

// Zero is checked for every field first, so the two modulo checks below never divide by zero.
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

// length counts every f32 value of the file, frequency tables included. A separate classifier
// raises the expected count by vocab_size * dim.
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

// Keeps only what tensor() reads: the first freq_start values and, for a separate classifier, the
// vocab_size * dim values that followed the frequency tables. logical_len_ still records the full
// input size.
Result<Checkpoint, quant::Error> Checkpoint::from_parts(const Config& c, std::vector<float> buffer) {
    if (auto s = validate_config(c); !s) return err(std::move(s).error());
    if (auto s = check_len(c, buffer.size()); !s) return err(std::move(s).error());
    // The dereference cannot fail, because check_len has already built a layout from the same
    // config.
    Layout layout = *Layout::try_new(c);
    size_t logical = buffer.size();
    // The frequency halves are never read: keep everything before them and the separate
    // classifier (which follows them) only.
    if (!c.shared_classifier)
        std::copy(buffer.begin() + std::ptrdiff_t(layout.total), buffer.end(),
                  buffer.begin() + std::ptrdiff_t(layout.freq_start));
    Checkpoint cp;
    cp.config_ = c;
    cp.layout_ = layout;
    cp.data_ = FloatBuffer::copy_of(std::span<const float>(buffer.data(), layout.freq_start + classifier_len(c)));
    cp.logical_len_ = logical;
    return cp;
}

// stored already lacks the frequency tables, so its size must be freq_start plus the classifier.
// logical_len is checked separately against the file's full count.
Result<Checkpoint, quant::Error> Checkpoint::from_stored(const Config& c, FloatBuffer stored, size_t logical_len) {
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

Result<Checkpoint, quant::Error> Checkpoint::from_stored(const Config& c, const std::vector<float>& stored,
                                                         size_t logical_len) {
    return from_stored(c, FloatBuffer::copy_of(stored), logical_len);
}

// A 4-bit tensor has no floats to point at, so asking it for f32() is fatal; its values are
// reached through row().
std::span<const float> Tensor::f32() const {
    if (q4_) fatal("a 4-bit matrix has no f32 values in place: read it by row");
    return values_;
}

// r is range-checked first. The row is then either dequantized by the q4 matrix or copied as cols_
// floats from the span, and out must hold cols_ floats.
void Tensor::row(size_t r, float* out) const {
    if (r >= rows_) fatal("row " + std::to_string(r) + " out of range: the tensor has " + std::to_string(rows_));
    if (q4_)
        q4_->row(r, out);
    else
        std::memcpy(out, values_.data() + r * cols_, cols_ * sizeof(float));
}

std::vector<float> Tensor::row(size_t r) const {
    std::vector<float> out(cols_);
    row(r, out.data());
    return out;
}

// Builds the whole tensor row by row, so a 4-bit matrix is dequantized in full into rows_ * cols_
// floats.
std::vector<float> Tensor::values() const {
    std::vector<float> out(rows_ * cols_);
    for (size_t r = 0; r < rows_; ++r) row(r, out.data() + r * cols_);
    return out;
}

// norms hold every rms_att, then every rms_ffn, then rms_final. matrices hold tok_embeddings, then
// seven runs of n_layers each in kind_index order. With 6 layers that is 13 * dim norm values and
// 43 matrices. filler may be null.
Result<Checkpoint, quant::Error> Checkpoint::from_quantized(const Config& c, FloatBuffer norms,
                                                            std::vector<q4::Matrix> matrices, size_t logical_len,
                                                            std::shared_ptr<const MatrixFiller> filler) {
    if (auto s = validate_config(c); !s) return err(std::move(s).error());
    if (auto s = check_len(c, logical_len); !s) return err(std::move(s).error());
    // Refused because matrix 0 serves as both tok_embeddings and the output classifier.
    if (!c.shared_classifier)
        return err(quant::Error::invalid_data("a 4-bit checkpoint shares its classifier with tok_embeddings"));
    // With L layers that means (2L + 1) * dim norm values and 1 + 7L matrices.
    const size_t want_norms = (2 * c.n_layers + 1) * c.dim, want_matrices = 1 + 7 * c.n_layers;
    if (norms.size() != want_norms || matrices.size() != want_matrices)
        return err(quant::Error::invalid_data("checkpoint parts mismatch: expected " + std::to_string(want_norms) +
                                              " norm values and " + std::to_string(want_matrices) +
                                              " matrices for this config, got " + std::to_string(norms.size()) +
                                              " and " + std::to_string(matrices.size())));
    Checkpoint cp;
    cp.config_ = c;
    cp.layout_ = *Layout::try_new(c);
    cp.data_ = std::move(norms);
    cp.matrices_ = std::move(matrices);
    cp.filler_ = std::move(filler);
    cp.logical_len_ = logical_len;
    return cp;
}

// Counts what is held in memory (the floats of data_ plus each matrix's bytes), not logical_len_.
size_t Checkpoint::bytes() const {
    size_t total = data_.size() * sizeof(float);
    for (const auto& m : matrices_) total += m.bytes();
    return total;
}

namespace {

// Gives a matrix kind its run within matrices_. The norm kinds fall to 7, but tensor() handles
// them before it calls this.
size_t kind_index(LayerKind k) {
    switch (k) {
        case LayerKind::Wq: return 0;
        case LayerKind::Wk: return 1;
        case LayerKind::Wv: return 2;
        case LayerKind::Wo: return 3;
        case LayerKind::W1: return 4;
        case LayerKind::W2: return 5;
        case LayerKind::W3: return 6;
        default: return 7;
    }
}

}  // namespace

// Every call hands the filler the array base and the index before returning the matrix, so the
// filler can write matrices_[index] in place. Without a filler, the matrices are used as they were
// given.
const q4::Matrix& Checkpoint::matrix(size_t index) const {
    // The vector's elements are not const objects: the filler writes their values in place.
    if (filler_) filler_->fill(const_cast<q4::Matrix*>(matrices_.data()), index);
    return matrices_[index];
}

// A layer index of n_layers or more is fatal. Otherwise the f32 offset is the group base plus
// layer * rows * cols; for example, wq of layer 2 starts at layout_.wq + 2 * dim * dim.
Tensor Checkpoint::tensor(const WeightName& name) const {
    const Config& c = config_;
    auto [rows, cols] = name.shape(c);
    if (name.kind == WeightName::Kind::Layer && name.layer >= c.n_layers)
        fatal("layer " + std::to_string(name.layer) + " out of range: checkpoint has " +
              std::to_string(c.n_layers) + " layers");
    if (quantized()) {
        // Norms in the file's order: every rms_att, every rms_ffn, rms_final.
        const size_t L = c.n_layers;
        const float* norms = data_.data();
        switch (name.kind) {
            case WeightName::Kind::TokEmbeddings:
            case WeightName::Kind::Output: return Tensor(matrix(0));
            case WeightName::Kind::RmsFinal: return Tensor({norms + 2 * L * c.dim, c.dim}, 1, c.dim);
            case WeightName::Kind::Layer:
                if (name.layer_kind == LayerKind::RmsAtt)
                    return Tensor({norms + name.layer * c.dim, c.dim}, 1, c.dim);
                if (name.layer_kind == LayerKind::RmsFfn)
                    return Tensor({norms + (L + name.layer) * c.dim, c.dim}, 1, c.dim);
                // Index 1 skips tok_embeddings, then comes the kind's run, then the layer. With 6
                // layers, w1 of layer 3 is 1 + 4 * 6 + 3 = 28.
                return Tensor(matrix(1 + kind_index(name.layer_kind) * L + name.layer));
        }
    }
    size_t offset = 0;
    switch (name.kind) {
        case WeightName::Kind::TokEmbeddings: offset = layout_.tok_embeddings; break;
        case WeightName::Kind::RmsFinal: offset = layout_.rms_final; break;
        case WeightName::Kind::Output:
            // Stored apart, the classifier follows rms_final in the kept buffer.
            offset = c.shared_classifier ? layout_.tok_embeddings : layout_.freq_start;
            break;
        case WeightName::Kind::Layer: {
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
    // This span lies within data_ only for the kept regions; the frequency tables were dropped,
    // and Output moved to freq_start.
    return Tensor(std::span<const float>(data_.data() + offset, rows * cols), rows, cols);
}

Tensor Checkpoint::tok_embeddings() const { return tensor(WeightName::tok_embeddings()); }
Tensor Checkpoint::wcls() const { return tensor(WeightName::output()); }
Tensor Checkpoint::wq(size_t l) const { return tensor(WeightName::of_layer(l, LayerKind::Wq)); }
Tensor Checkpoint::wk(size_t l) const { return tensor(WeightName::of_layer(l, LayerKind::Wk)); }
Tensor Checkpoint::wv(size_t l) const { return tensor(WeightName::of_layer(l, LayerKind::Wv)); }
Tensor Checkpoint::wo(size_t l) const { return tensor(WeightName::of_layer(l, LayerKind::Wo)); }
Tensor Checkpoint::w1(size_t l) const { return tensor(WeightName::of_layer(l, LayerKind::W1)); }
Tensor Checkpoint::w2(size_t l) const { return tensor(WeightName::of_layer(l, LayerKind::W2)); }
Tensor Checkpoint::w3(size_t l) const { return tensor(WeightName::of_layer(l, LayerKind::W3)); }
// The norm accessors can call f32() in both storage forms, because norms are always held as plain
// floats in data_.
std::span<const float> Checkpoint::rms_final() const { return tensor(WeightName::rms_final()).f32(); }
std::span<const float> Checkpoint::rms_att(size_t l) const {
    return tensor(WeightName::of_layer(l, LayerKind::RmsAtt)).f32();
}
std::span<const float> Checkpoint::rms_ffn(size_t l) const {
    return tensor(WeightName::of_layer(l, LayerKind::RmsFfn)).f32();
}

}  // namespace qent_core::checkpoint
