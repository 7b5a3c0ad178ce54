#pragma once
// What every block builder works with: the block context (`Ctx`: its parts, the in-process kernel,
// the prompt), what it takes from the earlier blocks (`Shared`), parallel part calls, the answer
// readers, the errors builders make themselves, number rounding and ranking, JSON for vectors,
// kernel weight rows, and the two safe number conversions. Builders include this and nothing of
// the block runner above them.
//
// Builders read participant answers only through these readers (or with the same care): every
// index that depends on an answer or a kernel row is checked before use. A builder may throw for a
// condition it treats as a programming error (std::vector::at and the like); the block runner turns
// the exception into the block's "the {} block stopped: {}" error.
//
// The names live in viz::data; viz::data::shared, the shared blocks' namespace, sees them too.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qent_core/json.hpp"
#include "qent_core/result.hpp"
#include "viz/kernel.hpp"
#include "viz/parts/mod.hpp"

namespace transformer_kolu::viz::data {

using qent_core::Result;
using qent_core::json::Value;
using parts::CallError;
using parts::Called;
using Rows = std::vector<std::vector<float>>;
using Rows64 = std::vector<std::vector<double>>;
// Token ids from a JSON array; the reader lives in the JSON layer, where the story reads it too.
using qent_core::json::as_ids;

// A builder's outcome: its data object (which may hold a "verify" member), or one call error.
using Outcome = Result<Value, CallError>;

// One part call of a batch: (part name, JSON arguments).
using Call = std::pair<std::string, Value>;

// The block context: shared read-only by a builder and its worker threads.
struct Ctx {
    parts::Parts& parts;
    const kernel::Kernel& kernel;
    std::string_view prompt;

    // Exactly what parts.call returns.
    parts::CallResult call(std::string_view part, const Value& args) const;
    // Runs the calls on min(n, 16) workers. Answers in call order, or the error of the lowest-
    // numbered failing call; after a failure no further call starts. A call left unmade without a
    // failure gives "a call was never made".
    Result<std::vector<Called>, CallError> par(const std::vector<Call>& calls) const;
    // The same, each request released (json::release) by its worker as soon as its call is done:
    // long number arrays are freed in parallel, not one after another by the caller.
    Result<std::vector<Called>, CallError> par(std::vector<Call>&& calls) const;
    // "<s>" for 1, "</s>" for 2, else the display piece of the id ("" beyond the vocabulary).
    std::string piece(uint32_t id) const;
};

// Call errors the builders make themselves: empty argv and stderr tail.
CallError app_error(std::string message);
CallError kernel_error(std::string message);

// What a builder takes from the blocks before it.
struct Shared {
    std::vector<uint32_t> ids;        // the prompt's tokens, BOS first, 2 to 16 of them
    std::vector<std::string> pieces;  // one per id
    std::vector<uint32_t> picks;      // the steps block's chosen ids; possibly empty
};

// Reads `Shared` from the earlier blocks' data (an object keyed by block name).
Result<Shared, CallError> read_shared(const Value& blocks);

// {part: [total ms, number of calls]} over parts.calls().
Value calls_json(const parts::Parts& parts);

// Runs f(i) for every i < n, on up to eight threads when n > 1; the first exception f throws is
// rethrown here once every thread has stopped (indexes not yet started are then skipped).
void each(size_t n, const std::function<void(size_t)>& f);
// The same for steps that may fail: the error of the lowest i whose f gave one, else none.
std::optional<CallError> each_or_error(size_t n,
                                       const std::function<std::optional<CallError>(size_t)>& f);

// Answer readers. The answer's member `key` must be an array whose every element converts;
// otherwise an "app" error: "an answer has no ids under \"key\"", "... no numbers under ...",
// "... no rows under ...". An answer that is not an object has no members.
Result<std::vector<uint32_t>, CallError> ids(const Value& answer, std::string_view key);
Result<std::vector<float>, CallError> floats(const Value& answer, std::string_view key);
Result<std::vector<double>, CallError> spelled(const Value& answer, std::string_view key);
Result<Rows, CallError> rows(const Value& answer, std::string_view key);
// The "y" of every answer, read with floats / spelled; the first failure ends it.
Result<Rows, CallError> y_rows(const std::vector<Called>& answers);
Result<Rows64, CallError> spelled_y_rows(const std::vector<Called>& answers);

// Every element a JSON number, as f64; else none.
std::optional<std::vector<double>> as_f64s(const Value::array_t& elements);

// f64 -> f32 rounded to nearest; beyond f32's range it gives ±infinity, NaN stays NaN. (A plain
// cast of an out-of-range double is undefined behaviour.)
float to_f32(double x);
std::vector<float> narrow(std::span<const double> values);

// f64 -> integer, truncated toward zero and saturated at the type's bounds; NaN gives 0.
template <class Int>
Int to_int(double x) {
    static_assert(std::is_integral_v<Int>);
    if (std::isnan(x)) return 0;
    // Both bounds are exact doubles: lo is 0 or -2^(bits-1); top is one past the largest value.
    constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
    constexpr double top =
        std::is_signed_v<Int> ? -lo : 2.0 * static_cast<double>(std::numeric_limits<Int>::max() / 2 + 1);
    if (x <= lo) return std::numeric_limits<Int>::min();
    if (x >= top) return std::numeric_limits<Int>::max();
    return static_cast<Int>(x);
}

// x written with exactly `places` decimals and read back; non-finite x unchanged.
double round(unsigned places, double x);
// The same through printf's text and strtod: the definition round() must equal bit for bit (and
// its path for the rare values beyond exact integer arithmetic).
double round_printed(unsigned places, double x);
Rows64 round_rows(unsigned places, const Rows64& rows);
// x rounded to `digits` significant digits the same way; non-finite x or digits 0 unchanged.
double sig(unsigned digits, double x);

// The indexes of the min(k, n) largest values, largest first, equal values by smaller index. NaN
// ranks after every number (NaNs among themselves by index), which keeps the order strict.
std::vector<size_t> rank(std::span<const double> values, size_t k);

// Σ a[j] · b[j] over the shorter of the two, in index order from -0.0 (an empty product is -0.0).
inline double dot(std::span<const double> a, std::span<const double> b) {
    const size_t n = std::min(a.size(), b.size());
    double s = -0.0;
    for (size_t j = 0; j < n; ++j) s += a[j] * b[j];
    return s;
}

// Each f32 widened exactly to f64 as a JSON number; non-finite values as null.
Value floats_json(std::span<const float> values);
Value rows_json(const Rows& rows);

// One kernel weight request per index, in order, each giving its last row; the first failure's
// text ends it (callers wrap it with kernel_error).
Result<Rows, std::string> kernel_weight_rows(const kernel::Kernel& kernel, std::string_view name,
                                             std::span<const size_t> indexes);

namespace shared {
using data::app_error;
using data::as_f64s;
using data::Call;
using data::Ctx;
using data::floats;
using data::floats_json;
using data::ids;
using data::kernel_error;
using data::kernel_weight_rows;
using data::narrow;
using data::Outcome;
using data::rank;
using data::round;
using data::round_rows;
using data::rows;
using data::rows_json;
using data::sig;
using data::spelled;
using data::spelled_y_rows;
using data::to_f32;
using data::to_int;
using data::y_rows;

// The "prompt" block: the prompt's tokens, by the participant's tokenize when declared, else by
// the kernel's tokenizer.
Outcome prompt_block(const Ctx& ctx);
// The "logits" block: the participant's forward on the ids, its softmax, the ten most probable.
Outcome logits_block(const Ctx& ctx, const std::vector<uint32_t>& ids);
}  // namespace shared

}  // namespace transformer_kolu::viz::data
