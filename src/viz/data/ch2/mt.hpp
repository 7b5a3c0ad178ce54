#pragma once
// Chapter 2's seeded random source: MT19937 with its array seeding, a bounded draw by rejection
// and a k-of-n sampler without replacement. For a given seed, population and count it gives the
// same draws as Python's random.Random(seed), word for word, so the page's sampled rows are fixed
// by the seed on every run and machine.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace transformer_kolu::viz::data::ch2::mt {

class Random {
public:
    // Seeds by MT19937's init_by_array with the key [seed] (at most 2^32 - 1) or [low word, high
    // word]. The first draw regenerates the whole state.
    explicit Random(uint64_t seed);

    // The next k bits (1 <= k <= 64): one output word's top k bits for k <= 32, else a first word
    // as the low 32 bits and the top k - 32 bits of a second word above them. getrandbits(32) is
    // the generator's next raw output. Throws std::invalid_argument for k outside 1..64.
    uint64_t getrandbits(unsigned k);

    // Uniform in [0, n) by drawing bit_length(n) bits until the draw is below n. Throws
    // std::invalid_argument for n = 0 (a draw of 0 bits).
    uint64_t below(uint64_t n);

    // k values taken at distinct positions of the population, in draw order; none, with nothing
    // drawn, when k exceeds the population's length.
    std::optional<std::vector<uint64_t>> sample(std::span<const uint64_t> population, uint64_t k);

    // Above this population size `sample` switches from drawing out of a shrinking pool to
    // redrawing positions already chosen: 21, plus 4^ceil(log4(3k)) when k > 5. Saturates at
    // the largest 64-bit value.
    static uint64_t pool_limit(uint64_t k);

private:
    uint32_t next();

    std::array<uint32_t, 624> state_;
    uint64_t index_;
};

}  // namespace transformer_kolu::viz::data::ch2::mt
