#include "qent_core/b64.hpp"

#include <immintrin.h>

#include <array>
#include <cstring>

#include "qent_core/cpu.hpp"

namespace qent_core::b64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;
constexpr uint8_t kPad = '=';

constexpr std::array<uint8_t, 256> make_table() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
    return t;
}
constexpr auto kTable = make_table();

// The two symbols of every 12-bit value: one lookup per half of a 3-byte group.
constexpr std::array<char, 8192> make_pairs() {
    std::array<char, 8192> t{};
    for (size_t v = 0; v < 4096; ++v) {
        t[2 * v] = kAlphabet[v >> 6];
        t[2 * v + 1] = kAlphabet[v & 63];
    }
    return t;
}
constexpr auto kPairs = make_pairs();

std::string invalid_symbol(size_t offset, uint8_t byte) {
    return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

// Writes the last group of a length that is not a multiple of 3 (one or two bytes left).
void encode_tail(const uint8_t* data, size_t left, char* o) {
    if (left == 1) {
        const uint32_t n = uint32_t{data[0]} << 16;
        o[0] = kAlphabet[(n >> 18) & 63];
        o[1] = kAlphabet[(n >> 12) & 63];
        o[2] = '=';
        o[3] = '=';
    } else if (left == 2) {
        const uint32_t n = (uint32_t{data[0]} << 16) | (uint32_t{data[1]} << 8);
        o[0] = kAlphabet[(n >> 18) & 63];
        o[1] = kAlphabet[(n >> 12) & 63];
        o[2] = kAlphabet[(n >> 6) & 63];
        o[3] = '=';
    }
}

// 24 bytes to 32 symbols per step: the 3-byte groups spread over 32-bit lanes, the four 6-bit
// fields moved into bytes with two multiplies, and each field turned into its symbol by adding an
// offset looked up by its range. Reads 4 bytes past each step, so it stops 28 bytes before the
// end; returns the bytes consumed (a multiple of 24).
__attribute__((target("avx2"))) size_t encode_avx2(const uint8_t* in, size_t len, char* out) {
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i offsets = _mm256_setr_epi8(
        'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,  //
        'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    size_t i = 0;
    for (; i + 28 <= len; i += 24, out += 32) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
        const __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
        const __m256i t0 = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                              _mm256_set1_epi32(0x04000040));
        const __m256i t1 = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                              _mm256_set1_epi32(0x01000010));
        const __m256i fields = _mm256_or_si256(t0, t1);
        // 0..25 -> 13 ('A'), 26..51 -> 0, 52..61 -> 1..10, 62 -> 11, 63 -> 12.
        __m256i range = _mm256_subs_epu8(fields, _mm256_set1_epi8(51));
        const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), fields);
        range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
        const __m256i symbols = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), fields);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), symbols);
    }
    return i;
}

// 32 symbols to 24 bytes per step while every symbol is in the alphabet (the bytes' two nibbles
// looked up in tables whose AND is zero only for alphabet symbols) and the 32-byte store stays
// within the n / 4 * 3 bytes that n symbols give. Returns the symbols consumed (a multiple of 32);
// it stops before the first step holding anything else, padding included.
__attribute__((target("avx2"))) size_t decode_avx2(const uint8_t* in, size_t n, uint8_t* out) {
    const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13,
                                            0x1A, 0x1B, 0x1B, 0x1B, 0x1A,  //
                                            0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13,
                                            0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                                            0x10, 0x10, 0x10, 0x10, 0x10,  //
                                            0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                                            0x10, 0x10, 0x10, 0x10, 0x10);
    // What to add to a symbol to get its value, by its high nibble ('/' moved to slot 1).
    const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                              0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i gather = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                            2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    const size_t out_len = n / 4 * 3;
    size_t i = 0;
    for (; i + 32 <= n && i / 4 * 3 + 32 <= out_len; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
        const __m256i lo = _mm256_and_si256(v, nibble);
        if (!_mm256_testz_si256(_mm256_shuffle_epi8(lut_lo, lo), _mm256_shuffle_epi8(lut_hi, hi))) break;
        const __m256i slash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('/'));
        const __m256i values = _mm256_add_epi8(v, _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(slash, hi)));
        // Four 6-bit values to one 24-bit number per 32-bit lane, then its three bytes in order.
        const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
        const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, gather), lanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i / 4 * 3), bytes);
    }
    return i;
}

}  // namespace

std::string encode_plain(const uint8_t* data, size_t len) {
    std::string out((len + 2) / 3 * 4, '\0');
    char* o = out.data();
    size_t i = 0;
    for (; i + 3 <= len; i += 3, o += 4) {
        const uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        o[0] = kAlphabet[(n >> 18) & 63];
        o[1] = kAlphabet[(n >> 12) & 63];
        o[2] = kAlphabet[(n >> 6) & 63];
        o[3] = kAlphabet[n & 63];
    }
    encode_tail(data + i, len - i, o);
    return out;
}

std::string encode(const uint8_t* data, size_t len) {
    // Tables of tens of megabytes go through here on every chapter 2 table read.
    std::string out((len + 2) / 3 * 4, '\0');
    char* o = out.data();
    size_t i = cpu::have_avx2() ? encode_avx2(data, len, o) : 0;
    o += i / 3 * 4;
    for (; i + 3 <= len; i += 3, o += 4) {
        const uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        std::memcpy(o, &kPairs[2 * (n >> 12)], 2);
        std::memcpy(o + 2, &kPairs[2 * (n & 0xfff)], 2);
    }
    encode_tail(data + i, len - i, o);
    return out;
}

std::string encode(std::string_view bytes) {
    return encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The checks come in the order of the reference decoder, so the first fault reported is the same:
// a stray last byte of a 4n+1 input, then the full quads before the last one, then the suffix
// (misplaced padding, bad symbols, a lone symbol, non-canonical padding, non-zero trailing bits).
Result<std::vector<uint8_t>> decode_plain(std::string_view text) {
    const auto* in = reinterpret_cast<const uint8_t*>(text.data());
    const size_t len = text.size();
    const size_t rem = len % 4;
    if (rem == 1) {
        const uint8_t last = in[len - 1];
        if (last != kPad && kTable[last] == kInvalid) return err(invalid_symbol(len - 1, last));
    }
    const size_t body = rem == 0 ? (len >= 4 ? len - 4 : 0) : len - rem;

    std::vector<uint8_t> out(body / 4 * 3);
    uint8_t* o = out.data();
    for (size_t i = 0; i < body; i += 4, o += 3) {
        const uint8_t v0 = kTable[in[i]], v1 = kTable[in[i + 1]], v2 = kTable[in[i + 2]],
                      v3 = kTable[in[i + 3]];
        if ((v0 | v1 | v2 | v3) & 0xC0) {  // some symbol is invalid: report the first
            for (size_t k = 0; k < 4; ++k)
                if (kTable[in[i + k]] == kInvalid) return err(invalid_symbol(i + k, in[i + k]));
        }
        const uint32_t n = (uint32_t{v0} << 18) | (uint32_t{v1} << 12) | (uint32_t{v2} << 6) | v3;
        o[0] = static_cast<uint8_t>(n >> 16);
        o[1] = static_cast<uint8_t>(n >> 8);
        o[2] = static_cast<uint8_t>(n);
    }

    uint8_t morsels[4] = {0, 0, 0, 0};
    size_t count = 0, pads = 0, first_pad = 0;
    uint8_t last_symbol = 0;
    for (size_t k = 0; body + k < len; ++k) {
        const uint8_t b = in[body + k];
        if (b == kPad) {
            if (k < 2) return err(invalid_symbol(body + k, b));
            if (pads == 0) first_pad = k;
            ++pads;
            continue;
        }
        if (pads > 0) return err(invalid_symbol(body + first_pad, kPad));
        last_symbol = b;
        const uint8_t v = kTable[b];
        if (v == kInvalid) return err(invalid_symbol(body + k, b));
        morsels[count++] = v;
    }
    if (len != 0 && count < 2) return err("Invalid input length: " + std::to_string(body + count));
    if ((pads + count) % 4 != 0) return err("Invalid padding");

    const size_t nbytes = count * 6 / 8;
    const uint32_t n = (uint32_t{morsels[0]} << 26) | (uint32_t{morsels[1]} << 20) |
                       (uint32_t{morsels[2]} << 14) | (uint32_t{morsels[3]} << 8);
    const uint32_t mask = nbytes == 0 ? ~0u : ~0u >> (nbytes * 8);
    if (count > 0 && (n & mask) != 0) {
        return err("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                   std::to_string(body + count - 1) + ".");
    }
    for (size_t k = 0; k < nbytes; ++k) out.push_back(static_cast<uint8_t>(n >> (24 - 8 * k)));
    return out;
}

// The plain decoder's acceptance with the full quads before the last one decoded 32 symbols at a
// time. Whatever it refuses goes to the plain decoder, whose message is the one to give.
Result<size_t> decode_to(std::string_view text, uint8_t* out) {
    const auto* in = reinterpret_cast<const uint8_t*>(text.data());
    const size_t len = text.size();
    auto refused = [&]() -> Result<size_t> {
        auto r = decode_plain(text);
        if (!r) return err(std::move(r).error());
        if (!r->empty()) std::memcpy(out, r->data(), r->size());
        return r->size();
    };
    const size_t rem = len % 4;
    if (rem != 0) return refused();  // never canonical: only the message is to be found
    const size_t body = len >= 4 ? len - 4 : 0;

    size_t i = cpu::have_avx2() ? decode_avx2(in, body, out) : 0;
    uint8_t* o = out + i / 4 * 3;
    for (; i < body; i += 4, o += 3) {
        const uint8_t v0 = kTable[in[i]], v1 = kTable[in[i + 1]], v2 = kTable[in[i + 2]],
                      v3 = kTable[in[i + 3]];
        if ((v0 | v1 | v2 | v3) & 0xC0) return refused();
        const uint32_t n = (uint32_t{v0} << 18) | (uint32_t{v1} << 12) | (uint32_t{v2} << 6) | v3;
        o[0] = static_cast<uint8_t>(n >> 16);
        o[1] = static_cast<uint8_t>(n >> 8);
        o[2] = static_cast<uint8_t>(n);
    }
    if (body == len) return static_cast<size_t>(o - out);  // empty input
    // The last quad: "xy==", "xyz=" or "xyzw", with no bits set past the last byte.
    const uint8_t a = kTable[in[body]], b = kTable[in[body + 1]];
    const uint8_t c = in[body + 2], d = in[body + 3];
    if ((a | b) & 0xC0) return refused();
    if (d != kPad) {
        const uint8_t vc = kTable[c], vd = kTable[d];
        if ((vc | vd) & 0xC0) return refused();
        const uint32_t n = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{vc} << 6) | vd;
        o[0] = static_cast<uint8_t>(n >> 16);
        o[1] = static_cast<uint8_t>(n >> 8);
        o[2] = static_cast<uint8_t>(n);
        return static_cast<size_t>(o + 3 - out);
    }
    if (c != kPad) {
        const uint8_t vc = kTable[c];
        if ((vc & 0xC0) || (vc & 3)) return refused();
        const uint32_t n = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{vc} << 6);
        o[0] = static_cast<uint8_t>(n >> 16);
        o[1] = static_cast<uint8_t>(n >> 8);
        return static_cast<size_t>(o + 2 - out);
    }
    if (b & 15) return refused();
    o[0] = static_cast<uint8_t>((uint32_t{a} << 2) | (b >> 4));
    return static_cast<size_t>(o + 1 - out);
}

Result<std::vector<uint8_t>> decode(std::string_view text) {
    std::vector<uint8_t> out(decoded_bound(text.size()));
    auto n = decode_to(text, out.data());
    if (!n) return err(std::move(n).error());
    out.resize(*n);
    return out;
}

}  // namespace qent_core::b64
