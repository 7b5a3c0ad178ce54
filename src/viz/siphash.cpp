/*
 * Computes keyed SipHash-1-3 hashes in streaming form. write packs incoming bytes little-endian
 * into a 64-bit word, runs one compression round on each full word and counts every byte written.
 * finish works on copies of the four state words, so finishing never changes the hasher. siphash13
 * wraps construction, one write and finish for a single call.
 */
#include "viz/siphash.hpp"

namespace transformer_kolu::viz {
namespace {

// Called here only with b from 13 to 32, so neither shift reaches 64 bits.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

}  // namespace

SipHasher13::SipHasher13(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(uint64_t m) {
    v3_ ^= m;
    round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
}

void SipHasher13::write(std::string_view bytes) {
    for (unsigned char c : bytes) {
        tail_ |= static_cast<uint64_t>(c) << (8 * ntail_);
        if (++ntail_ == 8) {
            compress(tail_);
            tail_ = 0;
            ntail_ = 0;
        }
    }
    length_ += bytes.size();
}

void SipHasher13::write_u64_le(uint64_t x) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(x >> (8 * i));
    write(std::string_view(b, 8));
}

uint64_t SipHasher13::finish() const {
    uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    // The last word carries the 0 to 7 leftover bytes low and the low byte of the total length on
    // top; after 11 bytes, tail_ holds bytes 8..10 and the top byte is 11.
    const uint64_t m = tail_ | (length_ << 56);
    v3 ^= m;
    round(v0, v1, v2, v3);
    v0 ^= m;
    v2 ^= 0xff;
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view bytes) {
    SipHasher13 h(k0, k1);
    h.write(bytes);
    return h.finish();
}

}  // namespace transformer_kolu::viz
