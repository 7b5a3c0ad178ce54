/*
 * Turns the course's on-disk setup into checked values for a test run: kolu/parts.json becomes a
 * name-to-argv map, a golden file becomes its list of cases, and the model and golden-directory
 * paths are resolved against a root and made canonical when possible. Command-line words become
 * Options, and a target word becomes the rows it selects, with a spelling suggestion on failure.
 * Each reader returns a Result whose error text names the file at fault. The build entry runs once
 * under a scaled timeout; its outcome is shown as text and logged as an event record.
 */
#include "runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "cli.hpp"
#include "events.hpp"
#include "launch.hpp"
#include "model_file.hpp"
#include "qent_core/quant.hpp"
#include "qent_core/text.hpp"

namespace transformer_kolu::runner {

namespace fs = std::filesystem;
namespace json = qent_core::json;
namespace text = qent_core::text;
using qent_core::err;

namespace {

using text::env_text;

// An absolute candidate is kept as is and a relative one is joined onto root: root "/c" with
// "tests/golden" gives "/c/tests/golden", while "/tmp/m.q4" stays "/tmp/m.q4".
fs::path against_root(const fs::path& root, const std::string& candidate) {
    fs::path p(candidate);
    return p.is_absolute() ? p : root / p;
}

// fs::canonical needs the path to exist and resolves links; on any error the path is returned
// unchanged, so callers always have something to show or use.
fs::path canonical_or(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    return ec ? p : c;
}

const char* const MANIFEST = "kolu/parts.json";

// Returned with exit code 2 by manifest_at when the file does not exist; the sample shows the
// expected shape of the manifest.
std::string missing_manifest(const fs::path& root) {
    return "no " + std::string(MANIFEST) + " in " + root.string() +
           "\n"
           "\n"
           "  kolu/parts.json maps each part name to the argv array that starts it:\n"
           "\n"
           "    {\n"
           "      \"softmax\": [\"python3\", \"bin/softmax.py\"],\n"
           "      \"rmsnorm\": [\"./target/release/rmsnorm\"]\n"
           "    }\n"
           "\n"
           "  Its paths are relative to kolu/, which holds everything your parts are made of;\n"
           "  transformer-kolu test is run from the clone root (docs/test-contract.md\n"
           "  section 2). The organizer's floor, with no kolu/parts.json:\n"
           "  transformer-kolu test --reference";
}

}  // namespace

// Only a missing file (ENOENT) gets the long guidance; any other read error is code 1, and every
// content problem is code 2. The first bad entry fails the whole manifest, so a partly valid file
// yields no map.
Result<Manifest, ManifestError> manifest_at(const fs::path& root) {
    const fs::path path = root / MANIFEST;
    auto read = text::read_text_file(path);
    if (!read.ok()) {
        if (read.error().errnum == ENOENT) return err(ManifestError{missing_manifest(root), 2});
        return err(ManifestError{path.string() + ": " + read.error().text(), 1});
    }
    auto parsed = json::parse(*read);
    if (!parsed.ok()) return err(ManifestError{path.string() + ": invalid JSON: " + parsed.error(), 2});
    const json::Value& v = *parsed;
    if (!v.is_object())
        return err(ManifestError{path.string() + ": must be a JSON object mapping part names to argv arrays", 2});
    Manifest out;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        const json::Value& argv = it.value();
        // An empty array or a non-array fails at once; the loop below stops at the first
        // non-string element and leaves words partly filled, which is then discarded.
        bool ok = argv.is_array() && !argv.empty();
        Argv words;
        if (ok)
            for (const json::Value& w : argv) {
                if (!w.is_string()) {
                    ok = false;
                    break;
                }
                words.push_back(w.get<std::string>());
            }
        if (!ok)
            return err(ManifestError{path.string() + ": \"" + key +
                                         "\" must be a non-empty array of strings, for example [\"python3\", \"bin/" +
                                         key + ".py\"]",
                                     2});
        // The operating system ends an argument at its first NUL, so such an element would start
        // a program other than the one every message names.
        for (size_t i = 0; i < words.size(); ++i)
            if (words[i].find('\0') != std::string::npos)
                return err(ManifestError{path.string() + ": \"" + key + "\" element " +
                                             std::to_string(i) +
                                             " holds a NUL character (\\u0000), which a program's "
                                             "arguments cannot carry",
                                         2});
        // The map keeps keys sorted, so the manifest's own order of entries is not kept.
        out.emplace(key, std::move(words));
    }
    return out;
}

// The file must be an object whose "part" equals part_name exactly, with no case folding, and must
// hold a "cases" array. A single malformed case fails the whole load, and its error gives the
// case's zero-based index.
Result<std::vector<Case>> load_golden(const fs::path& dir, std::string_view part_name) {
    const fs::path path = dir / (std::string(part_name) + ".json");
    const std::string shown = path.string();
    auto read = text::read_text_file(path);
    if (!read.ok()) return err(shown + ": " + read.error().text());
    auto parsed = json::parse(*read);
    if (!parsed.ok()) return err(shown + ": invalid JSON: " + parsed.error());
    const json::Value& v = *parsed;
    // find is called only on an object; for anything else end() stands in, and the check below
    // fails on is_object first.
    auto declared = v.is_object() ? v.find("part") : v.end();
    if (!v.is_object() || declared == v.end() || !declared->is_string() ||
        declared->get_ref<const std::string&>() != part_name)
        return err(shown + ": does not declare \"part\": \"" + std::string(part_name) + "\"");
    auto cases = v.find("cases");
    if (cases == v.end() || !cases->is_array()) return err(shown + ": has no \"cases\" array");
    std::vector<Case> out;
    out.reserve(cases->size());
    for (size_t i = 0; i < cases->size(); ++i) {
        const json::Value& c = (*cases)[i];
        // A member that is absent comes back null, which the check below treats the same as one of
        // the wrong type.
        auto field = [&c](const char* key) { return json::member(c, key); };
        const json::Value *name = field("name"), *input = field("input"), *expect = field("expect");
        if (!name || !name->is_string() || !input || !input->is_object() || !expect || !expect->is_object())
            return err(shown + ": case " + std::to_string(i) + " needs a name and an input and expect object");
        // meta is optional and may be any JSON type; it is copied only when present.
        Case one{name->get<std::string>(), *input, *expect, std::nullopt};
        if (const json::Value* meta = field("meta")) one.meta = *meta;
        out.push_back(std::move(one));
    }
    return out;
}

// Only the header's group size is read here, enough to show the file is readable and well formed
// before any part is handed it. A header error adds a hint pointing to the check command.
Result<fs::path> resolve_model(const fs::path& root, const std::optional<std::string>& model) {
    const fs::path path = against_root(root, model_path(model));
    auto header = qent_core::quant::read_q4_group_size(path.string());
    if (!header.ok())
        return err(path.string() + ": " + header.error().display() +
                   "\n  every part is handed this file as KOLU_MODEL. Run `transformer-kolu check` to check it on "
                   "its own.");
    return canonical_or(path);
}

// Precedence is --dir, then $KOLU_TESTS, then ./tests/golden; a relative choice is taken against
// root, not the process's working directory.
Result<fs::path> resolve_golden_dir(const fs::path& root, const std::optional<std::string>& dir) {
    std::string candidate;
    if (dir)
        candidate = *dir;
    else if (auto env = env_text("KOLU_TESTS"))
        candidate = *env;
    else
        candidate = "./tests/golden";
    const fs::path path = against_root(root, candidate);
    std::error_code ec;
    // The error_code overload keeps a permission or lookup error from throwing; any such error
    // counts as "not a directory".
    if (!fs::is_directory(path, ec))
        return err(path.string() +
                   ": no such directory\n  the golden files come from --dir, else $KOLU_TESTS, else ./tests/golden");
    return canonical_or(path);
}

namespace {

// A decimal floating-point text as the reference reads it: an optional sign, then digits with an
// optional point and exponent, or inf / infinity / nan in any case. No blanks, no hexadecimal.
bool is_decimal_float(std::string_view s) {
    // The sign is stripped before the word check, so "-inf" and "+NaN" are accepted.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    std::string lower;
    // Folds only ASCII capitals, adding 32 to each; other bytes pass through unchanged.
    for (char c : s) lower += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
    // digits counts both sides of the point, so "5." and ".5" pass but "." alone fails.
    size_t i = 0, digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
        // An exponent mark needs at least one digit: "1e" and "1e+" fail, while "1.5e-3" passes.
        if (exp_digits == 0) return false;
    }
    // Any trailing byte rejects the text, so "1.0x" and "2 " fail, as do leading blanks, which are
    // never skipped.
    return i == s.size();
}

// An unsigned 8-bit decimal: optional "+", leading zeros allowed, at most 255.
std::optional<unsigned> parse_u8(std::string_view s) {
    // A lone "+" leaves nothing and fails. The bound is checked after every digit, so the value
    // never overflows: "0256" reaches 25, then 256, and is rejected, while "007" gives 7.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + unsigned(c - '0');
        if (v > 255) return std::nullopt;
    }
    return v;
}

// The Unicode scalar values of (lossily decoded) UTF-8 text.
std::vector<char32_t> scalars(std::string_view bytes) {
    // Decoding lossily first means each invalid byte sequence counts as one U+FFFD character, not
    // as several raw bytes.
    const std::string t = text::from_utf8_lossy(bytes);
    std::vector<char32_t> out;
    for (size_t i = 0; i < t.size();) out.push_back(text::next_char(t, i));
    return out;
}

}  // namespace

const char* const kTestUsage =
    "usage: transformer-kolu test [TARGET] [--dir DIR] [--timeout-scale F] [--model PATH] [--json]\n"
    "                             [--reference [--mutate NAME]]\n"
    "\n"
    "  TARGET             a part name, a level (lv0 .. lv4), story, or all (the default)\n"
    "  --dir DIR          where the golden files live (default: $KOLU_TESTS, else ./tests/golden)\n"
    "  --timeout-scale F  multiply every timeout by F (default 1)\n"
    "  --model PATH       the weights handed to every part (default: $KOLU_MODEL, else ./model.q4)\n"
    "  --json             print one machine-readable summary line after the report\n"
    "  --reference        run the reference implementation inside this binary instead of kolu/parts.json\n"
    "  --mutate NAME      with --reference: the reference with one planted mistake\n"
    "\n"
    "`test` runs every part, lists them in ladder order and names the one to work on NEXT; with all\n"
    "eleven green it runs the story stage. `test <part>` shows one part case by case.\n"
    "\n"
    "kolu/parts.json is read from the current directory, so run this from the clone root.\n"
    "See docs/test-contract.md section 8.3.";

// --help returns the empty optional the moment it is reached, so an error in an earlier word still
// wins. A value option always takes the next word, even one starting with "-", and a repeated
// option keeps its last value.
Result<std::optional<Options>> parse_options(const std::vector<std::string>& args) {
    Options o;
    bool have_target = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") return std::optional<Options>();
        if (a == "--dir" || a == "--model" || a == "--mutate" || a == "--timeout-scale") {
            if (i + 1 >= args.size()) return err(a + " expects a value");
            const std::string& v = args[++i];
            if (a == "--dir") {
                o.dir = v;
            } else if (a == "--model") {
                o.model = v;
            } else if (a == "--mutate") {
                o.mutate = v;
            } else {
                // strtod alone would also take hex, leading blanks and trailing junk, so the text
                // is vetted first. "inf" passes that test but fails isfinite, and !(x > 0.0) also
                // rejects NaN and zero.
                if (!is_decimal_float(v)) return err("--timeout-scale expects a number, got " + text::debug_quoted(v));
                double x = std::strtod(v.c_str(), nullptr);
                if (!std::isfinite(x) || !(x > 0.0))
                    return err("--timeout-scale must be a positive number, got " + text::debug_quoted(v));
                o.timeout_scale = x;
            }
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--reference") {
            o.reference = true;
        } else if (!a.empty() && a[0] == '-') {
            return err("unknown option " + text::debug_quoted(a));
        } else if (have_target) {
            return err("test takes one target, got an extra " + text::debug_quoted(a));
        } else {
            o.target = a;
            have_target = true;
        }
    }
    // Checked after the loop, so --mutate may come before or after --reference.
    if (o.mutate && !o.reference)
        return err(std::string("--mutate plants a mistake in the reference implementation, so it needs --reference"));
    return std::optional<Options>(std::move(o));
}

// Keeps one row: row[j] holds the distance from the first i characters of a to the first j of b,
// and diag carries the old row[j-1]. For "abc" and "abd" the last cell is 1, one substitution.
// Memory grows only with b's length.
size_t edit_distance(std::string_view a_text, std::string_view b_text) {
    const auto a = scalars(a_text), b = scalars(b_text);
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

Result<Target> resolve_target(std::string_view raw) {
    Target t;
    // ASCII lowercasing only, so "LV2" and "Story" match, but other non-ASCII capitals stay as
    // typed.
    for (char c : raw) t.text += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (t.text == "all") {
        t.kind = TargetKind::All;
        for (const Part& p : PARTS) t.rows.push_back(&p);
        return t;
    }
    if (t.text == "story") {
        t.kind = TargetKind::Story;
        return t;
    }
    // Only "lv" followed by 0 to 255 parses: "lv02" means level 2, while "lv" alone or "lv300"
    // fails. A level with no parts falls through to the part-name lookup and then to the
    // unknown-target error.
    if (t.text.rfind("lv", 0) == 0) {
        if (auto level = parse_u8(std::string_view(t.text).substr(2))) {
            for (const Part& p : PARTS)
                if (p.level == *level) t.rows.push_back(&p);
            if (!t.rows.empty()) {
                t.kind = TargetKind::Level;
                return t;
            }
        }
    }
    if (const Part* p = part(t.text)) {
        t.kind = TargetKind::Single;
        t.rows = {p};
        return t;
    }
    std::optional<std::string_view> best;
    // Starting at 3 with a strict < means only distances 0 to 2 are suggested. On a tie the
    // earlier candidate in PARTS order wins, and "story", tried last, wins only when strictly
    // closer.
    size_t best_distance = 3;
    auto consider = [&](std::string_view candidate) {
        size_t d = edit_distance(t.text, candidate);
        if (d < best_distance) best = candidate, best_distance = d;
    };
    std::string names;
    for (const Part& p : PARTS) {
        consider(p.name);
        names += (names.empty() ? "" : " ") + std::string(p.name);
    }
    consider("story");
    std::string suggestion = best ? "  did you mean " + text::debug_quoted(*best) + "?\n" : "";
    return err("unknown target " + text::debug_quoted(t.text) + "\n" + suggestion + "  expected a part name (" + names +
               "),\n  a level (lv0 lv1 lv2 lv3 lv4), story, or all");
}

namespace {

// A zero or negative duration becomes 0; otherwise the value is cut down to whole milliseconds,
// not rounded.
uint64_t millis(std::chrono::nanoseconds d) {
    return d.count() <= 0 ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// The status starts as Failed and becomes Ok only on a clean zero exit. On success ms is the
// launcher's elapsed time; on every failure it is wall time measured from just before launch.
Build run_build(double scale, const Argv& argv, const fs::path& base, const launch::ChildEnv& env) {
    const launch::Launcher launcher(argv, base, env);
    const auto limit = scaled_timeout(600.0, scale);
    const auto start = launch::Clock::now();
    auto run = launcher.run(std::nullopt, limit);
    Build b;
    b.status = Build::Failed;
    if (!run.ok()) {
        b.cause = launcher.start_error(run.error());
        b.lines = launcher.start_help();
        b.ms = millis(launch::Clock::now() - start);
        return b;
    }
    const launch::Execution& ex = *run;
    // Checked in this order: losing track of the child is named before a timeout, and a timeout
    // before a missing or non-zero exit status.
    if (ex.lost) {
        b.cause = "the runner lost track of the build: " + *ex.lost;
    } else if (ex.timed_out) {
        b.cause = "TIMEOUT after " + launch::limit_text(limit);
    } else if (!ex.status) {
        b.cause = "did not exit";
    } else if (!ex.status->success()) {
        // When the status carries no exit code, its text form describes the abnormal end instead.
        if (auto code = ex.status->code())
            b.cause = "exited with status " + std::to_string(*code);
        else
            b.cause = "exited abnormally (" + ex.status->to_string() + ")";
    } else {
        b.status = Build::Ok;
        b.ms = millis(ex.elapsed);
        return b;
    }
    // The build's own output is what explains its failure.
    if (ex.stdout_bytes) {
        for (auto& l : launch::dump("stdout", text::from_utf8_lossy(*ex.stdout_bytes))) b.lines.push_back(std::move(l));
        if (ex.stdout_cut) b.lines.push_back(launch::cut_note("stdout"));
    }
    if (ex.stderr_bytes) {
        for (auto& l : launch::dump("stderr", text::from_utf8_lossy(*ex.stderr_bytes))) b.lines.push_back(std::move(l));
        if (ex.stderr_cut) b.lines.push_back(launch::cut_note("stderr"));
    }
    b.ms = millis(launch::Clock::now() - start);
    return b;
}

// NotDeclared reaches the default branch and yields an empty string, so nothing is printed for it.
std::string build_text(const Build& b) {
    switch (b.status) {
        case Build::Ok:
            return "build ... ok (" + std::to_string(b.ms) + " ms)\n";
        case Build::Failed: {
            std::string s = "build FAIL — " + b.cause.value_or("failed") + "\n";
            for (const auto& l : b.lines) s += "  " + l + "\n";
            return s;
        }
        default:
            return "";
    }
}

void print_build(const Build& b) {
    const std::string s = build_text(b);
    // The write's outcome is ignored, so a closed standard output does not stop the run.
    if (!s.empty()) (void)cli::write_all(STDOUT_FILENO, s);
}

// cause is JSON null exactly when no cause was set. result is "fail" only for Failed, so
// NotDeclared is also logged as "pass".
json::Value Build::event(std::string_view target) const {
    json::Value v = json::Value::object();
    v["cause"] = cause ? json::Value(*cause) : json::Value(nullptr);
    v["cmd"] = "test";
    v["part"] = "build";
    v["result"] = status == Failed ? "fail" : "pass";
    v["target"] = std::string(target);
    return v;
}

void log_build(const Build& b, std::string_view target) { events::log(b.event(target)); }

}  // namespace transformer_kolu::runner
