#include "launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <dirent.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "qent_core/fatal.hpp"
#include "qent_core/text.hpp"

extern char** environ;

namespace transformer_kolu::launch {

using qent_core::err;
using qent_core::Result;
using qent_core::Status;
using qent_core::Unit;
using namespace std::chrono_literals;

// ---- Process layer ------------------------------------------------------------------------------

namespace {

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

// ---- The registry of a tool that keeps orphans ------------------------------------------------

namespace {

// What keep_orphans keeps. One mutex covers a spawn and its entry, an owner's reap and the
// removal of its entry, and every sweep: so a sweep never takes a program that was just started
// for a Child, nobody signals a registered number after it was reaped, and the sweeper alone
// reaps what no Child owns.
struct Registry {
    std::mutex mu;
    std::atomic<bool> keeping{false};
    bool stopping = false;
    uint64_t next_mark = 0;
    std::multimap<pid_t, uint64_t> owned;  // started programs not yet reaped by their Child
    std::set<uint64_t> calls;              // marks of part calls still running
    std::set<uint64_t> own;                // marks of the tool's own programs (never a call's)
    std::set<uint64_t> spared_marks;
    std::set<pid_t> spared_sessions;
    pid_t self = 0;
};

Registry& registry() {
    static Registry r;
    return r;
}

void erase_owned(Registry& r, pid_t pid) {
    auto it = r.owned.find(pid);
    if (it != r.owned.end()) r.owned.erase(it);
}

}  // namespace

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
    if (!owned_) return;
    owned_ = false;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    erase_owned(r, pid_);
}

Result<std::optional<ExitStatus>, SysError> Child::try_wait() {
    if (reaped_) return std::optional<ExitStatus>(status_);
    if (gone_) return qent_core::err(SysError{ECHILD});
    Registry& r = registry();
    std::unique_lock<std::mutex> g(r.mu, std::defer_lock);
    if (owned_) g.lock();  // the reap and the end of the entry are one step for the registry
    for (;;) {
        int st = 0;
        pid_t got = ::waitpid(pid_, &st, WNOHANG);
        if (got == 0) return std::optional<ExitStatus>();
        if (got == pid_) {
            reaped_ = true;
            status_ = ExitStatus(st);
            if (owned_) {
                owned_ = false;
                erase_owned(r, pid_);
            }
            return std::optional<ExitStatus>(status_);
        }
        if (errno == EINTR) continue;
        if (errno == ECHILD) {
            gone_ = true;
            if (owned_) {
                owned_ = false;
                erase_owned(r, pid_);
            }
        }
        return qent_core::err(SysError{errno});
    }
}

Result<ExitStatus, SysError> Child::wait() {
    if (reaped_) return status_;
    if (gone_) return qent_core::err(SysError{ECHILD});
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
    if (d < Duration::zero()) d = Duration::zero();
    timespec ts{static_cast<time_t>(d.count() / 1'000'000'000),
                static_cast<long>(d.count() % 1'000'000'000)};
    if (pidfd_ < 0) {
        while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
        }
        return false;
    }
    pollfd p{pidfd_, POLLIN, 0};
    int r = ::ppoll(&p, 1, &ts, nullptr);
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
    if (!a || !b) return errno ? errno : EMFILE;
    r = std::move(a);
    w = std::move(b);
    return 0;
}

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
        int e = i == 0 ? make_pipe(ends[i][1], ends[i][0]) : make_pipe(ends[i][0], ends[i][1]);
        if (e) return qent_core::err(SysError{e});
    }

    SpawnSetup s;
    for (int i = 0; i < 3; ++i) {
        int e = 0;
        if (modes[i] == Stdio::Pipe) {
            e = posix_spawn_file_actions_adddup2(&s.actions, ends[i][1].get(), i);
        } else if (modes[i] == Stdio::Null) {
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
    posix_spawnattr_setpgroup(&s.attr, 0);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setsigdefault(&s.attr, &pipe_set);

    std::vector<std::string> args;
    args.reserve(cmd.args.size() + 1);
    args.push_back(cmd.program);
    for (const auto& a : cmd.args) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Registry& r = registry();
    const bool keeping = r.keeping.load();
    uint64_t mark = 0;
    std::vector<EnvEdit> edits = cmd.env;
    if (keeping) {
        std::lock_guard<std::mutex> g(r.mu);
        mark = ++r.next_mark;
        edits.push_back({kRunMarkVar, std::to_string(r.self) + ":" + std::to_string(mark)});
    }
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
            if (!ec) path = abs.string();
        }
    }

    pid_t pid = -1;
    std::unique_lock<std::mutex> g(r.mu, std::defer_lock);
    if (keeping) {
        // The entry is made under the same lock as the spawn, so no sweep sees the program
        // unowned; once the tool is stopping nothing starts.
        g.lock();
        if (r.stopping) return qent_core::err(SysError{ECANCELED});
    }
    const int e = is_path ? posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), envp.data())
                          : posix_spawnp(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
    if (e) return qent_core::err(SysError{e});
    Child child;
    if (keeping) {
        r.owned.emplace(pid, mark);
        (cmd.part_call ? r.calls : r.own).insert(mark);
        child.owned_ = true;
        child.mark_ = mark;
        g.unlock();
    }
    child.pid_ = pid;
    #ifdef SYS_pidfd_open
    child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec always
#endif
    child.in = std::move(ends[0][0]);
    child.out = std::move(ends[1][0]);
    child.err = std::move(ends[2][0]);
    return child;
}

void adopt_orphans() {
#if defined(__linux__)
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
#endif
}

namespace {

// The pids of this process's children, from every thread's /proc children list (a child belongs
// to the thread that started it; adopted orphans come under the main thread).
std::vector<pid_t> own_children() {
    std::vector<pid_t> pids;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return pids;
    while (dirent* d = ::readdir(tasks)) {
        if (d->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + d->d_name + "/children");
        long pid = 0;
        while (in >> pid)
            if (pid > 0) pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(tasks);
    return pids;
}

// Kills and reaps, round after round (killing one hands its children to us), the children that
// `end` picks; any other child of ours that no Child owns and that has exited is reaped on the
// way. Called with the registry locked (or, for end_strays, when nothing else runs).
template <class End>
void sweep(Registry& r, const End& end) {
    for (int round = 0; round < 64; ++round) {
        std::vector<pid_t> pids;
        for (pid_t pid : own_children()) {
            if (r.owned.count(pid) > 0) continue;
            if (::waitpid(pid, nullptr, WNOHANG) != 0) continue;  // reaped now (or not ours)
            if (end(pid)) pids.push_back(pid);
        }
        if (pids.empty()) break;
        for (pid_t pid : pids) {
            ::kill(-pid, SIGKILL);  // the group it may lead
            ::kill(pid, SIGKILL);
        }
        for (pid_t pid : pids)
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
}

// The mark a process carries in its environment: {tool pid, mark}, or none when it has none (or
// its environment cannot be read).
std::optional<std::pair<pid_t, uint64_t>> mark_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (!in) return std::nullopt;
    const std::string prefix = std::string(kRunMarkVar) + "=";
    std::string var;
    size_t read = 0;
    while (std::getline(in, var, '\0') && (read += var.size() + 1) <= (size_t{1} << 20)) {
        if (var.compare(0, prefix.size(), prefix) != 0) continue;
        unsigned long long tool = 0, mark = 0;
        char tail = 0;
        if (std::sscanf(var.c_str() + prefix.size(), "%llu:%llu%c", &tool, &mark, &tail) != 2)
            return std::nullopt;
        return std::pair<pid_t, uint64_t>{static_cast<pid_t>(tool), mark};
    }
    return std::nullopt;
}

bool spared(const Registry& r, pid_t pid, const std::optional<std::pair<pid_t, uint64_t>>& mark) {
    if (mark && mark->first == r.self && r.spared_marks.count(mark->second) > 0) return true;
    if (r.spared_sessions.empty()) return false;
    const pid_t sid = ::getsid(pid);
    return sid > 0 && r.spared_sessions.count(sid) > 0;
}

// Whether an adopted orphan is left over from part calls that have all ended: it carries the mark
// of a call that is no longer running, or no mark of ours and no call runs.
bool left_over(const Registry& r, const std::optional<std::pair<pid_t, uint64_t>>& mark) {
    if (!mark || mark->first != r.self || mark->second == 0 || mark->second > r.next_mark)
        return r.calls.empty();
    return r.own.count(mark->second) == 0 && r.calls.count(mark->second) == 0;
}

// With the registry locked: ends what part calls left behind, reaps whatever has exited.
void end_leftovers(Registry& r) {
    sweep(r, [&](pid_t pid) {
        const auto mark = mark_of(pid);
        return left_over(r, mark) && !spared(r, pid, mark);
    });
}

// The end of a part call's run, its program reaped: what it left goes, and nothing of a call
// still running.
void end_call(uint64_t mark) {
    Registry& r = registry();
    if (!r.keeping.load() || mark == 0) return;
    std::lock_guard<std::mutex> g(r.mu);
    r.calls.erase(mark);
#if defined(__linux__)
    end_leftovers(r);
#endif
}

}  // namespace

void keep_orphans() {
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> g(r.mu);
        if (r.keeping.load()) return;
        r.self = ::getpid();
        r.keeping = true;
    }
#if defined(__linux__)
    adopt_orphans();
    // SIGCHLD stays pending for the reaper alone: every thread started from here on inherits the
    // mask (started programs get an empty one).
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &chld, nullptr);
    detach([chld] {
        Registry& reg = registry();
        for (;;) {
            // An exit wakes it; a look every second also finds what was adopted after its
            // call's end. A burst of exits costs at most ten passes a second.
            const timespec second{1, 0};
            (void)::sigtimedwait(&chld, nullptr, &second);
            {
                std::lock_guard<std::mutex> g(reg.mu);
                end_leftovers(reg);
            }
            std::this_thread::sleep_for(100ms);
        }
    });
#endif
}

void spare_session(pid_t sid) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    r.spared_sessions.insert(sid);
    // What the opener starts may leave its session; it still carries the opener's mark.
    auto it = r.owned.find(sid);
    if (it != r.owned.end()) r.spared_marks.insert(it->second);
}

void end_all_runs() {
    Registry& r = registry();
    std::vector<pid_t> killed;
    {
        std::lock_guard<std::mutex> g(r.mu);
        r.stopping = true;
        for (const auto& [pid, mark] : r.owned) {
            if (r.spared_marks.count(mark) > 0) continue;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            killed.push_back(pid);
        }
    }
#if defined(__linux__)
    // Until they are dead, what they started out of their groups is not ours to end yet. Their
    // owners reap them under the lock, so a number still registered here is theirs.
    const auto until = Clock::now() + 2s;
    for (;;) {
        bool dead = true;
        {
            std::lock_guard<std::mutex> g(r.mu);
            for (pid_t pid : killed) {
                if (r.owned.count(pid) == 0) continue;
                siginfo_t info{};
                if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
                        0 &&
                    info.si_pid != pid)
                    dead = false;
            }
        }
        if (dead || Clock::now() >= until) break;
        std::this_thread::sleep_for(5ms);
    }
    std::lock_guard<std::mutex> g(r.mu);
    sweep(r, [&](pid_t pid) { return !spared(r, pid, mark_of(pid)); });
#endif
}

void end_strays() {
#if defined(__linux__)
    Registry& r = registry();
    sweep(r, [](pid_t) { return true; });
#endif
}

Result<Captured, SysError> capture(const Command& cmd) {
    auto spawned = spawn(cmd, Stdio::Null, Stdio::Pipe, Stdio::Null);
    if (!spawned) return err(spawned.error());
    Child child = std::move(*spawned);
    Captured c;
    char buf[4096];
    for (;;) {
        auto n = child.out.read(buf, sizeof buf);
        if (!n) {
            child.out.close();
            child.kill();
            (void)child.wait();
            return err(n.error());
        }
        if (*n == 0) break;
        c.out.append(buf, *n);
    }
    child.out.close();
    auto st = child.wait();
    if (!st) return err(st.error());
    c.status = *st;
    return c;
}

void thread_start_failed(const std::system_error& e) {
    qent_core::fatal(std::string("failed to spawn thread: ") + e.what());
}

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
        // Then whatever it left out of its group.
        end_call(child.mark());
        // With nothing left to hold them the streams end now; what has not come by then is left,
        // and its reader stops within 100 ms.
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
