#pragma once
// Shared pieces of the visualizer's data blocks.
#include "qent_core/json.hpp"

namespace transformer_kolu::viz::data {

// Token ids from a JSON array; the reader lives in the JSON layer, beside the story that uses it too.
using qent_core::json::as_ids;

}  // namespace transformer_kolu::viz::data
