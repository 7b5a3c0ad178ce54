/*
 * Starts programs and follows them to their end. spawn builds the child's standard streams,
 * working directory, process group or session, signal state and environment, then runs posix_spawn
 * and wraps the result in a Child. When the tool keeps orphans, spawn holds the registry lock from
 * just before the spawn until the program's entry is made, and the mark is placed in the
 * environment. Child's reaps take that same lock, so a reap and its leaving of the registry happen
 * as one step. A Child destroyed or overwritten unreaped is disowned instead. capture builds on
 * spawn to run a command to its end and read its output whole.
 */
#include "launch_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "launch_orphans.hpp"
#include "qent_core/fatal.hpp"

// The tool's own environment, read by child_environment as the base for every child.
extern char** environ;

namespace transformer_kolu::launch {

using qent_core::err;
using qent_core::Result;

namespace {

// Unknown numbers give the empty string, so to_string shows a real-time signal 40 as "signal: 40
// ()".
const char* signal_name(int sig) {
    switch (sig) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGQUIT: return "SIGQUIT";
        case SIGILL: return "SIGILL";
        case SIGTRAP: return "SIGTRAP";
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGKILL: return "SIGKILL";
        case SIGUSR1: return "SIGUSR1";
        case SIGSEGV: return "SIGSEGV";
        case SIGUSR2: return "SIGUSR2";
        case SIGPIPE: return "SIGPIPE";
        case SIGALRM: return "SIGALRM";
        case SIGTERM: return "SIGTERM";
#ifdef SIGSTKFLT
        case SIGSTKFLT: return "SIGSTKFLT";
#endif
        case SIGCHLD: return "SIGCHLD";
        case SIGCONT: return "SIGCONT";
        case SIGSTOP: return "SIGSTOP";
        case SIGTSTP: return "SIGTSTP";
        case SIGTTIN: return "SIGTTIN";
        case SIGTTOU: return "SIGTTOU";
        case SIGURG: return "SIGURG";
        case SIGXCPU: return "SIGXCPU";
        case SIGXFSZ: return "SIGXFSZ";
        case SIGVTALRM: return "SIGVTALRM";
        case SIGPROF: return "SIGPROF";
        case SIGWINCH: return "SIGWINCH";
        case SIGIO: return "SIGIO";
#ifdef SIGPWR
        case SIGPWR: return "SIGPWR";
#endif
        case SIGSYS: return "SIGSYS";
        default: return "";
    }
}

}  // namespace

bool ExitStatus::success() const { return WIFEXITED(raw_) && WEXITSTATUS(raw_) == 0; }

std::optional<int> ExitStatus::code() const {
    if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
    if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
    return std::nullopt;
}

bool ExitStatus::core_dumped() const { return WIFSIGNALED(raw_) && WCOREDUMP(raw_); }

// The cases are tried in order: exited, killed, stopped, continued. Only a status that fits none
// falls back to the decimal and "%#x" hex form.
std::string ExitStatus::to_string() const {
    if (auto c = code()) return "exit status: " + std::to_string(*c);
    if (auto s = signal()) {
        std::string t = "signal: " + std::to_string(*s) + " (" + signal_name(*s) + ")";
        if (core_dumped()) t += " (core dumped)";
        return t;
    }
    if (WIFSTOPPED(raw_)) {
        int s = WSTOPSIG(raw_);
        return "stopped (not terminated) by signal: " + std::to_string(s) + " (" + signal_name(s) +
               ")";
    }
    if (WIFCONTINUED(raw_)) return "continued (WIFCONTINUED)";
    char hex[32];
    std::snprintf(hex, sizeof hex, "%#x", static_cast<unsigned>(raw_));
    return "unrecognised wait status: " + std::to_string(raw_) + " " + hex;
}


// The source is left with pid -1, pidfd -1 and owned false, so its destructor neither disowns the
// program nor closes the descriptor now held here.
Child::Child(Child&& o) noexcept
    : in(std::move(o.in)),
      out(std::move(o.out)),
      err(std::move(o.err)),
      pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      gone_(o.gone_),
      reaped_(o.reaped_),
      owned_(std::exchange(o.owned_, false)),
      mark_(o.mark_),
      status_(o.status_) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        // The program this Child held is disowned and its descriptor closed before o's are taken;
        // otherwise its registry entry would stay with no Child left to reap it.
        disown();
        if (pidfd_ >= 0) ::close(pidfd_);
        in = std::move(o.in);
        out = std::move(o.out);
        err = std::move(o.err);
        pid_ = std::exchange(o.pid_, -1);
        pidfd_ = std::exchange(o.pidfd_, -1);
        gone_ = o.gone_;
        reaped_ = o.reaped_;
        owned_ = std::exchange(o.owned_, false);
        mark_ = o.mark_;
        status_ = o.status_;
    }
    return *this;
}

Child::~Child() {
    disown();
    if (pidfd_ >= 0) ::close(pidfd_);
}

// A Child let go unreaped leaves the registry: its program is then an orphan like any other,
// reaped by the orphan reaper when it exits.
void Child::disown() {
    // Clearing owned_ first makes a second disown, or a later reap, skip the registry.
    if (!owned_) return;
    owned_ = false;
    auto g = lock_registry();
    disown_in_registry(pid_);
}

Result<std::optional<ExitStatus>, SysError> Child::try_wait() {
    if (reaped_) return std::optional<ExitStatus>(status_);
    if (gone_) return qent_core::err(SysError{ECHILD});
    // The reap and the end of the entry are one step for the registry.
    std::unique_lock<std::mutex> g;
    // The lock is taken only for a registered program; an unowned child is reaped without touching
    // the registry.
    if (owned_) g = lock_registry();
    for (;;) {
        int st = 0;
        pid_t got = ::waitpid(pid_, &st, WNOHANG);
        // 0 means it is still running; nothing is changed, so the call can be repeated.
        if (got == 0) return std::optional<ExitStatus>();
        if (got == pid_) {
            reaped_ = true;
            status_ = ExitStatus(st);
            if (owned_) {
                owned_ = false;
                leave_registry(pid_);
            }
            return std::optional<ExitStatus>(status_);
        }
        if (errno == EINTR) continue;
        // ECHILD means someone else reaped it. It is marked gone so that kill and later waits
        // never touch its number again, and its entry is dropped.
        if (errno == ECHILD) {
            gone_ = true;
            if (owned_) {
                owned_ = false;
                leave_registry(pid_);
            }
        }
        return qent_core::err(SysError{errno});
    }
}

Result<ExitStatus, SysError> Child::wait() {
    if (reaped_) return status_;
    if (gone_) return qent_core::err(SysError{ECHILD});
    // A registered child is not blocked on under the lock. waitid with WNOWAIT sleeps until it
    // exits without reaping it, and try_wait then reaps it under the lock. A waitid error other
    // than EINTR falls through to try_wait, which reports it.
    if (owned_) {
        // Waited for without the lock, then reaped under it.
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
                errno == EINTR)
                continue;
            auto st = try_wait();
            if (!st) return qent_core::err(st.error());
            if (*st) return **st;
        }
    }
    // Without an entry, waitpid blocks and reaps in one call.
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, 0);
        if (r == pid_) {
            reaped_ = true;
            status_ = ExitStatus(st);
            return status_;
        }
        if (errno == EINTR) continue;
        if (errno == ECHILD) gone_ = true;
        return qent_core::err(SysError{errno});
    }
}

bool Child::wait_exit_for(Duration d) const {
    if (reaped_ || gone_) return true;
    // A negative wait becomes an immediate check. For example, 1.5 s becomes {1, 500000000}.
    if (d < Duration::zero()) d = Duration::zero();
    timespec ts{static_cast<time_t>(d.count() / 1'000'000'000),
                static_cast<long>(d.count() % 1'000'000'000)};
    if (pidfd_ < 0) {
        // Without a pidfd there is no way to see the exit, so the whole time is slept (nanosleep
        // resumes with what remains after EINTR) and false is returned.
        while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
        }
        return false;
    }
    pollfd p{pidfd_, POLLIN, 0};
    int r = ::ppoll(&p, 1, &ts, nullptr);
    // The pidfd turns readable when the process exits. An ppoll error (-1) also counts as true.
    return r != 0;
}

void Child::kill() const {
    if (pid_ <= 0 || reaped_ || gone_) return;
    // Unreaped, the number is still ours, and so is the group it leads (a group's number is never
    // handed out while its leader's is taken).
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

Result<bool, SysError> Child::exited() {
    if (reaped_ || gone_) return true;
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves it unreaped. With WNOHANG and nothing exited, si_pid stays 0, so the
        // result is false.
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == pid_;
        if (errno == EINTR) continue;
        // No child of ours any more: its number is not ours to signal.
        if (errno == ECHILD) gone_ = true;
        return qent_core::err(SysError{errno});
    }
}

namespace {

// Pipe ends are kept above the standard descriptors so that placing them on 0-2 in the child is
// always a real duplication (which drops close-on-exec).
int above_std(int fd) {
    if (fd >= 3) return fd;
    // If the duplicate fails, moved is -1 and the original is still closed; errno is kept for
    // make_pipe to return.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int e = errno;
    ::close(fd);
    errno = e;
    return moved;
}

int make_pipe(Fd& r, Fd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return errno;
    Fd a(above_std(p[0])), b(above_std(p[1]));
    // Falls back to EMFILE so a failure is never reported as 0 (success).
    if (!a || !b) return errno ? errno : EMFILE;
    r = std::move(a);
    w = std::move(b);
    return 0;
}

// Edits are applied in order, so a later one wins. For example, with FOO=1 and FOO=2 in the
// environment, {FOO,"x"} turns the first into FOO=x and drops the second, and {FOO,nullopt} drops
// both. A missing name with a value is appended.
std::vector<std::string> child_environment(const std::vector<EnvEdit>& edits) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const auto& edit : edits) {
        std::string prefix = edit.name + "=";
        bool placed = false;
        for (auto it = env.begin(); it != env.end();) {
            if (it->compare(0, prefix.size(), prefix) == 0) {
                if (edit.value && !placed) {
                    *it = prefix + *edit.value;
                    placed = true;
                    ++it;
                } else {
                    it = env.erase(it);
                }
            } else {
                ++it;
            }
        }
        if (edit.value && !placed) env.push_back(prefix + *edit.value);
    }
    return env;
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

Result<Child, SysError> spawn(const Command& cmd, Stdio in, Stdio out, Stdio err_mode) {
    Fd ends[3][2];  // per standard stream: the tool's end, the child's end
    const Stdio modes[3] = {in, out, err_mode};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] != Stdio::Pipe) continue;
        // For standard input the child reads, so the read end becomes the child's (ends[0][1]) and
        // the write end the tool's. For output it is the reverse.
        int e = i == 0 ? make_pipe(ends[i][1], ends[i][0]) : make_pipe(ends[i][0], ends[i][1]);
        if (e) return qent_core::err(SysError{e});
    }

    SpawnSetup s;
    for (int i = 0; i < 3; ++i) {
        int e = 0;
        if (modes[i] == Stdio::Pipe) {
            // The child's end is always at 3 or above, so dup2 onto 0-2 is a real copy without
            // close-on-exec. The original end closes at exec.
            e = posix_spawn_file_actions_adddup2(&s.actions, ends[i][1].get(), i);
        } else if (modes[i] == Stdio::Null) {
            // Inherit adds no action, so the child keeps the tool's descriptor.
            e = posix_spawn_file_actions_addopen(&s.actions, i, "/dev/null",
                                                 i == 0 ? O_RDONLY : O_WRONLY, 0);
        }
        if (e) return qent_core::err(SysError{e});
    }
    std::string cwd;
    if (cmd.cwd) {
        cwd = cmd.cwd->string();
        if (int e = posix_spawn_file_actions_addchdir_np(&s.actions, cwd.c_str())) {
            return qent_core::err(SysError{e});
        }
    }
    sigset_t none, pipe_set;
    sigemptyset(&none);
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // A new session makes the child the leader of a new group too.
    posix_spawnattr_setflags(&s.attr,
                             (cmd.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) |
                                 POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 makes the child's group id its own pid. With setsid, SETPGROUP is not set and this
    // value is unused.
    posix_spawnattr_setpgroup(&s.attr, 0);
    // The child starts with an empty mask instead of the tool's threads' mask (SIGCHLD blocked
    // after keep_orphans), and with SIGPIPE at its default action.
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setsigdefault(&s.attr, &pipe_set);

    std::vector<std::string> args;
    args.reserve(cmd.args.size() + 1);
    args.push_back(cmd.program);
    for (const auto& a : cmd.args) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Registration entry;
    std::vector<EnvEdit> edits = cmd.env;
    // Pushed last, the mark overrides any variable of that name in cmd.env.
    if (entry.keeping()) edits.push_back({kRunMarkVar, entry.value()});
    std::vector<std::string> env = child_environment(edits);
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string path = cmd.program;
    const bool is_path = cmd.program.find('/') != std::string::npos;
    if (is_path) {
        // Resolved here, not after the child's chdir.
        std::error_code ec;
        fs::path p = fs::path(cmd.program);
        if (p.is_relative()) {
            fs::path abs = fs::absolute(p, ec);
            // If absolute() fails, the relative path is kept as written.
            if (!ec) path = abs.string();
        }
    }

    pid_t pid = -1;
    // The entry is made under the same lock as the spawn, so no sweep sees the program unowned;
    // once the tool is stopping nothing starts.
    if (!entry.lock()) return qent_core::err(SysError{ECANCELED});
    const int e = is_path ? posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), envp.data())
                          : posix_spawnp(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
    // On failure nothing was started, so there is no entry to remove.
    if (e) return qent_core::err(SysError{e});
    Child child;
    if (entry.keeping()) {
        entry.enter(pid, cmd.part_call);
        child.owned_ = true;
        child.mark_ = entry.mark();
    }
    child.pid_ = pid;
#ifdef SYS_pidfd_open
    // -1 when the call fails; wait_exit_for then sleeps instead of polling. The child is not yet
    // reaped here, so the number still names it.
    child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec always
#endif
    // The child's ends in ends[i][1] are closed when spawn returns. The tool then sees end of file
    // once the child and its descendants close theirs.
    child.in = std::move(ends[0][0]);
    child.out = std::move(ends[1][0]);
    child.err = std::move(ends[2][0]);
    return child;
}

Result<Captured, SysError> capture(const Command& cmd) {
    auto spawned = spawn(cmd, Stdio::Null, Stdio::Pipe, Stdio::Null);
    if (!spawned) return err(spawned.error());
    Child child = std::move(*spawned);
    Captured c;
    char buf[4096];
    for (;;) {
        auto n = child.out.read(buf, sizeof buf);
        // On a read error the child is killed and reaped so it does not outlive the call. The read
        // error is returned and any wait error is ignored.
        if (!n) {
            child.out.close();
            child.kill();
            (void)child.wait();
            return err(n.error());
        }
        if (*n == 0) break;
        c.out.append(buf, *n);
    }
    // Output ended at end of file; closing it before the wait drops the tool's last use of the
    // pipe.
    child.out.close();
    auto st = child.wait();
    if (!st) return err(st.error());
    c.status = *st;
    return c;
}

// Declared [[noreturn]], so detach never returns after a failed thread start.
void thread_start_failed(const std::system_error& e) {
    qent_core::fatal(std::string("failed to spawn thread: ") + e.what());
}
}  // namespace transformer_kolu::launch
