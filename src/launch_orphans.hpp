#pragma once
// What a long-lived tool does with the programs its programs leave behind: the registry of a tool
// that keeps orphans (the visualizer), and the simple end of a command that does not (the test
// runner's end_strays).
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace transformer_kolu::launch {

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

// The end of a part call's run (Command::part_call), its program reaped: what it left goes, and
// nothing of a call still running. Nothing without keep_orphans.
void end_call(uint64_t mark);

// ---- What the process layer asks of the registry ------------------------------------------------

// The registry's one lock: it covers a start and its entry, an owner's reap and the end of its
// entry, and every sweep.
std::unique_lock<std::mutex> lock_registry();
// With the lock held: the program `pid` is no longer its Child's (reaped, lost, or let go).
void leave_registry(pid_t pid);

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

}  // namespace transformer_kolu::launch
