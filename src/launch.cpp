#include "launch.hpp"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launch_orphans.hpp"
#include "qent_core/text.hpp"

namespace transformer_kolu::launch {

using qent_core::err;
using qent_core::Result;
using namespace std::chrono_literals;

// ---- Part launcher ------------------------------------------------------------------------------

qent_core::Result<fs::path> own_executable() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return qent_core::err(qent_core::text::os_error_text(ec.value()));
    return p;
}

std::optional<fs::path> resolve_tokenizer(const fs::path& root) {
    const char* v = std::getenv("KOLU_TOKENIZER");
    if (v && *v) {
        fs::path p(v);
        return p.is_relative() ? root / p : p;
    }
    fs::path p = root / "model/tokenizer.json";
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
    return std::nullopt;
}

Launcher::Launcher(const std::vector<std::string>& argv, const fs::path& base, const ChildEnv& env)
    : cwd_(base), env_(env), argv_(argv) {
    const std::string& first = argv.at(0);
    if (first.find('/') != std::string::npos) {
        fs::path p(first);
        program_ = p.is_absolute() ? p : base / p;
    } else {
        program_ = first;
    }
    args_.assign(argv.begin() + 1, argv.end());
}

Command Launcher::command() const {
    Command c;
    c.program = program_.string();
    c.args = args_;
    c.cwd = cwd_;
    c.env.push_back({"KOLU_BIN", env_.bin.string()});
    c.env.push_back({"KOLU_MODEL", env_.model.string()});
    c.env.push_back({"KOLU_TOKENIZER", env_.tokenizer ? std::optional<std::string>(env_.tokenizer->string())
                                                      : std::nullopt});
    c.env.push_back({"KOLU_CHILD", env_.child ? std::optional<std::string>("1") : std::nullopt});
    return c;
}

std::string Launcher::start_error(const SysError& e) const {
    return "could not start " + qent_core::text::debug_quoted_list(argv_) + ": " + e.message();
}

std::vector<std::string> Launcher::start_help() const {
    return {
        "argv[0] resolved to " + program_.string(),
        "working directory " + cwd_.string(),
        "an argv[0] with a path separator is resolved against kolu/parts.json's directory; one "
        "without is looked up in PATH",
    };
}

// ---- LineTail ----------------------------------------------------------------------------------

void LineTail::add(std::string_view seq, char32_t c) {
    Line& l = line_;
    l.bytes += seq.size();
    l.cr = c == U'\r';
    const bool white = qent_core::text::is_white_space(c);
    if (!white) l.content = l.bytes;
    // The head stops at the first character that does not fit, so it never splits one.
    const bool replaced = c == 0xFFFD && seq != "\xEF\xBF\xBD";
    const size_t decoded = replaced ? 3 : seq.size();
    if (l.head_bytes + seq.size() == l.bytes && l.head.size() + decoded <= kTailLineBytes) {
        l.head += replaced ? std::string_view("\xEF\xBF\xBD") : seq;
        l.head_bytes = l.bytes;
        if (!white) l.head_content = l.head.size();
    }
}

void LineTail::end_line() {
    Line done = std::move(line_);
    line_ = Line{};
    if (done.content == 0) {
        // Blank lines count only once a line with content follows them.
        blank_.push_back(std::move(done));
        if (blank_.size() > kTailLines) blank_.pop_front();
        return;
    }
    for (auto& b : blank_) kept_.push_back(std::move(b));
    blank_.clear();
    kept_.push_back(std::move(done));
    while (kept_.size() > kTailLines) kept_.pop_front();
}

void LineTail::feed(std::string_view bytes) {
    size_t i = 0;
    // A sequence cut by the previous feed: complete it byte by byte; bytes it turns out not to
    // need are read again below.
    while (!carry_.empty() && i < bytes.size()) {
        carry_.push_back(bytes[i++]);
        size_t len = 0;
        const auto kind = qent_core::text::utf8_sequence_at(carry_, 0, len);
        if (kind == qent_core::text::Utf8Seq::Incomplete) continue;
        size_t at = 0;
        const char32_t c = kind == qent_core::text::Utf8Seq::Complete
                               ? qent_core::text::next_char(carry_, at)
                               : 0xFFFD;
        add(std::string_view(carry_).substr(0, len), c);
        i -= carry_.size() - len;
        carry_.clear();
    }
    while (i < bytes.size()) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            if (b == '\n') {
                end_line();
            } else {
                add(bytes.substr(i, 1), b);
            }
            ++i;
            continue;
        }
        size_t len = 0;
        const auto kind = qent_core::text::utf8_sequence_at(bytes, i, len);
        if (kind == qent_core::text::Utf8Seq::Incomplete) {
            carry_.assign(bytes.substr(i));
            break;
        }
        size_t at = i;
        const char32_t c = kind == qent_core::text::Utf8Seq::Complete
                               ? qent_core::text::next_char(bytes, at)
                               : 0xFFFD;
        add(bytes.substr(i, len), c);
        i += len;
    }
}

std::string LineTail::show(const Line& l, bool last) {
    // The last line loses its trailing white space; the others only a "\r" before the "\n".
    const uint64_t shown = last ? l.content : l.bytes - (l.cr ? 1 : 0);
    if (shown <= l.head_bytes) {
        size_t keep =
            last ? l.head_content : l.head.size() - (l.cr && l.head_bytes == l.bytes ? 1 : 0);
        return l.head.substr(0, keep);
    }
    return l.head + " \u2026 (" + std::to_string(shown) + " bytes)";
}

std::vector<std::string> LineTail::lines() const {
    // An unfinished last line (and a sequence cut at the very end) counts as written.
    LineTail t = *this;
    if (!t.carry_.empty()) {
        const std::string cut = std::move(t.carry_);
        t.carry_.clear();
        t.add(cut, 0xFFFD);
    }
    if (t.line_.bytes > 0) t.end_line();
    std::vector<std::string> out;
    out.reserve(t.kept_.size());
    for (size_t i = 0; i < t.kept_.size(); ++i)
        out.push_back(show(t.kept_[i], i + 1 == t.kept_.size()));
    return out;
}

void reader(Fd pipe, Stream stream, Channel<StreamEnd>::Sender tx, size_t limit, bool tail,
            std::shared_ptr<const std::atomic<bool>> quit) {
    // Memory stays bounded by `limit` per stream (by the tail's size with `tail`), yet the pipe is
    // read to its end: a child that writes more than we keep must never stall on a full pipe, or it
    // would look like a timeout.
    StreamEnd end;
    end.stream = stream;
    LineTail lines;
    std::unique_ptr<char[]> buf(new char[65536]);
    for (;;) {
        if (quit && quit->load()) break;
        if (quit) {
            // A holder out of reach must not keep this thread and the pipe: look at the flag
            // between waits of 100 ms.
            pollfd p{pipe.get(), POLLIN, 0};
            const int r = ::poll(&p, 1, 100);
            if (r == 0 || (r < 0 && errno == EINTR)) {
                if (quit->load()) break;
                continue;
            }
        }
        auto n = pipe.read(buf.get(), 65536);
        if (!n || *n == 0) break;
        if (tail) {
            lines.feed(std::string_view(buf.get(), *n));
            continue;
        }
        size_t room = limit - end.bytes.size();
        size_t keep = std::min(*n, room);
        end.bytes.append(buf.get(), keep);
        if (keep < *n) end.cut = true;
    }
    pipe.close();
    if (tail) end.lines = lines.lines();
    tx.send(std::move(end));
}

namespace {

void store(Execution& ex, StreamEnd&& end) {
    if (end.stream == Stream::Stdout) {
        ex.stdout_bytes = std::move(end.bytes);
        ex.stdout_cut = end.cut;
    } else {
        ex.stderr_bytes = std::move(end.bytes);
        ex.stderr_cut = end.cut;
        ex.stderr_lines = std::move(end.lines);
    }
}

bool arrived(const Execution& ex, Stream s) {
    return s == Stream::Stdout ? ex.stdout_bytes.has_value() : ex.stderr_bytes.has_value();
}

Clock::time_point saturating_add(Clock::time_point t, Duration d) {
    if (d <= Duration::zero()) return t;
    if (Clock::time_point::max() - t < d) return Clock::time_point::max();
    return t + d;
}

}  // namespace

// A killed child's streams usually end at once. Something it started may still hold a pipe open
// (a grandchild outside its process group), so each stream gets a short grace and is then left to
// its detached reader, which owns everything it touches.
void abandon(Child& child, Execution& ex, Channel<StreamEnd>::Receiver& rx) {
    child.kill();
    (void)child.wait();
    for (Stream s : {Stream::Stdout, Stream::Stderr}) {
        auto until = Clock::now() + 150ms;
        StreamEnd end;
        while (!arrived(ex, s) && rx.recv_until(end, until) == Recv::Got) store(ex, std::move(end));
    }
}

Result<Execution, SysError> Launcher::run(const std::optional<std::string>& input,
                                          Duration timeout) const {
    return run(input, timeout, RunOptions{});
}

Result<Execution, SysError> Launcher::run(const std::optional<std::string>& input, Duration timeout,
                                          const RunOptions& opts) const {
    const auto start = Clock::now();
    const bool tidy = opts.end_leftovers;
    Command cmd = command();
    cmd.part_call = tidy;
    auto spawned = spawn(cmd, input ? Stdio::Pipe : Stdio::Null, Stdio::Pipe, Stdio::Pipe);
    if (!spawned) return err(spawned.error());
    Child child = std::move(*spawned);

    // The request goes in from a thread of its own: a child that answers before it has read all its
    // input would otherwise fill its output pipe while we are blocked filling its input pipe.
    if (input) {
        std::string text = *input + "\n";
        detach([fd = std::move(child.in), text = std::move(text)]() mutable {
            (void)fd.write_all(text);
            fd.close();
        });
    }
    auto quit = tidy ? std::make_shared<std::atomic<bool>>(false) : nullptr;
    auto [tx, rx] = Channel<StreamEnd>::make();
    detach([fd = std::move(child.out), out_tx = tx, quit]() mutable {
        reader(std::move(fd), Stream::Stdout, std::move(out_tx), kStreamLimit, false, quit);
    });
    detach(
        [fd = std::move(child.err), tx = std::move(tx), tail = opts.stderr_tail, quit]() mutable {
            reader(std::move(fd), Stream::Stderr, std::move(tx), kStreamLimit, tail, quit);
        });

    Execution ex;
    const auto deadline = saturating_add(start, timeout);
    // The program is only seen to exit here and reaped at the end, after any kill of its group:
    // until then its number (the group's) cannot go to another process.
    std::optional<Clock::time_point> exited_at;
    Duration delay = 1ms;
    for (;;) {
        if (!exited_at) {
            auto gone = child.exited();
            if (!gone) {
                ex.lost = gone.error().message();
                abandon(child, ex, rx);
                break;
            }
            if (*gone) {
                exited_at = Clock::now();
                // All it wrote is in the pipes already. With `tidy`, whatever stays in its group
                // (a kernel it did not close) goes at once, so only a holder that left the group
                // can make the streams wait out the grace.
                if (tidy) child.kill();
            }
        }
        StreamEnd end;
        while ((!ex.stdout_bytes || !ex.stderr_bytes) && rx.try_recv(end) == Recv::Got) {
            store(ex, std::move(end));
        }
        const bool both = ex.stdout_bytes && ex.stderr_bytes;
        if (exited_at && both) break;
        const auto now = Clock::now();
        if (opts.stop && opts.stop()) {
            ex.stopped = true;
            abandon(child, ex, rx);
            break;
        }
        // The program has exited, so all it wrote is in the pipes already: a stream still open
        // after the grace is held by something it started, and waiting for that until the limit
        // would only hold up the caller.
        if (tidy && exited_at && now >= *exited_at + kHeldGrace) {
            ex.stdout_held = !ex.stdout_bytes;
            ex.stderr_held = !ex.stderr_bytes;
            break;
        }
        if (now >= deadline) {
            ex.timed_out = true;
            ex.stdout_held = !ex.stdout_bytes;
            ex.stderr_held = !ex.stderr_bytes;
            abandon(child, ex, rx);
            break;
        }
        // Sleep the scheduled delay, but wake as soon as a stream ends or the process exits.
        Duration nap = std::min<Duration>(deadline - now, delay);
        if (tidy && exited_at) nap = std::min<Duration>(nap, *exited_at + kHeldGrace - now);
        if (!both) {
            if (rx.recv_for(end, nap) == Recv::Got) store(ex, std::move(end));
        } else {
            child.wait_exit_for(nap);
        }
        // The nap doubles from 1 ms: a quick answer is seen within a millisecond or two, a slow
        // one costs at most one wake-up every 20 ms.
        delay = std::min<Duration>(delay * 2, 20ms);
    }
    // However the run ended, with `tidy` its group goes now; then the program is reaped (its
    // status kept when it had exited by itself, before any kill).
    if (tidy) child.kill();
    auto st = child.wait();
    if (exited_at && st && !ex.lost && !ex.stopped) ex.status = *st;
    if (tidy) {
        // Then whatever it left out of its group, at the reaper's next pass.
        end_call(child.mark());
        // With nothing left to hold them the streams end soon; what has not come within 150 ms is
        // left, and its reader stops within 100 ms.
        for (Stream s : {Stream::Stdout, Stream::Stderr}) {
            const auto until = Clock::now() + 150ms;
            StreamEnd end;
            while (!arrived(ex, s) && rx.recv_until(end, until) == Recv::Got)
                store(ex, std::move(end));
        }
        quit->store(true);
    }
    ex.elapsed = Clock::now() - start;
    return ex;
}

// ---- Explanations -------------------------------------------------------------------------------

std::string limit_text(Duration d) {
    char buf[64];
    if (d >= 1s) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
        double s = static_cast<double>(secs.count()) +
                   static_cast<double>((d - secs).count()) / 1e9;
        std::snprintf(buf, sizeof buf, "%.1f s", s);
    } else {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        std::snprintf(buf, sizeof buf, "%lld ms", static_cast<long long>(ms < 0 ? 0 : ms));
    }
    return buf;
}

namespace {

bool is_lead(unsigned char c) { return (c & 0xC0) != 0x80; }

size_t chars_in(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += is_lead(c);
    return n;
}

// The first `n` characters of valid UTF-8.
std::string_view first_chars(std::string_view s, size_t n) {
    size_t seen = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (is_lead(static_cast<unsigned char>(s[i]))) {
            if (seen == n) return s.substr(0, i);
            ++seen;
        }
    }
    return s;
}

const char* kind_of(const qent_core::json::Value& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "a boolean";
    if (v.is_number()) return "a number";
    if (v.is_string()) return "a string";
    return "an array";
}

}  // namespace

std::string cut_note(std::string_view stream) {
    return "(" + std::string(stream) + " was cut after " + std::to_string(kStreamLimit >> 20) +
           " MiB: the runner keeps no more of a stream)";
}

std::vector<std::string> held_lines(std::string_view who, bool out, bool err) {
    const char* which = out && err ? "stdout and stderr" : out ? "stdout" : "stderr";
    return {"your " + std::string(who) + " exited, but its " + which +
                " stayed open: something it started is still holding the pipe",
            "(close the kernel's stdin, or kill it, before you exit \u2014 contract section 3.3)"};
}

std::vector<std::string> dump(std::string_view label, std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.empty()) return {};
    size_t n = 1;
    for (char c : text) n += c == '\n';

    std::vector<std::string> out;
    out.push_back("--- " + std::string(label) + " (" + std::to_string(n) + " line" +
                  (n == 1 ? "" : "s") + ") ---");
    std::string_view rest = text;
    for (size_t i = 0; i < n && i < 20; ++i) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t chars = chars_in(line);
        if (chars <= 200) {
            out.emplace_back(line);
        } else {
            out.push_back(std::string(first_chars(line, 200)) + " \u2026 (" +
                          std::to_string(chars) + " characters)");
        }
    }
    if (n > 20) out.push_back("\u2026 " + std::to_string(n - 20) + " more lines");
    out.emplace_back(24, '-');
    return out;
}

Answer object(const Execution& ex, Duration timeout) {
    using Lines = std::vector<std::string>;
    if (ex.lost) {
        return err(Lines{"the runner lost track of the process: " + *ex.lost,
                         "it was killed; this is a runner-side failure, not a wrong answer"});
    }
    if (ex.timed_out) {
        Lines lines{"TIMEOUT after " + limit_text(timeout)};
        const bool out_open = !ex.stdout_bytes || ex.stdout_held;
        const bool err_open = !ex.stderr_bytes || ex.stderr_held;
        if (ex.status && (out_open || err_open))
            for (auto& l : held_lines("part", out_open, err_open)) lines.push_back(std::move(l));
        return err(std::move(lines));
    }
    // The program exited, but something it started kept a stream open past the grace.
    if (ex.stdout_held || ex.stderr_held)
        return err(held_lines("part", ex.stdout_held, ex.stderr_held));
    if (ex.status && !ex.status->success()) {
        if (auto code = ex.status->code()) {
            return err(Lines{"exited with status " + std::to_string(*code)});
        }
        return err(Lines{"exited abnormally (" + ex.status->to_string() + ")"});
    }
    if (!ex.stdout_bytes) return err(Lines{"stdout could not be read"});

    const std::string text = qent_core::text::from_utf8_lossy(*ex.stdout_bytes);
    Lines lines;
    if (ex.stdout_cut) {
        lines.push_back("stdout is not one JSON object: it was cut after " +
                        std::to_string(ex.stdout_bytes->size()) +
                        " bytes (the runner keeps at most " + std::to_string(kStreamLimit >> 20) +
                        " MiB of a stream)");
    } else {
        auto parsed = qent_core::json::parse(text);
        if (parsed) {
            if (parsed->is_object()) return std::move(*parsed);
            lines.push_back(std::string("stdout is not one JSON object: it is ") + kind_of(*parsed));
        } else {
            lines.push_back("stdout is not one JSON object: " + parsed.error());
            if (text.find("NaN") != std::string::npos || text.find("Infinity") != std::string::npos) {
                lines.push_back("NaN and Infinity are not JSON (Python's json.dumps writes them anyway).");
                lines.push_back("A non-finite result fails the case in any event \u2014 contract section 6.1.");
            }
        }
    }
    for (auto& l : dump("stdout", text)) lines.push_back(std::move(l));
    return err(std::move(lines));
}

}  // namespace transformer_kolu::launch
