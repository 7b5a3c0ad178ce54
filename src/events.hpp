#pragma once
// The append-only history of a clone: `.kolu/events.jsonl`, one JSON object per line, written by the
// test run, the build step, the story stage and init; read by the test run, status and viz.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qent_core/json.hpp"
#include "qent_core/result.hpp"

namespace transformer_kolu::events {

using Record = qent_core::json::Value;

// The log's path relative to the clone root.
inline constexpr const char* kPath = ".kolu/events.jsonl";

namespace run_id {
// This process's run identifier: pid in hex, "-", 8 hex digits drawn once per process.
const std::string& id();
}  // namespace run_id

// Appends one record under the current directory: "ts" and "run_id" stamped first, then every member
// of `event` when it is an object (its own keys win). Never fails: the first failure of the process
// prints one warning on standard error; later ones print nothing.
void log(const qent_core::json::Value& event);

// The records of `root`/.kolu/events.jsonl in file order. A missing file is an empty history; a line
// that is not a JSON object (blank, truncated, an array, invalid UTF-8) is skipped. The error is the
// operating system's text ("... (os error N)").
qent_core::Result<std::vector<Record>> read(const std::filesystem::path& root);

// The member's text when it is a JSON string, else "".
std::string text(const Record& record, std::string_view key);

// The "session_lang" of the newest record whose "cmd" is "init": its text when it is a string, none
// when there is no init record or the value is not a string (what the test run hands readability).
std::optional<std::string> last_init_session_lang(const std::vector<Record>& records);

// The "session_lang" of the newest "init" record whose "session_lang" is a non-empty string, raw as
// recorded (callers normalize it); none when there is no such record (what viz falls back on).
std::optional<std::string> recorded_session_lang(const std::vector<Record>& records);

}  // namespace transformer_kolu::events
