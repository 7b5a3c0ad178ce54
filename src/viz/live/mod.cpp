#include "viz/live/mod.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <pthread.h>

#include "qent_core/text.hpp"
#include "viz/data/blocks.hpp"
#include "viz/data/mod.hpp"

namespace transformer_kolu::viz::live {

using qent_core::err;

// ---- Slot ---------------------------------------------------------------------------------------

// The first fill wins: a block thread and its panic guard (or a refusal) may both fill, and the
// streams already reading must not see the envelope change under them. The text is made outside
// the lock, which streams take every 100 ms.
void Slot::fill(Value envelope, uint64_t at) {
    auto text = std::make_shared<const std::string>(qent_core::json::to_string(envelope));
    auto value = std::make_shared<const Value>(std::move(envelope));
    {
        std::lock_guard<std::mutex> g(mu);
        if (!progress.value) {
            progress.value = std::move(value);
            progress.text = std::move(text);
            progress.at = at;
        }
    }
    cv.notify_all();
}

std::shared_ptr<const Value> Slot::wait() {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [this] { return progress.value != nullptr; });
    return progress.value;
}

// ---- Reader -------------------------------------------------------------------------------------

Reader::Reader(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {
    std::lock_guard<std::mutex> g(slot_->mu);
    ++slot_->readers;
}

Reader& Reader::operator=(Reader&& o) noexcept {
    if (this != &o) {
        leave();
        slot_ = std::move(o.slot_);
    }
    return *this;
}

// The last reader to leave starts the block's grace (see BlockStop).
void Reader::leave() {
    if (!slot_) return;
    {
        std::lock_guard<std::mutex> g(slot_->mu);
        if (--slot_->readers == 0) slot_->unread_since = std::chrono::steady_clock::now();
    }
    slot_.reset();
}

// ---- Tracked ------------------------------------------------------------------------------------

// The slot lock is taken only to move the progress, never across the call: streams and
// dependent blocks read the progress while the call runs.
parts::CallResult Tracked::call(std::string_view part, const Value& request) {
    if (dropped_.load()) return err(data::app_error(std::string(kDropped)));
    if (stop_ && stop_->stopped()) return err(stop_->refusal());
    {
        std::lock_guard<std::mutex> g(slot_.mu);
        slot_.progress.part = std::string(part);
    }
    slot_.cv.notify_all();
    auto r = inner_.call(part, request);
    {
        std::lock_guard<std::mutex> g(slot_.mu);
        ++slot_.progress.done;
    }
    slot_.cv.notify_all();
    return r;
}

bool Tracked::declared(std::string_view part) const { return inner_.declared(part); }

std::vector<parts::CallRecord> Tracked::calls() const { return inner_.calls(); }

// ---- Helpers ------------------------------------------------------------------------------------

std::vector<std::string_view> dependencies(std::string_view block) {
    const data::Block* row = data::find_block(block);
    if (!row) return {};
    auto needs = row->dependencies();
    return {needs.begin(), needs.end()};
}

std::string failure(const parts::CallError& error) {
    std::string_view line = error.status;
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return error.part + " \u2014 " + (error.status.empty() ? std::string("failed") : std::string(line));
}

namespace {

Value app_envelope(std::string_view name, std::string message) {
    return data::block_json(name, err(data::app_error(std::move(message))), Value::object(), 0);
}

// The stop of one block computation: its run dropped, or the block unread for kUnreadGrace.
// Nothing runs on a timer; whoever waits on the block's behalf asks, and the first to find it
// unread past the grace gives it up. That decision takes the run's slot map and then the slot, the
// order Live::start takes them in, so a reader arriving at that moment either finds the slot and
// keeps it alive, or finds none and starts the block anew.
class BlockStop final : public parts::Stop {
public:
    BlockStop(PromptRun& run, std::string name, std::shared_ptr<Slot> slot)
        : run_(run), name_(std::move(name)), slot_(std::move(slot)) {}

    bool stopped() const override { return run_.dropped.load() || given_up(); }
    parts::CallError refusal() const override {
        return data::app_error(std::string(run_.dropped.load() ? kDropped : kGivenUp));
    }

    bool given_up() const {
        if (slot_->given_up.load()) return true;
        const auto unread = [&] {
            return slot_->readers == 0 && !slot_->progress.value &&
                   std::chrono::steady_clock::now() - slot_->unread_since >= kUnreadGrace;
        };
        {
            std::lock_guard<std::mutex> g(slot_->mu);
            if (!unread()) return false;
        }
        std::lock_guard<std::mutex> map(run_.slots_mu);
        std::lock_guard<std::mutex> g(slot_->mu);
        if (!unread()) return false;
        slot_->given_up.store(true);
        auto it = run_.slots.find(name_);
        if (it != run_.slots.end() && it->second == slot_) run_.slots.erase(it);
        return true;
    }

private:
    PromptRun& run_;
    const std::string name_;
    const std::shared_ptr<Slot> slot_;
};

}  // namespace

// A place among the kMaxComputing block computations, waited for while the block is wanted.
class Computing {
public:
    Computing(Live& live, const parts::Stop& stop) : live_(live) {
        std::unique_lock<std::mutex> g(live.computing_mu_);
        while (live.computing_ >= kMaxComputing) {
            if (stop.stopped()) return;
            live.computing_cv_.wait_for(g, std::chrono::milliseconds(50));
        }
        ++live.computing_;
        held_ = true;
    }
    Computing(const Computing&) = delete;
    Computing& operator=(const Computing&) = delete;
    ~Computing() {
        if (!held_) return;
        {
            std::lock_guard<std::mutex> g(live_.computing_mu_);
            --live_.computing_;
        }
        live_.computing_cv_.notify_one();
    }
    bool held() const { return held_; }

private:
    Live& live_;
    bool held_ = false;
};

// ---- Live ---------------------------------------------------------------------------------------

Live::Live(std::shared_ptr<parts::Runner> runner, std::shared_ptr<const kernel::Kernel> kernel,
           std::vector<story::StoryCase> story, uint64_t version, Printer printer)
    : story_(std::move(story)),
      kernel_(std::move(kernel)),
      printer_(std::move(printer)),
      runner_(std::move(runner)),
      version_(version) {}

void Live::print(const std::string& line) const {
    if (printer_) printer_(line);
}

std::shared_ptr<parts::Runner> Live::runner() const {
    std::shared_lock<std::shared_mutex> g(runner_mu_);
    return runner_;
}

void Live::set_runner(std::shared_ptr<parts::Runner> runner) {
    std::unique_lock<std::shared_mutex> g(runner_mu_);
    runner_ = std::move(runner);
}

std::shared_ptr<PromptRun> Live::run_for(std::string_view prompt) {
    std::lock_guard<std::mutex> g(runs_mu_);
    auto it = std::find_if(runs_.begin(), runs_.end(),
                           [&](const auto& r) { return r->prompt == prompt; });
    if (it != runs_.end()) {
        auto run = *it;
        runs_.erase(it);
        runs_.push_back(run);
        return run;
    }
    auto run = std::make_shared<PromptRun>(std::string(prompt), this->runner());
    runs_.push_back(run);
    // Nobody can ask for an evicted run's blocks again, so its work stops here: its queued and
    // later calls are refused, its running programs stopped.
    if (runs_.size() > kMaxRuns) {
        runs_.front()->dropped.store(true);
        runs_.erase(runs_.begin());
    }
    return run;
}

size_t Live::rerun(std::string_view prompt) {
    std::lock_guard<std::mutex> g(runs_mu_);
    size_t n = 0;
    for (auto it = runs_.begin(); it != runs_.end();) {
        if ((*it)->prompt == prompt) {
            (*it)->dropped.store(true);
            it = runs_.erase(it);
            ++n;
        } else {
            ++it;
        }
    }
    return n;
}

void Live::drop_all() {
    std::lock_guard<std::mutex> g(runs_mu_);
    for (auto& r : runs_) r->dropped.store(true);
    runs_.clear();
}

std::vector<std::shared_ptr<PromptRun>> Live::runs() const {
    std::lock_guard<std::mutex> g(runs_mu_);
    return runs_;
}

Reader Live::start(const std::shared_ptr<Live>& live, const std::shared_ptr<PromptRun>& run,
                   std::string_view name) {
    std::shared_ptr<Slot> slot;
    Reader reader;
    {
        // The reader counts itself in under the map lock: see BlockStop.
        std::lock_guard<std::mutex> g(run->slots_mu);
        auto it = run->slots.find(name);
        if (it != run->slots.end()) return Reader(it->second);
        slot = std::make_shared<Slot>();
        run->slots.emplace(std::string(name), slot);
        reader = Reader(slot);
    }
    // The thread owns shares of the live state, the run and the slot, so it may outlive the
    // request (and the run's place in the list) that started it.
    std::string block(name);
    try {
        std::thread([live, run, slot, block] {
            std::string thread_name = "viz-" + block;
            // Linux keeps 15 bytes of a thread's name; a longer one is refused, so cut it.
            pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
            try {
                compute(live, run, block, slot);
            } catch (...) {
                slot->fill(app_envelope(block, "the " + block + " block stopped: " +
                                                   parts::panic_message(std::current_exception())),
                           live->log().now());
            }
        }).detach();
    } catch (const std::system_error& e) {
        slot->fill(app_envelope(block, "could not start the " + block + " block: " +
                                           qent_core::text::os_error_text(e.code().value())),
                   live->log().now());
    }
    return reader;
}

void Live::compute(const std::shared_ptr<Live>& live, const std::shared_ptr<PromptRun>& run,
                   std::string_view name, const std::shared_ptr<Slot>& slot) {
    BlockStop stop(*run, std::string(name), slot);
    // A block that will not be computed still fills its slot; only a dropped run's says so on
    // the console, as its builder's first refused call would have.
    const auto refuse = [&] {
        const parts::CallError why = stop.refusal();
        if (!slot->given_up.load())
            live->print("  " + std::string(name) + " \u00b7 " + failure(why));
        slot->fill(app_envelope(name, why.status), live->log().now());
    };
    data::BlockRequest request;
    request.story = live->story();
    for (std::string_view dep : dependencies(name)) {
        // Waiting, this block reads its dependency, which so stays wanted as long as it is.
        Reader dep_slot = start(live, run, dep);
        std::shared_ptr<const Value> env;
        for (;;) {
            {
                std::unique_lock<std::mutex> g(dep_slot->mu);
                dep_slot->cv.wait_for(g, std::chrono::milliseconds(50),
                                      [&] { return dep_slot->progress.value != nullptr; });
                env = dep_slot->progress.value;
            }
            if (env) break;
            // Asked with no slot lock held (BlockStop takes the map lock).
            if (stop.given_up()) return refuse();
        }
        auto ok = env->find("ok");
        if (ok == env->end() || !ok->is_boolean() || !ok->get<bool>()) {
            Value mine = app_envelope(name, "the " + std::string(dep) + " block did not finish");
            auto e = env->find("error");
            if (e != env->end() && !e->is_null()) mine["error"] = *e;
            mine["after"] = std::string(dep);
            slot->fill(std::move(mine), live->log().now());
            return;
        }
        auto d = env->find("data");
        request.blocks[std::string(dep)] = d == env->end() ? Value() : *d;
    }

    uint64_t n = 0;
    auto p = request.blocks.find("prompt");
    if (p != request.blocks.end() && p->is_object()) {
        auto t = p->find("tokens");
        if (t != p->end() && t->is_array()) n = t->size();
    }
    {
        std::lock_guard<std::mutex> g(slot->mu);
        slot->progress.expected = data::expected(name, n);
        slot->progress.started = std::chrono::steady_clock::now();
    }
    slot->cv.notify_all();

    Computing place(*live, stop);
    if (!place.held()) return refuse();
    parts::Cached cached(*run->runner, run->memo, live->log(), std::string(name), &stop);
    Tracked tracked(cached, *slot, run->dropped, &stop);
    auto r = data::run_block(tracked, live->kernel(), run->prompt, name, request);

    if (slot->given_up.load()) {
        // Nobody is left to read it; a later request computes it anew.
    } else if (r.outcome.ok()) {
        uint64_t calls = 0;
        for (const auto& [part, sum] : r.calls.items())
            if (sum.is_array() && sum.size() == 2) calls += sum[1].get<uint64_t>();
        char secs[64];
        std::snprintf(secs, sizeof secs, "%.1f", static_cast<double>(r.ms) / 1000.0);
        live->print("  " + std::string(name) + " \u00b7 " + std::to_string(calls) + " calls \u00b7 " +
                    secs + " s");
    } else {
        live->print("  " + std::string(name) + " \u00b7 " + failure(r.outcome.error()));
    }
    slot->fill(data::block_json(name, r.outcome, r.calls, r.ms), live->log().now());
}

// The page's own call bypasses the memo on the way in (the page asks because it wants a fresh
// run) but feeds it on the way out, so the blocks of that prompt reuse the answer.
Value Live::call(std::optional<std::string_view> prompt, std::string_view part,
                 const Value& request) {
    auto runner = this->runner();
    std::string line = qent_core::json::to_string(request);
    parts::Run run = runner->run(part, request, line);
    bool ok = run.result.ok();
    uint64_t seq = log_.push(part, run.ms, ok, false, "page");
    if (prompt) run_for(*prompt)->memo.store(part, parts::key::write(request), run);
    Value answer = Value::object();
    answer["argv"] = runner->argv(part);
    answer["ms"] = run.ms;
    answer["ok"] = ok;
    answer["part"] = std::string(part);
    answer["seq"] = seq;
    if (ok) {
        answer["value"] = std::move(run.result).value();
    } else {
        print("  page \u00b7 " + failure(run.result.error()));
        answer["error"] = run.result.error().json();
    }
    return answer;
}

}  // namespace transformer_kolu::viz::live
