#pragma once
// The data blocks, one row each: the only list of them. The server routes a block's name only when
// it has a row, a live run computes a block's needs first, the block runner calls the row's
// builder, the progress bar's length is the row's expected calls, and a test holds the page's
// chapter lists to these rows.
//
// A new block is a row in blocks.cpp (after the blocks it needs), its builder, and its chapter's
// drawing on the page (the chapter's list in assets/js/blocks.js).
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "story.hpp"
#include "viz/data/shared.hpp"

namespace transformer_kolu::viz::data {

// What a block is computed from.
struct BlockRequest {
    std::span<const story::StoryCase> story;  // the live run's story cases
    Value blocks = Value::object();           // earlier blocks' data, keyed by block name
};

// A count of part calls as a function of the prompt's length.
struct Calls {
    uint64_t fixed = 0, per_token = 0, per_pair = 0;
    constexpr uint64_t at(uint64_t n) const { return fixed + (per_token + per_pair * n) * n; }
};

struct Block {
    std::string_view name;
    // The blocks computed first, in this order, whose data the builder receives; each has an
    // earlier row. Unused places are empty.
    std::array<std::string_view, 2> needs;
    // The part calls the block makes for a prompt of n tokens (BOS included): the length of its
    // progress bar, fixed + per_token * n + per_pair * n * n.
    Calls calls;
    // Whether its calls count in the per-part totals of chapter 1 (the shared blocks do).
    bool in_totals;
    // The builder. `shared` is read from the needed blocks' data first, so a block that needs
    // anything needs "prompt"; a block without needs gets an empty `shared`.
    Outcome (*build)(const Ctx& ctx, const Shared& shared, const BlockRequest& request);

    // The non-empty names of `needs`.
    std::span<const std::string_view> dependencies() const;
};

// Every block, each after the blocks it needs.
std::span<const Block> blocks();
// The row of a block name (exact, case-sensitive), or nullptr.
const Block* find_block(std::string_view name);

}  // namespace transformer_kolu::viz::data
