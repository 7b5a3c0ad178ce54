#pragma once
// `status`: one line per ladder part, then the story and the build entry, from kolu/parts.json and
// the latest counting record of each in .kolu/events.jsonl. The entry is `status::run`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "qent_core/json.hpp"

namespace transformer_kolu::status {

// The usage text of `status`.
extern const char* const kStatusUsage;

// The command.
int run(const Args& args);

// The latest counting result of an entry.
enum class Latest { Ok, Fail };

// One line of the table.
struct Row {
    std::optional<double> time;          // the record's "ts"
    std::string name;                    // "00 tokenize" .. "10 generate", "story", "build"
    std::optional<std::string> args;     // the declared argv, shown
    std::optional<std::string> counts;   // "passed/total"
    std::optional<std::string> detail;   // first failure or cause (FAIL only)
    std::string word;                    // "ok", "FAIL", "—" or "not declared"

    // `argv` none: not declared (name and `undeclared` only). `record` is the latest counting record
    // and is read only when `latest` is set.
    static Row of(std::string name, const std::vector<std::string>* argv, std::optional<Latest> latest,
                  const qent_core::json::Value* record, std::string_view undeclared, bool show_counts);
};

// The local UTC offset (whole seconds east) when `date` told it, and today's local day number.
struct Clock {
    std::optional<int64_t> offset;
    int64_t today = 0;

    // "HH:MM:SS" for today, else "MM-DD HH:MM"; " UTC" appended when there is no offset.
    std::string show(double t) const;
};

// Control characters escaped: \t \n \r, other C0 and DEL..U+009F as \u{hex}.
std::string printable(std::string_view text);

// The offset `date +%z` printed: exactly sign and HHMM (HH < 15, MM < 60) after trimming white space
// and a leading byte-order mark; none otherwise.
std::optional<int64_t> parse_offset(std::string_view output);

// The clock for these rows: runs `date` only when some row has a time.
Clock clock_for(const std::vector<Row>& rows);

// The table text, one line per row, each with trailing white space removed, ending in a line feed.
std::string render(const std::vector<Row>& rows, const Clock& clock);

}  // namespace transformer_kolu::status
