#pragma once
// The story stage: runs the participant's "story" program once per case of story.json (at most
// five at a time), captures what it prints with the instant each piece arrived, judges the text
// word by word and, for the one streaming case, whether it came token by token.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "launch.hpp"
#include "qent_core/json.hpp"
#include "qent_core/result.hpp"

namespace transformer_kolu::story {

namespace fs = std::filesystem;
using launch::Clock;
using launch::Duration;

// The case whose timing is judged as well as its text.
inline constexpr std::string_view STREAMED_CASE = "big_tree_24";
inline constexpr size_t MAX_WORKERS = 5;
inline constexpr size_t CHUNK_BYTES = 65536;
// Lines of standard error shown under a failed case.
inline constexpr size_t DETAIL_LINES = 12;

struct StoryCase {
    std::string name;
    std::string prompt;
    std::string text;  // the expected continuation
    std::vector<uint32_t> expect_ids;
    uint32_t max_new = 0;
};

struct StoryEntry {
    std::string name;
    std::vector<std::string> detail;   // shown under a failed case
    std::optional<std::string> cause;  // why it failed; none when it passed
    uint64_t ms = 0;
    bool ok = false;

    qent_core::json::Value json() const;
};

// What became of the story stage; its word in the JSON summary: "ok", "fail", "not_run",
// "not_declared".
enum class StoryStatus : uint8_t { Ok, Fail, NotRun, NotDeclared };
std::string_view word(StoryStatus s);

struct StoryOutcome {
    using Status = StoryStatus;
    static constexpr Status Ok = Status::Ok, Fail = Status::Fail, NotRun = Status::NotRun,
                            NotDeclared = Status::NotDeclared;
    std::vector<StoryEntry> entries;
    Status status = NotRun;

    qent_core::json::Value json() const;
    // The events record of the stage; none when it did not run.
    std::optional<qent_core::json::Value> event(std::string_view target) const;
};

// The cases of dir/story.json in file order, or "<path>: <what is wrong>".
qent_core::Result<std::vector<StoryCase>> load(const fs::path& dir);

// Runs every case with the declared story argv from `base` under scaled_timeout(600 s, scale).
StoryOutcome run_stage(const std::vector<std::string>& argv, const fs::path& base,
                       const launch::ChildEnv& env, const std::vector<StoryCase>& cases,
                       double scale);

// Runs one case: the launcher's command plus the prompt, max_new and the top-k "1".
StoryEntry run_entry(const launch::Launcher& launcher, const StoryCase& c, Duration limit);

// One read of a stream and the instant right after it returned.
struct Piece {
    Clock::time_point at;
    std::string bytes;
};

// How long the stage waits, after the program has exited, for its output streams to end before it
// ends what the program left running and reports the stream as held.
inline constexpr Duration HELD_GRACE = std::chrono::seconds(1);

// What one running case has printed so far, and when.
struct Capture {
    // At most launch::kStreamLimit bytes of each stream are kept; the rest is counted and timed
    // but dropped, so a runaway program cannot exhaust memory.
    std::string out;
    std::string err;
    bool out_cut = false, err_cut = false;
    Clock::time_point start;
    Clock::time_point last;                       // last stdout chunk (start until one arrives)
    std::optional<Clock::time_point> first_story;  // first chunk beyond the prompt's text
    // The first stdout chunk that carried a non-blank byte, when it came before the story chunk.
    std::optional<Clock::time_point> first_text;
    uint64_t prompt_nonblank = 0;
    uint64_t nonblank = 0;

    Capture(Clock::time_point t0, std::string_view prompt);
    void take_out(Piece&& p);
    void take_err(Piece&& p);
};

// A case's capture, filled by its two reader threads and read by its worker. The readers fold each
// chunk in as it arrives, so what a stream costs is bounded by the stream limit however fast the
// program prints; the channel only wakes the worker (a tick that is still queued absorbs the next).
struct SharedCapture {
    std::mutex mu;
    Capture cap;
    bool out_open = true, err_open = true;

    SharedCapture(Clock::time_point t0, std::string_view prompt) : cap(t0, prompt) {}
};
using TickChannel = launch::Channel<bool>;

// Body of a reader thread: folds each chunk it reads into the capture (stdout or stderr) until end
// of stream, a read error or the receiver's departure; marks the stream ended, closes it.
void reader(launch::Fd stream, bool is_stdout, std::shared_ptr<SharedCapture> shared,
            TickChannel::Sender tx);

// The cause for printed text `got` when the prompt plus the expected text is `want`; none when
// the words agree.
std::optional<std::string> text_cause(std::string_view got, std::string_view want);

// The cause for output whose story arrived in one burst; none when it streamed (or was short).
std::optional<std::string> burst_cause(const Capture& cap);

// Lines shown under a failed case from its standard error.
std::vector<std::string> stderr_detail(std::string_view err_bytes);

// The words of the text (split at Unicode white space) joined by single blanks.
std::string squeezed(std::string_view text);
// The first 40 characters with escapes, in single quotation marks, "…" after them when cut.
std::string shown(std::string_view text);

// fn(item) for every item on at most five threads; the results in item order.
template <class T, class F>
auto concurrently(const std::vector<T>& items, F&& fn)
    -> std::vector<decltype(fn(std::declval<const T&>()))> {
    using R = decltype(fn(std::declval<const T&>()));
    std::vector<std::optional<R>> slots(items.size());
    std::mutex mu;
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (;;) {
            size_t i = next.fetch_add(1);
            if (i >= items.size()) return;
            R r = fn(items[i]);
            std::lock_guard<std::mutex> g(mu);
            slots[i].emplace(std::move(r));
        }
    };
    const size_t n = std::min(items.size(), MAX_WORKERS);
    std::vector<std::thread> workers;
    workers.reserve(n);
    try {
        for (size_t i = 0; i < n; ++i) workers.emplace_back(work);
    } catch (const std::system_error& e) {
        launch::thread_start_failed(e);
    }
    for (auto& w : workers) w.join();
    std::vector<R> out;
    out.reserve(items.size());
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

}  // namespace transformer_kolu::story
