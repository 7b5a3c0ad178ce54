#pragma once
// Text forms shared by every message of the tool.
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

}  // namespace qent_core::text
