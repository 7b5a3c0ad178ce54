#pragma once
// The two records of the "ch4" block: the geometry every figure is cut to, and everything the
// block knows about one attention layer. Filled by ch4::build, read by layer_json and rope_json.
#include <cstdint>
#include <vector>

#include "viz/data/shared.hpp"

namespace transformer_kolu::viz::data::ch4 {

struct Shape {
    uint64_t dim = 0;
    uint64_t n_layers = 0;
    uint64_t n_heads = 0;
    uint64_t head_size = 0;  // dim / n_heads, even
    uint64_t seq_len = 0;    // at least 255
    double rope_theta = 0.0;
    uint64_t n_tokens = 0;  // 2 to head_size
};

// One attention layer. A row is one position's vector; "their" rows are the participant's answers.
struct Layer {
    std::vector<Value> xs;  // their rmsnorm "y" per position, as answered (mha's "xs")
    Rows64 normed;          // the same, as doubles
    Rows q, k, v;           // the kernel's wq, wk, wv products with normed (before rotation)
    std::vector<Value> q_json, k_json;  // their rope's "q" and "k" per position, as answered
    Rows64 q_turned, k_turned;          // the same, as doubles
    std::vector<Rows64> y;  // [position][head]: their attention_head on the real value rows
    std::vector<Rows64> w;  // [head][position]: the weights their attention_head shows on one-hot
                            // value rows, at most position + 1 of them
    Rows64 out;             // their mha "ys"
    Rows64 xb;              // per position, y of every head joined in head order
    Rows64 wo_xb;           // the kernel's wo product with xb
    Rows64 wo_share;        // the kernel's wo product with xb masked to one head's band;
                            // row position * n_heads + head
};

}  // namespace transformer_kolu::viz::data::ch4
