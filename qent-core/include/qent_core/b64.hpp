#pragma once
// Standard base64 (A-Z a-z 0-9 + /), padding written; decoding requires canonical padding.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qent_core/result.hpp"

namespace qent_core::b64 {

std::string encode(const uint8_t* data, size_t len);
std::string encode(std::string_view bytes);
// Refuses unpadded input, bad symbols, misplaced padding and non-zero trailing bits, with a
// description like "Invalid symbol 33, offset 4." or "Invalid padding".
Result<std::vector<uint8_t>> decode(std::string_view text);

// Room decode_to needs for a text of `len` characters.
inline size_t decoded_bound(size_t len) { return (len + 3) / 4 * 3; }
// decode into `out` (decoded_bound(text.size()) bytes, not read): the number of bytes written,
// or exactly the error decode gives.
Result<size_t> decode_to(std::string_view text, uint8_t* out);

// The byte-at-a-time codec the vector paths above must equal, input for input.
std::string encode_plain(const uint8_t* data, size_t len);
Result<std::vector<uint8_t>> decode_plain(std::string_view text);

}  // namespace qent_core::b64
