#pragma once
// SipHash-1-3 (one compression round, three finalization rounds), streaming, with a 128-bit key.
// Used where the visualizer needs a fast keyed 64-bit hash: the random draws behind its tokens and
// nonces, and the fingerprint of the participant's code.
#include <cstdint>
#include <string_view>

namespace transformer_kolu::viz {

class SipHasher13 {
public:
    explicit SipHasher13(uint64_t k0 = 0, uint64_t k1 = 0);
    void write(std::string_view bytes);
    void write_u64_le(uint64_t x);
    uint64_t finish() const;

private:
    void compress(uint64_t m);
    uint64_t v0_, v1_, v2_, v3_;
    uint64_t tail_ = 0;    // up to 7 bytes not yet compressed, little-endian
    unsigned ntail_ = 0;
    uint64_t length_ = 0;  // bytes written, mod 2^64
};

// One-shot hash of `bytes`.
uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view bytes);

}  // namespace transformer_kolu::viz
