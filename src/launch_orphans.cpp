#include "launch_orphans.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "launch_process.hpp"
#include "qent_core/text.hpp"

namespace transformer_kolu::launch {

using namespace std::chrono_literals;

namespace {

// A look that found nothing to trust (an empty environment, or none it could read) counts only
// once another look this long after it finds the same: far longer than any exec takes, so a look
// in the middle of one (the environment is empty, or unreadable, for a moment) never counts.
constexpr Duration kLookSettles = 250ms;
// How often an environment that could not be read is looked at again (an exec may make it
// readable).
constexpr Duration kUnreadableAgain = 1s;

// An adopted orphan as the registry knows it: its last look and what follows from it.
struct Seen {
    MarkLook look;
    Clock::time_point at;  // when it was looked at
    bool settled = false;  // the look counts (a mark found or not, or unreadable twice over)
    uint64_t listed = 0;   // the last sweep whose children lists named it
};

// What keep_orphans keeps. One mutex covers a spawn and its entry, an owner's reap and the
// removal of its entry, and every sweep's decisions, kills and reaps: so a sweep never takes a
// program that was just started for a Child, nobody signals a registered number after it was
// reaped, and the sweeper alone reaps what no Child owns. A sweep reads the children lists with
// the lock let go (with many orphans that is most of its time), and one sweep runs at a time.
struct Registry {
    std::mutex mu;
    std::condition_variable swept;  // a sweep has ended
    std::atomic<bool> keeping{false};
    bool stopping = false;
    uint64_t next_mark = 0;
    std::multimap<pid_t, uint64_t> owned;  // started programs not yet reaped by their Child
    std::set<uint64_t> calls;              // marks of part calls still running
    std::set<uint64_t> own;                // marks of the tool's own programs (never a call's)
    std::set<uint64_t> spared_marks;
    std::set<pid_t> spared_sessions;
    std::unordered_map<pid_t, Seen> seen;  // adopted orphans looked at, until they are reaped
    uint64_t sweeps = 0;                   // sweeps started
    bool sweeping = false;                 // one is under way
    pid_t reaper = 0;                      // the orphan reaper's thread, once it runs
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

std::unique_lock<std::mutex> lock_registry() { return std::unique_lock<std::mutex>(registry().mu); }

void leave_registry(pid_t pid) { erase_owned(registry(), pid); }

void disown_in_registry(pid_t pid) {
    Registry& r = registry();
    auto it = r.owned.find(pid);
    if (it == r.owned.end()) return;
    MarkLook l;
    l.kind = MarkLook::Kind::Marked;
    l.tool = r.self;
    l.mark = it->second;
    r.seen[pid] = Seen{l, Clock::now(), true, r.sweeps};
    r.owned.erase(it);
}

Registration::Registration() {
    Registry& r = registry();
    if (!r.keeping.load()) return;
    keeping_ = true;
    std::lock_guard<std::mutex> g(r.mu);
    mark_ = ++r.next_mark;
    value_ = std::to_string(r.self) + ":" + std::to_string(mark_);
}

bool Registration::lock() {
    if (!keeping_) return true;
    Registry& r = registry();
    lock_ = std::unique_lock<std::mutex>(r.mu);
    return !r.stopping;
}

void Registration::enter(pid_t pid, bool part_call) {
    Registry& r = registry();
    r.owned.emplace(pid, mark_);
    // A look kept for an earlier process of the same number is not this one's.
    r.seen.erase(pid);
    (part_call ? r.calls : r.own).insert(mark_);
    lock_.unlock();
}

void adopt_orphans() {
#if defined(__linux__)
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
#endif
}

// ---- Looks --------------------------------------------------------------------------------------

namespace {

// Where /proc/PID/stat puts the environment (fields 50 and 51), {0, 0} when it cannot tell.
std::pair<uint64_t, uint64_t> environment_place(pid_t pid) {
    const auto stat = qent_core::text::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return {0, 0};
    // The name in parentheses may hold anything; the fields after its last ")" are plain numbers,
    // the first of them field 3.
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) return {0, 0};
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    uint64_t place[2] = {0, 0};
    for (int field = 3; field <= 51 && !rest.empty(); ++field) {
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        const size_t end = std::min(rest.find(' '), rest.size());
        if (field >= 50) {
            uint64_t v = 0;
            if (std::from_chars(rest.data(), rest.data() + end, v).ec != std::errc()) return {0, 0};
            place[field - 50] = v;
        }
        rest.remove_prefix(end);
    }
    return {place[0], place[1]};
}

}  // namespace

MarkLook look_at_environment(pid_t pid) {
    MarkLook l;
    const int fd =
        ::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return l;  // Unreadable
    // The variables go by in pieces; only the start of each is kept, enough to match ours.
    const std::string prefix = std::string(kRunMarkVar) + "=";
    constexpr size_t kKeep = 64;
    std::string var;
    bool found = false, any = false, failed = false;
    char buf[16384];
    // An environment is at most a few MiB; one larger than this is no process the tool started.
    size_t left = size_t{16} << 20;
    while (!found && left > 0) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed = n < 0;
            break;
        }
        any = true;
        left -= static_cast<size_t>(n);
        for (ssize_t i = 0; i < n && !found; ++i) {
            if (buf[i] != '\0') {
                if (var.size() < kKeep) var.push_back(buf[i]);
                continue;
            }
            found = var.compare(0, prefix.size(), prefix) == 0;
            if (!found) var.clear();
        }
    }
    ::close(fd);
    if (failed) return l;  // Unreadable
    if (!found && !any) {
        l.kind = MarkLook::Kind::Empty;
        std::tie(l.env_start, l.env_end) = environment_place(pid);
        return l;
    }
    l.kind = MarkLook::Kind::Unmarked;
    if (!found) return l;
    // "<tool pid>:<mark>", both decimal, nothing after.
    const std::string_view value = std::string_view(var).substr(prefix.size());
    const size_t colon = value.find(':');
    if (colon == std::string_view::npos || var.size() >= kKeep) return l;
    uint64_t tool = 0, mark = 0;
    const char* mid = value.data() + colon;
    const char* end = value.data() + value.size();
    const auto t = std::from_chars(value.data(), mid, tool);
    const auto m = std::from_chars(mid + 1, end, mark);
    if (t.ec != std::errc() || t.ptr != mid || m.ec != std::errc() || m.ptr != end || colon == 0 ||
        mid + 1 == end)
        return l;
    l.kind = MarkLook::Kind::Marked;
    l.tool = static_cast<pid_t>(tool);
    l.mark = mark;
    return l;
}

namespace {

// What the registry makes of an orphan's looks.
enum class Whose {
    Call,     // a part call's (`mark`): ended once that call has ended
    Own,      // one of the tool's own programs': kept until the stop
    Nobody,   // no mark of ours, or none that could be read: ended once the tool is idle
    Unknown,  // a look not to trust yet: kept until another look settles it
};

Whose whose(const Registry& r, const Seen& s) {
    if (!s.settled) return Whose::Unknown;
    const MarkLook& l = s.look;
    if (l.kind != MarkLook::Kind::Marked || l.tool != r.self || l.mark == 0 || l.mark > r.next_mark)
        return Whose::Nobody;
    return r.own.count(l.mark) > 0 ? Whose::Own : Whose::Call;
}

// Whether a kept look is to be taken again: one not settled yet once it may be, an unreadable
// environment now and then. A mark found, or its absence in an environment read whole, stays.
bool look_again(const Seen& s, Clock::time_point now) {
    if (!s.settled) return now - s.at >= kLookSettles;
    return s.look.kind == MarkLook::Kind::Unreadable && now - s.at >= kUnreadableAgain;
}

// A fresh look at `pid`, given the one before it (if any). A mark found, or an environment read
// whole without one, settles it. An empty environment settles (as no mark) once it was empty
// before too, at the same place, kLookSettles earlier; one that cannot be read settles once it
// could not be read before either.
Seen look(pid_t pid, const Seen* before, Clock::time_point now) {
    Seen s{look_at_environment(pid), now, false, 0};
    const MarkLook& l = s.look;
    const bool again = before && before->look.kind == l.kind && now - before->at >= kLookSettles;
    switch (l.kind) {
        case MarkLook::Kind::Marked:
        case MarkLook::Kind::Unmarked: s.settled = true; break;
        case MarkLook::Kind::Unreadable: s.settled = again; break;
        case MarkLook::Kind::Empty:
            if (again && l.env_end != 0 && l.env_start == l.env_end &&
                before->look.env_start == l.env_start && before->look.env_end == l.env_end) {
                s.look.kind = MarkLook::Kind::Unmarked;
                s.settled = true;
            }
            break;
    }
    return s;
}

// The pids of this process's children, from every thread's /proc children list (a child belongs
// to the thread that started it; adopted orphans come under the main thread).
std::vector<pid_t> own_children() {
    std::vector<pid_t> pids;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return pids;
    while (dirent* d = ::readdir(tasks)) {
        if (d->d_name[0] == '.') continue;
        const auto list =
            qent_core::text::read_file(std::string("/proc/self/task/") + d->d_name + "/children");
        if (!list) continue;
        const char* p = list->data();
        const char* end = p + list->size();
        while (p < end) {
            while (p < end && *p == ' ') ++p;
            long pid = 0;
            const auto got = std::from_chars(p, end, pid);
            if (got.ec != std::errc()) break;
            if (pid > 0) pids.push_back(static_cast<pid_t>(pid));
            p = got.ptr;
        }
    }
    ::closedir(tasks);
    return pids;
}

void kill_and_reap(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) {
        ::kill(-pid, SIGKILL);  // the group it may lead
        ::kill(pid, SIGKILL);
    }
    for (pid_t pid : pids)
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
}

bool spared(const Registry& r, pid_t pid, const MarkLook& l) {
    if (l.kind == MarkLook::Kind::Marked && l.tool == r.self && r.spared_marks.count(l.mark) > 0)
        return true;
    if (r.spared_sessions.empty()) return false;
    const pid_t sid = ::getsid(pid);
    return sid > 0 && r.spared_sessions.count(sid) > 0;
}

// Whether one of the tool's own programs, the browser opener apart, is running.
bool own_running(const Registry& r) {
    for (const auto& [pid, mark] : r.owned)
        if (r.own.count(mark) > 0 && r.spared_marks.count(mark) == 0) return true;
    return false;
}

// How a sweep treats an adopted orphan, from its look; `idle` says no part call and none of the
// tool's own programs (the opener apart) runs.
using EndRule = bool (*)(const Registry& r, pid_t pid, const Seen& seen, bool idle);

// With the registry locked (by `g`) and no other sweep under way: reaps every adopted orphan that
// has exited, and kills and reaps, round after round (killing one hands its children to us), those
// that `end` picks. Looks of orphans no longer among our children are forgotten. The children
// lists are read with the lock let go (with many orphans that is most of a sweep's time); a
// number listed is still ours when the lock is back if a Child owns it (skipped) or if waiting for
// it says so.
void sweep(Registry& r, std::unique_lock<std::mutex>& g, EndRule end) {
    r.sweeping = true;
    const uint64_t sweep_no = ++r.sweeps;
    for (int round = 0; round < 64; ++round) {
        g.unlock();
        const std::vector<pid_t> children = own_children();
        g.lock();
        const auto now = Clock::now();
        const bool idle = r.calls.empty() && !own_running(r);
        std::vector<pid_t> pids;
        for (pid_t pid : children) {
            if (r.owned.count(pid) > 0) continue;
            auto it = r.seen.find(pid);
            if (::waitpid(pid, nullptr, WNOHANG) != 0) {
                if (it != r.seen.end()) r.seen.erase(it);  // reaped now (or not ours)
                continue;
            }
            if (it == r.seen.end() || look_again(it->second, now)) {
                Seen s = look(pid, it == r.seen.end() ? nullptr : &it->second, now);
                it = r.seen.insert_or_assign(pid, s).first;
            }
            it->second.listed = sweep_no;
            if (end(r, pid, it->second, idle)) pids.push_back(pid);
        }
        if (pids.empty()) break;
        kill_and_reap(pids);
        for (pid_t pid : pids) r.seen.erase(pid);
    }
    for (auto it = r.seen.begin(); it != r.seen.end();)
        it = it->second.listed == sweep_no ? std::next(it) : r.seen.erase(it);
    r.sweeping = false;
    r.swept.notify_all();
}

// Waits (with the lock) until no sweep is under way.
void wait_for_sweep(Registry& r, std::unique_lock<std::mutex>& g) {
    r.swept.wait(g, [&] { return !r.sweeping; });
}

// The rule of a call's end and of the reaper (see the header): the orphans of calls that have
// ended, and once the tool is idle those it cannot tie to anything.
bool left_over(const Registry& r, pid_t pid, const Seen& s, bool idle) {
    bool left = false;
    switch (whose(r, s)) {
        case Whose::Call: left = r.calls.count(s.look.mark) == 0; break;
        case Whose::Nobody: left = idle; break;
        case Whose::Own:
        case Whose::Unknown: left = false; break;
    }
    return left && !spared(r, pid, s.look);
}

// The rule of the stop: everything but what is spared.
bool not_spared(const Registry& r, pid_t pid, const Seen& s, bool) {
    return !spared(r, pid, s.look);
}

}  // namespace

void end_call(uint64_t mark) {
    Registry& r = registry();
    if (!r.keeping.load() || mark == 0) return;
    pid_t reaper = 0;
    {
        std::lock_guard<std::mutex> g(r.mu);
        r.calls.erase(mark);
        reaper = r.reaper;
    }
#if defined(__linux__)
    // The reaper's next pass ends what it left. The call does not wait for it: calls that end
    // together share a pass, and reading the children lists costs a call's answer nothing.
    if (reaper > 0) (void)::syscall(SYS_tgkill, r.self, reaper, SIGCHLD);
#endif
}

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
        {
            std::lock_guard<std::mutex> g(reg.mu);
            reg.reaper = static_cast<pid_t>(::syscall(SYS_gettid));
        }
        for (;;) {
            // An exit or a call's end wakes it (a call's end sends it SIGCHLD too); a look every
            // second also finds what was adopted after its call's end, or after the build. A
            // burst costs at most twenty passes a second.
            const timespec second{1, 0};
            (void)::sigtimedwait(&chld, nullptr, &second);
            {
                std::unique_lock<std::mutex> g(reg.mu);
                wait_for_sweep(reg, g);
                sweep(reg, g, left_over);
            }
            std::this_thread::sleep_for(50ms);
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
    std::unique_lock<std::mutex> g(r.mu);
    wait_for_sweep(r, g);
    sweep(r, g, not_spared);
#endif
}

void end_strays() {
#if defined(__linux__)
    // Nothing here is registered: every child left is a stray.
    for (int round = 0; round < 64; ++round) {
        std::vector<pid_t> pids;
        for (pid_t pid : own_children())
            if (::waitpid(pid, nullptr, WNOHANG) == 0) pids.push_back(pid);
        if (pids.empty()) break;
        kill_and_reap(pids);
    }
#endif
}

}  // namespace transformer_kolu::launch
