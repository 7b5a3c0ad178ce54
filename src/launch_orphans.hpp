#pragma once
// What the programs the tool starts leave behind, and who ends it.
//
// Descendants that leave their process group (setsid, a double fork) escape Child::kill. On
// Linux the tool takes such orphans in as a child subreaper instead of letting them pass to init.
//
// A command that runs its programs one after another (the test runner) calls adopt_orphans at
// its start and end_strays at its end, when no program of its own should be running: every child
// it still has is killed and reaped.
//
// A long-lived tool that runs part calls, builds and a browser side by side (the visualizer)
// calls keep_orphans first, before any other thread starts: it makes the tool the subreaper of
// its descendants, blocks SIGCHLD for every later thread and starts the orphan reaper. From then
// on:
//   - Ownership. Every program spawn starts is registered, under one lock, as its Child's until
//     that Child reaps it. A Child is reaped only by its owner; no sweep reaps or signals a
//     registered program, and nothing signals a number after its reap.
//   - Marks. Every started program gets kRunMarkVar = "<tool pid>:<mark>" in its environment,
//     which its descendants inherit. A part call's mark (Command::part_call) is its own until its
//     run ends; every other mark is the tool's own (the build, the browser opener).
//   - Looks. An adopted orphan's mark is read from its environment once and kept until the orphan
//     is reaped. A look may find our mark; no mark of ours (the environment was replaced); or
//     nothing it can trust: an empty environment, or one it may not read (another user's, or a
//     process that made itself non-dumpable). A process in the middle of an exec shows either for
//     a moment, so such a look counts only once another a while later finds the same: an empty
//     environment then has no mark, and an unreadable one counts as unmarked (and is looked at
//     again now and then). Until then the orphan is kept.
//   - Ends. At each pass of the reaper, an orphan that carries the mark of a call no longer
//     running is ended and reaped. An unmarked orphan is ended only once no part call runs and
//     none of the tool's own programs (the opener apart) runs, so a build's helpers of any kind
//     live through the build. Orphans of a running call, of the tool's own programs and of a
//     spared session are never ended before the stop.
//   - Passes. The reaper makes a pass when a child exits and when a part call ends (its group
//     killed, its program reaped: end_call wakes it and does not wait), at most twenty a second,
//     and once a second in any case. A pass reaps every adopted orphan that has exited, so none
//     stays a zombie, and reads the children lists with the lock let go. So what a call left goes
//     within a pass of its end, calls that end together share a pass, and many live orphans of a
//     running call cost other calls little.
//   - The stop (end_all_runs). From then on spawn refuses (ECANCELED); every registered program's
//     group is killed, and once they are dead (or after 2 s) every adopted orphan is ended, except
//     the spared session and what carries the opener's mark.
// Elsewhere (not Linux) keep_orphans only sets up the registry, and adopt_orphans and end_strays
// do nothing.
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace transformer_kolu::launch {

void adopt_orphans();
void end_strays();

inline constexpr const char* kRunMarkVar = "KOLU_VIZ_RUN";
void keep_orphans();
// The stop, for the tool's last moments (a stop signal), after keep_orphans.
void end_all_runs();
// The session `sid` (a child started with Command::new_session) and whatever stays in it or
// carries its mark are never ended by end_all_runs or a call's end.
void spare_session(pid_t sid);

// The end of a part call's run (Command::part_call), its program reaped: what it left goes at the
// reaper's next pass, and nothing of a call still running. Nothing without keep_orphans.
void end_call(uint64_t mark);

// ---- What the process layer asks of the registry ------------------------------------------------

// The registry's one lock: it covers a start and its entry, an owner's reap and the end of its
// entry, and every sweep.
std::unique_lock<std::mutex> lock_registry();
// With the lock held: the program `pid` is no longer its Child's (reaped, lost, or let go).
void leave_registry(pid_t pid);
// With the lock held: the Child of `pid` was let go unreaped; its program is an orphan now, known
// by the mark it was started with.
void disown_in_registry(pid_t pid);

// One start in a tool that keeps orphans (nothing otherwise): the mark the program will carry,
// then the lock held across the start, then its entry as its Child's.
class Registration {
public:
    Registration();  // takes the next mark
    bool keeping() const { return keeping_; }
    uint64_t mark() const { return mark_; }
    const std::string& value() const { return value_; }  // kRunMarkVar's value: "<tool pid>:<mark>"
    // Takes the lock for the start; false once the tool is stopping (start nothing then).
    bool lock();
    // With the lock: enters the started program, then lets the lock go.
    void enter(pid_t pid, bool part_call);

private:
    bool keeping_ = false;
    uint64_t mark_ = 0;
    std::string value_;
    std::unique_lock<std::mutex> lock_;
};

// ---- Looks, for the registry and its tests ----------------------------------------------------

// What one look at a process's environment found.
struct MarkLook {
    enum class Kind : uint8_t {
        Marked,      // it carries kRunMarkVar: `tool` and `mark` hold its value
        Unmarked,    // read whole, and it has no such variable (or one that does not parse)
        Unreadable,  // the environment could not be read
        Empty,       // nothing came: an empty environment, or a process in an exec or exiting
    };
    Kind kind = Kind::Unreadable;
    pid_t tool = 0;
    uint64_t mark = 0;
    // With Empty: where /proc/PID/stat puts the environment (0 when it could not be read). An
    // exec clears them for a moment, and sets both to one address for a moment too.
    uint64_t env_start = 0, env_end = 0;
};
MarkLook look_at_environment(pid_t pid);

}  // namespace transformer_kolu::launch
