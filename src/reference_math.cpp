// The reference arithmetic: every value f32, every sum sequential in ascending index order.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <algorithm>
#include <cstdint>

#include "qent_core/cpu.hpp"
#include "qent_core/fatal.hpp"
#include "qent_core/parts.hpp"
#include "qent_core/q4.hpp"
#include "reference.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
// Defined only when compiling for x86-64; it gates the AVX2 tiles, the group dispatch and the
// run-time `have_avx2` check below, so other targets always take the one-row-at-a-time loops.
#define KOLU_HAVE_AVX2_PATH 1
#endif

namespace transformer_kolu::reference {

namespace {

// Reports a broken caller contract through qent_core::fatal; declared [[noreturn]], so callers
// rely on it never coming back after an out-of-range size or index.
[[noreturn]] void broken(const char* what) {
    qent_core::fatal(std::string("reference arithmetic: broken precondition: ") + what);
}

// Seeding a running maximum with -inf and folding with this skips NaN entries: the maximum of
// {NaN, 2, 1} is 2. Only when every entry is NaN does the fold stay at -inf.
float fmax_nan(float a, float b) { return std::fmax(a, b); }  // the non-NaN one when one is NaN

// The reference order of every product: for each row, the sum starts at 0 and adds row[j] * x[j]
// for j ascending, rounding each product and each sum to f32. Both SIMD paths must reproduce
// exactly these operations.
void matvec_plain(float* out, const float* w, const float* x, size_t rows, size_t cols) {
    for (size_t r = 0; r < rows; ++r) {
        const float* row = w + r * cols;
        float acc = 0.0f;
        for (size_t j = 0; j < cols; ++j) acc = acc + row[j] * x[j];
        out[r] = acc;
    }
}

#ifdef KOLU_HAVE_AVX2_PATH
// Columns j .. j+7 of rows r0 .. r0+7 as eight vectors, lane i holding row i. Rows i and i+4 share
// a register from the load on (halves inserted from memory), so only in-lane shuffles remain.
__attribute__((target("avx2"))) inline void load_transposed(const float* w, size_t cols, size_t j,
                                                             __m256 c[8]) {
    // Each half handles four columns (j+4*half .. j+4*half+3). Register a0 holds row 0 in its low
    // 128 bits and row 4 in its high ones, a1 rows 1 and 5, and so on. Reads reach column j+7 of
    // rows 0..7, so the caller needs j + 8 <= cols.
    for (int half = 0; half < 2; ++half) {
        const float* p = w + j + 4 * half;
        __m256 a0 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 0 * cols)),
                                         _mm_loadu_ps(p + 4 * cols), 1);
        __m256 a1 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 1 * cols)),
                                         _mm_loadu_ps(p + 5 * cols), 1);
        __m256 a2 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 2 * cols)),
                                         _mm_loadu_ps(p + 6 * cols), 1);
        __m256 a3 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 3 * cols)),
                                         _mm_loadu_ps(p + 7 * cols), 1);
        // Within each 128-bit lane, unpacklo of a0, a1 gives r0c0 r1c0 r0c1 r1c1 and unpackhi
        // gives the c2/c3 pairs. The same holds for rows 2/3 (and 4..7 in the high lane).
        __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpackhi_ps(a0, a1);
        __m256 t2 = _mm256_unpacklo_ps(a2, a3), t3 = _mm256_unpackhi_ps(a2, a3);
        // Mask 0x44 takes elements 0,1 of t0 and 0,1 of t2, giving r0c0 r1c0 r2c0 r3c0 | r4c0 ..
        // r7c0; 0xEE takes elements 2,3, giving column 1. So c[4*half+k] is column j+4*half+k with
        // lane i holding row i.
        c[4 * half + 0] = _mm256_shuffle_ps(t0, t2, 0x44);
        c[4 * half + 1] = _mm256_shuffle_ps(t0, t2, 0xEE);
        c[4 * half + 2] = _mm256_shuffle_ps(t1, t3, 0x44);
        c[4 * half + 3] = _mm256_shuffle_ps(t1, t3, 0xEE);
    }
}

// R blocks of 8 rows against N vectors: each 8x8 tile of w is transposed once and applied to every
// vector. Lane i of an accumulator is one row's sum, taken column by column (mul, then add); the
// R x N chains are independent, which hides the latency of the additions. The next rows are
// prefetched while these are summed.
template <int R, int N>
__attribute__((target("avx2"))) size_t matvec_tiles(float* const* outs, const float* w,
                                                    const float* const* xs, size_t rows,
                                                    size_t cols) {
    // c8 is cols rounded down to a multiple of 8: cols 70 gives 64 columns through the tiles and a
    // scalar tail of 6.
    const size_t c8 = cols & ~size_t(7);
    const size_t span = size_t(R) * 8 * cols;  // floats of one group of row blocks
    // steps is clamped to 1 so the division below stays defined when cols < 8 and the tile loop
    // does no column steps.
    const size_t steps = c8 / 8 ? c8 / 8 : 1;
    const size_t lines = (span * 4 + 63) / 64;
    // The next group's cache lines are spread evenly over the column steps. Example: R=1, cols=64
    // gives span 512 floats = 2048 bytes = 32 lines, 8 steps, 4 lines prefetched per step.
    const size_t per_step = (lines + steps - 1) / steps;
    size_t r = 0;
    // Covers only whole groups of 8*R rows; the returned r tells the caller where its own handling
    // must begin.
    for (; r + 8 * R <= rows; r += 8 * R) {
        const float* wr = w + r * cols;
        const char* next = reinterpret_cast<const char*>(wr + span);
        // Prefetching happens only when a whole further group exists, so the prefetched addresses
        // stay inside the matrix.
        const bool prefetch = r + 16 * R <= rows;
        __m256 acc[R][N];
#pragma GCC unroll 16
        for (int b = 0; b < R; ++b)
#pragma GCC unroll 16
            for (int n = 0; n < N; ++n) acc[b][n] = _mm256_setzero_ps();
        // Columns are consumed in ascending order and each lane adds mul(c[k], x[j+k]) to its sum
        // separately. Each lane therefore repeats matvec_plain's operations for its row, starting
        // from the same 0.
        for (size_t j = 0, step = 0; j < c8; j += 8, ++step) {
            if (prefetch)
                for (size_t l = step * per_step; l < (step + 1) * per_step && l < lines; ++l)
                    _mm_prefetch(next + l * 64, _MM_HINT_T0);
#pragma GCC unroll 16
            for (int b = 0; b < R; ++b) {
                __m256 c[8];
                load_transposed(wr + size_t(b) * 8 * cols, cols, j, c);
#pragma GCC unroll 8
                for (int k = 0; k < 8; ++k)
#pragma GCC unroll 16
                    for (int n = 0; n < N; ++n)
                        acc[b][n] = _mm256_add_ps(acc[b][n],
                                                  _mm256_mul_ps(c[k], _mm256_set1_ps(xs[n][j + k])));
            }
        }
        // Lane sums are spilled and finished in scalar code: the columns c8..cols-1 are added in
        // ascending order onto each lane's value. This keeps the same order as matvec_plain, which
        // makes the tiled result bit-identical.
        for (int b = 0; b < R; ++b)
            for (int n = 0; n < N; ++n) {
                alignas(32) float a[8];
                _mm256_store_ps(a, acc[b][n]);
                for (size_t i = 0; i < 8; ++i) {
                    const float* row = wr + (size_t(b) * 8 + i) * cols;
                    float s = a[i];
                    for (size_t j = c8; j < cols; ++j) s = s + row[j] * xs[n][j];
                    outs[n][r + size_t(b) * 8 + i] = s;
                }
            }
    }
    // r is a multiple of 8*R, at most rows; rows beyond it were not written.
    return r;
}

// All rows of w against N vectors: wide groups first, then single blocks, then the last rows one
// at a time.
template <int R, int N>
void matvec_group(float* const* outs, const float* w, const float* const* xs, size_t rows,
                  size_t cols) {
    // Example R=4, rows=45: the four-block tiles cover rows 0..31, the single-block tiles rows
    // 32..39, and the plain loop rows 40..44.
    size_t r = matvec_tiles<R, N>(outs, w, xs, rows, cols);
    if (R > 1 && r < rows) {
        float* o[N];
        for (int n = 0; n < N; ++n) o[n] = outs[n] + r;
        r += matvec_tiles<1, N>(o, w + r * cols, xs, rows - r, cols);
    }
    // The plain remainder reuses the same xs vectors; when r == rows the loop runs over zero rows
    // and writes nothing.
    for (int n = 0; n < N; ++n) matvec_plain(outs[n] + r, w + r * cols, xs[n], rows - r, cols);
}

using qent_core::cpu::have_avx2;
#endif

// outs[n] = w · xs[n] for n < count, bit-identical to matvec_plain on each.
void matvec_many(float* const* outs, const float* w, const float* const* xs, size_t count,
                 size_t rows, size_t cols, bool plain) {
#ifdef KOLU_HAVE_AVX2_PATH
    // `plain` forces the scalar loop even on AVX2 machines; both paths give the same bits, so the
    // switch changes only speed.
    if (!plain && have_avx2()) {
        size_t n = 0;
        // Vectors go four at a time with one 8-row block each. The leftover 3, 2 or 1 vectors use
        // 1, 2 or 4 blocks, keeping R x N accumulators at three or four. Example count=7: one
        // group of 4, then the case-3 group.
        for (; n + 4 <= count; n += 4) matvec_group<1, 4>(outs + n, w, xs + n, rows, cols);
        switch (count - n) {
            case 3: matvec_group<1, 3>(outs + n, w, xs + n, rows, cols); break;
            case 2: matvec_group<2, 2>(outs + n, w, xs + n, rows, cols); break;
            case 1: matvec_group<4, 1>(outs + n, w, xs + n, rows, cols); break;
            default: break;
        }
        return;
    }
#endif
    for (size_t n = 0; n < count; ++n) matvec_plain(outs[n], w, xs[n], rows, cols);
}

// outs[n] = w · xs[n] for n < count, whether w is kept 4-bit or as f32.
void product(const Tensor& w, const float* const* xs, float* const* outs, size_t count, bool plain) {
    // A 4-bit matrix goes to qent_core::q4; the f32 path below is used only when the tensor has no
    // quantized form.
    if (const auto* q = w.quantized()) {
        if (plain)
            for (size_t n = 0; n < count; ++n) qent_core::q4::matvec_f32_plain(*q, xs[n], outs[n]);
        else
            qent_core::q4::matvec_f32(*q, xs, outs, count);
        return;
    }
    matvec_many(outs, w.f32().data(), xs, count, w.rows(), w.cols(), plain);
}

// Every row of xs through the same matrix; each result holds w.rows() values.
Rows project(const Tensor& w, const Rows& xs, bool plain) {
    // Each output row is sized w.rows() up front so the products can write straight into the
    // vectors' storage through the pointer arrays.
    Rows out(xs.size(), std::vector<float>(w.rows()));
    std::vector<float*> o(xs.size());
    std::vector<const float*> x(xs.size());
    for (size_t p = 0; p < xs.size(); ++p) {
        // A row shorter than w.cols() would be read past its end, so it stops the program. Longer
        // rows are accepted.
        if (xs[p].size() < w.cols()) broken("a projected vector is shorter than the matrix's columns");
        o[p] = out[p].data();
        x[p] = xs[p].data();
    }
    product(w, x.data(), o.data(), xs.size(), plain);
    return out;
}

std::vector<float> project1(const Tensor& w, std::span<const float> x, bool plain) {
    if (x.size() < w.cols()) broken("matrix and vector sizes disagree");
    std::vector<float> out(w.rows());
    matvec(out.data(), w, x.data(), plain);
    return out;
}

// Steps 1-4 of attention over `count` key/value rows given by pointer, each at least len q long.
void attend(const F32Math& m, std::span<const float> q, const float* const* keys,
            const float* const* values, size_t count, float* out) {
    // The divisor is the square root of the query length: a head size of 64 divides every dot
    // product by 8.
    const size_t n = q.size();
    const float scale = std::sqrt(static_cast<float>(n));
    std::vector<float> score(count);
    for (size_t t = 0; t < count; ++t) {
        float s = 0.0f;
        for (size_t j = 0; j < n; ++j) s = s + q[j] * keys[t][j];
        // Division by the rounded square root, not multiplication by its reciprocal. generate's
        // cached path divides the same way, so the two agree.
        if (m.mutation.code != Mutation::NoAttentionScale) s = s / scale;
        score[t] = s;
    }
    m.softmax(score);
    // With count 0 the softmax leaves the empty scores alone and out stays all zeros.
    for (size_t d = 0; d < n; ++d) out[d] = 0.0f;
    for (size_t t = 0; t < count; ++t) {
        const float wt = score[t];
        const float* v = values[t];
        for (size_t d = 0; d < n; ++d) out[d] = out[d] + wt * v[d];
    }
}

// generate's keys and values, per layer and position. The keys of one key/value head sit in
// blocks of kLanes positions, element j of the block's positions side by side, so the scores of
// kLanes positions form together: one lane per position, each dot product in ascending j, every
// product rounded before it is added (the plain loop's order and rounding).
class KvCache {
public:
    // Positions per key block. The key store holds blocks*kLanes slots per head, so the last block
    // may have lanes past `positions`; calloc leaves those lanes zero.
    static constexpr size_t kLanes = 8;
    // A GCC vector type of eight floats; +, * and scalar-times-vector act lane by lane, each
    // rounded like the scalar operation.
    typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));

    // Zero-filled; throws std::bad_alloc.
    KvCache(size_t layers, size_t kv_heads, size_t head_size, size_t positions)
        : kv_heads_(kv_heads), hs_(head_size), positions_(positions),
          blocks_((positions + kLanes - 1) / kLanes),
          keys_(alloc(layers * kv_heads * blocks_ * kLanes * head_size)),
          values_(alloc(layers * positions * kv_heads * head_size)) {}

    // Values sit per layer and position as one kv_dim-long row (all kv heads side by side), so
    // generate's wv product can write into this pointer directly.
    float* value(size_t layer, size_t pos) { return values_.get() + (layer * positions_ + pos) * kv_heads_ * hs_; }

    // Element j of head g's key goes to lane pos % kLanes of block pos / kLanes. Example: pos 13
    // lands in block 1, lane 5, at offsets j*8+5.
    void put_key(size_t layer, size_t pos, const float* k) {
        for (size_t g = 0; g < kv_heads_; ++g) {
            float* block = key_block(layer, g, pos / kLanes);
            for (size_t j = 0; j < hs_; ++j) block[j * kLanes + pos % kLanes] = k[g * hs_ + j];
        }
    }

    // score[t] = q · key t of head g, for t < count (score holds count rounded up to kLanes).
    void scores(size_t layer, size_t g, const float* q, size_t count, float* score) const {
        // Whole blocks are computed even when count is not a multiple of kLanes; the extra lanes
        // are summed but not copied out.
        for (size_t b = 0; b * kLanes < count; ++b) {
            const float* block = key_block(layer, g, b);
            Lanes acc = {};
            for (size_t j = 0; j < hs_; ++j) {
                Lanes k;
                __builtin_memcpy(&k, block + j * kLanes, sizeof k);
                // Lane t gets acc + q[j]*key_t[j], j ascending from 0: the same sequence as
                // attend's scalar dot product.
                acc = acc + q[j] * k;
            }
            // Only the lanes below count are copied, so score needs room for count values.
            const size_t n = std::min(kLanes, count - b * kLanes);
            __builtin_memcpy(score + b * kLanes, &acc, n * sizeof(float));
        }
    }

    // out[d] = sum over t < count (ascending) of w[t] * value t of head g at d.
    void mix(size_t layer, size_t g, const float* w, size_t count, float* out) const {
        // For each d, mix performs the same sequence of adds as attend's output loop, t ascending.
        // It does them eight d at a time, then a scalar tail for head sizes not a multiple of 8.
        for (size_t d = 0; d < hs_; ++d) out[d] = 0.0f;
        for (size_t t = 0; t < count; ++t) {
            const float wt = w[t];
            const float* v = values_.get() + (layer * positions_ + t) * kv_heads_ * hs_ + g * hs_;
            size_t d = 0;
            // out and v need not be aligned; the memcpy loads and stores make that legal.
            for (; d + kLanes <= hs_; d += kLanes) {
                Lanes o, vv;
                __builtin_memcpy(&o, out + d, sizeof o);
                __builtin_memcpy(&vv, v + d, sizeof vv);
                o = o + wt * vv;
                __builtin_memcpy(out + d, &o, sizeof o);
            }
            for (; d < hs_; ++d) out[d] = out[d] + wt * v[d];
        }
    }

private:
    struct Free {
        void operator()(float* p) const { std::free(p); }
    };
    static std::unique_ptr<float[], Free> alloc(size_t n) {
        // Rejects an element count whose byte size would exceed SIZE_MAX before asking calloc.
        if (n > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
        // A zero count still allocates one float, so the pointer is never null. calloc's zero fill
        // is what the unused key lanes depend on.
        void* p = std::calloc(n ? n : 1, sizeof(float));
        if (!p) throw std::bad_alloc();
        return std::unique_ptr<float[], Free>(static_cast<float*>(p));
    }
    // Keys are laid out as [layer][kv head][block][j][lane]. Each block is kLanes*hs floats with
    // element j of its eight positions contiguous.
    float* key_block(size_t layer, size_t g, size_t b) const {
        return keys_.get() + ((layer * kv_heads_ + g) * blocks_ + b) * kLanes * hs_;
    }

    size_t kv_heads_, hs_, positions_, blocks_;
    std::unique_ptr<float[], Free> keys_, values_;
};

// b * silu(a), silu(a) = a / (1 + e^-a). Example a=2, b=1: 2 / 1.1353 gives about 1.7616. Under
// ReluNotSilu the same inputs give 2; at a=0 both give 0.
float silu_gate(float a, float b, Mutation m) {
    if (m.code == Mutation::ReluNotSilu) return b * std::fmax(a, 0.0f);
    return b * (a / (std::exp(-a) + 1.0f));
}

void check_layer(const Checkpoint& c, size_t layer) {
    if (layer >= c.config().n_layers) broken("layer beyond the model's layers");
}

// FFN of several rows at once (each row's result depends only on that row).
Rows ffn_rows(const F32Math& m, const Checkpoint& c, size_t layer, const Rows& xs) {
    const auto& cfg = c.config();
    // Both input projections read the same normed rows; the gate is written over a in place before
    // w2 projects it.
    Rows a = project(c.w1(layer), xs, m.plain);
    Rows b = project(c.w3(layer), xs, m.plain);
    for (size_t p = 0; p < xs.size(); ++p)
        for (size_t i = 0; i < cfg.hidden_dim; ++i) a[p][i] = silu_gate(a[p][i], b[p][i], m.mutation);
    return project(c.w2(layer), a, m.plain);
}

}  // namespace

void matvec(float* out, const float* w, const float* x, size_t rows, size_t cols, bool plain) {
    // A single product is the one-vector case of matvec_many. It picks the four-block AVX2 group,
    // so the result matches matvec_plain.
    matvec_many(&out, w, &x, 1, rows, cols, plain);
}

void matvec(float* out, const Tensor& w, const float* x, bool plain) { product(w, &x, &out, 1, plain); }

std::vector<float> embed(const Checkpoint& c, uint32_t id) {
    // Out-of-range ids stop the program here rather than reading past the embedding table.
    if (id >= c.config().vocab_size) broken("token id beyond the vocabulary");
    return c.tok_embeddings().row(id);
}

void F32Math::softmax(std::span<float> s) const {
    if (s.empty()) return;
    // Example s = {1, 2, 3}: the maximum is 3, the exponentials are e^-2, e^-1, 1 (sum about
    // 1.503), and the result is about 0.090, 0.245, 0.665. If every entry is -inf, the maximum
    // stays -inf and the differences become NaN.
    float m = -std::numeric_limits<float>::infinity();
    for (float v : s) m = fmax_nan(m, v);
    // Without the shift, a score of 100 gives exp(100), which overflows f32 to infinity, and the
    // division then yields NaN.
    if (mutation.code == Mutation::NoMaxSubtraction) m = 0.0f;
    for (float& v : s) v = std::exp(v - m);
    float sum = 0.0f;
    for (float v : s) sum = sum + v;
    for (float& v : s) v = v / sum;
}

std::vector<float> F32Math::rmsnorm(std::span<const float> x, std::span<const float> g) const {
    float ss = 0.0f;
    // The mean square always covers all of x, even when g is shorter and fewer outputs are
    // produced.
    for (float v : x) ss = ss + v * v;
    const float eps = mutation.code == Mutation::NoEps ? 0.0f : 1e-5f;
    // Example x = {3, 4}: the sum of squares is 25, the mean 12.5, and inv = 1/sqrt(12.50001) is
    // about 0.2828. With unit gains the output is about {0.8485, 1.1314}. An empty x yields NaN
    // here but no outputs.
    const float inv = 1.0f / std::sqrt(eps + ss / static_cast<float>(x.size()));
    const size_t n = std::min(x.size(), g.size());
    std::vector<float> y(n);
    for (size_t i = 0; i < n; ++i) y[i] = g[i] * (inv * x[i]);
    return y;
}

namespace {
void turn(float& a_ref, float& b_ref, float c, float s) {
    // Both old values are read before either is written; otherwise b's new value would be computed
    // from the already rotated a.
    const float a = a_ref, b = b_ref;
    a_ref = a * c - b * s;
    b_ref = b * c + a * s;
}
}  // namespace

void F32Math::rope(std::span<float> q, std::span<float> k, uint64_t pos, size_t head_size,
                   size_t kv_dim) const {
    // A zero head size returns early; otherwise it would divide by zero in i % head_size and loop
    // forever in chunks (base += 0).
    if (head_size == 0) return;
    const float p = static_cast<float>(pos);
    const float hs = static_cast<float>(head_size);
    if (mutation.code == Mutation::RotateHalf) {
        // This variant pairs element j with j+half inside each whole head, not neighbours. An odd
        // head size leaves its last element unrotated, and a trailing partial head is skipped.
        const size_t half = head_size / 2;
        auto chunks = [&](std::span<float> x, size_t len) {
            // Each head restarts at j = 0, so every head gets the same frequencies, the exponent
            // 2j/hs matching the adjacent-pair form.
            for (size_t base = 0; base + head_size <= len; base += head_size) {
                for (size_t j = 0; j < half; ++j) {
                    const float e = static_cast<float>(2 * j) / hs;
                    const float freq = 1.0f / std::pow(10000.0f, e);
                    const float angle = freq * p;
                    const float c = std::cos(angle), s = std::sin(angle);
                    const float a = x[base + j], b = x[base + j + half];
                    x[base + j] = c * a - s * b;
                    x[base + j + half] = s * a + c * b;
                }
            }
        };
        chunks(q, q.size());
        chunks(k, std::min(kv_dim, k.size()));
        return;
    }
    // Default form: neighbouring pairs (i, i+1) of the whole q vector; an odd-length q keeps its
    // last value.
    for (size_t i = 0; i + 1 < q.size(); i += 2) {
        // i % head_size restarts the exponent for each head. Example head_size 4: i=2 and i=6 both
        // use e = 0.5, freq 1/100. At pos 0 the angle is 0, so c = 1, s = 0 and nothing changes.
        const float e = static_cast<float>(i % head_size) / hs;
        const float freq = 1.0f / std::pow(10000.0f, e);
        const float angle = freq * p;
        const float c = std::cos(angle), s = std::sin(angle);
        turn(q[i], q[i + 1], c, s);
        // k is shorter than q under grouped heads, so only pairs inside kv_dim and inside k are
        // turned. The angle equals q's for the same index.
        if (i < kv_dim && i + 1 < k.size()) turn(k[i], k[i + 1], c, s);
    }
}

std::vector<float> F32Math::attention_head(std::span<const float> q, const Rows& ks,
                                           const Rows& vs) const {
    std::vector<const float*> kp, vp;
    for (size_t t = 0; t < ks.size(); ++t) {
        // Every key row needs a value row at the same index. Extra value rows beyond the keys are
        // ignored.
        if (ks[t].size() < q.size() || t >= vs.size() || vs[t].size() < q.size())
            broken("attention rows shorter than the query");
        kp.push_back(ks[t].data());
        vp.push_back(vs[t].data());
    }
    std::vector<float> out(q.size());
    attend(*this, q, kp.data(), vp.data(), kp.size(), out.data());
    return out;
}

Rows F32Math::mha(const Checkpoint& c, size_t layer, const Rows& xs) const {
    check_layer(c, layer);
    const auto& cfg = c.config();
    const size_t dim = cfg.dim, hs = cfg.head_size(), kv_dim = cfg.kv_dim();
    // Heads share key/value heads in runs of `group`. Example: 8 heads over 2 kv heads gives group
    // 4, so heads 0..3 read offset 0 and heads 4..7 read offset hs.
    const size_t group = cfg.n_heads / cfg.n_kv_heads;
    const size_t n = xs.size();
    Rows q = project(c.wq(layer), xs, plain);
    Rows k = project(c.wk(layer), xs, plain);
    Rows v = project(c.wv(layer), xs, plain);
    // The row index is the position, so xs must hold the sequence from position 0.
    for (size_t p = 0; p < n; ++p) rope(q[p], k[p], p, hs, kv_dim);
    Rows concat(n, std::vector<float>(dim, 0.0f));
    std::vector<const float*> kp(n), vp(n);
    for (size_t p = 0; p < n; ++p) {
        // Causal attention sees positions 0..p; under CausalLeak every position sees all n,
        // including later ones.
        const size_t last = mutation.code == Mutation::CausalLeak ? n - 1 : p;
        for (size_t h = 0; h < cfg.n_heads; ++h) {
            // kp and vp are refilled for each head, and only their first last+1 entries are set
            // and read.
            const size_t off = (h / group) * hs;
            for (size_t t = 0; t <= last; ++t) {
                kp[t] = k[t].data() + off;
                vp[t] = v[t].data() + off;
            }
            attend(*this, std::span<const float>(q[p]).subspan(h * hs, hs), kp.data(), vp.data(),
                   last + 1, concat[p].data() + h * hs);
        }
    }
    // Output rows come from wo applied to the concatenated heads; parts of concat not written by a
    // head stay 0.
    return project(c.wo(layer), concat, plain);
}

std::vector<float> F32Math::ffn(const Checkpoint& c, size_t layer, std::span<const float> x) const {
    check_layer(c, layer);
    if (x.size() < c.config().dim) broken("ffn input shorter than dim");
    // The one row is copied into a Rows so the shared batched path serves it; its single result is
    // moved out.
    Rows one{std::vector<float>(x.begin(), x.end())};
    return std::move(ffn_rows(*this, c, layer, one)[0]);
}

std::vector<float> F32Math::ffn_residual(std::span<const float> h, std::span<const float> f) const {
    // Under NoFfnResidual the whole of f is returned. Otherwise the length is the shorter of the
    // two inputs.
    if (mutation.code == Mutation::NoFfnResidual) return std::vector<float>(f.begin(), f.end());
    const size_t n = std::min(h.size(), f.size());
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = h[i] + f[i];
    return out;
}

Rows F32Math::block(const Checkpoint& c, size_t layer, const Rows& xs) const {
    check_layer(c, layer);
    // Pre-norm block: x is normed with rms_att for attention and added back. The sum is normed
    // with rms_ffn for the FFN, and the FFN output is added by ffn_residual.
    const auto att = c.rms_att(layer), fg = c.rms_ffn(layer);
    Rows normed;
    normed.reserve(xs.size());
    for (const auto& x : xs) normed.push_back(rmsnorm(x, att));
    Rows a = mha(c, layer, normed);
    Rows hs(xs.size()), ms(xs.size());
    for (size_t p = 0; p < xs.size(); ++p) {
        const size_t n = std::min(xs[p].size(), a[p].size());
        hs[p].resize(n);
        for (size_t i = 0; i < n; ++i) hs[p][i] = xs[p][i] + a[p][i];
        ms[p] = rmsnorm(hs[p], fg);
    }
    Rows f = ffn_rows(*this, c, layer, ms);
    Rows out(xs.size());
    for (size_t p = 0; p < xs.size(); ++p) out[p] = ffn_residual(hs[p], f[p]);
    return out;
}

std::vector<float> F32Math::forward(const Checkpoint& c, std::span<const uint32_t> ids) const {
    if (ids.empty()) broken("forward of no tokens");
    const auto& cfg = c.config();
    Rows xs;
    xs.reserve(ids.size());
    for (uint32_t id : ids) xs.push_back(embed(c, id));
    // Every layer reruns all positions with no cache, so a sequence of n tokens costs n positions
    // per layer. Only the last row reaches the final norm and the classifier.
    for (size_t l = 0; l < cfg.n_layers; ++l) xs = block(c, l, xs);
    const auto last = rmsnorm(xs.back(), c.rms_final());
    return project1(c.wcls(), last, plain);
}

Result<uint32_t> F32Math::sample(std::span<const float> logits, size_t top_k, float temperature,
                                 float u) const {
    if (logits.empty()) return qent_core::err("sample needs at least one logit");
    if (top_k == 0) return qent_core::err("\"top_k\" must be at least 1");
    std::vector<float> scaled(logits.size());
    for (size_t i = 0; i < logits.size(); ++i) {
        // A zero temperature turns a zero logit into 0/0 = NaN, which is reported by the check
        // below.
        scaled[i] = logits[i] / temperature;
        if (std::isnan(scaled[i]))
            return qent_core::err("logit " + std::to_string(i) + " is NaN, so the logits cannot be ranked");
    }
    if (top_k == 1) {
        // One kept id: the walk returns it whatever u and the probabilities are, so only the
        // largest scaled logit matters (the smaller id on a tie, as the full order has it).
        uint32_t best = 0;
        for (size_t i = 1; i < scaled.size(); ++i)
            if (scaled[i] > scaled[best]) best = uint32_t(i);
        return best;
    }
    const auto ids = qent_core::parts::sample_top_k(scaled.data(), scaled.size(), top_k);
    std::vector<float> kept(ids.size());
    // SoftmaxAll normalizes over every id and then keeps the chosen ids' shares, so the kept
    // probabilities sum to at most 1 instead of exactly 1.
    if (mutation.code == Mutation::SoftmaxAll) {
        std::vector<float> all = scaled;
        // A fresh F32Math without mutation makes this softmax the ordinary max-subtracted one,
        // whatever the current mutation.
        F32Math{Mutation{}, plain}.softmax(all);
        for (size_t j = 0; j < ids.size(); ++j) kept[j] = all[ids[j]];
    } else {
        for (size_t j = 0; j < ids.size(); ++j) kept[j] = scaled[ids[j]];
        softmax(kept);
    }
    return qent_core::parts::sample_walk(ids, kept, u);
}

Result<Generated> F32Math::generate(const Checkpoint& c, std::span<const uint32_t> prompt,
                                    uint64_t max_new, size_t top_k,
                                    const std::function<float()>& draw,
                                    const std::function<void(uint32_t)>& on_token) const {
    Generated out;
    // An empty prompt or max_new 0 returns no ids and passes 0, before any validation.
    if (prompt.empty() || max_new == 0) return out;
    const auto& cfg = c.config();
    if (prompt.size() > cfg.seq_len)
        return qent_core::err(std::to_string(prompt.size()) + " positions do not fit the " +
                              std::to_string(cfg.seq_len) + "-position context");
    for (size_t i = 0; i < prompt.size(); ++i)
        if (prompt[i] >= cfg.vocab_size)
            return qent_core::err("prompt token " + std::to_string(i) + " is " +
                                  std::to_string(prompt[i]) + ", outside the vocabulary (0 ..= " +
                                  std::to_string(cfg.vocab_size - 1) + ")");
    if (top_k == 0) return qent_core::err("\"top_k\" must be at least 1");

    const size_t dim = cfg.dim, hs = cfg.head_size(), kv_dim = cfg.kv_dim();
    const size_t group = cfg.n_heads / cfg.n_kv_heads;
    // The caches hold the positions this run can reach, not the whole context: a header's seq_len
    // says nothing about memory, and a story of 64 tokens needs 64 positions however long the
    // context may be.
    const size_t need = size_t(std::min<uint64_t>(cfg.seq_len, prompt.size() + std::min<uint64_t>(max_new, cfg.seq_len)));
    std::optional<KvCache> cache;
    try {
        cache.emplace(cfg.n_layers, cfg.n_kv_heads, hs, need);
    } catch (const std::bad_alloc&) {
        return qent_core::err("cannot allocate the key and value caches for " + std::to_string(need) +
                              " positions of this model (" + std::to_string(cfg.n_layers) + " layers of " +
                              std::to_string(kv_dim) + " values each)");
    }
    std::vector<float> q(dim), k(kv_dim), concat(dim), proj(dim), a(cfg.hidden_dim), b(cfg.hidden_dim);
    std::vector<float> logits(cfg.vocab_size), score(need);

    // Each pass runs one token at position pos. Prompt tokens are fed one by one and only fill the
    // cache; sampling starts once the last prompt token is in.
    uint32_t token = prompt[0];
    size_t pos = 0, count = 1;
    for (;;) {
        std::vector<float> x = embed(c, token);
        for (size_t l = 0; l < cfg.n_layers; ++l) {
            const auto xn = rmsnorm(x, c.rms_att(l));
            matvec(q.data(), c.wq(l), xn.data(), plain);
            matvec(k.data(), c.wk(l), xn.data(), plain);
            // The value row is written straight into the cache, and keys are stored after rope, so
            // later positions see rotated keys and unrotated values, as mha does.
            matvec(cache->value(l, pos), c.wv(l), xn.data(), plain);
            rope(q, k, pos, hs, kv_dim);
            // The cache must hold this position's key before scores runs, since attention covers
            // positions 0..pos inclusive.
            cache->put_key(l, pos, k.data());
            std::fill(concat.begin(), concat.end(), 0.0f);
            for (size_t h = 0; h < cfg.n_heads; ++h) {
                const size_t kvh = h / group;
                // Scoring, scaling, softmax and mixing follow attend's order and rounding.
                cache->scores(l, kvh, q.data() + h * hs, pos + 1, score.data());
                for (size_t t = 0; t <= pos; ++t)
                    if (mutation.code != Mutation::NoAttentionScale) score[t] = score[t] / std::sqrt(float(hs));
                softmax(std::span<float>(score.data(), pos + 1));
                cache->mix(l, kvh, score.data(), pos + 1, concat.data() + h * hs);
            }
            matvec(proj.data(), c.wo(l), concat.data(), plain);
            for (size_t i = 0; i < dim; ++i) x[i] = x[i] + proj[i];
            const auto m = rmsnorm(x, c.rms_ffn(l));
            matvec(a.data(), c.w1(l), m.data(), plain);
            matvec(b.data(), c.w3(l), m.data(), plain);
            for (size_t i = 0; i < cfg.hidden_dim; ++i) a[i] = silu_gate(a[i], b[i], mutation);
            matvec(proj.data(), c.w2(l), a.data(), plain);
            if (mutation.code == Mutation::NoFfnResidual)
                x = proj;
            else
                for (size_t i = 0; i < dim; ++i) x[i] = x[i] + proj[i];
        }
        // draw is called only for sampled positions, never for prompt ones.
        if (count < prompt.size()) {
            token = prompt[count];
        } else {
            const auto xf = rmsnorm(x, c.rms_final());
            matvec(logits.data(), c.wcls(), xf.data(), plain);
            const float u = draw();
            auto id = sample(logits, top_k, 1.0f, u);
            if (!id) {
                return qent_core::err("the logits at position " + std::to_string(pos) +
                                      " cannot be sampled: " + id.error());
            }
            // Ids 1 and 2 end the run without being kept or passed to on_token.
            if (*id == 1 || *id == 2) break;
            out.ids.push_back(*id);
            on_token(*id);
            // Example: a 3-token prompt with max_new 2 runs positions 0..3 and stops after the
            // second kept id, with count 4. Reaching seq_len positions also stops.
            if (out.ids.size() == max_new || count == cfg.seq_len) break;
            token = *id;
        }
        pos = count;
        count = count + 1;
    }
    // passes counts every position run, including one whose sample ended the run.
    out.passes = count;
    return out;
}

}  // namespace transformer_kolu::reference
