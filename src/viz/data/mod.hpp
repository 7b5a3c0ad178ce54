#pragma once
// The block runner: computes one named data block for one prompt, from the blocks already computed
// for it, and wraps the outcome in the envelope the page reads.
//
//   auto r = run_block(parts, kernel, prompt, "logits", {story, blocks});
//   Value envelope = block_json("logits", r.outcome, r.calls, r.ms);
//
// Builders are found by name in one table (mod.cpp).
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qent_core/json.hpp"
#include "story.hpp"
#include "viz/data/shared.hpp"
#include "viz/kernel.hpp"
#include "viz/parts/mod.hpp"

namespace transformer_kolu::viz::data {

// Token ids from a JSON array; the reader lives in the JSON layer, beside the story that uses it too.
using qent_core::json::as_ids;

// What a builder takes from the blocks before it.
struct Shared {
    std::vector<uint32_t> ids;        // the prompt's tokens, BOS first, 2 to 16 of them
    std::vector<std::string> pieces;  // one per id
    std::vector<uint32_t> picks;      // the steps block's chosen ids; possibly empty
};

// Reads `Shared` from the earlier blocks' data (an object keyed by block name).
Result<Shared, CallError> read_shared(const Value& blocks);

// What run_block is asked to compute a block from.
struct BlockRequest {
    std::span<const story::StoryCase> story;  // the live run's story cases
    Value blocks = Value::object();           // earlier blocks' data, keyed by block name
};

struct BlockRun {
    Outcome outcome;
    Value calls;  // calls_json of the block's own calls
    uint64_t ms = 0;
};

// Computes block `name`. Never throws: every failure, an exception in the builder included, is a
// call error in the outcome.
BlockRun run_block(parts::Parts& parts, const kernel::Kernel& kernel, std::string_view prompt,
                   std::string_view name, const BlockRequest& request);

// The number of part calls block `name` is expected to make for a prompt of n tokens; 0 for an
// unknown name.
uint64_t expected(std::string_view name, uint64_t n);

// {part: [total ms, number of calls]} over parts.calls().
Value calls_json(const parts::Parts& parts);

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
