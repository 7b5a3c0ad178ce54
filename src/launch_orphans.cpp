#include "launch_orphans.hpp"

#include <signal.h>
#include <sys/types.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <dirent.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "launch_process.hpp"

namespace transformer_kolu::launch {

using namespace std::chrono_literals;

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

std::unique_lock<std::mutex> lock_registry() { return std::unique_lock<std::mutex>(registry().mu); }

void leave_registry(pid_t pid) { erase_owned(registry(), pid); }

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
    (part_call ? r.calls : r.own).insert(mark_);
    lock_.unlock();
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

}  // namespace

void end_call(uint64_t mark) {
    Registry& r = registry();
    if (!r.keeping.load() || mark == 0) return;
    std::lock_guard<std::mutex> g(r.mu);
    r.calls.erase(mark);
#if defined(__linux__)
    end_leftovers(r);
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
}  // namespace transformer_kolu::launch
