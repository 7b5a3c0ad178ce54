#include "qent_core/parts.hpp"

#include <algorithm>
#include <cmath>

#include "qent_core/fatal.hpp"

namespace qent_core::parts {

std::vector<uint32_t> sample_top_k(const float* logits, size_t n, size_t k) {
    if (k == 0) fatal("top_k must be at least 1");
    for (size_t i = 0; i < n; ++i)
        if (std::isnan(logits[i])) fatal("sample cannot order a NaN logit");
    std::vector<uint32_t> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = uint32_t(i);
    // Largest logit first; equal logits (+0 and -0 included) by the smaller id. A strict total
    // order, so a partial selection gives exactly the prefix of the full sort.
    auto before = [logits](uint32_t a, uint32_t b) {
        if (logits[a] != logits[b]) return logits[a] > logits[b];
        return a < b;
    };
    size_t keep = std::min(k, n);
    std::partial_sort(ids.begin(), ids.begin() + std::ptrdiff_t(keep), ids.end(), before);
    ids.resize(keep);
    return ids;
}

uint32_t sample_walk(const std::vector<uint32_t>& ids, const std::vector<float>& probs, float u) {
    if (ids.size() != probs.size()) fatal("one probability per kept id");
    float acc = 0.0f;
    for (size_t i = 0; i < ids.size(); ++i) {
        acc = acc + probs[i];
        if (acc > u) return ids[i];
    }
    if (ids.empty()) fatal("sample keeps at least one id");
    return ids.back();
}

}  // namespace qent_core::parts
