// What a test run prints at its end: the report, its NEXT line and the JSON summary.
#include <string>

#include "qent_core/text.hpp"
#include "runner_run.hpp"

namespace transformer_kolu::runner {

using qent_core::json::Value;

namespace {

// Hint for every story NEXT line, whether the story failed or is not declared in the manifest.
constexpr std::string_view STORY_HINT = "read spec 10 \"The story script\"";
// Hint for the NEXT line when the build step failed; a failed build outranks every part and the
// story stage.
constexpr std::string_view BUILD_HINT = "its output is above; \"build\" in kolu/parts.json runs before any part";
// Appended to a part's NEXT line only when that part's stuck flag is set, which is_stuck sets
// after three identical first failures in a row.
constexpr std::string_view STUCK_SUFFIX =
    " · same failure 3 times: read its symptom → cause table, build what does not need it, come "
    "back once";


// Needs po.part to be set; every PartOutcome built by run() points at its row.
std::string number_of(const PartOutcome& po) { return part_number(po.part->index()); }

// Left-aligned in `width` characters.
std::string padded(std::string_view s, size_t width) {
    std::string t(s);
    // Counts characters with char_count rather than bytes, so names with multi-byte characters
    // line up; a string already at or past `width` is returned unchanged, never cut.
    for (size_t n = qent_core::text::char_count(s); n < width; ++n) t += ' ';
    return t;
}

// Returns the first part that is both flagged next and failing, or nullptr. In a single-part run
// the one part is always flagged next, so it is returned exactly when it failed or is undeclared.
const PartOutcome* next_outcome(const std::vector<PartOutcome>& parts) {
    for (const auto& po : parts)
        if (po.next && failing(po.status)) return &po;
    return nullptr;
}

// True for an empty list; NotRun and NotDeclared parts count as not passing.
bool all_pass(const std::vector<PartOutcome>& parts) {
    for (const auto& po : parts)
        if (po.status != PartOutcome::Pass) return false;
    return true;
}

uint64_t count_status(const std::vector<PartOutcome>& parts, PartStatus status) {
    uint64_t n = 0;
    for (const auto& po : parts) n += po.status == status ? 1 : 0;
    return n;
}

}  // namespace

// ---- Pieces ----------------------------------------------------------------------------------

Value FirstFail::json() const {
    // A missing index becomes JSON null rather than being left out, so the object always has the
    // same four keys.
    Value o = Value::object();
    o["case"] = case_name;
    o["field"] = field;
    o["index"] = index ? Value(*index) : Value(nullptr);
    o["line"] = line;
    return o;
}

// Turns a line that starts with "field: " into "field, rest" after the case name. For example,
// case "c1", field "logits" and line "logits: off by 0.2" give "c1: logits, off by 0.2". Any other
// line is kept whole: "c1: " + line.
std::string FirstFail::summary() const {
    const std::string prefix = field + ": ";
    return case_name + ": " +
           (line.rfind(prefix, 0) == 0 ? field + ", " + line.substr(prefix.size()) : line);
}

uint64_t PartOutcome::passed() const {
    uint64_t n = 0;
    // Only Pass counts; Fail and Timeout cases both land in failed().
    for (const auto& c : cases) n += c.status == CaseOutcome::Pass ? 1 : 0;
    return n;
}

uint64_t PartOutcome::failed() const {
    // A program that could not start has its cases cleared, so it counts as one failure and zero
    // passes, whatever the number of golden cases.
    if (start_error) return 1;
    return static_cast<uint64_t>(cases.size()) - passed();
}

std::string_view word(PartStatus s) {
    switch (s) {
        case PartStatus::Pass: return "pass";
        case PartStatus::Fail: return "fail";
        case PartStatus::NotDeclared: return "not_declared";
        case PartStatus::NotRun: return "not_run";
    }
    // Reached only for a value outside the enumerators; it reads as a failure rather than as an
    // empty word.
    return "fail";
}

std::string_view word(CaseStatus s) {
    switch (s) {
        case CaseStatus::Pass: return "pass";
        case CaseStatus::Fail: return "fail";
        case CaseStatus::Timeout: return "timeout";
    }
    return "fail";
}

std::string_view word(BuildStatus s) {
    switch (s) {
        // A build step the manifest does not declare is reported as "none", not as a failure.
        case BuildStatus::NotDeclared: return "none";
        case BuildStatus::Ok: return "ok";
        case BuildStatus::Failed: return "fail";
    }
    return "fail";
}

// NotRun is not failing: parts skipped after a failed build are never chosen as NEXT and never
// listed in another part's needs.
bool failing(PartStatus s) { return s == PartStatus::Fail || s == PartStatus::NotDeclared; }

// An undeclared part points to its reference page, named after the part with underscores turned
// into hyphens, so "layer_norm" becomes "…-layer-norm.md" after the part number. Every other
// status points to the spec section for that part number.
std::string PartOutcome::hint(const Part& row, PartStatus status) {
    const std::string number = part_number(row.index());
    if (status == NotDeclared) {
        std::string file(row.name);
        for (char& c : file)
            if (c == '_') c = '-';
        return "read references/parts/" + number + "-" + file + ".md";
    }
    return "read spec " + number + " \"Common failures\"";
}

Value PartOutcome::json() const {
    Value o = Value::object();
    Value list = Value::array();
    for (const auto& c : cases) {
        Value co = Value::object();
        co["ms"] = c.ms;
        co["name"] = c.name;
        co["status"] = std::string(word(c.status));
        list.push_back(std::move(co));
    }
    o["cases"] = std::move(list);
    o["failed"] = failed();
    o["first_fail"] = first_fail ? first_fail->json() : Value(nullptr);
    o["level"] = static_cast<uint64_t>(part->level);
    Value needs_list = Value::array();
    // Needs are written as part numbers, not names, to match "number" below.
    for (const Part* n : needs) needs_list.push_back(part_number(n->index()));
    o["needs"] = std::move(needs_list);
    o["number"] = part_number(part->index());
    o["part"] = std::string(part->name);
    o["passed"] = passed();
    o["status"] = std::string(word(status));
    return o;
}

Value Next::json() const {
    Value o = Value::object();
    // Case and number are null for build and story NEXTs; only a part NEXT sets a number, and a
    // story NEXT sets a case only when a story entry failed.
    o["case"] = case_name ? Value(*case_name) : Value(nullptr);
    o["hint"] = hint;
    o["line"] = line;
    o["number"] = number ? Value(*number) : Value(nullptr);
    o["part"] = part;
    o["stuck"] = stuck;
    return o;
}

// ---- Verdicts --------------------------------------------------------------------------------

bool Report::green() const {
    // A failed build or any non-passing part is never green. The story must also be Ok, but only
    // for the All and Story targets, since other targets never run it.
    if (build.status == Build::Failed || !all_pass(parts)) return false;
    if (kind == TargetKind::All || kind == TargetKind::Story)
        return story.status == story::StoryOutcome::Ok;
    return true;
}

bool Report::done() const {
    // Stricter than green(): only the whole-ladder target counts as done, and its scan of marks is
    // triggered from this.
    return kind == TargetKind::All && build.status != Build::Failed && all_pass(parts) &&
           story.status == story::StoryOutcome::Ok;
}

std::optional<Next> Report::next() const {
    // Priority order: a failed build first, then the part flagged next, then the story stage.
    // nullopt means nothing is left to do, and text() then prints the green line.
    if (build.status == Build::Failed) {
        Next n;
        n.part = "build";
        n.hint = BUILD_HINT;
        // A build without a recorded cause leaves an empty gap before the hint.
        n.line = "NEXT build — " + build.cause.value_or("") + " · " + n.hint;
        return n;
    }
    if (const PartOutcome* po = next_outcome(parts)) {
        Next n;
        n.part = std::string(po->part->name);
        n.number = number_of(*po);
        if (po->first_fail) n.case_name = po->first_fail->case_name;
        n.hint = PartOutcome::hint(*po->part, po->status);
        n.stuck = po->stuck;
        // number was set just above, so the dereference is always backed by a value.
        n.line = "NEXT " + *n.number + " " + n.part + " — ";
        if (po->status == PartOutcome::NotDeclared) {
            n.line += std::string("not declared in ") + std::string(MANIFEST_NAME) + " · " + n.hint;
        } else if (!po->first_fail) {
            n.line += n.hint;
        } else if (po->start_error) {
            n.line += po->first_fail->line + " · " + n.hint;
        } else {
            n.line += po->first_fail->summary() + " · " + n.hint;
        }
        if (n.stuck) n.line += STUCK_SUFFIX;
        return n;
    }
    // The story is only a candidate for NEXT when the whole ladder passed under All, or when the
    // story is the target itself.
    if (!((kind == TargetKind::All && all_pass(parts)) || kind == TargetKind::Story))
        return std::nullopt;
    if (story.status == story::StoryOutcome::Fail) {
        Next n;
        n.part = "story";
        n.hint = STORY_HINT;
        std::string desc = "failed";
        // The first failed entry names the case; if none is marked as failed, the line just reads
        // "failed".
        for (const auto& e : story.entries) {
            if (e.ok) continue;
            n.case_name = e.name;
            desc = e.name + ": " + e.cause.value_or("failed");
            break;
        }
        n.line = "NEXT story — " + desc + " · " + n.hint;
        return n;
    }
    if (story.status == story::StoryOutcome::NotDeclared) {
        Next n;
        n.part = "story";
        n.hint = STORY_HINT;
        n.line = "NEXT story — not declared in " + std::string(MANIFEST_NAME) + " · " + n.hint;
        return n;
    }
    return std::nullopt;
}

// ---- Printed report ----------------------------------------------------------------------------

std::optional<std::string> Report::compact(const std::vector<PartOutcome>& outcomes,
                                           PartStatus status) {
    // Collects the indices of parts with `status`, then folds runs of consecutive indices into
    // ranges with an en dash. For example, indices 0, 1, 2, 5 give part_number(0)–part_number(2),
    // part_number(5). Runs are only found when the outcomes are in index order. Returns nullopt
    // when no part has the status.
    std::vector<size_t> idx;
    for (const auto& po : outcomes)
        if (po.status == status) idx.push_back(po.part->index());
    if (idx.empty()) return std::nullopt;
    std::string t;
    for (size_t i = 0; i < idx.size();) {
        size_t j = i;
        while (j + 1 < idx.size() && idx[j + 1] == idx[j] + 1) ++j;
        if (!t.empty()) t += ", ";
        t += part_number(idx[i]);
        if (j > i) t += "–" + part_number(idx[j]);
        i = j + 1;
    }
    return t;
}

// Shows at most three failed entries, each with its cause and detail lines, and summarizes the
// rest as a count. Returns "" when nothing failed, so callers can append it unconditionally.
std::string Report::story_details(const std::vector<story::StoryEntry>& entries) {
    std::vector<const story::StoryEntry*> bad;
    for (const auto& e : entries)
        if (!e.ok) bad.push_back(&e);
    if (bad.empty()) return "";
    std::string t = "story\n";
    for (size_t i = 0; i < bad.size() && i < 3; ++i) {
        t += case_line("FAIL", bad[i]->name, bad[i]->ms);
        if (bad[i]->cause) t += "        " + *bad[i]->cause + "\n";
        for (const auto& l : bad[i]->detail) t += "        " + l + "\n";
    }
    if (bad.size() > 3)
        t += "  … " + std::to_string(bad.size() - 3) + " more failed: ./transformer-kolu test story\n";
    t += "\n";
    return t;
}

// Three layouts depend on the kind: single part, story only, and multi-part ladder. run() has
// already streamed a single part's cases live, so that layout only adds counts.
std::string Report::text(const std::optional<Next>& nx, const marks::Scan* scan) const {
    std::string t = "\n";
    const std::string next_line = nx ? nx->line + "\n" : "";
    if (kind == TargetKind::Single) {
        const PartOutcome& po = parts.front();
        if (po.status == PartOutcome::NotRun) {
            t += std::string(po.part->name) + " not run: the build failed\n";
        } else {
            t += std::to_string(po.failed()) + " failed, " + std::to_string(po.passed()) +
                 " passed\n";
        }
        // In single mode the failing cases are already on screen, so NEXT is repeated only when
        // the build blocked the part or the part is stuck.
        if (nx && (nx->part == "build" || po.stuck)) t += next_line;
        return t;
    }
    if (kind == TargetKind::Story) {
        t += story_details(story.entries);
        if (nx) {
            t += next_line;
        } else {
            // This branch is reached only without a NEXT, so every story entry is counted as
            // passed.
            const std::string n = std::to_string(story.entries.size());
            t += "story ok · " + n + "/" + n + "\n";
        }
        return t;
    }
    // The number of passing parts over all parts in this report, for example "4/7".
    const std::string ladder = std::to_string(count_status(parts, PartOutcome::Pass)) + "/" +
                               std::to_string(parts.size());
    // The whole ladder passed, so the story stage ran and its result decides the summary line.
    if (kind == TargetKind::All && all_pass(parts) && build.status != Build::Failed) {
        t += story_details(story.entries);
        const std::string n = std::to_string(parts.size());
        switch (story.status) {
            case story::StoryOutcome::Ok:
                if (reference) {
                    t += n + "/" + n + " · story ok · reference (src/reference)\n";
                } else {
                    marks::Coverage c;
                    // Without a scan the coverage shows 0/0.
                    if (scan) {
                        c = scan->coverage();
                    } else {
                        c.regions_found = 0;
                        c.regions_total = 0;
                    }
                    std::string missing;
                    for (const auto& m : c.missing) missing += (missing.empty() ? "" : ", ") + m;
                    t += n + "/" + n + " · story ok · " + std::to_string(c.regions_found) + "/" +
                         std::to_string(c.regions_total) + " functions marked" +
                         (missing.empty() ? "" : " (missing: " + missing + ")") +
                         " · next: ./transformer-kolu viz\n";
                }
                break;
            case story::StoryOutcome::Fail: t += ladder + " · story FAIL\n"; break;
            case story::StoryOutcome::NotDeclared: t += ladder + " · story not declared\n"; break;
            // Any other story status adds no summary line.
            default: break;
        }
        t += next_line;
        return t;
    }
    // Before the table, the NEXT part is shown in detail: its start error with the help lines
    // indented, or up to three of its failing cases.
    if (const PartOutcome* po = next_outcome(parts)) {
        const std::string head = number_of(*po) + " " + std::string(po->part->name) + "\n";
        if (po->start_error) {
            t += head + "  FAIL  " + po->start_error->front() + "\n";
            for (size_t i = 1; i < po->start_error->size(); ++i)
                t += "        " + (*po->start_error)[i] + "\n";
            t += "\n";
        } else if (po->status == PartOutcome::Fail) {
            t += head;
            size_t shown = 0, bad = 0;
            for (const auto& c : po->cases) {
                if (c.status == CaseOutcome::Pass) continue;
                ++bad;
                // Once three cases are shown, later failures are only counted for the "more
                // failed" line.
                if (shown == 3) continue;
                ++shown;
                t += case_line("FAIL", c.name, c.ms);
                for (const auto& l : c.lines) t += "        " + l + "\n";
            }
            if (bad > 3)
                t += "  … " + std::to_string(bad - 3) + " more failed: ./transformer-kolu test " +
                     std::string(po->part->name) + "\n";
            t += "\n";
        }
    }
    // The table lists only failed and undeclared parts. Passing and not-run parts appear folded
    // into ranges in the parenthesized line below.
    for (const auto& po : parts) {
        // Names are padded to 16 characters and counts to 21, so "FAIL" lines up in one column.
        const std::string label = number_of(po) + " " + padded(po.part->name, 16);
        if (po.status == PartOutcome::Fail) {
            std::string counts = po.start_error ? "could not be started"
                                                : std::to_string(po.passed()) + " passed, " +
                                                      std::to_string(po.failed()) + " failed";
            std::string needs;
            for (const Part* n : po.needs)
                needs += (needs.empty() ? "   needs " : ", ") + part_number(n->index());
            t += label + padded(counts, 21) + "FAIL" + needs + "\n";
        } else if (po.status == PartOutcome::NotDeclared) {
            t += label + "not declared in " + std::string(MANIFEST_NAME) + "\n";
        }
    }
    std::vector<std::string> pieces;
    if (auto ok = compact(parts, PartOutcome::Pass)) pieces.push_back(*ok + " ok");
    if (auto nr = compact(parts, PartOutcome::NotRun))
        pieces.push_back(*nr + " not run: the build failed");
    // An All target that reaches this point had a failing part or a failed build, so the story
    // never ran; the passing case returned earlier.
    if (kind == TargetKind::All) pieces.push_back("story stage not run");
    if (!pieces.empty()) {
        std::string joined;
        for (const auto& p : pieces) joined += (joined.empty() ? "" : " · ") + p;
        t += "(" + joined + ")\n";
    }
    if (nx) {
        t += next_line;
    } else {
        // Without a NEXT, every part in the target passed.
        t += target + " · " + ladder + " green\n";
    }
    return t;
}

// ---- JSON summary ----------------------------------------------------------------------------

Value Report::json(const std::optional<Next>& nx, const marks::Scan* scan,
                   const marks::ReadCtx* ctx) const {
    // Totals add up case counts across parts, plus story entries when the story actually ran (Ok
    // or Fail), plus one failure for a failed build. Skipped counts only undeclared parts; not-run
    // parts add nothing, since they have no cases and no start error.
    uint64_t passed = 0, failed = 0, skipped = 0;
    Value part_list = Value::array();
    for (const auto& po : parts) {
        passed += po.passed();
        failed += po.failed();
        skipped += po.status == PartOutcome::NotDeclared ? 1 : 0;
        part_list.push_back(po.json());
    }
    if (story.status == story::StoryOutcome::Ok || story.status == story::StoryOutcome::Fail) {
        for (const auto& e : story.entries) (e.ok ? passed : failed) += 1;
    }
    if (build.status == Build::Failed) failed += 1;

    Value o = Value::object();
    Value b = Value::object();
    b["cause"] = build.cause ? Value(*build.cause) : Value(nullptr);
    b["ms"] = build.ms;
    b["status"] = std::string(word(build.status));
    o["build"] = std::move(b);
    o["ladder"] = Value{{"green", count_status(parts, PartOutcome::Pass)},
                        {"total", static_cast<uint64_t>(parts.size())}};
    // Marks and readability appear only when a scan was made; readability falls back to a default
    // context when none was given.
    if (scan) {
        Value m = marks::to_json(scan->coverage());
        Value regions = Value::object();
        for (const auto& [name, region] : scan->regions)
            regions[name] = marks::report_region_json(region);
        m["regions"] = std::move(regions);
        m["warnings"] = Value(scan->warnings);
        o["marks"] = std::move(m);
        o["readability"] = marks::to_json(scan->readability(ctx ? *ctx : marks::ReadCtx{}));
    } else {
        o["marks"] = nullptr;
        o["readability"] = nullptr;
    }
    o["mode"] = reference ? "reference" : "yours";
    o["mutation"] = mutate ? Value(*mutate) : Value(nullptr);
    o["next"] = nx ? nx->json() : Value(nullptr);
    o["parts"] = std::move(part_list);
    // A constant format number for consumers of this summary.
    o["schema"] = uint64_t{2};
    o["story"] = story.json();
    o["target"] = target;
    o["totals"] = Value{{"failed", failed}, {"parts_skipped", skipped}, {"passed", passed}};
    return o;
}

}  // namespace transformer_kolu::runner
