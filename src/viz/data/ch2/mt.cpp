#include "viz/data/ch2/mt.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace transformer_kolu::viz::data::ch2::mt {

namespace {

constexpr size_t N = 624;
constexpr size_t M = 397;

}  // namespace

Random::Random(uint64_t seed) : state_{}, index_(N) {
    uint32_t key[2] = {static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)};
    const size_t key_len = seed > 0xffffffffu ? 2 : 1;

    auto& mt = state_;
    mt[0] = 19650218u;
    for (size_t i = 1; i < N; i++) {
        mt[i] = 1812433253u * (mt[i - 1] ^ (mt[i - 1] >> 30)) + static_cast<uint32_t>(i);
    }
    size_t i = 1, j = 0;
    for (size_t n = 0; n < N; n++) {  // N >= key_len, so N rounds
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525u)) + key[j] +
                static_cast<uint32_t>(j);
        i++;
        j++;
        if (i >= N) {
            mt[0] = mt[N - 1];
            i = 1;
        }
        if (j >= key_len) j = 0;
    }
    for (size_t n = 0; n < N - 1; n++) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941u)) -
                static_cast<uint32_t>(i);
        i++;
        if (i >= N) {
            mt[0] = mt[N - 1];
            i = 1;
        }
    }
    mt[0] = 0x80000000u;
}

uint32_t Random::next() {
    auto& mt = state_;
    if (index_ >= N) {
        // In place and in increasing order: the last words read words already regenerated.
        for (size_t kk = 0; kk < N; kk++) {
            const uint32_t y = (mt[kk] & 0x80000000u) | (mt[(kk + 1) % N] & 0x7fffffffu);
            mt[kk] = mt[(kk + M) % N] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
        }
        index_ = 0;
    }
    uint32_t y = mt[index_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
}

uint64_t Random::getrandbits(unsigned k) {
    if (k < 1 || k > 64) {
        throw std::invalid_argument("getrandbits takes 1 to 64 bits here, not " +
                                    std::to_string(k));
    }
    uint64_t r = 0;
    unsigned shift = 0;
    for (;;) {
        uint32_t w = next();
        if (k < 32) w >>= 32 - k;
        r |= static_cast<uint64_t>(w) << shift;
        if (k <= 32) return r;
        k -= 32;
        shift += 32;
    }
}

uint64_t Random::below(uint64_t n) {
    const auto k = static_cast<unsigned>(std::bit_width(n));
    uint64_t r = getrandbits(k);
    while (r >= n) r = getrandbits(k);
    return r;
}

uint64_t Random::pool_limit(uint64_t k) {
    uint64_t limit = 21;
    if (k <= 5) return limit;
    // 3k exactly as long as it fits; any larger k lands far in the saturated range below.
    const double three_k = k <= std::numeric_limits<uint64_t>::max() / 3
                               ? static_cast<double>(3 * k)
                               : 3.0 * static_cast<double>(k);
    const double e = std::ceil(std::log(three_k) / 1.3862943611198906);
    // 4^e = 2^(2e) is 64-bit only for e < 32; beyond that every population fits in the pool.
    if (!(e < 31.5)) return std::numeric_limits<uint64_t>::max();
    return limit + (uint64_t{1} << (2 * static_cast<unsigned>(e)));
}

std::optional<std::vector<uint64_t>> Random::sample(std::span<const uint64_t> population,
                                                    uint64_t k) {
    const uint64_t n = population.size();
    if (k > n) return std::nullopt;
    std::vector<uint64_t> result;
    result.reserve(k);
    if (n <= pool_limit(k)) {
        // Draw out of a shrinking pool, moving the last unchosen value into each vacancy.
        std::vector<uint64_t> pool(population.begin(), population.end());
        for (uint64_t i = 0; i < k; i++) {
            const uint64_t j = below(n - i);
            result.push_back(pool[j]);
            pool[j] = pool[n - i - 1];
        }
    } else {
        // Draw positions of the whole population, again whenever one was already chosen.
        std::unordered_set<uint64_t> chosen;
        chosen.reserve(k);
        for (uint64_t i = 0; i < k; i++) {
            uint64_t j = below(n);
            while (chosen.count(j)) j = below(n);
            chosen.insert(j);
            result.push_back(population[j]);
        }
    }
    return result;
}

}  // namespace transformer_kolu::viz::data::ch2::mt
