#pragma once
// Text forms shared by every message of the tool.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qent_core/result.hpp"

namespace qent_core::text {

// The quoted form of a text: wrapped in double quotes; \" \\ \t \n \r \0 escaped; other unprintable
// characters (control, format, separators other than the space, unassigned, private use, grapheme
// extenders) as \u{hex} in lowercase; a single quote is not escaped. Invalid UTF-8 bytes are shown
// as U+FFFD would be after lossy decoding.
std::string debug_quoted(std::string_view s);
// The debug form of a list of texts: ["make", "-j"].
std::string debug_quoted_list(const std::vector<std::string>& items);

// Plain decimal display of floats: the fewest digits that read back the same, never an exponent,
// no fraction for whole numbers ("5000", "10000.5", "0.0001", "-0"), "NaN", "inf", "-inf".
std::string display_f32(float x);
std::string display_f64(double x);

// Lossy UTF-8 decoding: each maximal invalid subpart becomes U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Operating-system error text: "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// Everything a descriptor yields until its end, or everything a file holds (opened close-on-exec);
// the error is the errno of the failing call.
Result<std::string, int> read_fd(int fd);
Result<std::string, int> read_file(const std::string& path);

// The same, for callers that want UTF-8 text: bytes that are not UTF-8 fail like a read error.
struct ReadError {
    int errnum = 0;  // 0: the bytes are not valid UTF-8
    // The system's error text, or "stream did not contain valid UTF-8".
    std::string text() const;
};
Result<std::string, ReadError> read_text_fd(int fd);
Result<std::string, ReadError> read_text_file(const std::string& path);

// Number of Unicode scalar values in valid (or lossily decoded) UTF-8.
size_t char_count(std::string_view s);

// ---- Code points ---------------------------------------------------------------------------

// The UTF-8 sequence at s[i]: Complete with `len` its length; Invalid with `len` the bytes of the
// maximal invalid subpart (one U+FFFD replaces them); Incomplete when s ends before it could be
// judged (`len` is the bytes present). A reader of a stream waits for more bytes on Incomplete.
enum class Utf8Seq { Complete, Incomplete, Invalid };
Utf8Seq utf8_sequence_at(std::string_view s, size_t i, size_t& len);

// Decodes the scalar value at byte i and advances i past it. Meant for valid (or lossily decoded)
// text; a broken or cut sequence still gives U+FFFD and advances one byte, never reading past s.
char32_t next_char(std::string_view s, size_t& i);
// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Text without its leading / trailing / both White_Space characters.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);
// ASCII letters lowered, every other byte kept.
std::string ascii_lower(std::string_view s);

// Lowercase hexadecimal digits, and the value of a hexadecimal digit of either case (-1 for any
// other character).
inline constexpr char kHexDigits[] = "0123456789abcdef";
int hex_digit_value(char c);
// Appends a byte as two lowercase hexadecimal digits.
inline void append_hex_byte(std::string& out, unsigned char b) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
}

// The value of an environment variable that is set and valid UTF-8 (possibly empty).
std::optional<std::string> env_text(const char* name);

}  // namespace qent_core::text
