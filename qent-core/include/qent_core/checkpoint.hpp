#pragma once
// The model as one validated configuration and its tensors by name. The weights loader keeps the
// matrices 4-bit as the file stores them (q4::Matrix) and the norm vectors as f32; a checkpoint
// built from one flat f32 buffer (from_parts) keeps every tensor as f32.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qent_core/config.hpp"
#include "qent_core/q4.hpp"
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

// An owned f32 array whose elements start out uninitialised: the loader writes every element once,
// so nothing is filled twice. Large arrays sit on 2 MiB boundaries, advised for huge pages.
class FloatBuffer {
public:
    FloatBuffer() = default;
    // Throws std::bad_alloc when the memory cannot be had.
    static FloatBuffer uninitialized(size_t n);
    static FloatBuffer copy_of(std::span<const float> values);

    FloatBuffer(const FloatBuffer& other) : FloatBuffer(copy_of(other.span())) {}
    FloatBuffer& operator=(const FloatBuffer& other) {
        if (this != &other) *this = copy_of(other.span());
        return *this;
    }
    FloatBuffer(FloatBuffer&&) noexcept = default;
    FloatBuffer& operator=(FloatBuffer&&) noexcept = default;

    float* data() { return data_.get(); }
    const float* data() const { return data_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    float& operator[](size_t i) { return data_[i]; }
    const float& operator[](size_t i) const { return data_[i]; }
    float* begin() { return data(); }
    float* end() { return data() + size_; }
    const float* begin() const { return data(); }
    const float* end() const { return data() + size_; }
    std::span<const float> span() const { return {data(), size_}; }

private:
    struct Release {
        void operator()(float* p) const;
    };
    std::unique_ptr<float[], Release> data_;
    size_t size_ = 0;
};

// A read-only view of one tensor: f32 values in place, or a 4-bit matrix. Valid while its
// checkpoint lives.
class Tensor {
public:
    Tensor(std::span<const float> values, size_t rows, size_t cols) : values_(values), rows_(rows), cols_(cols) {}
    explicit Tensor(const q4::Matrix& m) : q4_(&m), rows_(m.rows()), cols_(m.cols()) {}

    size_t rows() const { return rows_; }
    size_t cols() const { return cols_; }
    size_t size() const { return rows_ * cols_; }
    // The 4-bit matrix, or null for f32 values.
    const q4::Matrix* quantized() const { return q4_; }
    // The f32 values in place; stops the program for a 4-bit matrix (use row or values).
    std::span<const float> f32() const;
    // Row r as f32 values, made on demand for a 4-bit matrix (r below rows).
    void row(size_t r, float* out) const;
    std::vector<float> row(size_t r) const;
    // Every row in order.
    std::vector<float> values() const;

private:
    const q4::Matrix* q4_ = nullptr;
    std::span<const float> values_;
    size_t rows_ = 0, cols_ = 0;
};

// Fills a checkpoint's matrices as they are first asked for (the loader's: it unpacks each from the
// bytes it read).
class MatrixFiller {
public:
    virtual ~MatrixFiller() = default;
    // Matrix `index` of `matrices` (the file's order) holds its values once this returns. Safe to
    // call from several threads at once; only the first call for an index does the work.
    virtual void fill(q4::Matrix* matrices, size_t index) const = 0;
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
    static Result<Checkpoint, quant::Error> from_stored(const Config& c, FloatBuffer stored, size_t logical_len);
    static Result<Checkpoint, quant::Error> from_stored(const Config& c, const std::vector<float>& stored,
                                                        size_t logical_len);
    // The loader's form: `norms` holds every rms_att, every rms_ffn, then rms_final (the file's
    // order); `matrices` holds tok_embeddings, then every wq, wk, wv, wo, w1, w2, w3 by layer (the
    // file's order). `logical_len` is checked as from_parts checks a buffer's length. With a
    // filler, the matrices' values are made by it as each is first asked for.
    static Result<Checkpoint, quant::Error> from_quantized(const Config& c, FloatBuffer norms,
                                                           std::vector<q4::Matrix> matrices, size_t logical_len,
                                                           std::shared_ptr<const MatrixFiller> filler = nullptr);

    const Config& config() const { return config_; }
    // Stops the program for a layer not below n_layers.
    Tensor tensor(const WeightName& name) const;

    Tensor tok_embeddings() const;
    Tensor wcls() const;
    Tensor wq(size_t layer) const;
    Tensor wk(size_t layer) const;
    Tensor wv(size_t layer) const;
    Tensor wo(size_t layer) const;
    Tensor w1(size_t layer) const;
    Tensor w2(size_t layer) const;
    Tensor w3(size_t layer) const;
    // The norm vectors are f32 in every checkpoint.
    std::span<const float> rms_final() const;
    std::span<const float> rms_att(size_t layer) const;
    std::span<const float> rms_ffn(size_t layer) const;

    size_t logical_len() const { return logical_len_; }
    // The f32 values kept: every tensor for from_parts, the norm vectors for a loaded file.
    const FloatBuffer& stored() const { return data_; }
    // Whether the matrices are kept 4-bit.
    bool quantized() const { return !matrices_.empty(); }
    // Memory held by the tensors, in bytes.
    size_t bytes() const;

private:
    Config config_;
    Layout layout_;
    FloatBuffer data_;
    std::vector<q4::Matrix> matrices_;  // never resized once made, so a filler may write into them
    std::shared_ptr<const MatrixFiller> filler_;
    size_t logical_len_ = 0;
    const q4::Matrix& matrix(size_t index) const;
};

}  // namespace qent_core::checkpoint
