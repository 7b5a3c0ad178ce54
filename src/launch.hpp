#pragma once
// Starting programs: the one process runner of the tool.
//
// Two layers live here.
//
// 1. The process layer, for every program the tool starts (part programs, the build entry, the
//    story program, the kernel that `init` talks to, `date +%z` for `status`):
//
//      launch::Command cmd{"date", {"+%z"}};                 // bare name: looked up in PATH
//      auto child = launch::spawn(cmd, Stdio::Null, Stdio::Pipe, Stdio::Null);
//      if (!child) ... child.error().message() ...           // "No such file ... (os error 2)"
//      read child->out with Fd::read, then child->wait()     // -> ExitStatus
//
//    Every descriptor the layer opens is close-on-exec. The child gets SIGPIPE back at its default
//    action, an empty signal mask, and its own process group, so `kill()` also reaches whatever it
//    started (`sh wrapper.sh` and the program the wrapper runs). `Fd::write_all` never raises
//    SIGPIPE in the tool: a reader that went away is the error EPIPE. `Channel` is the hand-off
//    between a reader thread and the thread that waits for it (with or without a time limit);
//    `detach` starts such a thread, whose body must own everything it touches.
//
//      - init's kernel: spawn(cmd, Pipe, Pipe, Inherit); a detached thread reads child->out into a
//        Channel<...> of lines; the main thread writes requests with child->in.write_all and takes
//        answers with recv_for(10 s); closing child->in and child->wait() end it.
//      - the story stage: Launcher::command() plus three arguments, spawn(cmd, Null, Pipe, Pipe),
//        two detached readers sending (instant, chunk) pieces; kill() and wait() at the deadline.
//      - status: capture(Command{"date", {"+%z"}}).
//
// 2. The part launcher: `Launcher` runs one participant program with one request under a time
//    limit and gives back an `Execution`; `object` turns that into the answer object or the lines
//    that say why there is none; `dump` shows a captured stream.
//
//      Launcher part(argv, kolu_dir, child_env);
//      auto ex = part.run(request_line, limit);
//      if (!ex) { print "could not start ..." and part.start_help(); }
//      auto answer = launch::object(*ex, limit);   // Result<json object, lines>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "qent_core/fd.hpp"
#include "qent_core/json.hpp"
#include "qent_core/result.hpp"

namespace transformer_kolu::launch {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// ---- Process layer ------------------------------------------------------------------------------

// The owned descriptor and the system error of the process layer (their home is qent_core).
using qent_core::Fd;
using qent_core::SysError;

// The wait status of a child, shown the way the reference toolchain shows it:
// "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
class ExitStatus {
public:
    ExitStatus() = default;
    explicit ExitStatus(int raw) : raw_(raw) {}
    int raw() const { return raw_; }
    bool success() const;               // exited with code 0
    std::optional<int> code() const;    // the exit code when it exited
    std::optional<int> signal() const;  // the terminating signal when it was killed
    bool core_dumped() const;
    std::string to_string() const;

private:
    int raw_ = 0;
};

// One variable of the child's environment set to a value, or removed (nullopt).
struct EnvEdit {
    std::string name;
    std::optional<std::string> value;
};

// What to start. `program` with a "/" is a path (a relative one is taken from the tool's current
// directory, not from `cwd`); without one it is looked up in the tool's PATH. The child's argv[0]
// is `program` as written. The environment is the tool's own with `env` applied in order.
struct Command {
    std::string program;
    std::vector<std::string> args;
    std::optional<fs::path> cwd;
    std::vector<EnvEdit> env;
    bool new_session = false;  // the child leads a session of its own (not only a group)
    // One call of a participant's part, in a tool that keeps orphans (keep_orphans): what it
    // leaves behind is ended when its run ends, and by no other run's end.
    bool part_call = false;
};

enum class Stdio { Null, Pipe, Inherit };

// A started child. The piped ends are `in`, `out` and `err` (empty when not piped); take them with
// std::move to hand them to threads. Destroying a Child neither kills nor reaps it (after
// keep_orphans, the orphan reaper reaps it once it exits).
class Child {
public:
    Child() = default;
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t id() const { return pid_; }
    bool reaped() const { return reaped_; }

    // Without blocking: the status once it has exited (reaping it), none while it runs.
    qent_core::Result<std::optional<ExitStatus>, SysError> try_wait();
    // Blocks until it has exited (retrying EINTR). A reaped child gives its stored status.
    qent_core::Result<ExitStatus, SysError> wait();
    // Waits at most `d` for it to exit, without reaping it; true when it has (or cannot tell).
    bool wait_exit_for(Duration d) const;
    // SIGKILL to its whole process group and to it, while it is unreaped; nothing once it has
    // been reaped (its number, and so its group's, may then belong to another process): kill
    // first, then wait. Errors are ignored.
    void kill() const;
    // Without blocking or reaping: whether it has exited. Until it is reaped its number, and so
    // its group's, cannot be handed to another process. ECHILD (reaped elsewhere) leaves it gone.
    qent_core::Result<bool, SysError> exited();
    // Its number among the programs started since keep_orphans (0 before, or without it): the
    // mark its descendants carry in their environment.
    uint64_t mark() const { return mark_; }

    Fd in, out, err;

private:
    friend qent_core::Result<Child, SysError> spawn(const Command&, Stdio, Stdio, Stdio);
    void disown();
    pid_t pid_ = -1;
    int pidfd_ = -1;  // -1 when the system has no process descriptors
    bool gone_ = false;  // waiting said it is no child of ours any more
    bool reaped_ = false;
    bool owned_ = false;  // registered with keep_orphans' registry until reaped or destroyed
    uint64_t mark_ = 0;
    ExitStatus status_;
};

// Starts `cmd` with the given standard streams. The error is the spawn's (or the exec's) errno.
qent_core::Result<Child, SysError> spawn(const Command& cmd, Stdio in, Stdio out, Stdio err);

// Descendants that leave their process group (setsid, a double fork) escape Child::kill. On
// Linux the tool can take such orphans in as a child subreaper instead of letting them pass to
// init; `end_strays` then kills and reaps every child the tool still has. Call it only when no
// child of its own should be running (at the end of a command). Elsewhere both do nothing.
void adopt_orphans();
void end_strays();

// The finer rule of a long-lived tool (the visualizer) that runs part calls, builds and a browser
// side by side. Call keep_orphans first, before any other thread starts: it makes the tool the
// subreaper of its descendants, blocks SIGCHLD for every later thread and starts the orphan
// reaper. From then on:
//   - every program spawn starts is registered, under one lock, as its Child's until that Child
//     reaps it, and gets the environment variable kRunMarkVar = "<tool pid>:<mark>", which its
//     descendants inherit;
//   - when a run of a Command::part_call ends, the adopted orphans that carry its mark are ended
//     and reaped, and so are those of calls that ended before; an orphan with no mark of ours
//     (its environment was replaced) is ended once no part call is running. Orphans of a call
//     still running, of the tool's own programs (the build, the browser opener) and of a spared
//     session are never ended by a call;
//   - the reaper reaps every adopted orphan when it exits (and applies the same rule to orphans
//     adopted after their call's end), so none stays a zombie.
// A Child is reaped only by its owner, and a number is signalled only while it is unreaped.
// Elsewhere (not Linux) keep_orphans only sets up the registry.
inline constexpr const char* kRunMarkVar = "KOLU_VIZ_RUN";
void keep_orphans();
// For the tool's last moments (a stop signal), after keep_orphans: from now on spawn refuses to
// start anything (ECANCELED); every started program's group is killed, and once they are dead
// (or after 2 s) every adopted orphan is ended and reaped; a spared session and what the browser
// opener started stay.
void end_all_runs();
// The session `sid` (a child started with Command::new_session) and whatever stays in it or
// carries its mark are never ended by end_all_runs or a call's end.
void spare_session(pid_t sid);

// Runs `cmd` to its end with standard input and standard error on the null device and standard
// output read whole.
struct Captured {
    ExitStatus status;
    std::string out;
};
qent_core::Result<Captured, SysError> capture(const Command& cmd);

// Starts a thread that nobody joins. `body` (move-only callables welcome) must own whatever it
// touches. A failure to start it is fatal ("failed to spawn thread").
[[noreturn]] void thread_start_failed(const std::system_error& e);
template <class F>
void detach(F&& body) {
    try {
        std::thread(std::forward<F>(body)).detach();
    } catch (const std::system_error& e) {
        thread_start_failed(e);
    }
}

// An unbounded many-to-one channel. Senders are copied freely; when the last one is gone, a
// receiver that has taken everything sees Closed. When the receiver is gone, sends are dropped.
enum class Recv { Got, Empty, Closed };

template <class T>
class Channel {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<T> queue;
        size_t senders = 1;
        bool receiver = true;
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Sender(const Sender& o) : s_(o.s_) {
            std::lock_guard<std::mutex> g(s_->mu);
            ++s_->senders;
        }
        Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
        Sender& operator=(const Sender&) = delete;
        Sender& operator=(Sender&&) = delete;
        ~Sender() {
            if (!s_) return;
            std::lock_guard<std::mutex> g(s_->mu);
            if (--s_->senders == 0) s_->cv.notify_all();
        }
        // False when the receiver is gone (the value is dropped).
        bool send(T v) const {
            return send_or_merge(std::move(v), [](T&, T&) { return false; });
        }
        // Like send, but when a value is still queued, merge(last queued, v) may fold v into it
        // (returning true) instead of queueing it: a sender that outruns its receiver then costs
        // one queued value, not one per send.
        template <class M>
        bool send_or_merge(T v, M&& merge) const {
            std::lock_guard<std::mutex> g(s_->mu);
            if (!s_->receiver) return false;
            if (s_->queue.empty() || !merge(s_->queue.back(), v)) s_->queue.push_back(std::move(v));
            s_->cv.notify_all();
            return true;
        }

    private:
        std::shared_ptr<State> s_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() {
            if (!s_) return;
            std::lock_guard<std::mutex> g(s_->mu);
            s_->receiver = false;
            s_->queue.clear();
        }
        Recv try_recv(T& out) { return recv_until(out, Clock::time_point::min()); }
        Recv recv_for(T& out, Duration d) {
            auto now = Clock::now();
            return recv_until(out, Clock::time_point::max() - now <= d ? Clock::time_point::max()
                                                                       : now + d);
        }
        Recv recv(T& out) { return recv_until(out, Clock::time_point::max()); }
        Recv recv_until(T& out, Clock::time_point until) {
            std::unique_lock<std::mutex> g(s_->mu);
            for (;;) {
                if (!s_->queue.empty()) {
                    out = std::move(s_->queue.front());
                    s_->queue.pop_front();
                    return Recv::Got;
                }
                if (s_->senders == 0) return Recv::Closed;
                if (until == Clock::time_point::max()) {
                    s_->cv.wait(g);
                } else if (Clock::now() >= until ||
                           s_->cv.wait_until(g, until) == std::cv_status::timeout) {
                    if (!s_->queue.empty()) continue;
                    return s_->senders == 0 ? Recv::Closed : Recv::Empty;
                }
            }
        }

    private:
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

// ---- Part launcher ------------------------------------------------------------------------------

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
