#pragma once
// Chapter 3's reach into the in-process kernel for its layer, and the small number tools the
// chapter's builders share:
//
//   auto w1 = ch3::weight_rows(kernel, "w1", units);   // rows of layers.3.w1, as f64
//   auto gate = ch3::matmul(kernel, "w1", n_rows);     // layers.3.w1 . x for every row
//   auto g = ch3::vector(kernel, "layers.3.rms_ffn");  // a gain vector, f32 as the kernel holds it
//   bool same = ch3::rows_agree(their_ys, rebuilt, "block");
//
// Rows that come back from the kernel are "spelled": each f32 becomes the f64 its shortest decimal
// text stands for (0.1f gives 0.1, not 0.100000001490116...), the numbers a reader of the page
// sees. Every kernel failure is a call error charged to "kernel". They run in the block's thread.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "viz/data/shared.hpp"

namespace transformer_kolu::viz::data::ch3 {

// The layer the chapter shows (the fourth).
inline constexpr unsigned LAYER = 3;

// "layers.3.<short_name>".
std::string layer_weight(std::string_view short_name);

// One kernel weight request per index of layers.3.<short_name>, in order; the first failure ends
// it.
Result<Rows64, CallError> weight_rows(const kernel::Kernel& kernel, std::string_view short_name,
                                      std::span<const size_t> indexes);
// layers.3.<short_name> applied to each row (narrowed to f32 first): one row back per row. No rows
// give no rows.
Result<Rows64, CallError> matmul(const kernel::Kernel& kernel, std::string_view short_name,
                                 const Rows64& rows);
// Row 0 of a whole weight name ("rms_final", "layers.0.rms_att"), unchanged f32 values.
Result<std::vector<float>, CallError> vector(const kernel::Kernel& kernel, std::string_view name);

// The f64 that an f32's shortest round-trip decimal text stands for; non-finite values unchanged.
double spell(float x);
std::vector<double> spell(std::span<const float> values);
Rows64 spell_rows(const Rows& rows);

// Whether b reproduces a within the tolerance of `part` in the test harness's part table: as many
// rows, rows of equal length, and for every value (both narrowed to f32) b finite and
// |b - a| <= abs + rel * |a|. Throws std::invalid_argument for a part not in the table or one not
// compared with a tolerance (a programming error; the block runner reports it).
bool rows_agree(const Rows64& a, const Rows64& b, std::string_view part);

// Walking `order`, the first k indexes i with values[i] < 0 that are not in `chosen`. Throws
// std::out_of_range for an index of `order` beyond `values`.
std::vector<size_t> first_negatives(std::span<const size_t> order, std::span<const double> values,
                                    std::span<const size_t> chosen, size_t k);
// Whether i is in neither list.
bool in_neither(std::span<const size_t> first, std::span<const size_t> second, size_t i);

}  // namespace transformer_kolu::viz::data::ch3
