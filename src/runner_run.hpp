#pragma once
// The body of `test`: runs the golden cases of the selected parts, the story stage when the
// ladder is complete, and prints the report with its NEXT line and the optional JSON summary.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "events.hpp"
#include "launch.hpp"
#include "marks.hpp"
#include "qent_core/json.hpp"
#include "qent_core/result.hpp"
#include "runner.hpp"
#include "story.hpp"

namespace transformer_kolu::runner {

// What became of a part in a run, and of one of its cases.
enum class PartStatus : uint8_t { Pass, Fail, NotDeclared, NotRun };
enum class CaseStatus : uint8_t { Pass, Fail, Timeout };
// Their words in the JSON summary and the events log: "pass", "fail", "not_declared", "not_run";
// "pass", "fail", "timeout".
std::string_view word(PartStatus s);
std::string_view word(CaseStatus s);
// A part that blocks the ladder: it failed, or it is not declared.
bool failing(PartStatus s);

inline constexpr std::string_view MANIFEST_NAME = "kolu/parts.json";

struct CaseOutcome {
    using Status = CaseStatus;
    static constexpr Status Pass = Status::Pass, Fail = Status::Fail, Timeout = Status::Timeout;
    uint64_t ms = 0;
    std::string name;
    std::vector<std::string> lines;  // empty for a pass
    Status status = Pass;
};

struct FirstFail {
    std::optional<uint64_t> index;
    std::string case_name;
    std::string field;
    std::string line;

    qent_core::json::Value json() const;
    // What the NEXT line says of it: "CASE: FIELD, the rest of the headline", or "CASE: headline"
    // when the headline does not start with "FIELD: ".
    std::string summary() const;
};

struct PartOutcome {
    using Status = PartStatus;
    static constexpr Status Pass = Status::Pass, Fail = Status::Fail,
                            NotDeclared = Status::NotDeclared, NotRun = Status::NotRun;
    std::optional<FirstFail> first_fail;
    std::vector<CaseOutcome> cases;
    std::vector<const Part*> needs;  // failing prerequisites run earlier in this run
    std::optional<std::vector<std::string>> start_error;
    uint64_t total = 0;
    const Part* part = nullptr;
    bool next = false;
    bool stuck = false;
    Status status = NotRun;

    uint64_t passed() const;
    // 1 when the program failed to start, else the cases that did not pass.
    uint64_t failed() const;
    qent_core::json::Value json() const;
    static std::string hint(const Part& row, PartStatus status);
};

// What the NEXT line names.
struct Next {
    std::string part;
    std::string hint;
    std::string line;
    std::optional<std::string> number;
    std::optional<std::string> case_name;
    bool stuck = false;

    qent_core::json::Value json() const;
};

struct Report {
    std::string target;  // lowercased
    TargetKind kind = TargetKind::All;
    Build build;
    std::vector<PartOutcome> parts;  // table order
    story::StoryOutcome story;
    std::optional<std::string> mutate;
    bool reference = false;

    std::optional<Next> next() const;
    bool green() const;
    bool done() const;
    // The report as printed.
    std::string text(const std::optional<Next>& next, const marks::Scan* scan) const;
    // The one-line summary (without its line end).
    qent_core::json::Value json(const std::optional<Next>& next, const marks::Scan* scan,
                                const marks::ReadCtx* ctx) const;

    static std::optional<std::string> compact(const std::vector<PartOutcome>& outcomes,
                                              PartStatus status);
    static std::string story_details(const std::vector<story::StoryEntry>& entries);
};

// The stuck rule: the earlier records where this part was next, then the current run's first
// failure; stuck when the last three are the same failure.
bool is_stuck(const std::vector<events::Record>& log, std::string_view part,
              const std::optional<FirstFail>& current);

// "  {}  {:<29}({} ms)" for a case line.
std::string case_line(std::string_view word, std::string_view name, uint64_t ms);

// The banner printed before a reference run.
std::string reference_banner(const std::optional<std::string>& mutate);

// The manifest of a reference run: every part and "story" run by this binary's reference-part.
Manifest reference_manifest(const std::string& bin, const std::optional<std::string>& mutate);

// Checks a --mutate name by asking the reference for its help with it. The error is the run's
// message and status.
struct RunError {
    std::string message;
    int code = 1;
};
qent_core::Status<RunError> check_mutation(const std::filesystem::path& bin,
                                           const std::string& name);

// Runs the story stage when the manifest declares "story" and its cases loaded; prints its line.
story::StoryOutcome story_stage(double scale, const Manifest& manifest,
                                const std::optional<std::vector<story::StoryCase>>& cases,
                                const std::filesystem::path& base, const launch::ChildEnv& env);

// The whole run; the exit status (0 green, 3 not) or the setup error.
qent_core::Result<int, RunError> run(const Options& options);

// The `test [TARGET]` command.
int test(const Args& args);

}  // namespace transformer_kolu::runner
