#pragma once
// The page's bootstrap data: the one JSON object the page reads before any block arrives (the
// prompt, the model's configuration, the vocabulary, the participant's marked sources, the story
// cases to check against, the page version, the declared parts, the sampling recipe).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "marks.hpp"
#include "qent_core/json.hpp"
#include "story.hpp"
#include "viz/kernel.hpp"

namespace transformer_kolu::viz::data {

// The 24 draws u in [0, 1) of the greedy recipe: SplitMix64 seeded with 1, top 24 bits of each.
std::vector<double> recipe_draws();

// Never fails: a tokenizer that cannot be loaded leaves the vocabulary and the story tokens empty.
qent_core::json::Value inline_data(const kernel::Kernel& kernel, const marks::Scan& scan,
                                   const std::vector<story::StoryCase>& story, std::string_view prompt,
                                   uint64_t version, const std::vector<std::string>& parts);

// The scan's regions and scripts as the page shows them ("sources" and "scripts").
qent_core::json::Value sources_json(const marks::Scan& scan);
qent_core::json::Value scripts_json(const marks::Scan& scan);

}  // namespace transformer_kolu::viz::data
