#pragma once
// The "ch3" block's builder.
#include "viz/data/shared.hpp"

namespace transformer_kolu::viz::data::ch3 {

Outcome build(const Ctx& ctx, const Shared& shared);

}  // namespace transformer_kolu::viz::data::ch3
