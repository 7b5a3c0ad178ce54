/*
 * Runs the story stage. load reads story.json and checks every case, and run_stage runs run_entry
 * once per case through concurrently. run_entry adds the prompt, max_new and 1 to the declared
 * argv and starts two detached readers. These readers time-stamp stdout and stderr pieces into a
 * Capture shared under a mutex, and wake the runner through a tick channel. The runner watches for
 * exit or the limit, kills the process group, then judges the case: timeout, lost process, held
 * stream, signal, exit code, text mismatch, and for the streamed case a burst. StoryOutcome turns
 * the entries into the summary JSON and the events log record.
 */
#include "story.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "ladder.hpp"
#include "qent_core/text.hpp"

namespace transformer_kolu::story {

using qent_core::err;
using qent_core::Result;
using qent_core::json::Value;
using namespace std::chrono_literals;

// ---- story.json ---------------------------------------------------------------------------------

namespace {

// The member at a two-step path, or null when a step is missing or not an object.
const Value* at_path(const Value& c, const char* outer, const char* inner) {
    // For (c, "input", "prompt") this is c.input.prompt. The inner value may be of any kind, so
    // callers check it.
    auto o = c.find(outer);
    if (o == c.end() || !o->is_object()) return nullptr;
    auto i = o->find(inner);
    if (i == o->end()) return nullptr;
    return &*i;
}


// Checks each case in turn and stops at its first problem, in this order: name, input.max_new,
// meta.expect_ids, a repeated name, then input.prompt and expect.text. Because duplicates are
// checked after the ids, a repeated name whose ids are bad reports the ids.
Result<std::vector<StoryCase>> parse_cases(const Value& doc) {
    using qent_core::text::debug_quoted;
    auto cs = doc.is_object() ? doc.find("cases") : doc.end();
    // An empty array is rejected too, so a loaded story always has at least one case.
    if (!doc.is_object() || cs == doc.end() || !cs->is_array() || cs->empty())
        return err(std::string("no \"cases\": a story.json holds a non-empty array of them"));
    std::vector<StoryCase> cases;
    std::set<std::string> names;
    for (size_t i = 0; i < cs->size(); ++i) {
        const Value& c = (*cs)[i];
        const Value* name = nullptr;
        if (c.is_object()) {
            auto it = c.find("name");
            if (it != c.end() && it->is_string()) name = &*it;
        }
        if (!name) return err("cases[" + std::to_string(i) + "] has no string \"name\"");
        StoryCase sc;
        sc.name = name->get<std::string>();
        const std::string q = debug_quoted(sc.name);

        const Value* max_new = at_path(c, "input", "max_new");
        if (!max_new) return err("case " + q + " has no input.max_new");
        // max_new must be a non-negative integer of at most UINT32_MAX, so 5000000000 or -1 is
        // rejected.
        auto n = qent_core::json::is_uint(*max_new) ? qent_core::json::as_u64(*max_new)
                                                     : std::nullopt;
        if (!n || *n > UINT32_MAX) return err("case " + q + ": input.max_new is not a token count");
        sc.max_new = static_cast<uint32_t>(*n);

        const Value* ids = at_path(c, "meta", "expect_ids");
        if (!ids) return err("case " + q + " has no meta.expect_ids");
        std::optional<std::vector<uint32_t>> id_list;
        // A non-array is rejected the same way as an array that as_ids cannot read.
        if (ids->is_array()) id_list = qent_core::json::as_ids(ids->get_ref<const Value::array_t&>());
        if (!id_list) return err("case " + q + ": meta.expect_ids is not an array of ids");
        sc.expect_ids = std::move(*id_list);

        if (!names.insert(sc.name).second) return err("case " + q + " appears twice");

        // prompt and text share one loop, and each must be present and a string.
        for (auto [outer, inner, dest] :
             {std::tuple{"input", "prompt", &sc.prompt}, std::tuple{"expect", "text", &sc.text}}) {
            const std::string where = std::string(outer) + "." + inner;
            const Value* v = at_path(c, outer, inner);
            if (!v) return err("case " + q + " has no " + where);
            if (!v->is_string()) return err("case " + q + ": " + where + " is not a string");
            *dest = v->get<std::string>();
        }
        cases.push_back(std::move(sc));
    }
    return cases;
}

}  // namespace

// Every error is prefixed with the path, whether the file cannot be read, is not JSON or holds a
// bad case.
Result<std::vector<StoryCase>> load(const fs::path& dir) {
    const fs::path path = dir / "story.json";
    const std::string shown_path = path.string();
    auto bytes = qent_core::text::read_file(path);
    if (!bytes) return err(shown_path + ": " + qent_core::text::os_error_text(bytes.error()));
    auto doc = qent_core::json::parse(*bytes);
    if (!doc) return err(shown_path + ": not JSON: " + doc.error());
    auto cases = parse_cases(*doc);
    if (!cases) return err(shown_path + ": " + cases.error());
    return cases;
}

// ---- Results as JSON ----------------------------------------------------------------------------

Value StoryEntry::json() const {
    Value o = Value::object();
    o["name"] = name;
    o["status"] = ok ? "ok" : "fail";
    o["ms"] = ms;
    // cause is null on a pass, so each entry always has the same four members.
    o["cause"] = cause ? Value(*cause) : Value(nullptr);
    return o;
}

std::string_view word(StoryStatus s) {
    switch (s) {
        case StoryStatus::Ok: return "ok";
        case StoryStatus::Fail: return "fail";
        case StoryStatus::NotRun: return "not_run";
        case StoryStatus::NotDeclared: return "not_declared";
    }
    // Reached only for a value outside the four enumerators.
    return "fail";
}

Value StoryOutcome::json() const {
    Value o = Value::object();
    o["status"] = std::string(word(status));
    Value list = Value::array();
    for (const auto& e : entries) list.push_back(e.json());
    o["entries"] = std::move(list);
    return o;
}

std::optional<Value> StoryOutcome::event(std::string_view target) const {
    // A stage that was not run or not declared leaves no log record. For three entries where only
    // the second fails, passed is 2, failed is 1 and cause is that entry's "NAME: cause". `status`
    // reads this record under part "story".
    if (status == NotRun || status == NotDeclared) return std::nullopt;
    uint64_t passed = 0;
    const StoryEntry* first_bad = nullptr;
    for (const auto& e : entries) {
        if (e.ok) {
            ++passed;
        } else if (!first_bad) {
            first_bad = &e;
        }
    }
    Value o = Value::object();
    o["cmd"] = "test";
    o["target"] = std::string(target);
    o["part"] = "story";
    o["result"] = status == Ok ? "pass" : "fail";
    o["passed"] = passed;
    o["failed"] = static_cast<uint64_t>(entries.size()) - passed;
    o["cause"] = first_bad ? Value(first_bad->name + ": " + first_bad->cause.value_or(""))
                           : Value(nullptr);
    return o;
}

// ---- Text -----------------------------------------------------------------------------------------

namespace {

using qent_core::text::is_white_space;
using qent_core::text::next_char;

// Expects the single-spaced text of squeezed, but still skips empty pieces left by stray spaces.
std::vector<std::string_view> words_of(std::string_view squeezed_text) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < squeezed_text.size()) {
        size_t j = squeezed_text.find(' ', i);
        if (j == std::string_view::npos) j = squeezed_text.size();
        if (j > i) words.push_back(squeezed_text.substr(i, j - i));
        i = j + 1;
    }
    return words;
}

// Tests ASCII blanks byte by byte, so every byte of a multi-byte character counts as non-blank.
bool is_blank_byte(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

}  // namespace

// Collapses each run of white space into one space and drops it at both ends, so "  a\n\tb "
// becomes "a b". Invalid UTF-8 is made valid first so next_char can walk it.
std::string squeezed(std::string_view text) {
    const std::string valid = qent_core::text::from_utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    size_t i = 0;
    bool in_word = false;
    while (i < valid.size()) {
        const size_t at = i;
        const char32_t c = next_char(valid, i);
        if (is_white_space(c)) {
            in_word = false;
            continue;
        }
        if (!in_word && !out.empty()) out += ' ';
        in_word = true;
        out.append(valid, at, i - at);
    }
    return out;
}

// Quotes at most 40 characters in single quotes and escapes controls, the quote and the backslash.
// An ellipsis after the closing quote means more text remained.
std::string shown(std::string_view text) {
    const std::string valid = qent_core::text::from_utf8_lossy(text);
    std::string out = "'";
    size_t i = 0, count = 0;
    while (i < valid.size() && count < 40) {
        const size_t at = i;
        const char32_t c = next_char(valid, i);
        ++count;
        switch (c) {
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\'': out += "\\'"; continue;
            case '\\': out += "\\\\"; continue;
            default: break;
        }
        // The remaining C0 and C1 controls are at most 0x9F, so two hex digits always hold them.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            out += buf;
        } else {
            out.append(valid, at, i - at);
        }
    }
    out += '\'';
    if (i < valid.size()) out += "\u2026";
    return out;
}

// Counts bytes, not characters. Capture compares this count for the output against the same count
// for the prompt.
uint64_t nonblank_bytes(std::string_view s) {
    uint64_t n = 0;
    for (char c : s) n += is_blank_byte(c) ? 0 : 1;
    return n;
}

std::optional<std::string> text_cause(std::string_view got_raw, std::string_view want_raw) {
    // Both sides are squeezed, so white space alone never fails a case. The reason comes from k,
    // the first word index where the two lists differ. With want "a b c": "a b" gives k = 2 = w,
    // "it ends after word 2 of 3"; "a b c d" goes on past word 3; "a x c" is the first difference
    // at word 2 of 3.
    const std::string got = squeezed(got_raw);
    const std::string want = squeezed(want_raw);
    if (got == want) return std::nullopt;
    const auto gw = words_of(got);
    const auto xw = words_of(want);
    const size_t w = gw.size(), x = xw.size();
    size_t k = 0;
    while (k < std::min(w, x) && gw[k] == xw[k]) ++k;
    std::string reason;
    if (w == 0) {
        reason = "nothing on stdout";
    } else if (k == std::min(w, x) && k == w) {
        reason = "it ends after word " + std::to_string(w) + " of " + std::to_string(x);
    } else if (k == std::min(w, x) && k == x) {
        reason = "it goes on past word " + std::to_string(x) + ", the last expected";
    } else {
        reason = "first difference at word " + std::to_string(k + 1) + " of " + std::to_string(x);
    }
    return "printed " + shown(got) + ", expected " + shown(want) + " (" + reason + ")";
}

// ---- Capture --------------------------------------------------------------------------------------

namespace {
void keep_bounded(std::string& kept, std::string_view bytes, bool& cut) {
    // Keeps at most kStreamLimit bytes of a stream. The rest of a piece is dropped and cut is set,
    // which run_entry reports in a failed case's detail.
    const size_t room = launch::kStreamLimit - std::min(kept.size(), launch::kStreamLimit);
    if (bytes.size() > room) cut = true;
    // A stream past its first mebibyte gets its whole room at once: pages are only committed as
    // they are written, and no doubling step ever holds an old and a new copy side by side.
    if (kept.capacity() < launch::kStreamLimit && kept.size() + bytes.size() > (size_t{1} << 20))
        kept.reserve(launch::kStreamLimit);
    kept.append(bytes.substr(0, room));
}
}  // namespace

Capture::Capture(Clock::time_point t0, std::string_view prompt)
    : start(t0), last(t0), prompt_nonblank(nonblank_bytes(prompt)) {}

void Capture::take_out(Piece&& p) {
    const uint64_t before = nonblank;
    // Non-blank bytes are counted over the whole piece, including any part keep_bounded drops, so
    // timing goes on past the kept limit.
    nonblank += nonblank_bytes(p.bytes);
    last = p.at;
    // The story starts once more non-blank bytes have arrived than the prompt holds. For an 8-byte
    // prompt, a first piece of exactly those 8 sets first_text, and the next non-blank byte sets
    // first_story. A first piece holding both prompt and story sets only first_story.
    if (!first_story && nonblank > prompt_nonblank) {
        first_story = p.at;
    } else if (!first_story && !first_text && nonblank > before) {
        // The prompt (or part of it) came ahead of the story.
        first_text = p.at;
    }
    keep_bounded(out, p.bytes, out_cut);
}

// Standard error is kept but never timed.
void Capture::take_err(Piece&& p) { keep_bounded(err, p.bytes, err_cut); }

std::optional<std::string> burst_cause(const Capture& cap) {
    // A program that loads for a while and echoes the prompt before the story is timed from that
    // echo, so its loading time does not make a streamed story look like a burst.
    const Clock::time_point from = cap.first_text.value_or(cap.start);
    // total runs from the echo, or the start, to the last stdout piece. spread runs from the first
    // story byte to that same piece. For 2.0 s in all with the story in its last 0.3 s, spread
    // times 4 is 1.2, which is under 2.0, so it is a burst. With no story byte, spread is 0, and
    // any total of 500 ms or more is a burst.
    const Duration total = cap.last - from;
    const Duration spread = cap.first_story ? cap.last - *cap.first_story : Duration{0};
    if (total < 500ms || spread * 4 >= total) return std::nullopt;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", std::chrono::duration<double>(total).count());
    return std::string("printed the story in one burst after ") + buf + " s, not token by token";
}

std::vector<std::string> stderr_detail(std::string_view err_bytes) {
    std::string text = qent_core::text::from_utf8_lossy(err_bytes);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return {};
    std::vector<size_t> starts{0};
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') starts.push_back(i + 1);
    const size_t n = starts.size();
    // Only the last DETAIL_LINES lines go to launch::dump. When lines were left out, the first
    // line it returns is replaced with one giving both counts.
    const size_t from = n > DETAIL_LINES ? starts[n - DETAIL_LINES] : 0;
    auto lines = launch::dump("stderr", std::string_view(text).substr(from));
    if (n > DETAIL_LINES && !lines.empty())
        lines[0] = "--- stderr (last " + std::to_string(DETAIL_LINES) + " of " + std::to_string(n) +
                   " lines) ---";
    return lines;
}

// ---- Running ----------------------------------------------------------------------------------

void reader(launch::Fd stream, bool is_stdout, std::shared_ptr<SharedCapture> shared,
            TickChannel::Sender tx) {
    std::vector<char> buf(CHUNK_BYTES);
    auto absorb = [](bool&, bool&) { return true; };
    for (;;) {
        auto n = stream.read(buf.data(), buf.size());
        if (!n || *n == 0) break;
        // The piece is stamped before the lock is taken, so waiting for the mutex does not shift
        // its time.
        Piece p{Clock::now(), std::string(buf.data(), *n)};
        {
            std::lock_guard<std::mutex> g(shared->mu);
            if (is_stdout) {
                shared->cap.take_out(std::move(p));
            } else {
                shared->cap.take_err(std::move(p));
            }
        }
        // Every piece wakes the runner, and a failed send ends the reading.
        if (!tx.send_or_merge(true, absorb)) break;
    }
    {
        // The stream is marked closed under the lock before the last tick, so a runner woken by
        // that tick sees it closed.
        std::lock_guard<std::mutex> g(shared->mu);
        (is_stdout ? shared->out_open : shared->err_open) = false;
    }
    stream.close();
    (void)tx.send_or_merge(true, absorb);
}

StoryEntry run_entry(const launch::Launcher& launcher, const StoryCase& c, Duration limit) {
    const auto t0 = Clock::now();
    StoryEntry entry;
    entry.name = c.name;
    auto whole_ms = [](Duration d) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        return static_cast<uint64_t>(ms < 0 ? 0 : ms);
    };

    // The case's arguments follow the declared argv: prompt, max_new, then "1". stdin is null.
    launch::Command cmd = launcher.command();
    cmd.args.push_back(c.prompt);
    cmd.args.push_back(std::to_string(c.max_new));
    cmd.args.push_back("1");
    auto started = launch::spawn(cmd, launch::Stdio::Null, launch::Stdio::Pipe, launch::Stdio::Pipe);
    // If the program cannot start, the case fails with the launcher's help as detail, and no
    // readers are started.
    if (!started) {
        entry.cause = "could not start: " + started.error().message();
        entry.detail = launcher.start_help();
        entry.ms = whole_ms(Clock::now() - t0);
        return entry;
    }
    launch::Child& child = *started;
    auto shared = std::make_shared<SharedCapture>(t0, c.prompt);
    auto channel = TickChannel::make();
    TickChannel::Receiver& ticks = channel.second;
    // The stdout reader gets a copy of the sender and the stderr reader gets the original, so each
    // holds its own. Both share the capture.
    launch::detach([fd = std::move(child.out), shared, tx = channel.first]() mutable {
        reader(std::move(fd), true, std::move(shared), std::move(tx));
    });
    launch::detach([fd = std::move(child.err), shared, tx = std::move(channel.first)]() mutable {
        reader(std::move(fd), false, std::move(shared), std::move(tx));
    });

    // t0 + limit could overflow for a huge limit, so the deadline saturates at the largest time
    // point.
    const auto deadline =
        Clock::time_point::max() - t0 <= limit ? Clock::time_point::max() : t0 + limit;
    // The program is seen to exit here and reaped only after the last kill of its group below,
    // so that kill never reaches a number handed on to another process.
    bool ended = false;
    std::optional<std::string> lost;
    bool killed = false;
    bool leave_next = false;
    bool tick = false;
    auto open = [&](bool out) {
        std::lock_guard<std::mutex> g(shared->mu);
        return out ? shared->out_open : shared->err_open;
    };
    // Waits until a reader has news or `until` has come.
    auto wait = [&](Clock::time_point until) { (void)ticks.recv_until(tick, until); };

    // While stdout is open: follow the output and watch the program.
    while (open(true)) {
        // Waits at most 20 ms, so exit and the deadline are checked even while no output comes.
        wait(std::min(deadline, Clock::now() + 20ms));
        if (leave_next) break;
        if (Clock::now() >= deadline) {
            child.kill();
            killed = true;
            break;
        }
        auto st = child.exited();
        if (!st) {
            lost = st.error().message();
            break;
        }
        // Seeing the exit does not end the loop at once. leave_next lets one more wait pass so the
        // readers can hand over what is left.
        if (*st) {
            ended = true;
            leave_next = true;
        }
    }
    // The program itself, until it ends or the time is up.
    if (lost) {
        // If the exit can no longer be read, the group is killed at once and the case fails with
        // that message.
        child.kill();
    } else if (!ended) {
        // Stdout has closed but the program still runs, so its exit is polled until it ends,
        // cannot be read or passes the deadline.
        while (!killed) {
            auto st = child.exited();
            if (!st) {
                lost = st.error().message();
                child.kill();
                break;
            }
            if (*st) {
                ended = true;
                break;
            }
            const auto now = Clock::now();
            if (now >= deadline) {
                child.kill();
                killed = true;
                break;
            }
            // The readers time-stamp the pieces themselves, so polling the exit every 20 ms costs
            // the measured stream nothing.
            std::this_thread::sleep_until(std::min(deadline, now + 20ms));
        }
    }
    // Once the program has exited, whatever it wrote is already in the pipes: a stream that stays
    // open past a short grace is held by something it started, and waiting for that until the
    // limit would only hold up the case.
    if (ended && !killed && !lost) {
        // The grace never runs past the deadline.
        const auto grace_end = std::min(deadline, Clock::now() + HELD_GRACE);
        while ((open(true) || open(false)) && Clock::now() < grace_end)
            wait(std::min(grace_end, Clock::now() + 20ms));
    }
    const bool exited = ended && !killed && !lost;
    // A stream still open after a clean exit and the grace is held by another process, which fails
    // the case.
    const bool out_held = exited && open(true), err_held = exited && open(false);
    const Duration ran = Clock::now() - t0;
    // The case is over: whatever the program left running in its group goes with it, which also
    // ends the streams it held. Standard error gets at most one more second.
    child.kill();
    std::optional<launch::ExitStatus> status;
    // wait reaps the child in every case, but its status is kept only after a clean exit.
    if (auto st = child.wait(); st && exited) status = *st;
    const auto err_until = Clock::now() + 1s;
    while ((open(true) || open(false)) && Clock::now() < err_until) wait(err_until);
    // The capture is taken under the lock, because a reader could still be writing into it.
    Capture cap = [&] {
        std::lock_guard<std::mutex> g(shared->mu);
        return std::move(shared->cap);
    }();

    // ms covers the run up to the kill, not the stderr second that follows.
    entry.ms = whole_ms(ran);
    // Causes are checked in order, so a timeout hides every other cause. The text is compared only
    // when no earlier cause applies.
    if (killed) {
        entry.cause = "still running after " + launch::limit_text(limit);
    } else if (lost) {
        entry.cause = "the runner lost track of the process: " + *lost;
    } else if (out_held || err_held) {
        auto lines = launch::held_lines("story", out_held, err_held);
        entry.cause = lines[0];
        entry.detail.push_back(lines[1]);
    } else if (status && status->signal()) {
        entry.cause = "killed by a signal (" + status->to_string() + ")";
    } else if (status && !status->success()) {
        entry.cause = "exited " + std::to_string(status->code().value_or(-1));
    } else {
        // The expected output is the prompt followed by the expected text, so the program must
        // echo its prompt. Only STREAMED_CASE is also checked for a burst.
        entry.cause = text_cause(cap.out, c.prompt + c.text);
        if (!entry.cause && c.name == STREAMED_CASE) entry.cause = burst_cause(cap);
    }
    entry.ok = !entry.cause;
    // Stream details are added only to a failing entry.
    if (!entry.ok) {
        if (cap.out_cut) entry.detail.push_back(launch::cut_note("stdout"));
        for (auto& l : stderr_detail(cap.err)) entry.detail.push_back(std::move(l));
        if (cap.err_cut) entry.detail.push_back(launch::cut_note("stderr"));
    }
    return entry;
}

StoryOutcome run_stage(const std::vector<std::string>& argv, const fs::path& base,
                       const launch::ChildEnv& env, const std::vector<StoryCase>& cases,
                       double scale) {
    const launch::Launcher launcher(argv, base, env);
    // Every case gets its own run of the limit, which is 600 s scaled through scaled_timeout.
    const Duration limit = runner::scaled_timeout(600.0, scale);
    StoryOutcome outcome;
    outcome.entries =
        concurrently(cases, [&](const StoryCase& c) { return run_entry(launcher, c, limit); });
    // The stage is Ok only if every entry passed.
    outcome.status = StoryOutcome::Ok;
    for (const auto& e : outcome.entries)
        if (!e.ok) outcome.status = StoryOutcome::Fail;
    return outcome;
}

}  // namespace transformer_kolu::story
