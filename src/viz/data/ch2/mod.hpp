#pragma once
// The "ch2" block (chapter 2, embedding and linear) and its three sections:
//   ch21    2.1  what their forward predicts at every prompt position ("ch21")
//   ch22    2.2  one vector's path through their layers, projected in 3-D beside a seeded cloud
//                of table rows ("ch22")
//   linear  2.3  the classifier as one vector dotted with rows of the table ("more" / "linear")
// `build` makes every participant call and kernel request the sections need, then calls them in
// that order; the sections make no part call. Each writes its checks into the block's verify map.
//
// Indexes that come from a participant's answer or from the table are checked: a section that
// finds a row too short throws std::out_of_range naming it, which the block runner reports as a
// stopped block.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "viz/data/shared.hpp"

namespace transformer_kolu::viz::data::ch2 {

// The whole embedding table as the kernel serves it, with each row's Euclidean length.
struct Table {
    Rows rows;                   // one per id, in id order
    std::vector<double> norms;   // one per row

    // Rows 0 .. vocab_size - 1 through embed requests of at most 4000 ids each.
    static Result<Table, CallError> read(const kernel::Kernel& kernel, uint64_t vocab_size);
    // Hands a table no longer needed back to be refilled by a later read (its row vectors keep
    // their memory; none of its values are read again). One table is kept, the larger.
    static void keep(Table&& table);
    // Row i widened to f64 and scaled to unit length (unchanged when its length is 0).
    std::vector<double> unit(size_t i) const;
};

// One run of their forward on a prefix of the prompt.
struct Prefix {
    std::vector<double> logits;  // as their answer spells them; vocab_size of them
    uint64_t ms = 0;

    // Refuses an answer without numbers under "logits" ("app") or with a count other than
    // vocab_size (charged to "forward").
    static Result<Prefix, CallError> read(const Called& answer, uint64_t vocab_size);
};

// The prompt's path: stage 0 is the kernel's embedding rows, stage l + 1 the elements of their
// block's "ys" for layer l (empty when "ys" was not an array), each position's value unparsed.
struct Prompt {
    std::vector<std::vector<Value>> stages;
    const std::vector<uint32_t>& ids;
    const std::vector<uint32_t>& picks;
};

// Euclidean length, squares of the widened values added in index order from -0.0 (so an empty
// row has length -0.0).
double length(std::span<const float> row);
// length() of every row, in order.
std::vector<double> lengths(std::span<const std::vector<float>> rows);
// x scaled to unit length, each element divided on its own; a copy of x when its squared length
// is 0 or NaN.
std::vector<double> unit(std::span<const double> x);
// n in decimal with a comma before every group of three digits: 32000 -> "32,000".
std::string thousands(uint64_t n);

// One table row seen as the bit patterns of its values: +0 and -0 differ, NaNs compare by bits.
struct Bits {
    std::span<const float> row;
    bool operator==(const Bits& other) const;
};
struct BitsHash {
    size_t operator()(const Bits& b) const;
};

// Section 2.1. Writes "ch21_causal" into verify.
Value ch21(const Ctx& ctx, const std::vector<uint32_t>& ids, const std::vector<Prefix>& prefixes,
           const Rows& position_logits, const Rows& table_rows, Value& verify);

// What section 2.2 reads of the block's values.
struct PathInputs {
    const Prompt& prompt;
    const std::vector<double>& h;   // their final rmsnorm of the last position after every block
    const Rows& lens_logits;        // kernel "output" products, one row per chain stage
    const Rows64& lens_probs;       // their softmax of each lens_logits row
};

// Section 2.2. Writes "ch22_tying" and "ch22_pick_rank1" into verify.
Outcome ch22(const Ctx& ctx, const PathInputs& in, const Table& table, Value& verify);

// Section 2.3: logits of their forward on the whole prompt, h, their softmax of those logits.
// Writes "ch23_row_dot" into verify.
Outcome linear(const Ctx& ctx, const std::vector<double>& logits, const std::vector<double>& h,
               const std::vector<double>& p, Value& verify);

// The block: 2n + 3L + 2 participant calls (n prompt ids, L layers).
Outcome build(const Ctx& ctx, const Shared& shared);

}  // namespace transformer_kolu::viz::data::ch2
