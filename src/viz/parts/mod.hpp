#pragma once
// The records of a part call and the two interfaces every visualizer layer passes them through.
//
// A block builder reaches a participant's part only through `Parts`. For one block computation
// three implementations stack up, outermost first:
//
//   data::Scoped    per-block timing and the block's call summary      (viz/data/mod.hpp)
//   live::Tracked   progress counting and the dropped-run check        (viz/live/mod.hpp)
//   parts::Cached   the per-prompt memo and the call log               (viz/parts/memo.hpp)
//
// and below them the `Runner` (`Participant`, viz/parts/participant.hpp), which starts the program
// under the `--jobs` gate. Every failure on the way is a `CallError`; nothing else escapes.
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qent_core/json.hpp"
#include "qent_core/result.hpp"

namespace transformer_kolu::viz::parts {

using qent_core::json::Value;

// A failed call charged to one part: a participant part, or "app" / "kernel" for the visualizer's
// own checks and its in-process kernel.
struct CallError {
    std::string part;
    std::vector<std::string> argv;         // as declared; empty when there is none
    std::string status;                    // the failure, lines joined with "\n"
    std::vector<std::string> stderr_tail;  // the last lines of the program's standard error

    // {"argv", "part", "status", "stderr_tail"}.
    Value json() const;
    bool operator==(const CallError&) const = default;
};

// The outcome of one run of a part program.
struct Run {
    qent_core::Result<Value, CallError> result;  // the answer object, or the failure
    uint64_t ms = 0;
    // Given up before it finished (see Stop): the failure is the refusal, no outcome to keep.
    bool refused = false;
};

// Whether the work a call is for has been given up: its prompt run was dropped, or nobody reads
// its block any more. The layers that wait (for a memo entry, for a run slot, for the program)
// ask it while they wait, at least every 50 ms, and then refuse the call at once; a program that
// is running is killed. Without it a page that moved on leaves work queued ahead of the work it
// waits for now.
class Stop {
public:
    virtual ~Stop() = default;
    virtual bool stopped() const = 0;
    // The failure a refused call returns.
    virtual CallError refusal() const = 0;
};

// A successful call as the block builders see it. The answer is shared, not copied: every caller
// of one memo entry reads the same value.
class Called {
public:
    Called(Value value, uint64_t ms, bool cached)
        : ms(ms), cached(cached), value_(qent_core::json::shared(std::move(value))) {}
    Called(std::shared_ptr<const Value> value, uint64_t ms, bool cached)
        : ms(ms), cached(cached), value_(std::move(value)) {}

    const Value& value() const { return *value_; }
    // The answer to change in place: this call's own copy, so no other holder sees the change.
    Value& edit() {
        auto own = std::make_shared<Value>(*value_);
        Value& v = *own;
        value_ = std::move(own);
        return v;
    }

    uint64_t ms = 0;
    bool cached = false;  // the answer came from the memo

private:
    std::shared_ptr<const Value> value_;
};

using CallResult = qent_core::Result<Called, CallError>;

// One call seen through a `Parts` layer.
struct CallRecord {
    std::string part;
    uint64_t ms = 0;
    bool cached = false;
    bool ok = false;
    bool operator==(const CallRecord&) const = default;
};

// One entry of the visualizer's call log.
struct Logged {
    std::string part;
    std::string via;  // the block that made the call, or "page"
    uint64_t seq = 0;
    uint64_t ms = 0;
    uint64_t at = 0;  // milliseconds from the log's start to the moment it was added
    bool ok = false;
    bool cached = false;

    // {"at", "cached", "ms", "ok", "part", "seq", "via"}.
    Value json() const;
};

// Whole milliseconds of a duration (seconds x 1000 + nanoseconds / 1e6), saturating; negative
// durations give 0.
uint64_t whole_ms(std::chrono::nanoseconds d);
// Whole milliseconds since `start` on the steady clock.
uint64_t ms_since(std::chrono::steady_clock::time_point start);

// How many of the newest entries the call log keeps: a prompt run makes some 750 calls, so this is
// the last dozen runs or so, and a server left running for days stays small.
inline constexpr size_t kCallLogKeep = 10000;

// The visualizer-wide log of part calls; it keeps the newest kCallLogKeep entries.
class CallLog {
public:
    // What a reader at a cursor has still to see: the kept entries from the cursor on, and how
    // many entries from the cursor on were dropped before it asked.
    struct Tail {
        std::vector<Logged> entries;
        uint64_t dropped = 0;
    };

    CallLog();
    CallLog(const CallLog&) = delete;
    CallLog& operator=(const CallLog&) = delete;

    // Milliseconds since the log was made.
    uint64_t now() const;
    // Appends an entry, dropping the oldest beyond kCallLogKeep, and returns its seq (0, 1, 2, ...
    // in order of addition over the log's life; a dropped entry's seq is never given again).
    uint64_t push(std::string_view part, uint64_t ms, bool ok, bool cached, std::string_view via);
    // A copy of the kept entries numbered n and up, in log order, with the count of those dropped.
    Tail since(uint64_t n) const;

private:
    std::chrono::steady_clock::time_point start_;
    mutable std::mutex mu_;
    std::deque<Logged> entries_;  // seq next_ - entries_.size() and up
    uint64_t next_ = 0;
};

// Runs one part program per call. Shared by reference count; replaced as a whole when the
// participant's code changes. Implementations are safe to call from many threads.
class Runner {
public:
    virtual ~Runner() = default;
    // `args` is the request, `line` the same request as compact JSON (no newline).
    virtual Run run(std::string_view part, const Value& args, std::string_view line) = 0;
    // The same, refused (Run::refused) once `stop` says the call is no longer wanted. A runner
    // that cannot stop runs it whole.
    virtual Run run(std::string_view part, const Value& args, std::string_view line,
                    const Stop& stop) {
        (void)stop;
        return run(part, args, line);
    }
    virtual bool declared(std::string_view part) const = 0;
    // The declared argument vector; empty when the part is not declared.
    virtual std::vector<std::string> argv(std::string_view part) const = 0;
};

// How block builders call parts.
class Parts {
public:
    virtual ~Parts() = default;
    virtual CallResult call(std::string_view part, const Value& request) = 0;
    virtual bool declared(std::string_view part) const = 0;
    // The call records made so far through this layer (what "so far" covers is the layer's own).
    virtual std::vector<CallRecord> calls() const = 0;
};

// The failure of a call to a part kolu/parts.json does not declare (or to "story" / "build").
CallError undeclared(std::string_view part);

// The answer checks: nothing, or the message saying what does not fit.
std::optional<std::string> numbers(const Value& value, std::string_view label,
                                   std::optional<size_t> expected);
std::optional<std::string> floats(const Value& answer, std::string_view key,
                                  std::optional<size_t> expected);
// The check of a part's answer against its request; parts without a check pass.
std::optional<std::string> check_answer(std::string_view part, const Value& request,
                                        const Value& answer);

// The text of a caught exception: its what() for a std::exception or a string payload, else
// "(no message)". Call only with a non-null pointer.
std::string panic_message(const std::exception_ptr& e);

// The last 20 lines of a standard error stream (lossy UTF-8, trailing white space removed, "\r\n"
// taken as "\n", each line cut after 2 KiB with a mark: launch::LineTail); no stream gives none.
std::vector<std::string> stderr_tail(const std::optional<std::string>& bytes);

namespace key {
// The canonical key text of a request: compact JSON, keys sorted, every number written as an f64
// ("3" and "3.0" both as "3.0"), so requests that differ only in spelling share one memo entry.
std::string write(const Value& v);
void write(std::string& out, const Value& v);
// Whether the key text of v is the same bytes as its compact JSON text (json::to_string): true
// unless an integer appears anywhere in it, so one text can serve as both.
bool is_line(const Value& v);
}  // namespace key

}  // namespace transformer_kolu::viz::parts
