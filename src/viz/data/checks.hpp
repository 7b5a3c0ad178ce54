#pragma once
// The "checks" block: chapter 1's end-to-end checks of the participant's model, four verdicts
//
//   forward_vs_chain  their forward gives the logits their blocks chained give
//   story_text        the greedy picks and their text are the story case's
//   generate_agrees   their generate gives the steps' picks
//   sample_probe      their sample lands on the id that u was aimed at
//
// Three computations run at once on their own threads (their generate, their forward, the shared
// chain's `chained`); the two sample probes follow in the block's thread.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "story.hpp"
#include "viz/data/shared.hpp"

namespace transformer_kolu::viz::data::shared {

// Where a probe aims: u in the middle of the segment of the id ranked r among the k largest
// logits, when [0, 1) is cut into their probabilities in rank order.
struct Aimed {
    double u = 0.0;
    size_t id = 0;
    bool operator==(const Aimed&) const = default;
};
Aimed aim(std::span<const double> logits, size_t k, size_t r);

// Their logits (read as f32) against the chained ones: same length, and at every position a
// finite pair within 0.0002 + 0.01 x |chained|.
bool forward_vs_chain(std::span<const double> theirs, std::span<const float> chained);

// The picks a story is judged on: the steps' picks without a final BOS or EOS.
std::span<const uint32_t> story_picks(std::span<const uint32_t> picks);

// The text the picks add after `prev`, from the display pieces: a leading space is dropped right
// after BOS, a "<0xHH>" piece is its byte; the bytes read as lossy UTF-8.
std::string picks_text(const std::vector<std::string>& pieces, uint32_t prev,
                       std::span<const uint32_t> picks);

// Their generate on the ids with max_new 24: none when undeclared, else its tokens or the error.
std::optional<Result<std::vector<uint32_t>, CallError>> generate(const Ctx& ctx,
                                                                 const std::vector<uint32_t>& ids);

// Joins one of a block's threads: its own result passes through; an exception thrown in it becomes
// the "app" error "the block stopped: " and its message.
CallError stopped(const std::exception_ptr& e);
template <class T>
Result<T, CallError> joined(std::future<T>& thread) {
    try {
        return thread.get();
    } catch (...) {
        return qent_core::err(stopped(std::current_exception()));
    }
}
template <class T>
Result<T, CallError> joined(std::future<Result<T, CallError>>& thread) {
    try {
        return thread.get();
    } catch (...) {
        return qent_core::err(stopped(std::current_exception()));
    }
}

Outcome checks_block(const Ctx& ctx, std::span<const story::StoryCase> cases,
                     const std::vector<uint32_t>& ids, const std::vector<uint32_t>& picks);

}  // namespace transformer_kolu::viz::data::shared
