#pragma once
// Starting programs: the part launcher. `Launcher` runs one participant program with one request
// under a time limit and gives back an `Execution`; `object` turns that into the answer object or
// the lines that say why there is none; `dump` shows a captured stream. The processes themselves
// are the process layer's (launch_process.hpp).
//
//   Launcher part(argv, kolu_dir, child_env);
//   auto ex = part.run(request_line, limit);
//   if (!ex) { print "could not start ..." and part.start_help(); }
//   auto answer = launch::object(*ex, limit);   // Result<json object, lines>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launch_process.hpp"
#include "qent_core/fd.hpp"
#include "qent_core/json.hpp"
#include "qent_core/result.hpp"

namespace transformer_kolu::launch {

// At most this many bytes of each output stream are kept; the rest is read and dropped.
inline constexpr size_t kStreamLimit = size_t{32} << 20;
// The line that says a stream was cut at kStreamLimit: "(stderr was cut after 32 MiB: ...)".
std::string cut_note(std::string_view stream);
// The two lines for a program that exited while something it started still held its output:
// "your {who} exited, but its stdout stayed open: ..." and the advice on the kernel.
std::vector<std::string> held_lines(std::string_view who, bool out, bool err);

// The end of a text as lines, found while the text streams by and holding only what can be shown:
// trailing white space (Unicode) removed, lines split at "\n" (a "\r" before it dropped), the last
// `kTailLines` of them, each decoded as UTF-8 with replacement and cut after `kTailLineBytes` bytes
// with the mark " \u2026 (N bytes)" (N: the line's length as written). Memory stays below
// kTailLines x kTailLineBytes whatever the text's size or line lengths.
inline constexpr size_t kTailLines = 20;
inline constexpr size_t kTailLineBytes = 2048;
class LineTail {
public:
    void feed(std::string_view bytes);
    // The tail of everything fed so far (an unfinished last line counts as a line).
    std::vector<std::string> lines() const;

private:
    struct Line {
        std::string head;         // the first characters, decoded, at most kTailLineBytes bytes
        uint64_t bytes = 0;       // the line's length as written
        uint64_t content = 0;     // the length up to its last non-white-space character
        size_t head_content = 0;  // the same within `head` (when head holds it)
        uint64_t head_bytes = 0;  // how much of the line `head` covers, as written
        bool cr = false;          // its last byte is "\r"
    };
    void add(std::string_view seq, char32_t c);  // one character (U+FFFD for an invalid sequence)
    void end_line();
    static std::string show(const Line& l, bool last);

    Line line_;               // the line being read
    std::deque<Line> kept_;   // the last lines up to the last one with content (at most kTailLines)
    std::deque<Line> blank_;  // white-space-only lines after it (at most kTailLines)
    std::string carry_;       // a UTF-8 sequence cut between two feeds
};

// KOLU_TOKENIZER when set and not empty (joined to `root` when relative), else
// root/model/tokenizer.json when that is a regular file, else none.
std::optional<fs::path> resolve_tokenizer(const fs::path& root);

// This tool's own executable (what KOLU_BIN names), or the system's error text.
qent_core::Result<fs::path> own_executable();

// The environment every started program gets on top of the tool's own.
struct ChildEnv {
    fs::path bin;                        // KOLU_BIN: this tool's executable
    fs::path model;                      // KOLU_MODEL: the weights file
    std::optional<fs::path> tokenizer;   // KOLU_TOKENIZER, removed when none
    bool child = true;                   // KOLU_CHILD "1", removed when clear
};

// The outcome of one run.
struct Execution {
    std::optional<std::string> stdout_bytes;  // absent when it was not collected
    std::optional<std::string> stderr_bytes;
    std::optional<std::string> lost;          // the error that made the process unqueryable
    std::optional<ExitStatus> status;         // present once reaped while polling
    Duration elapsed{0};
    bool timed_out = false;
    // Output beyond kStreamLimit was dropped.
    bool stdout_cut = false;
    bool stderr_cut = false;
    // At the deadline the stream had not reached its end (something still held it open).
    bool stdout_held = false;
    bool stderr_held = false;
    // With RunOptions::stderr_tail: the tail of standard error (LineTail); stderr_bytes stays
    // empty then.
    std::optional<std::vector<std::string>> stderr_lines;
    // RunOptions::stop said so: the program was killed before it finished.
    bool stopped = false;
};

// What a run keeps beyond the plain part contract (the test runner's). The visualizer runs parts
// for a page that may ask thousands of times, so it keeps less and cleans up more.
struct RunOptions {
    // Keep only the tail of standard error (Execution::stderr_lines), never its bytes.
    bool stderr_tail = false;
    // Nothing the program started outlives the run: it is started as a Command::part_call; once
    // it has exited its streams get kHeldGrace to end (else the run ends with them marked held,
    // as at a time-out), and however the run ends its process group is killed and what it left
    // behind out of the group is ended (see keep_orphans). Reader threads end within kHeldGrace
    // of the run's end.
    bool end_leftovers = false;
    // Asked while the run waits: once it says true the program is killed and the run ends at once
    // with Execution::stopped set (the work it was for has been given up).
    std::function<bool()> stop;
};
inline constexpr Duration kHeldGrace = std::chrono::seconds(1);

// One part program, ready to be run any number of times (one process per run). Immutable.
class Launcher {
public:
    // argv is non-empty. argv[0] with a "/" is a path (joined to `base` unless absolute); without
    // one it is a command name looked up in PATH. The program runs in `base`.
    Launcher(const std::vector<std::string>& argv, const fs::path& base, const ChildEnv& env);

    const fs::path& program() const { return program_; }
    const std::vector<std::string>& args() const { return args_; }
    const fs::path& cwd() const { return cwd_; }
    const ChildEnv& env() const { return env_; }
    const std::vector<std::string>& argv() const { return argv_; }

    // The program, its arguments, its directory and the environment edits KOLU_BIN, KOLU_MODEL,
    // KOLU_TOKENIZER (or its removal), KOLU_CHILD (or its removal), in that order.
    Command command() const;

    // Starts the program (stdin: `input` and "\n" from a writer thread, or the null device),
    // collects both output streams on reader threads, and polls until it has exited and both
    // streams ended, or kills its process group at start + timeout. The error is the spawn's.
    qent_core::Result<Execution, SysError> run(const std::optional<std::string>& input,
                                               Duration timeout) const;
    qent_core::Result<Execution, SysError> run(const std::optional<std::string>& input,
                                               Duration timeout, const RunOptions& opts) const;

    // The line that reports a spawn error: "could not start [argv]: error".
    std::string start_error(const SysError& e) const;
    // The three lines to print after it.
    std::vector<std::string> start_help() const;

private:
    fs::path program_;
    std::vector<std::string> args_;
    fs::path cwd_;
    ChildEnv env_;
    std::vector<std::string> argv_;
};

// The answer object of a run, or the lines that explain why there is none.
using Answer = qent_core::Result<qent_core::json::Value, std::vector<std::string>>;
Answer object(const Execution& ex, Duration timeout);

// A captured stream for a message: header with the line count, the first 20 lines (each at most
// 200 characters), the count of lines left out, a closing rule. Empty text gives no lines.
std::vector<std::string> dump(std::string_view label, std::string_view text);

// "10.0 s" from one second up, else whole milliseconds "250 ms".
std::string limit_text(Duration d);

// ---- Pieces of Launcher::run ----------------------------------------------------------------------

enum class Stream { Stdout = 0, Stderr = 1 };

// What a reader hands over once its stream has ended.
struct StreamEnd {
    Stream stream = Stream::Stdout;
    std::string bytes;  // at most kStreamLimit of them
    bool cut = false;
    std::optional<std::vector<std::string>> lines;  // the tail instead, when asked for
};

// Body of a reader thread: reads `pipe` to its end (a read error ends it too), keeps at most
// `limit` bytes (with `tail`, only the LineTail), sends them once and closes the pipe.
// A `quit` flag, once set, ends the reading within 100 ms even while something still holds the
// pipe open.
void reader(Fd pipe, Stream stream, Channel<StreamEnd>::Sender tx, size_t limit = kStreamLimit,
            bool tail = false, std::shared_ptr<const std::atomic<bool>> quit = nullptr);

// After a time-out or a lost process: kills the process group, reaps the child (its status is not
// put in `ex`), then waits at most 150 ms for each stream that has not ended and stores it if it
// comes.
void abandon(Child& child, Execution& ex, Channel<StreamEnd>::Receiver& rx);

}  // namespace transformer_kolu::launch
