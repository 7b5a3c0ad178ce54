#pragma once
// The two halves of top-k sampling; the caller supplies the uniform draw.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qent_core::parts {

// Ids by logit, largest first, ties to the smaller id; at most k. k = 0 or a NaN logit stops the
// program (callers check).
std::vector<uint32_t> sample_top_k(const float* logits, size_t n, size_t k);
// First id whose running f32 sum of probabilities exceeds u, else the last id.
uint32_t sample_walk(const std::vector<uint32_t>& ids, const std::vector<float>& probs, float u);

}  // namespace qent_core::parts
