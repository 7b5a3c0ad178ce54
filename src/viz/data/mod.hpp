#pragma once
// Shared pieces of the visualizer's data blocks.
#include <cstdint>
#include <optional>
#include <vector>

#include "qent_core/json.hpp"

namespace transformer_kolu::viz::data {

// The elements of a JSON array read as token ids: each must be a non-negative integer written
// without fraction or exponent and at most 4294967295; otherwise none. An empty array is no ids.
std::optional<std::vector<uint32_t>> as_ids(const qent_core::json::Value::array_t& elements);

}  // namespace transformer_kolu::viz::data
