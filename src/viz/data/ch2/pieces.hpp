#pragma once
// The small pieces chapter 2's builder and sections share: the part-call lists of its batches,
// checked reads of answer rows, reductions over vectors, and the JSON entries of ids.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "viz/data/ch2/mod.hpp"

namespace transformer_kolu::viz::data::ch2::pieces {

// ---- Call lists ----------------------------------------------------------------------------------

// "forward" on the first p + 1 ids, for p in [begin, end).
std::vector<Call> prefix_calls(const std::vector<uint32_t>& ids, size_t begin, size_t end);
// "rmsnorm" with gains g of row r of every stage s in [first, last]. A stage without row r
// throws std::out_of_range naming the stage, its length and r.
std::vector<Call> stage_calls(const std::vector<std::vector<Value>>& stages, size_t first,
                              size_t last, size_t r, const Value& g);
// "rmsnorm" with gains g of row r of stage s, for r in [begin, end); same check.
std::vector<Call> position_calls(const std::vector<std::vector<Value>>& stages, size_t s,
                                 size_t begin, size_t end, const Value& g);
// "softmax" of each row.
std::vector<Call> softmax_calls(const Rows& rows);

// ---- Checked reads -------------------------------------------------------------------------------

// values[i], or std::out_of_range: "{what} has {n} values; index {i} is beyond it".
double at(std::span<const double> values, size_t i, const std::string& what);
double at(std::span<const float> values, size_t i, const std::string& what);
// The elements of a JSON array that are numbers, as f64 in order; a non-array gives none.
std::vector<double> numbers(const Value& row);

// ---- Reductions ----------------------------------------------------------------------------------

// Σ f64(row[j]) · h[j] over the shorter of the two, in index order from -0.0.
double dot(std::span<const float> row, std::span<const double> h);
// dot(row, h) of every row, in order, bit for bit (eight rows' sums run side by side).
std::vector<double> dots(std::span<const std::vector<float>> rows, std::span<const double> h);
// The sum of the widened squares in index order from -0.0, and that of every row.
double square_sum(std::span<const float> row);
std::vector<double> square_sums(std::span<const std::vector<float>> rows);
using data::dot;  // the f64 one
// The larger of m and x; a NaN x leaves m.
double max_num(double m, double x);
// The largest |a[i] - f64(b[i])| over the shorter of the two, from 0; NaN differences skipped.
double largest_difference(std::span<const double> a, std::span<const float> b);
// The logit close rule: both finite and |got - want| <= 0.0002 + 0.01 |want|.
bool close(double got, double want);
// 1 + the number of values ranked before values[m] in rank's order (larger first, equal values
// by smaller index, NaN after every number).
uint64_t rank_of(std::span<const double> values, size_t m);
// The number of values strictly above x, NaN below every number: for a NaN x, every value that
// is a number.
uint64_t above(std::span<const double> values, double x);
// The ids 0 .. n - 1 not in `left_out`, ascending.
std::vector<uint64_t> without(size_t n, std::span<const size_t> left_out);

// ---- Same-direction rows and the grey cloud --------------------------------------------------------

struct Cloud {
    size_t rep = 0;              // first id of the largest byte-identical group
    uint64_t identical = 0;      // rows in the two largest groups
    std::vector<uint64_t> same;  // ids pointing the same way as rep (cosine > 0.9999), ascending
    std::vector<uint64_t> ids;   // the seeded sample of the other rows, ascending
    uint64_t candidates = 0;     // rows the sample was drawn from
};
// Groups the table's rows by bit pattern, finds rep and its same-direction rows, and draws at
// most 2000 of the rows that are neither among them nor labelled (seed 22). A labelled id beyond
// the table throws std::out_of_range.
Cloud sample_cloud(const Table& table, const std::vector<uint64_t>& labelled);

// ---- Entries -------------------------------------------------------------------------------------

// {"id", "piece"}.
Value token(const Ctx& ctx, uint64_t id);
// {"id", "piece", key: round(places, value)}.
Value scored(const Ctx& ctx, uint64_t id, const char* key, double value, unsigned places);
// [round(places, x) for x in values].
Value rounded(std::span<const double> values, unsigned places);
Value rounded(std::span<const float> values, unsigned places);

}  // namespace transformer_kolu::viz::data::ch2::pieces
