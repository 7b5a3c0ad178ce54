#pragma once
// Internal to the marks scanner: Unicode character classes and trimming over UTF-8 text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "marks.hpp"
#include "qent_core/text.hpp"

namespace transformer_kolu::marks {

// Position of a valid tag in the chapter order (0..45).
size_t tag_ordinal(Tag t);

namespace text {

// Decoding, White_Space and trimming have their home in qent_core::text.
using qent_core::text::is_white_space;
using qent_core::text::next_char;
using qent_core::text::trim;
using qent_core::text::trim_end;
using qent_core::text::trim_start;

std::optional<char32_t> cp_at(std::string_view s, size_t i);
std::optional<char32_t> cp_before(std::string_view s, size_t i);

bool is_alphabetic(char32_t c);    // Unicode Alphabetic
bool is_numeric(char32_t c);       // general categories Nd, Nl, No
bool is_alphanumeric(char32_t c);
bool is_word_char(char32_t c);     // "_" or alphanumeric
bool is_ascii_word(char c);        // ASCII letter, digit or "_"

bool is_blank(std::string_view s);

using qent_core::text::ascii_lower;
std::string unicode_lower(std::string_view s);  // full lowercasing, root locale

}  // namespace text
}  // namespace transformer_kolu::marks
