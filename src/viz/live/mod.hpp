#pragma once
// Live runs: per prompt the page draws, one `PromptRun` (at most 4 kept, least recently used
// evicted) holding its runner, its memo and one slot per data block. A block is computed once per
// run on its own thread ("viz-" and the name), after the blocks it depends on; its progress and
// finally its envelope sit in its slot, which the server's stream and dependent blocks wait on.
//
// A slot is always filled in the end, whatever the block does (fails, throws, or its thread cannot
// start), so no waiter sleeps forever.
//
// Lock order: runs mutex, then runner read lock (run_for). The change watch takes the runner write
// lock, releases it, then the runs mutex. No lock is held while a part program runs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qent_core/json.hpp"
#include "story.hpp"
#include "viz/kernel.hpp"
#include "viz/parts/memo.hpp"
#include "viz/parts/mod.hpp"

namespace transformer_kolu::viz::live {

using qent_core::json::Value;

// Where the visualizer's progress lines go (the command's printer writes a line to stderr).
using Printer = std::function<void(const std::string&)>;

// Runs kept at once.
inline constexpr size_t kMaxRuns = 4;

// The status of a run whose prompt was run again or whose participant code changed.
inline constexpr std::string_view kDropped =
    "this run was dropped: Run again, or a change to their code";
// The status of a block nobody read any more (it is computed anew when asked for again).
inline constexpr std::string_view kGivenUp = "this block was given up: nobody was waiting for it";

// How long a block whose last reader left is kept going: a reloaded page asks for it again
// within this and picks it up where it is.
inline constexpr std::chrono::milliseconds kUnreadGrace{2000};
// Block computations (past their dependencies) in flight at once over all runs. A page computes
// at most eight blocks of its prompt; more than that is work for prompts it has left.
inline constexpr size_t kMaxComputing = 8;

struct Progress {
    std::string part;  // the part most recently called
    std::chrono::steady_clock::time_point started;
    uint64_t done = 0;      // part calls that returned
    uint64_t expected = 0;  // 0 until the block's dependencies are in
    std::shared_ptr<const Value> value;       // the envelope, once finished
    std::shared_ptr<const std::string> text;  // the same, compact
    uint64_t at = 0;  // CallLog::now() when the envelope was stored
};

// One block's progress and result. Every change is followed by notify_all on cv.
class Slot {
public:
    Slot() { progress.started = std::chrono::steady_clock::now(); }
    std::mutex mu;
    std::condition_variable cv;
    Progress progress;
    // Under mu: the streams and dependent blocks following it (see Reader), and since when it has
    // had none.
    size_t readers = 0;
    std::chrono::steady_clock::time_point unread_since;
    // Set once, with the slot taken out of its run's map: nobody read it for kUnreadGrace.
    std::atomic<bool> given_up{false};

    // The first fill wins; later ones are dropped.
    void fill(Value envelope, uint64_t at);
    // Waits until filled and gives the envelope.
    std::shared_ptr<const Value> wait();
};

// A reader's hold on a block: while one is held the block is not given up. Made by Live::start.
class Reader {
public:
    Reader() = default;
    explicit Reader(
        std::shared_ptr<Slot> slot);  // counts itself in; call with the run's map locked
    Reader(Reader&& o) noexcept = default;
    Reader& operator=(Reader&& o) noexcept;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() { leave(); }

    const std::shared_ptr<Slot>& slot() const { return slot_; }
    Slot* operator->() const { return slot_.get(); }
    bool operator==(const Reader& o) const { return slot_ == o.slot_; }

private:
    void leave();
    std::shared_ptr<Slot> slot_;
};

struct PromptRun {
    PromptRun(std::string prompt, std::shared_ptr<parts::Runner> runner)
        : prompt(std::move(prompt)), runner(std::move(runner)) {}
    const std::string prompt;
    const std::shared_ptr<parts::Runner> runner;  // the runner current when the run was made
    parts::Memo memo;
    std::mutex slots_mu;
    std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots;
    std::atomic<bool> dropped{false};
};

// Progress counting and the drop check, around a block's memo view.
class Tracked final : public parts::Parts {
public:
    // With a `stop`, its refusal also ends the block's calls (a block nobody reads).
    Tracked(parts::Parts& inner, Slot& slot, const std::atomic<bool>& dropped,
            const parts::Stop* stop = nullptr)
        : inner_(inner), slot_(slot), dropped_(dropped), stop_(stop) {}
    parts::CallResult call(std::string_view part, const Value& request) override;
    bool declared(std::string_view part) const override;
    std::vector<parts::CallRecord> calls() const override;

private:
    parts::Parts& inner_;
    Slot& slot_;
    const std::atomic<bool>& dropped_;
    const parts::Stop* stop_;
};

// The blocks a block waits for and receives, in order.
std::vector<std::string_view> dependencies(std::string_view block);

// "{part} — {first line of the status}", or "{part} — failed" when the status is empty.
std::string failure(const parts::CallError& error);

class Live {
public:
    Live(std::shared_ptr<parts::Runner> runner, std::shared_ptr<const kernel::Kernel> kernel,
         std::vector<story::StoryCase> story, uint64_t version, Printer printer);
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;

    // The prompt's run, made when there is none; the least recently used one then leaves the
    // list, dropped like a rerun's (nobody can ask for its blocks any more).
    std::shared_ptr<PromptRun> run_for(std::string_view prompt);
    // A hold on the block's slot, its thread started when the run has none for it yet (or only
    // one given up).
    static Reader start(const std::shared_ptr<Live>& live, const std::shared_ptr<PromptRun>& run,
                        std::string_view name);
    // The body of a block thread: waits for the dependencies, computes, fills the slot.
    static void compute(const std::shared_ptr<Live>& live, const std::shared_ptr<PromptRun>& run,
                        std::string_view name, const std::shared_ptr<Slot>& slot);

    // The page's own call of a declared part: run directly (no memo lookup), logged via "page",
    // a success stored in the prompt's memo. {"argv", "ms", "ok", "part", "seq", "value"|"error"}.
    Value call(std::optional<std::string_view> prompt, std::string_view part, const Value& request);

    // "Run again": the runs of this prompt leave the list with their dropped flag set. Gives how
    // many there were.
    size_t rerun(std::string_view prompt);
    // A change of the participant's code: every run leaves the list, dropped.
    void drop_all();
    // The runs, least recently used first.
    std::vector<std::shared_ptr<PromptRun>> runs() const;

    std::shared_ptr<parts::Runner> runner() const;
    // Under the write lock; runs already made keep their own runner.
    void set_runner(std::shared_ptr<parts::Runner> runner);

    uint64_t version() const { return version_.load(); }
    void set_version(uint64_t v) { version_.store(v); }

    parts::CallLog& log() { return log_; }
    const kernel::Kernel& kernel() const { return *kernel_; }
    const std::vector<story::StoryCase>& story() const { return story_; }
    void print(const std::string& line) const;

private:
    std::vector<story::StoryCase> story_;
    parts::CallLog log_;
    std::shared_ptr<const kernel::Kernel> kernel_;
    Printer printer_;
    mutable std::shared_mutex runner_mu_;
    std::shared_ptr<parts::Runner> runner_;
    mutable std::mutex runs_mu_;
    std::vector<std::shared_ptr<PromptRun>> runs_;
    std::atomic<uint64_t> version_;
    // Block computations in flight (kMaxComputing at most), and the wait for a place.
    std::mutex computing_mu_;
    std::condition_variable computing_cv_;
    size_t computing_ = 0;
    friend class Computing;
};

}  // namespace transformer_kolu::viz::live
