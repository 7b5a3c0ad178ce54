#include "qent_core/b64.hpp"

#include <array>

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

std::string invalid_symbol(size_t offset, uint8_t byte) {
    return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string encode(const uint8_t* data, size_t len) {
    // Written through a pointer into a buffer of the final size: tables of a few megabytes go
    // through here on every chapter 2 request.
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
    if (len - i == 1) {
        const uint32_t n = uint32_t{data[i]} << 16;
        o[0] = kAlphabet[(n >> 18) & 63];
        o[1] = kAlphabet[(n >> 12) & 63];
        o[2] = '=';
        o[3] = '=';
    } else if (len - i == 2) {
        const uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
        o[0] = kAlphabet[(n >> 18) & 63];
        o[1] = kAlphabet[(n >> 12) & 63];
        o[2] = kAlphabet[(n >> 6) & 63];
        o[3] = '=';
    }
    return out;
}

std::string encode(std::string_view bytes) {
    return encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The checks come in the order of the reference decoder, so the first fault reported is the same:
// a stray last byte of a 4n+1 input, then the full quads before the last one, then the suffix
// (misplaced padding, bad symbols, a lone symbol, non-canonical padding, non-zero trailing bits).
Result<std::vector<uint8_t>> decode(std::string_view text) {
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

}  // namespace qent_core::b64
