// Builders whose code has not landed in this build yet. Each ends its block with an "app" error;
// a builder's own source replaces its line here.
#include "viz/data/ch4/mod.hpp"

namespace transformer_kolu::viz::data {

Outcome ch4::build(const Ctx&, const Shared&) { return qent_core::err(not_built("ch4")); }

}  // namespace transformer_kolu::viz::data
