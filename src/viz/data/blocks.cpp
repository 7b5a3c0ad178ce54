#include "viz/data/blocks.hpp"

#include <algorithm>

#include "viz/data/ch2/mod.hpp"
#include "viz/data/ch3/mod.hpp"
#include "viz/data/ch4/mod.hpp"
#include "viz/data/checks.hpp"
#include "viz/data/lens.hpp"
#include "viz/data/steps.hpp"

namespace transformer_kolu::viz::data {

namespace {

// The builders as the table calls them, each given what its block reads.
Outcome build_prompt(const Ctx& c, const Shared&, const BlockRequest&) {
    return shared::prompt_block(c);
}
Outcome build_logits(const Ctx& c, const Shared& s, const BlockRequest&) {
    return shared::logits_block(c, s.ids);
}
Outcome build_steps(const Ctx& c, const Shared& s, const BlockRequest&) {
    return shared::steps_block(c, s.ids);
}
Outcome build_lens(const Ctx& c, const Shared& s, const BlockRequest&) {
    return shared::lens_block(c, s.ids);
}
Outcome build_checks(const Ctx& c, const Shared& s, const BlockRequest& r) {
    return shared::checks_block(c, r.story, s.ids, s.picks);
}
Outcome build_ch2(const Ctx& c, const Shared& s, const BlockRequest&) { return ch2::build(c, s); }
Outcome build_ch3(const Ctx& c, const Shared& s, const BlockRequest&) { return ch3::build(c, s); }
Outcome build_ch4(const Ctx& c, const Shared& s, const BlockRequest&) { return ch4::build(c, s); }

// The expected calls are counted for the course model (6 layers of 6 heads, 256 positions) with the
// optional parts declared; a participant without "sample" or a text that ends early makes fewer,
// and the bar stops short. The comment above a row is its count.
// clang-format off
constexpr Block kBlocks[] = {
    // name    needs                calls: fixed, per token, per pair  totals  builder
    // tokenize
    {"prompt", {},                  {1, 0, 0},                          true,  build_prompt},
    // forward, softmax
    {"logits", {"prompt"},          {2, 0, 0},                          true,  build_logits},
    // forward, sample and softmax for each of 24 steps
    {"steps",  {"prompt"},          {72, 0, 0},                         true,  build_steps},
    // 6 blocks; rmsnorm and softmax at 7 stages, and forward and softmax of a prefix, per token
    {"lens",   {"prompt"},          {6, 16, 0},                         true,  build_lens},
    // generate, forward, 6 blocks and rmsnorm of the chained last position, 2 sample probes
    {"checks", {"prompt", "steps"}, {11, 0, 0},                         false, build_checks},
    // 2n + 3L + 2 with L = 6 (ch2/mod.hpp)
    {"ch2",    {"prompt", "steps"}, {20, 2, 0},                         false, build_ch2},
    // 4 blocks, mha; rmsnorm, rmsnorm again and ffn per token
    {"ch3",    {"prompt"},          {5, 3, 0},                          false, build_ch3},
    // 5 blocks to reach every layer, 6 mha, 2 x 256 rope probes; rmsnorm and rope at 6 layers and
    // attention_head twice at 6 layers of 6 heads per token; a rope probe per pair of tokens
    {"ch4",    {"prompt"},          {523, 84, 1},                       false, build_ch4},
};
// clang-format on

}  // namespace

std::span<const std::string_view> Block::dependencies() const {
    auto end = std::find(needs.begin(), needs.end(), std::string_view());
    return {needs.begin(), end};
}

std::span<const Block> blocks() { return kBlocks; }

const Block* find_block(std::string_view name) {
    for (const Block& b : kBlocks)
        if (b.name == name) return &b;
    return nullptr;
}

}  // namespace transformer_kolu::viz::data
