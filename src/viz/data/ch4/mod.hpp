#pragma once
// The "ch4" block (attention): every attention layer of the participant's model with its heads,
// the heads' weights probed with one-hot values, and their rotary position encoding, checked
// against the kernel and the app's own arithmetic.
//
//   auto data = ch4::build(ctx, shared);  // {"ch4": {...}, "verify": {...}} or one call error
#include <cstdint>
#include <string_view>
#include <vector>

#include "viz/data/shared.hpp"

namespace transformer_kolu::viz::data::ch4 {

Outcome build(const Ctx& ctx, const Shared& shared);

// Head `head`'s band of a row: the elements head * width .. head * width + width - 1 of a JSON
// array, unchanged; the "app" error "a row has no head {} of {} numbers" when there are fewer.
Result<Value, CallError> band(const Value& row, uint64_t head, uint64_t width);

// The rows under "ys", each number as its JSON spells it; else the "app" error
// "an answer has no rows under \"ys\"".
Result<Rows64, CallError> spelled_rows(const Value& answer);

// The app's rotation: pair (i, i + 1) of the row turned by position * rope_theta^-((i mod
// head_size) / head_size); a last unpaired value is kept.
std::vector<double> app_rope(const std::vector<double>& row, uint64_t position, uint64_t head_size,
                             double rope_theta);

// The in-process kernel with a count of the requests made through it.
struct Counted {
    const kernel::Kernel& kernel;
    uint64_t count = 0;
    // Counts the request (a failed one too); a failure is a "kernel" error.
    Result<Rows, CallError> matmul(std::string_view weight, const Rows& rows);
};

}  // namespace transformer_kolu::viz::data::ch4
