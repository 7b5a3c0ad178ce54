#pragma once
// One attention layer of the "ch4" block as the page draws it: its large per-position tables
// packed, its per-head weights, scores, norms and cosines as rounded numbers, and the four checks
// that tie their mha, attention_head and the kernel together.
#include "viz/data/ch4/checks.hpp"
#include "viz/data/ch4/records.hpp"

namespace transformer_kolu::viz::data::ch4 {

// The layer's object {"cos_y_top", "k", "norm", "normed", "out", "q", "scores", "share", "v", "w",
// "y"}. Notes "mha_vs_wo_xb", "shares_sum_vs_mha", "softmax_scores_vs_w" and "sum_wv_vs_y" for
// every row of `out` (and head) before packing; a table that cannot be packed ends it with that
// error. The record must have the shapes ch4::build gives it (one row per position of `out` in
// every per-position list, dim-wide rows, w[h][t] no longer than t + 1); a record that breaks them
// throws std::out_of_range rather than being read past its end.
Result<Value, CallError> layer_json(const Shape& shape, const Layer& layer, double& pack_error,
                                    Checks& checks);

}  // namespace transformer_kolu::viz::data::ch4
