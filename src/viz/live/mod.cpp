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

// ---- Tracked ------------------------------------------------------------------------------------

parts::CallResult Tracked::call(std::string_view part, const Value& request) {
    if (dropped_.load()) return err(data::app_error(std::string(kDropped)));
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

}  // namespace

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
    // The evicted run is not marked dropped: threads still holding it finish into it unread.
    if (runs_.size() > kMaxRuns) runs_.erase(runs_.begin());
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

std::shared_ptr<Slot> Live::start(const std::shared_ptr<Live>& live,
                                  const std::shared_ptr<PromptRun>& run, std::string_view name) {
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard<std::mutex> g(run->slots_mu);
        auto it = run->slots.find(name);
        if (it != run->slots.end()) return it->second;
        slot = std::make_shared<Slot>();
        run->slots.emplace(std::string(name), slot);
    }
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
    return slot;
}

void Live::compute(const std::shared_ptr<Live>& live, const std::shared_ptr<PromptRun>& run,
                   std::string_view name, const std::shared_ptr<Slot>& slot) {
    data::BlockRequest request;
    request.story = live->story();
    for (std::string_view dep : dependencies(name)) {
        auto dep_slot = start(live, run, dep);
        auto env = dep_slot->wait();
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

    parts::Cached cached(*run->runner, run->memo, live->log(), std::string(name));
    Tracked tracked(cached, *slot, run->dropped);
    auto r = data::run_block(tracked, live->kernel(), run->prompt, name, request);

    if (r.outcome.ok()) {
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
