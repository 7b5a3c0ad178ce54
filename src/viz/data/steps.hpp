#pragma once
// The "steps" block: 24 greedy steps of the participant's model on the prompt, each picked by
// their sample (when declared) with a fixed draw u, else by the app's argmax.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "viz/data/shared.hpp"

namespace transformer_kolu::viz::data::shared {

inline constexpr size_t STEPS = 24;

// The draw of every step: the first 24 outputs of SplitMix64 seeded with 1, each cut to its top 24
// bits over 2^24. The page's recipe shows the same numbers, so it can replay each step.
std::array<double, STEPS> step_draws();

// The "id" of a sample answer: an unsigned integer within 32 bits, else none.
std::optional<uint32_t> sampled_id(const Value& answer);

Outcome steps_block(const Ctx& ctx, const std::vector<uint32_t>& ids);

}  // namespace transformer_kolu::viz::data::shared
