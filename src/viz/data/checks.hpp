#pragma once
// The "checks" block's builder.
#include <cstdint>
#include <span>
#include <vector>

#include "story.hpp"
#include "viz/data/shared.hpp"

namespace transformer_kolu::viz::data::shared {

Outcome checks_block(const Ctx& ctx, std::span<const story::StoryCase> story,
                     const std::vector<uint32_t>& ids, const std::vector<uint32_t>& picks);

}  // namespace transformer_kolu::viz::data::shared
