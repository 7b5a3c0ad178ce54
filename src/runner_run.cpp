// The test run: the command line, setup, the parts case by case, the story stage and the exit.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <tuple>

#include "cli.hpp"
#include "compare.hpp"
#include "launch_orphans.hpp"
#include "qent_core/text.hpp"
#include "runner_run.hpp"

namespace transformer_kolu::runner {

namespace fs = std::filesystem;
using qent_core::err;
using qent_core::Result;
using qent_core::json::Value;
namespace text = qent_core::text;

namespace {

// Standard output of the run. A reader that went away ends the writing quietly; another failure
// is reported once and makes the run exit 1. Either way the parts go on running and logging: the
// events log, not the terminal, is what `status` and the stuck count read later. One per process,
// reset by run(), so one run's closed reader does not silence the next.
struct Out {
    // Set when the reader of stdout went away; later output is dropped without any message.
    bool closed = false;
    // Set on any other write failure; run() then exits 1 instead of with its verdict.
    bool failed = false;

    void put(std::string_view bytes) {
        // After the first closed or failed write, every later put is a no-op, so the error is
        // printed only once.
        if (closed || failed || bytes.empty()) return;
        std::string error;
        switch (cli::write_all(1, bytes, &error)) {
            case cli::Write::Ok: break;
            case cli::Write::Closed: closed = true; break;
            case cli::Write::Failed:
                failed = true;
                cli::print_error("stdout: " + error);
                break;
        }
    }
};
// The single instance that every put in this process goes through; run() resets it at its start.
Out out;

uint64_t whole_ms(launch::Duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // Truncates to whole milliseconds and clamps a negative duration to zero before the unsigned
    // cast.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}


// Completes a failing case's lines with what its streams held.
void add_streams(std::vector<std::string>& lines, const launch::Execution& ex) {
    // Names whichever streams are absent, or is nullptr when both were collected.
    const char* missing = !ex.stdout_bytes ? (!ex.stderr_bytes ? "stdout and stderr" : "stdout")
                          : !ex.stderr_bytes ? "stderr"
                                             : nullptr;
    if (missing)
        lines.push_back(std::string("(") + missing +
                        " could not be collected before the process was killed)");
    // Only stderr's content is appended; stdout is not dumped here.
    if (ex.stderr_bytes) {
        for (auto& l : launch::dump("stderr", text::from_utf8_lossy(*ex.stderr_bytes)))
            lines.push_back(std::move(l));
        if (ex.stderr_cut) lines.push_back(launch::cut_note("stderr"));
    }
}

// One part's cases, in file order.
void run_part(PartOutcome& po, const std::vector<Case>& cases, const launch::Launcher& launcher,
              double scale, bool single) {
    const Part& row = *po.part;
    // The part's timeout is scaled once and applied to every case.
    const auto limit = scaled_timeout(row.timeout, scale);
    // In single mode each case is printed as it ends; multi-part runs print only a verdict per
    // part, from run().
    if (single) out.put(std::string(row.name) + "\n");
    bool any_failed = false;
    for (const Case& c : cases) {
        const std::string request = qent_core::json::to_string(c.input);
        auto ex = launcher.run(request, limit);
        // An error here means the program could not be started at all, not that a case failed.
        if (!ex) {
            std::string message = launcher.start_error(ex.error());
            std::vector<std::string> lines{message};
            for (auto& l : launcher.start_help()) lines.push_back(std::move(l));
            // A program that cannot start fails every case the same way: the part is reported once,
            // as not starting, and its remaining cases are not tried.
            po.first_fail = FirstFail{std::nullopt, c.name, "process", message};
            // Cases that were already recorded are dropped, so failed() reports one start failure
            // and passed() reports zero.
            po.cases.clear();
            if (single) {
                std::string t = "  FAIL  " + message + "\n";
                // lines[0] is the message already printed after FAIL, so only the help lines
                // follow, indented.
                for (size_t i = 1; i < lines.size(); ++i) t += "        " + lines[i] + "\n";
                out.put(t);
            }
            po.start_error = std::move(lines);
            any_failed = true;
            break;
        }
        CaseOutcome co;
        co.name = c.name;
        co.ms = whole_ms(ex->elapsed);
        std::string field;
        std::optional<uint64_t> index;
        // Reads the process's answer; on error, the lines explain what was wrong with the output
        // or the process.
        auto answer = launch::object(*ex, limit);
        if (!answer) {
            co.lines = std::move(answer.error());
            // A timeout is kept apart from other process failures, so the report can name it.
            co.status = ex->timed_out ? CaseOutcome::Timeout : CaseOutcome::Fail;
            field = "process";
        } else if (auto f = compare::compare_case(row.tolerance, c.input, c.expect, c.meta,
                                                  *answer)) {
            co.lines = std::move(f->lines);
            co.status = CaseOutcome::Fail;
            field = std::move(f->field);
            index = f->index;
        }
        if (co.status != CaseOutcome::Pass) {
            add_streams(co.lines, *ex);
            any_failed = true;
            // Only the first failing case becomes first_fail. Process and answer failures use the
            // field "process" and have no index.
            if (!po.first_fail)
                po.first_fail =
                    FirstFail{index, c.name, field, co.lines.empty() ? "" : co.lines.front()};
        }
        if (single) {
            std::string t = case_line(co.status == CaseOutcome::Pass ? "PASS" : "FAIL", co.name,
                                      co.ms);
            for (const auto& l : co.lines) t += "        " + l + "\n";
            out.put(t);
        }
        po.cases.push_back(std::move(co));
    }
    // A part is Pass only if every case ran and passed.
    po.status = any_failed ? PartOutcome::Fail : PartOutcome::Pass;
}

// The names of every golden case of every part, then the story cases'.
std::vector<std::string> reference_names(const fs::path& golden,
                                         const std::optional<std::vector<story::StoryCase>>& loaded) {
    std::vector<std::string> names;
    // Parts whose golden file cannot be loaded are skipped silently.
    for (const Part& p : PARTS) {
        auto cases = load_golden(golden, p.name);
        if (!cases) continue;
        for (auto& c : *cases) names.push_back(std::move(c.name));
    }
    // Story cases that were already loaded are reused; otherwise they are read from the golden
    // directory, and a load error just leaves them out.
    auto story_cases = loaded ? Result<std::vector<story::StoryCase>>(*loaded) : story::load(golden);
    if (story_cases) {
        for (auto& c : *story_cases) names.push_back(std::move(c.name));
    }
    return names;
}

}  // namespace

// Two-space indent, the word, two spaces, then the name padded to 29 characters and the time. For
// example, ("FAIL", "c1", 12) gives "  FAIL  c1" followed by 27 spaces, then "(12 ms)".
std::string case_line(std::string_view word, std::string_view name, uint64_t ms) {
    std::string t = "  ";
    t += word;
    t += "  ";
    t += name;
    for (size_t n = text::char_count(name); n < 29; ++n) t += ' ';
    t += "(" + std::to_string(ms) + " ms)\n";
    return t;
}

std::string reference_banner(const std::optional<std::string>& mutate) {
    if (!mutate)
        return "reference: the implementation inside this binary (src/reference), not "
               "kolu/parts.json";
    return "reference --mutate " + *mutate +
           ": the implementation inside this binary (src/reference) with one planted mistake";
}

// Every part and "story" map to this binary's reference-part command, with the optional mutation
// before the name. The manifest has no "build" entry, and run() skips the build for reference runs
// anyway.
Manifest reference_manifest(const std::string& bin, const std::optional<std::string>& mutate) {
    Manifest m;
    auto argv_for = [&](std::string_view name) {
        Argv a{bin, "reference-part"};
        if (mutate) {
            a.push_back("--mutate");
            a.push_back(*mutate);
        }
        a.emplace_back(name);
        return a;
    };
    for (const Part& p : PARTS) m[std::string(p.name)] = argv_for(p.name);
    m["story"] = argv_for("story");
    return m;
}

qent_core::Status<RunError> check_mutation(const fs::path& bin, const std::string& name) {
    // KOLU_CHILD is mapped to nullopt in the child's environment. Asking only for --help checks
    // that the mutation name is accepted without running a part.
    launch::Command cmd{bin.string(), {"reference-part", "--mutate", name, "--help"}, std::nullopt,
                        {{"KOLU_CHILD", std::nullopt}}};
    auto child = launch::spawn(cmd, launch::Stdio::Null, launch::Stdio::Pipe, launch::Stdio::Pipe);
    if (!child)
        return err(RunError{"cannot start the reference: " + child.error().message(), 1});
    // Both pipes are drained at once, each by a thread of its own: reading one to its end while the
    // child blocks on a full other one would wait forever. The channel reports Closed once both
    // readers have dropped their senders, that is, once both pipes have reached end of file.
    auto [tx, rx] = launch::Channel<launch::StreamEnd>::make();
    launch::detach([fd = std::move(child->out), tx = tx]() mutable {
        launch::reader(std::move(fd), launch::Stream::Stdout, std::move(tx));
    });
    launch::detach([fd = std::move(child->err), tx = std::move(tx)]() mutable {
        launch::reader(std::move(fd), launch::Stream::Stderr, std::move(tx));
    });
    std::string err_bytes;
    launch::StreamEnd end;
    while (rx.recv(end) == launch::Recv::Got)
        if (end.stream == launch::Stream::Stderr) err_bytes = std::move(end.bytes);
    // The child is reaped only after both pipes reached end of file.
    auto status = child->wait();
    if (status && status->success()) return qent_core::Unit{};
    // On failure, the message is stderr up to its first blank line, trimmed of whitespace at both
    // ends.
    std::string t = text::from_utf8_lossy(err_bytes);
    if (auto cut = t.find("\n\n"); cut != std::string::npos) t.resize(cut);
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    size_t b = 0, e = t.size();
    while (b < e && is_ws(t[b])) ++b;
    while (e > b && is_ws(t[e - 1])) --e;
    std::string_view msg(t.data() + b, e - b);
    while (msg.substr(0, 7) == "error: ") msg.remove_prefix(7);
    return err(RunError{"--mutate: " + std::string(msg), 2});
}

// Only records of `test` runs for this part where it was the NEXT count. A record that did not
// fail, or that lacks first_fail, adds an empty key that breaks any streak. The log was read
// before any part ran, so the current outcome is appended here. The part is stuck when the last
// three keys are present and equal: two logged failures at case "c3", field "logits", index 4,
// plus the same failure now, give true.
bool is_stuck(const std::vector<events::Record>& log, std::string_view part,
              const std::optional<FirstFail>& current) {
    // A key is (case, field, index), where case and field may be absent; a blank is none.
    using Key = std::optional<std::tuple<std::optional<Value>, std::optional<Value>, Value>>;
    std::vector<Key> keys;
    for (const auto& r : log) {
        if (!r.is_object()) continue;
        auto is_text = [&](const char* k, std::string_view v) {
            auto it = r.find(k);
            return it != r.end() && it->is_string() && it->get_ref<const std::string&>() == v;
        };
        auto next = r.find("next");
        if (!is_text("cmd", "test") || !is_text("part", part) || next == r.end() ||
            !next->is_boolean() || !next->get<bool>())
            continue;
        auto ff = r.find("first_fail");
        if (!is_text("result", "fail") || ff == r.end()) {
            keys.push_back(std::nullopt);
            continue;
        }
        auto member = [&](const char* k) -> std::optional<Value> {
            if (!ff->is_object()) return std::nullopt;
            auto it = ff->find(k);
            if (it == ff->end()) return std::nullopt;
            return *it;
        };
        // A missing index becomes null, so two failures without an index compare equal. A
        // first_fail that is not an object gives an absent case and field.
        keys.push_back(std::tuple{member("case"), member("field"), member("index").value_or(Value())});
    }
    if (current) {
        keys.push_back(std::tuple{std::optional<Value>(current->case_name),
                                  std::optional<Value>(current->field),
                                  current->index ? Value(*current->index) : Value()});
    } else {
        keys.push_back(std::nullopt);
    }
    // Fewer than three attempts can never be stuck.
    if (keys.size() < 3) return false;
    const Key& a = keys[keys.size() - 1];
    const Key& b = keys[keys.size() - 2];
    const Key& c = keys[keys.size() - 3];
    return a && b && c && *a == *b && *b == *c;
}

story::StoryOutcome story_stage(double scale, const Manifest& manifest,
                                const std::optional<std::vector<story::StoryCase>>& cases,
                                const fs::path& base, const launch::ChildEnv& env) {
    auto it = manifest.find("story");
    // Cases are loaded only when the manifest declares "story", but both checks send the stage to
    // NotDeclared.
    if (it == manifest.end() || !cases) {
        story::StoryOutcome o;
        o.status = story::StoryOutcome::NotDeclared;
        return o;
    }
    auto o = story::run_stage(it->second, base, env, *cases, scale);
    uint64_t passed = 0;
    for (const auto& e : o.entries) passed += e.ok ? 1 : 0;
    // One progress line for the stage, with passed entries over all entries.
    out.put("story ... " + std::string(o.status == story::StoryOutcome::Ok ? "ok" : "FAIL") + " (" +
            std::to_string(passed) + "/" + std::to_string(o.entries.size()) + ")\n");
    return o;
}

Result<int, RunError> run(const Options& options) {
    // Resets the global writer, so a reader that closed in an earlier run does not silence this
    // one.
    out = Out{};
    // The reference is refused whenever KOLU_CHILD is present in the environment, the variable
    // check_mutation strips from its child.
    if (options.reference && std::getenv("KOLU_CHILD"))
        return err(RunError{
            "test --reference does not run inside a part (KOLU_CHILD is set): the reference is the "
            "organizer's floor, not an answer for a part to relay.\n  Run it from your own shell.",
            2});
    std::error_code ec;
    const fs::path root = fs::current_path(ec);
    if (ec)
        return err(RunError{"cannot read the current directory: " + text::os_error_text(ec.value()), 1});
    auto target = resolve_target(options.target);
    if (!target) return err(RunError{target.error(), 2});
    auto bin = launch::own_executable();
    if (!bin) return err(RunError{"cannot locate the transformer-kolu binary: " + bin.error(), 1});

    Manifest manifest;
    // A reference run ignores the participant's manifest file and builds one that points at this
    // binary.
    if (!options.reference) {
        auto m = manifest_at(root);
        if (!m) return err(RunError{m.error().message, m.error().code});
        manifest = std::move(*m);
    } else {
        if (options.mutate) {
            auto checked = check_mutation(*bin, *options.mutate);
            if (!checked) return err(std::move(checked.error()));
        }
        manifest = reference_manifest(text::from_utf8_lossy(bin->native()), options.mutate);
    }

    auto model = resolve_model(root, options.model);
    if (!model) return err(RunError{model.error(), 1});
    auto golden = resolve_golden_dir(root, options.dir);
    if (!golden) return err(RunError{golden.error(), 1});
    launch::ChildEnv env{*bin, *model, launch::resolve_tokenizer(root), !options.reference};
    // Participant commands run from the kolu directory; reference commands run from the project
    // root.
    const fs::path base = options.reference ? root : root / "kolu";

    // A single target the manifest does not declare stops the run with code 2 and an example entry
    // to add.
    if (target->kind == TargetKind::Single && !manifest.count(target->text)) {
        const std::string& n = target->text;
        return err(RunError{std::string(MANIFEST_NAME) + " does not declare \"" + n +
                                "\", so there is nothing to run.\n  Add it, for example  \"" + n +
                                "\": [\"python3\", \"bin/" + n + ".py\"]",
                            2});
    }

    // Every golden file the target needs is read before anything runs: a malformed one stops the
    // run before the build, not halfway up the ladder with half a report printed.
    struct Prepared {
        std::vector<Case> cases;
        std::optional<launch::Launcher> launcher;
    };
    // prepared is indexed like target->rows. A row without a manifest entry keeps no launcher and
    // is marked NotDeclared later.
    std::vector<Prepared> prepared(target->rows.size());
    for (size_t i = 0; i < target->rows.size(); ++i) {
        const Part& row = *target->rows[i];
        auto it = manifest.find(std::string(row.name));
        if (it == manifest.end()) continue;
        auto cases = load_golden(*golden, row.name);
        if (!cases) return err(RunError{cases.error(), 1});
        prepared[i].cases = std::move(*cases);
        prepared[i].launcher.emplace(it->second, base, env);
    }

    std::optional<std::vector<story::StoryCase>> story_cases;
    // Story cases are read only when the target includes the story and the manifest declares it,
    // so a malformed story file stops the run early too.
    if ((target->kind == TargetKind::All || target->kind == TargetKind::Story) &&
        manifest.count("story")) {
        auto loaded = story::load(*golden);
        if (!loaded) return err(RunError{loaded.error(), 1});
        story_cases = std::move(*loaded);
    }

    std::vector<events::Record> log;
    if (!options.reference) {
        // An unreadable events log is ignored; an empty log can never make a part stuck.
        auto read = events::read(root);
        if (read) log = std::move(*read);
    } else {
        out.put(reference_banner(options.mutate) + "\n");
    }

    Report report;
    report.target = target->text;
    report.kind = target->kind;
    report.mutate = options.mutate;
    report.reference = options.reference;
    // The build runs only when declared, and never for the reference; its result is printed and
    // logged before any part runs.
    if (auto b = manifest.find("build"); b != manifest.end() && !options.reference) {
        report.build = run_build(options.timeout_scale, b->second, base, env);
        out.put(build_text(report.build));
        events::log(report.build.event(report.target));
    }
    const bool build_failed = report.build.status == Build::Failed;
    const bool single = target->kind == TargetKind::Single;

    for (size_t i = 0; i < target->rows.size(); ++i) {
        const Part& row = *target->rows[i];
        PartOutcome po;
        po.part = &row;
        // total is the number of golden cases, so verdicts keep the full denominator even after a
        // start error cleared the recorded cases.
        po.total = prepared[i].cases.size();
        if (build_failed) {
            po.status = PartOutcome::NotRun;
        } else if (!prepared[i].launcher) {
            po.status = PartOutcome::NotDeclared;
        } else {
            run_part(po, prepared[i].cases, *prepared[i].launcher, options.timeout_scale, single);
        }
        // needs keeps only earlier parts in this run that also failed and that this row lists as
        // needs.
        if (failing(po.status)) {
            for (const auto& earlier : report.parts) {
                if (!failing(earlier.status)) continue;
                for (auto need : row.needs)
                    if (need == earlier.part->name) po.needs.push_back(earlier.part);
            }
        }
        if (single) {
            po.next = true;
        } else {
            // In a multi-part run, NEXT goes to the first failing part with no failing needs, and
            // at most one part gets it. If A fails and B needs A, B is skipped even if no part was
            // chosen yet.
            bool taken = false;
            for (const auto& earlier : report.parts) taken = taken || earlier.next;
            po.next = !taken && failing(po.status) && po.needs.empty();
        }
        // Stuck is computed only for the NEXT part, and not for reference runs, which read no log.
        if (po.next && !options.reference) po.stuck = is_stuck(log, row.name, po.first_fail);
        // Not-run and undeclared parts print no progress line here; they appear in the final
        // report.
        if (!single && (po.status == PartOutcome::Pass || po.status == PartOutcome::Fail)) {
            std::string verdict =
                po.start_error ? "FAIL (could not start)"
                               : (po.status == PartOutcome::Pass ? "ok (" : "FAIL (") +
                                     std::to_string(po.passed()) + "/" +
                                     std::to_string(po.total) + ")";
            out.put(part_number(row.index()) + " " + std::string(row.name) + " ... " + verdict +
                    "\n");
        }
        // Logged as each part ends, so a run cut short still leaves the parts it finished.
        if (!options.reference) {
            Value ev = Value::object();
            ev["cmd"] = "test";
            ev["target"] = report.target;
            ev["part"] = std::string(row.name);
            ev["result"] = std::string(word(po.status));
            ev["passed"] = po.passed();
            ev["failed"] = po.failed();
            ev["next"] = po.next;
            if (po.first_fail) ev["first_fail"] = po.first_fail->json();
            events::log(ev);
        }
        report.parts.push_back(std::move(po));
    }

    bool all_passed = true;
    for (const auto& po : report.parts) all_passed = all_passed && po.status == PartOutcome::Pass;
    // The story runs for a Story target, or for All once every part passed, unless the build
    // failed.
    if (!build_failed && (target->kind == TargetKind::Story ||
                          (target->kind == TargetKind::All && all_passed))) {
        report.story = story_stage(options.timeout_scale, manifest, story_cases, base, env);
    } else {
        report.story.status = story::StoryOutcome::NotRun;
    }
    if (!options.reference) {
        // Not every story outcome produces an event; an absent one is not logged.
        if (auto ev = report.story.event(report.target)) events::log(*ev);
    }

    const auto next = report.next();
    std::optional<marks::Scan> scan;
    // The scan runs only for the JSON summary or a finished ladder, and never for the reference.
    if (!options.reference && (options.json || report.done()))
        scan = marks::scan(base, marks::Commands(manifest.begin(), manifest.end()));
    out.put(report.text(next, scan ? &*scan : nullptr));
    if (options.json) {
        std::optional<marks::ReadCtx> ctx;
        if (scan) {
            ctx.emplace();
            // The same session language the visualizer takes: the newest init record that has one.
            ctx->language = events::recorded_session_lang(log).value_or("");
            ctx->references = reference_names(*golden, story_cases);
        }
        out.put(qent_core::json::to_string(
                    report.json(next, scan ? &*scan : nullptr, ctx ? &*ctx : nullptr)) +
                "\n");
    }
    // Exit codes: 1 for a failed stdout write, 0 for green, 3 for not green. Setup errors return
    // their own RunError code through test().
    if (out.failed) return 1;
    return report.green() ? 0 : 3;
}

int test(const Args& args) {
    auto parsed = parse_options(args);
    if (!parsed) return cli::usage_error(parsed.error(), kTestUsage);
    // An empty parse result means help was asked for: usage is printed and nothing runs.
    if (!*parsed) return cli::print_usage(kTestUsage);
    // Whatever a participant's program leaves running, in its group or out of it, ends with the
    // run; the test run starts no child that outlives it on purpose.
    launch::adopt_orphans();
    auto result = run(**parsed);
    // Called before the result is checked, so stray processes are ended on error paths too.
    launch::end_strays();
    if (!result) {
        cli::print_error(result.error().message);
        return result.error().code;
    }
    return *result;
}

}  // namespace transformer_kolu::runner
