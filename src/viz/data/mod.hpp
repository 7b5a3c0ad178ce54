#pragma once
// The block runner: computes one named data block for one prompt, from the blocks already computed
// for it, and wraps the outcome in the envelope the page reads.
//
//   auto r = run_block(parts, kernel, prompt, "logits", {story, blocks});
//   Value envelope = block_json("logits", r.outcome, r.calls, r.ms);
//
// Builders are found by name in the table of blocks (blocks.hpp).
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qent_core/json.hpp"
#include "viz/data/blocks.hpp"
#include "viz/data/shared.hpp"
#include "viz/kernel.hpp"
#include "viz/parts/mod.hpp"

namespace transformer_kolu::viz::data {

struct BlockRun {
    Outcome outcome;
    Value calls;  // calls_json of the block's own calls
    uint64_t ms = 0;
};

// Computes block `name`. Never throws: every failure, an exception in the builder included, is a
// call error in the outcome.
BlockRun run_block(parts::Parts& parts, const kernel::Kernel& kernel, std::string_view prompt,
                   std::string_view name, const BlockRequest& request);

// The number of part calls block `name` is expected to make for a prompt of n tokens (its row's
// count); 0 for a name without a row, which run_block refuses before any call.
uint64_t expected(std::string_view name, uint64_t n);

// The envelope: {"calls", "data", "ms", "name", "ok": true, "verify"} or
// {"calls", "error", "ms", "name", "ok": false}.
Value block_json(std::string_view name, const Outcome& outcome, const Value& calls, uint64_t ms);

// The per-block call recorder: times and records every call of one block.
class Scoped final : public parts::Parts {
public:
    explicit Scoped(parts::Parts& inner) : inner_(inner) {}
    parts::CallResult call(std::string_view part, const Value& request) override;
    bool declared(std::string_view part) const override;
    // This block's own records, in the order the calls finished.
    std::vector<parts::CallRecord> calls() const override;

private:
    parts::Parts& inner_;
    mutable std::mutex mu_;
    std::vector<parts::CallRecord> records_;
};

}  // namespace transformer_kolu::viz::data
