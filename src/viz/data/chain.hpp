#pragma once
// The shared chain: the model's forward pass for one prompt rebuilt from the participant's own
// parts, one layer at a time, with the in-process kernel supplying the embedding, the final
// RMSNorm gains and the output matrix.
//
//   stages   residual stream after every stage: 0 = kernel embedding, L + 1 = their block(L)
//   chain    logit lens over every stage and position (their rmsnorm, kernel output, their softmax)
//   chained  the same end on the last position of the last stage only
//
// Their numbers pass from one part to the next as the JSON values they answered, never read into
// f32 and written again, so digits beyond f32 survive the trip.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "viz/data/shared.hpp"

namespace transformer_kolu::viz::data::shared {

// Per stage, per position: the row's Euclidean length and its 5 most probable (id, probability).
struct Chain {
    std::vector<std::vector<double>> norms;
    std::vector<std::vector<std::vector<std::pair<size_t, double>>>> tops;
};

// n_layers + 1 stage values, each a JSON array with one row per id.
Result<std::vector<Value>, CallError> stages(const Ctx& ctx, const std::vector<uint32_t>& ids);
// The final RMSNorm gains (dim values).
Result<std::vector<float>, CallError> rms_final(const kernel::Kernel& kernel);
Result<Chain, CallError> chain(const Ctx& ctx, const std::vector<uint32_t>& ids);
// The logits of the last position through their blocks chained: one per vocabulary entry.
Result<std::vector<float>, CallError> chained(const Ctx& ctx, const std::vector<uint32_t>& ids);

// A participant's answer that the runner's answer checks should have refused, met again where the
// block relies on its shape: charged to the part, with the runner's wording.
CallError misfit(std::string part, const std::string& message);

// The length of one stage row: the square root of the sum of squares of its number elements, the
// sum starting from -0.0 (so a row that is empty or not an array has length -0.0).
double row_norm(const Value& row);

}  // namespace transformer_kolu::viz::data::shared
