#pragma once
// Starting programs: the process layer of the tool's one process runner, for every program the
// tool starts (part programs, the build entry, the story program, the kernel that `init` talks
// to, `date +%z` for `status`):
//
//   launch::Command cmd{"date", {"+%z"}};                 // bare name: looked up in PATH
//   auto child = launch::spawn(cmd, Stdio::Null, Stdio::Pipe, Stdio::Null);
//   if (!child) ... child.error().message() ...           // "No such file ... (os error 2)"
//   read child->out with Fd::read, then child->wait()     // -> ExitStatus
//
// Every descriptor the layer opens is close-on-exec. The child gets SIGPIPE back at its default
// action, an empty signal mask, and its own process group, so `kill()` also reaches whatever it
// started (`sh wrapper.sh` and the program the wrapper runs). `Fd::write_all` never raises
// SIGPIPE in the tool: a reader that went away is the error EPIPE. `Channel` is the hand-off
// between a reader thread and the thread that waits for it (with or without a time limit);
// `detach` starts such a thread, whose body must own everything it touches.
//
//   - init's kernel: spawn(cmd, Pipe, Pipe, Inherit); a detached thread reads child->out into a
//     Channel<...> of lines; the main thread writes requests with child->in.write_all and takes
//     answers with recv_for(10 s); closing child->in and child->wait() end it.
//   - the story stage: Launcher::command() plus three arguments, spawn(cmd, Null, Pipe, Pipe),
//     two detached readers sending (instant, chunk) pieces; kill() and wait() at the deadline.
//   - status: capture(Command{"date", {"+%z"}}).
//
// In a tool that keeps orphans (launch_orphans.hpp) every started program is also registered to
// its Child until that Child reaps it, and carries its mark in its environment.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "qent_core/fd.hpp"
#include "qent_core/result.hpp"

namespace transformer_kolu::launch {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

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

}  // namespace transformer_kolu::launch
