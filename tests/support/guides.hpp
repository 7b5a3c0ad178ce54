#pragma once
// The "Common failures" tables of the participant's guides: the symptoms they quote, and whether a
// text the tool wrote shows one of them.
#include <regex>
#include <string>
#include <vector>

namespace kolu_test {

// The backquoted texts in the first column of each table whose header row starts "| Symptom" (the
// guides' "Common failures") or "| error" (the kernel's errors), one list per row, in order; the
// first is the row's headline, the others what goes with it.
std::vector<std::vector<std::string>> quoted_symptoms(const std::string& guide);

// The pattern of a symptom as a guide quotes it: "..." and "…" stand for any text, a standalone N
// or M for a whole number, a standalone NAME for a word; everything else is literal.
std::regex symptom_pattern(const std::string& symptom);
// Whether `text` contains `symptom` (symptom_pattern).
bool shows(const std::string& text, const std::string& symptom);

}  // namespace kolu_test
