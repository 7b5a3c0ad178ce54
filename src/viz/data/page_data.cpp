// The page's bootstrap data, built as a generic object (keys come out sorted).
#include "viz/data/page_data.hpp"

#include "viz/data/shared.hpp"

namespace transformer_kolu::viz::data {
using qent_core::json::Value;

// The draws are fixed: the seed is a constant, so every call returns the same 24 numbers, one per
// step of the recipe's 24 steps below.
std::vector<double> recipe_draws() {
    std::vector<double> u;
    uint64_t state = 1;
    for (int i = 0; i < 24; ++i) {
        state += 0x9E3779B97F4A7C15ULL;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        // The top 24 bits (z >> 40) times 2^-24 give an exact double in [0, 1); for example,
        // 8388608 gives 0.5, and the largest, 16777215, gives just under 1.
        u.push_back(static_cast<double>(z >> 40) * (1.0 / 16777216.0));
    }
    return u;
}

Value sources_json(const marks::Scan& scan) {
    Value out = Value::object();
    for (const auto& [name, region] : scan.regions) out[name] = marks::page_region_json(region);
    return out;
}

Value scripts_json(const marks::Scan& scan) {
    Value out = Value::object();
    for (const auto& [name, script] : scan.scripts) out[name] = marks::page_script_json(script);
    return out;
}

Value inline_data(const kernel::Kernel& kernel, const marks::Scan& scan,
                  const std::vector<story::StoryCase>& story, std::string_view prompt, uint64_t version,
                  const std::vector<std::string>& parts) {
    Value d = Value::object();
    d["prompt"] = std::string(prompt);
    const Value config = kernel.config();
    // Only the inner "config" member is passed on; a configuration that is not an object or lacks
    // that key becomes null.
    d["config"] = config.is_object() && config.contains("config") ? config["config"] : Value(nullptr);

    const kernel::Display& display = kernel.display();
    Value scores = Value::array();
    // Each float score is widened to double before rounding to 4 decimals, so the page sees, for
    // example, -3.1416 rather than the float's long expansion.
    for (float s : display.scores) scores.push_back(round(4, static_cast<double>(s)));
    d["tokenizer"] = {{"pieces", display.pieces}, {"scores", std::move(scores)}};
    d["sources"] = sources_json(scan);
    d["scripts"] = scripts_json(scan);
    d["marks"] = scan.marks_json();

    Value checked = Value::array();
    for (const story::StoryCase& c : story) {
        std::vector<uint32_t> tokens;
        // Only the ids of the encoder's (ids, pieces) pair are kept.
        if (kernel.encoder().ok()) tokens = kernel.encoder().value().tokens(c.prompt).first;
        checked.push_back({{"expect", c.expect_ids}, {"max_new", c.max_new}, {"name", c.name},
                           {"prompt", c.prompt}, {"text", c.text}, {"tokens", tokens}});
    }
    d["checked"] = std::move(checked);
    d["version"] = version;
    d["parts"] = parts;
    d["recipe"] = {{"steps", 24}, {"temperature", 1.0}, {"top_k", 1}, {"u", recipe_draws()}};
    // The same bounds read_shared enforces: <s> plus 1 to 15 prompt tokens.
    d["prompt_len"] = {2, 16};
    return d;
}

}  // namespace transformer_kolu::viz::data
