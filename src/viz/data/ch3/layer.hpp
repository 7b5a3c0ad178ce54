#pragma once
// The layer-3 record chapter 3 is drawn from, and the row arithmetic its sections share.
//
// The block (block.cpp) fills the record from the participant's parts and the kernel, checks that
// every per-position list holds one row per prompt token and that every row a later step indexes
// is as wide as the model, and only then hands it to the drawn network (net.hpp) and section 3.3
// (ch33.hpp). Their reads stay checked all the same.
#include <cstdint>
#include <span>
#include <vector>

#include "viz/data/shared.hpp"

namespace transformer_kolu::viz::data::ch3 {

// Milliseconds of the chapter's participant calls.
struct Calls {
    std::vector<uint64_t> block;        // the four block calls, layer 0 first
    std::vector<uint64_t> rmsnorm_att;  // their rmsnorm of each x row
    std::vector<uint64_t> rmsnorm_ffn;  // their rmsnorm of each h row
    std::vector<uint64_t> ffn;          // one per position
    uint64_t mha = 0;
};

// Rows are one per prompt position, in prompt order; all arithmetic is f64.
struct Layer {
    std::vector<uint32_t> ids;
    Rows64 x;                   // layer 3's input: their block's layer-2 answer
    Rows64 ys;                  // their block's layer-3 answer
    std::vector<double> g_att;  // layers.3.rms_att, spelled
    std::vector<double> g_ffn;  // layers.3.rms_ffn, spelled
    Rows64 normed;              // their rmsnorm(x, g_att)
    Rows64 att;                 // their mha of the normed rows
    Rows64 h;                   // x + att
    Rows64 n;                   // their rmsnorm(h, g_ffn)
    Rows64 gate, up;            // kernel: layers.3.w1 . n, layers.3.w3 . n
    Rows64 act;                 // up * silu(gate)
    Rows64 f;                   // their ffn of each n row
    Rows64 w2_act;              // kernel: layers.3.w2 . act
    Rows64 y;                   // h + f
    Calls calls;
};

// ---- Row arithmetic -----------------------------------------------------------------------------

// x / (1 + e^-x).
double silu(double x);
// The largest value, passing over NaN; minus infinity for none.
double max_of(std::span<const double> values);
// The smallest value, passing over NaN; plus infinity for none.
double min_of(std::span<const double> values);
// Sum / length, or sum / 1 for an empty vector.
double mean_of(std::span<const double> values);
// Sum of squares in index order, from -0.0.
double sum_sq(std::span<const double> values);
// sqrt(sum_sq).
double norm_of(std::span<const double> values);
using data::dot;
// The largest |a[j] - b[j]| over the shorter length; 0 when empty; NaN differences passed over.
double max_abs_diff(std::span<const double> a, std::span<const double> b);
// The same over paired rows of the shorter list.
double max_abs_diff(const Rows64& a, const Rows64& b);
// Each value rounded to `places` decimals, as a JSON array (non-finite values as null).
Value rounded_json(unsigned places, std::span<const double> values);
// [saturating sum, count].
Value ms_json(std::span<const uint64_t> ms);

}  // namespace transformer_kolu::viz::data::ch3
