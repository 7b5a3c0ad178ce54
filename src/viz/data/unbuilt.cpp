// Builders whose code has not landed in this build yet. Each ends its block with an "app" error;
// a builder's own source replaces its line here.
#include "viz/data/checks.hpp"
#include "viz/data/mod.hpp"
#include "viz/data/lens.hpp"
#include "viz/data/steps.hpp"

namespace transformer_kolu::viz::data {

Outcome shared::steps_block(const Ctx&, const std::vector<uint32_t>&) { return qent_core::err(not_built("steps")); }
Outcome shared::checks_block(const Ctx&, std::span<const story::StoryCase>, const std::vector<uint32_t>&, const std::vector<uint32_t>&) { return qent_core::err(not_built("checks")); }
Outcome shared::lens_block(const Ctx&, const std::vector<uint32_t>&) { return qent_core::err(not_built("lens")); }

}  // namespace transformer_kolu::viz::data
