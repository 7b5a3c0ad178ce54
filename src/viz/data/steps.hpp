#pragma once
// The "steps" block's builder.
#include <cstdint>
#include <vector>

#include "viz/data/shared.hpp"

namespace transformer_kolu::viz::data::shared {

Outcome steps_block(const Ctx& ctx, const std::vector<uint32_t>& ids);

}  // namespace transformer_kolu::viz::data::shared
