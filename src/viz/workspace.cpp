// The workspace: page and session from the participant's working copy, and its change source.
#include "viz/workspace.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>

#include "events.hpp"
#include "init.hpp"
#include "qent_core/text.hpp"
#include "viz/data/page_data.hpp"
#include "viz/page/assembly.hpp"
#include "viz/parts/participant.hpp"
#include "viz/siphash.hpp"

namespace transformer_kolu::viz {
namespace fs = std::filesystem;
using qent_core::err;
using qent_core::Result;
using qent_core::json::Value;

namespace {

// Relative to root; fingerprint reads it and banner names it.
constexpr const char* kManifestName = "kolu/parts.json";
constexpr const char* kDefaultPrompt = "There was a big tree with";

void eprint(const std::string& line) {
    const std::string text = line + "\n";
    (void)!std::fwrite(text.data(), 1, text.size(), stderr);
}

// No separator before the first word; an empty list gives an empty string.
std::string join(const std::vector<std::string>& words, const char* sep) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) out += (i ? sep : "") + words[i];
    return out;
}

// (program, folder, extension) of "interpreter folder/file.ext".
struct Described {
    std::string program, folder, extension;
    bool operator==(const Described&) const = default;
};
// {"python3", "parts/embed.py"} gives ("python3", "parts", "py"); fewer than two arguments, a path
// with no file name, or an extension shorter than two characters (none, or "." alone) gives
// nothing.
std::optional<Described> describe(const runner::Argv& argv) {
    if (argv.size() < 2) return std::nullopt;
    const fs::path file(argv[1]);
    if (!file.has_filename()) return std::nullopt;
    const std::string ext = file.extension().string();
    if (ext.size() < 2) return std::nullopt;
    return Described{argv[0], file.parent_path().string(), ext.substr(1)};
}

}  // namespace

Result<server::View> Workspace::view(const runner::Manifest& manifest, const marks::Scan& scan,
                                     const parts::Runner& runner, uint64_t version,
                                     const std::optional<Value>& build) const {
    // Keeps only manifest entries that the runner also declares, in the manifest's iteration
    // order.
    std::vector<std::string> declared;
    for (const auto& [name, argv] : manifest) {
        if (runner.declared(name)) declared.push_back(name);
    }
    Value data = data::inline_data(*kernel, scan, story, kDefaultPrompt, version, declared);
    if (build) data["build"] = *build;

    Value parts = Value::object();
    // Unlike declared above, this lists every manifest entry, with the runner's argv joined by
    // spaces.
    for (const auto& [name, argv] : manifest) parts[name] = join(runner.argv(name), " ");
    const Value config = kernel->config();
    // When the kernel's config has a "config" member, only that member is sent.
    Value session = {{"ok", true},
                     {"lang", lang},
                     {"prompt", kDefaultPrompt},
                     {"parts", std::move(parts)},
                     {"config", config.is_object() && config.contains("config") ? config["config"] : config},
                     {"marks", marks::to_json(scan.coverage())},
                     {"warnings", scan.warnings}};
    auto page = page::assemble(data, lang);
    if (!page.ok()) return err(page.error());
    return server::View{std::move(*page), std::move(session)};
}

// The manifest's length goes in before its text, so text cannot slide across the boundary into the
// scan JSON that follows. An unreadable manifest hashes as empty, and one that fails to parse
// hashes its text alone. The 0xFF separators are a byte that valid UTF-8 text never contains.
uint64_t Workspace::fingerprint() {
    SipHasher13 h(0, 0);
    auto bytes = qent_core::text::read_file((root / kManifestName).string());
    const std::string text = bytes.ok() ? *bytes : std::string();
    h.write_u64_le(text.size());
    h.write(text);
    auto manifest = runner::manifest_at(root);
    if (!manifest.ok()) return h.finish();
    const marks::Scan scan = marks::scan(kolu_dir, *manifest);
    h.write(qent_core::json::to_string(data::sources_json(scan)));
    h.write("\xFF");
    h.write(qent_core::json::to_string(data::scripts_json(scan)));
    h.write("\xFF");
    return h.finish();
}

// A failed build does not fail the reload: its argv, cause and output lines go into the page data
// as "build". Only an unreadable manifest or a failed page assembly returns an error, and
// Site::refresh then keeps the old page and runner.
Result<server::Source::Reloaded> Workspace::reload(uint64_t version) {
    auto manifest = runner::manifest_at(root);
    if (!manifest.ok()) return err(manifest.error().message);
    std::optional<Value> build_value;
    if (auto entry = manifest->find("build"); entry != manifest->end()) {
        eprint("  your code changed: build \u2026");
        // The build runs before the new Participant is made and the sources are scanned, so both
        // see its output.
        const runner::Build b = runner::run_build(timeout_scale, entry->second, kolu_dir, env);
        if (b.status == runner::Build::Failed) {
            const std::string cause = b.cause.value_or("failed");
            eprint("  build FAIL \u2014 " + cause);
            build_value = Value{{"argv", entry->second}, {"cause", cause}, {"lines", b.lines}};
        }
    }
    auto participant = std::make_shared<parts::Participant>(*manifest, kolu_dir, env, jobs, timeout_scale);
    const marks::Scan scan = marks::scan(kolu_dir, *manifest);
    auto made = view(*manifest, scan, *participant, version, build_value);
    if (!made.ok()) return err(made.error());
    eprint("  your code changed: the page reloads, and runs it anew");
    return Reloaded{std::make_shared<const server::View>(std::move(*made)), std::move(participant)};
}

// Returns true only when the build failed, after printing the cause and each output line indented
// by two spaces; any other status counts as success.
bool build(double timeout_scale, const runner::Argv& argv, const fs::path& kolu_dir, const launch::ChildEnv& env) {
    const runner::Build b = runner::run_build(timeout_scale, argv, kolu_dir, env);
    if (b.status != runner::Build::Failed) return false;
    std::string text = "build FAIL \u2014 " + b.cause.value_or("failed") + "\n";
    for (const std::string& line : b.lines) text += "  " + line + "\n";
    (void)!std::fwrite(text.data(), 1, text.size(), stderr);
    return true;
}

std::string how_they_run(const runner::Manifest& manifest) {
    if (!manifest.empty()) {
        const auto first = describe(manifest.begin()->second);
        bool same = first.has_value();
        for (const auto& [name, argv] : manifest) same = same && argv.size() == 2 && describe(argv) == first;
        if (same) {
            return first->program + " " + (first->folder.empty() ? "" : first->folder + "/") + "*." + first->extension;
        }
    }
    std::set<std::string> programs;
    for (const auto& [name, argv] : manifest) {
        if (!argv.empty()) programs.insert(argv[0]);
    }
    std::vector<std::string> sorted(programs.begin(), programs.end());
    std::vector<std::string> shown(sorted.begin(), sorted.begin() + std::min<size_t>(3, sorted.size()));
    std::string text = join(shown, ", ");
    if (sorted.size() > 3) text += ", " + std::to_string(sorted.size() - 3) + " more";
    return text;
}

std::string banner(const runner::Manifest& manifest, const marks::Scan& scan) {
    std::string line = std::string("transformer-kolu viz \u2014 ") + kManifestName + ": " +
                       std::to_string(manifest.size()) + " entries";
    if (!manifest.empty()) line += " (" + how_they_run(manifest) + ")";
    const marks::Coverage c = scan.coverage();
    const size_t missing = c.missing.size();
    // missing is capped at 15, so the count never goes below zero. The names are listed only when
    // some but not all are missing: 7 missing give "8/15 functions marked (missing: a, b, c, d, e,
    // 2 more)".
    line += " \u00b7 " + std::to_string(15 - std::min<size_t>(15, missing)) + "/15 functions marked";
    if (missing > 0 && missing < 15) {
        std::vector<std::string> first(c.missing.begin(), c.missing.begin() + std::min<size_t>(5, missing));
        line += " (missing: " + join(first, ", ");
        if (missing > 5) line += ", " + std::to_string(missing - 5) + " more";
        line += ")";
    }
    return line;
}

// Half the processors, kept within 1..4: 1 gives 1, 6 gives 3, 16 gives 4.
size_t jobs_for(size_t processors) { return std::clamp<size_t>(processors / 2, 1, 4); }

size_t default_jobs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    size_t n = 0;
    // The affinity count comes first, so a process pinned to fewer CPUs sizes its jobs to those.
    // Then hardware_concurrency, then 2 when both report 0, which jobs_for turns into 1 job.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<size_t>(CPU_COUNT(&set));
    if (n == 0) n = std::thread::hardware_concurrency();
    if (n == 0) n = 2;
    return jobs_for(n);
}

// Reads the records newest first; the newest "init" record with a non-empty session_lang wins. Any
// value that does not normalize to "ja" becomes "en", as do unreadable records and a log with no
// such entry.
std::string session_lang(const fs::path& root) {
    auto records = events::read(root);
    if (!records.ok()) return "en";
    for (auto it = records->rbegin(); it != records->rend(); ++it) {
        if (events::text(*it, "cmd") != "init") continue;
        const std::string lang = events::text(*it, "session_lang");
        if (lang.empty()) continue;
        return init::normalize_session_lang(lang) == "ja" ? "ja" : "en";
    }
    return "en";
}

}  // namespace transformer_kolu::viz
