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

#include "events.hpp"
#include "launch.hpp"
#include "marks.hpp"
#include "qent_core/json.hpp"
#include "qent_core/result.hpp"
#include "runner.hpp"
#include "story.hpp"

namespace transformer_kolu::runner {

// Status words, one table: part statuses 0-3, then the build's (its status read with offset 4).
inline constexpr std::array<std::string_view, 7> STATUS_WORDS = {
    "pass", "fail", "not_declared", "not_run", "none", "ok", "fail"};
inline constexpr std::array<std::string_view, 3> CASE_WORDS = {"pass", "fail", "timeout"};

inline constexpr std::string_view MANIFEST_NAME = "kolu/parts.json";

struct CaseOutcome {
    enum Status : uint8_t { Pass = 0, Fail = 1, Timeout = 2 };
    uint64_t ms = 0;
    std::string name;
    std::vector<std::string> lines;  // empty for a pass
    uint8_t status = Pass;
};

struct FirstFail {
    std::optional<uint64_t> index;
    std::string case_name;
    std::string field;
    std::string line;

    qent_core::json::Value json() const;
};

struct PartOutcome {
    enum Status : uint8_t { Pass = 0, Fail = 1, NotDeclared = 2, NotRun = 3 };
    std::optional<FirstFail> first_fail;
    std::vector<CaseOutcome> cases;
    std::vector<const Part*> needs;  // failing prerequisites run earlier in this run
    std::optional<std::vector<std::string>> start_error;
    uint64_t total = 0;
    const Part* part = nullptr;
    bool next = false;
    bool stuck = false;
    uint8_t status = NotRun;

    uint64_t passed() const;
    // 1 when the program failed to start, else the cases that did not pass.
    uint64_t failed() const;
    qent_core::json::Value json() const;
    static std::string hint(const Part& row, uint8_t status);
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
                                              uint8_t status);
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

}  // namespace transformer_kolu::runner
