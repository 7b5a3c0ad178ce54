#pragma once
// The rope section of the "ch4" block: what their rope does to layer 0's q and k of head 4 at each
// position, from three lists of their rope's answers, with the section's ten checks.
#include <span>

#include "viz/data/ch4/checks.hpp"
#include "viz/data/ch4/records.hpp"

namespace transformer_kolu::viz::data::ch4 {

// The head and the grid the section draws.
inline constexpr size_t kRopeHead = 4;
inline constexpr size_t kGridSize = 12;

// The "rope" object {"far", "grid", "pair", "sweep_gap1", "table", "words"}.
//   table: answer p to {"k": zeros, "pos": p, "q": 1, 0, 1, 0, ...}, seq_len of them;
//   words: answer w * NP + p to layer 0's q and k rows of word w at position p (NP prompt words);
//   pairs: answer p to q row `row` and k row `row - 1` at position p, row = min(NP - 1, 4).
// An answer without numbers under "q" or "k" ends it with the reader's "app" error; one whose row
// is not dim numbers wide, with an error charged to "rope". Checks noted before an error stay.
Result<Value, CallError> rope_json(const Shape& shape, const Layer& layer0,
                                   std::span<const Called> table, std::span<const Called> words,
                                   std::span<const Called> pairs, double& pack_error,
                                   Checks& checks);

// The far pairs (m, n) whose scores the section lists, for a pair of rows (row, row - 1).
std::vector<std::pair<size_t, size_t>> far_pairs(size_t row);

}  // namespace transformer_kolu::viz::data::ch4
