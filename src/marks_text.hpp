#pragma once
// Internal to the marks scanner: Unicode character classes and trimming over UTF-8 text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "marks.hpp"

namespace transformer_kolu::marks {

// Position of a valid tag in the chapter order (0..45).
size_t tag_ordinal(Tag t);

namespace text {

// Decodes the code point at byte i and advances i (a broken sequence gives U+FFFD, one byte).
char32_t next_cp(std::string_view s, size_t& i);
std::optional<char32_t> cp_at(std::string_view s, size_t i);
std::optional<char32_t> cp_before(std::string_view s, size_t i);

bool is_ws(char32_t c);            // Unicode White_Space
bool is_alphabetic(char32_t c);    // Unicode Alphabetic
bool is_numeric(char32_t c);       // general categories Nd, Nl, No
bool is_alphanumeric(char32_t c);
bool is_word_char(char32_t c);     // "_" or alphanumeric
bool is_ascii_word(char c);        // ASCII letter, digit or "_"

std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);
bool is_blank(std::string_view s);

std::string ascii_lower(std::string_view s);
std::string unicode_lower(std::string_view s);  // full lowercasing, root locale

}  // namespace text
}  // namespace transformer_kolu::marks
