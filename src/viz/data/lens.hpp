#pragma once
// The "lens" block: what every stage of the participant's model would predict at every position
// (the shared chain's logit lens) beside what their whole forward predicts for each prefix of the
// prompt (the heat rows). The two run on their own threads at once.
#include <cstdint>
#include <vector>

#include "viz/data/shared.hpp"

namespace transformer_kolu::viz::data::shared {

// Their forward on one prefix of the prompt and their softmax of its logits.
struct HeatRow {
    std::vector<double> logits;
    std::vector<double> probs;
    uint64_t ms = 0;  // the forward call's
};

// One row per prefix (1 id, 2 ids, ... all of them), in prefix order.
Result<std::vector<HeatRow>, CallError> heat(const Ctx& ctx, const std::vector<uint32_t>& ids);

Outcome lens_block(const Ctx& ctx, const std::vector<uint32_t>& ids);

}  // namespace transformer_kolu::viz::data::shared
