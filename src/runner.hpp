#pragma once
// The fixed facts of the course shared by the test run and the visualizer: the manifest
// kolu/parts.json, the golden files, the weights and golden-directory path rules, the test
// command's options and target, and the build entry run before any part. The ladder of parts
// itself is in ladder.hpp, below the judge and the story stage.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ladder.hpp"
#include "qent_core/json.hpp"
#include "qent_core/result.hpp"

namespace transformer_kolu::launch {
struct ChildEnv;
}

namespace transformer_kolu::runner {

using qent_core::Result;

// ---- Manifest ------------------------------------------------------------------------------

using Argv = std::vector<std::string>;
using Manifest = std::map<std::string, Argv>;  // sorted by name

struct ManifestError {
    std::string message;
    int code = 2;  // 1 unreadable, 2 missing or malformed
};

// Reads root/kolu/parts.json.
Result<Manifest, ManifestError> manifest_at(const std::filesystem::path& root);

// ---- Golden files --------------------------------------------------------------------------

struct Case {
    std::string name;
    qent_core::json::Value input;   // an object
    qent_core::json::Value expect;  // an object
    std::optional<qent_core::json::Value> meta;
};

// The cases of dir/<part>.json in file order.
Result<std::vector<Case>> load_golden(const std::filesystem::path& dir, std::string_view part);

// ---- Path rules ----------------------------------------------------------------------------

// --model, else $KOLU_MODEL, else ./model.q4; relative to `root`; its header must read.
Result<std::filesystem::path> resolve_model(const std::filesystem::path& root,
                                            const std::optional<std::string>& model);
// --dir, else $KOLU_TESTS, else ./tests/golden; relative to `root`; must be a directory.
Result<std::filesystem::path> resolve_golden_dir(const std::filesystem::path& root,
                                                 const std::optional<std::string>& dir);

// ---- The test command's options and target ---------------------------------------------

// The usage text of `test`.
extern const char* const kTestUsage;

struct Options {
    std::string target = "all";
    std::optional<std::string> dir;
    std::optional<std::string> model;
    std::optional<std::string> mutate;
    double timeout_scale = 1.0;
    bool json = false;
    bool reference = false;
};

// The options of `test`; none when --help came first (print the usage, exit 0); the error is a
// usage error's message (print it with the usage, exit 2).
Result<std::optional<Options>> parse_options(const std::vector<std::string>& args);

enum class TargetKind : uint8_t { All = 0, Level = 1, Single = 2, Story = 3 };

struct Target {
    TargetKind kind = TargetKind::All;
    std::string text;                // lowercased
    std::vector<const Part*> rows;   // the selected rows in table order
};

// "all", "story", "lv" and a level, or a part name, after ASCII lowercasing. The error is the
// unknown-target message with its "did you mean" line when a candidate is close (exit 2).
Result<Target> resolve_target(std::string_view raw);

// Levenshtein distance counted in Unicode characters.
size_t edit_distance(std::string_view a, std::string_view b);

// ---- Build entry ---------------------------------------------------------------------------

// What became of the build entry; its word in the JSON summary: "none", "ok", "fail".
enum class BuildStatus : uint8_t { NotDeclared, Ok, Failed };
std::string_view word(BuildStatus s);

struct Build {
    using Status = BuildStatus;
    static constexpr Status NotDeclared = Status::NotDeclared, Ok = Status::Ok,
                            Failed = Status::Failed;
    uint64_t ms = 0;
    std::vector<std::string> lines;  // failure only: captured output or the start-help lines
    std::optional<std::string> cause;
    Status status = NotDeclared;

    // The events record of this build.
    qent_core::json::Value event(std::string_view target) const;
};

// Runs the manifest's build argv once, from `base` (the directory of kolu/parts.json), under
// scaled_timeout(600 s, scale).
Build run_build(double scale, const Argv& argv, const std::filesystem::path& base,
                const launch::ChildEnv& env);

// What print_build writes: nothing, the ok line, or the FAIL line and the indented output.
std::string build_text(const Build& build);
// Writes build_text on standard output.
void print_build(const Build& build);
// Appends the build's events record (the events log never fails the run).
void log_build(const Build& build, std::string_view target);

}  // namespace transformer_kolu::runner
