/*
 * Reads the symptom tables of a guide and matches their quoted texts against tool output.
 * quoted_symptoms walks the guide line by line. It enters a table at a header row, leaves it at
 * the first line not starting with a bar, and collects the backquoted spans of each row's first
 * cell. symptom_pattern turns one span into a regex with placeholders, and shows searches a text
 * with it.
 */
#include "support/guides.hpp"

#include <cctype>
#include <regex>

#include "support/tmpdir.hpp"

namespace kolu_test {

std::vector<std::vector<std::string>> quoted_symptoms(const std::string& guide) {
    std::vector<std::vector<std::string>> out;
    bool in_table = false;
    for (const auto& line : lines_of(guide)) {
        // The header row only opens the table. Its separator row has no backquotes, so it adds no
        // entry.
        if (line.rfind("| Symptom", 0) == 0 || line.rfind("| error", 0) == 0) {
            in_table = true;
            continue;
        }
        // Any line not starting with a bar ends the table, so a later table needs its own header
        // row.
        if (!in_table || line.rfind("|", 0) != 0) {
            in_table = false;
            continue;
        }
        // The first cell; a table's cells hold no escaped bars.
        const size_t end = line.find('|', 1);
        const std::string cell =
            line.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        std::vector<std::string> quotes;
        // Backquotes pair from left to right. An unpaired last one is ignored, so "`a` `b" yields
        // only "a".
        for (size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open)) {
            const size_t close = cell.find('`', open + 1);
            if (close == std::string::npos) break;
            quotes.push_back(cell.substr(open + 1, close - open - 1));
            open = close + 1;
        }
        if (!quotes.empty()) out.push_back(std::move(quotes));
    }
    return out;
}

std::regex symptom_pattern(const std::string& symptom) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::string pattern;
    for (size_t i = 0; i < symptom.size();) {
        const auto boundary = [&](size_t at) {
            return at >= symptom.size() || !std::isalnum(static_cast<unsigned char>(symptom[at]));
        };
        // The ellipsis character is three bytes in UTF-8, the same length as "...", so both
        // advance i by 3.
        if (symptom.compare(i, 3, "...") == 0 || symptom.compare(i, 3, "\u2026") == 0) {
            pattern += ".*";
            i += 3;
        } else if ((symptom[i] == 'N' || symptom[i] == 'M') && (i == 0 || boundary(i - 1)) &&
                   boundary(i + 1)) {
            pattern += "[0-9]+";
            i += 1;
        } else if (symptom.compare(i, 4, "NAME") == 0 && (i == 0 || boundary(i - 1)) &&
                   boundary(i + 4)) {
            pattern += "\\S+";
            i += 4;
        } else {
            // Backslash-escapes a regex metacharacter one character at a time; other characters
            // pass unchanged.
            pattern += std::regex_replace(std::string(1, symptom[i]), special, R"(\$&)");
            i += 1;
        }
    }
    return std::regex(pattern);
}

bool shows(const std::string& text, const std::string& symptom) {
    return std::regex_search(text, symptom_pattern(symptom));
}

}  // namespace kolu_test
