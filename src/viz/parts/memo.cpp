#include "viz/parts/memo.hpp"

#include <chrono>
#include <exception>

namespace transformer_kolu::viz::parts {

namespace {

Memo::Outcome share(Run run) {
    if (!run.result.ok()) return {qent_core::err(std::move(run.result).error()), run.ms};
    return {qent_core::json::shared(std::move(run.result).value()), run.ms};
}

}  // namespace

// The slot goes into the map before its call runs: a second caller of the same call then finds
// it and waits instead of starting the same program again.
std::pair<std::shared_ptr<Memo::Slot>, bool> Memo::claim(Key key) {
    std::lock_guard<std::mutex> g(map_mu_);
    auto [it, made] = slots_.try_emplace(std::move(key));
    if (made) it->second = std::make_shared<Slot>();
    return {it->second, made};
}

// Lock order, here as in store: the map, then a slot. The map lock is never held while a call
// runs or while a caller waits on a slot.
void Memo::give_up(const Key& key, const std::shared_ptr<Slot>& slot) {
    {
        std::lock_guard<std::mutex> g(map_mu_);
        auto it = slots_.find(key);
        if (it != slots_.end() && it->second == slot) slots_.erase(it);
    }
    {
        std::lock_guard<std::mutex> g(slot->mu);
        slot->given_up = true;
    }
    slot->cv.notify_all();
}

// A slot that is still running is left alone: its waiters already hold it, and its first caller
// fills it; replacing it would split one call's callers over two outcomes.
void Memo::store(std::string_view part, std::string_view key_text, const Run& run) {
    if (!run.result.ok()) return;
    Key key{std::string(part), qent_core::quant::sha256(key_text)};
    std::lock_guard<std::mutex> g(map_mu_);
    auto it = slots_.find(key);
    if (it != slots_.end()) {
        std::lock_guard<std::mutex> s(it->second->mu);
        if (!it->second->run && !it->second->given_up) return;  // its first call is still running
    }
    auto slot = std::make_shared<Slot>();
    slot->run = share(run);
    slots_[std::move(key)] = std::move(slot);
}

void Memo::record(CallRecord r) {
    std::lock_guard<std::mutex> g(records_mu_);
    records_.push_back(std::move(r));
}

std::vector<CallRecord> Memo::records() const {
    std::lock_guard<std::mutex> g(records_mu_);
    return records_;
}

bool Cached::declared(std::string_view part) const { return runner_.declared(part); }

std::vector<CallRecord> Cached::calls() const { return memo_.records(); }

CallResult Cached::call(std::string_view part, const Value& request) {
    if (!runner_.declared(part)) return qent_core::err(undeclared(part));
    auto t0 = std::chrono::steady_clock::now();
    // Without integers the key text is the request line itself: written once, kept for the run.
    const bool same = key::is_line(request);
    std::string text = same ? qent_core::json::to_string(request) : key::write(request);
    const Memo::Key key{std::string(part), qent_core::quant::sha256(text)};
    bool is_line = same;  // whether `text` holds the request line yet

    std::optional<Memo::Outcome> got;
    bool first = false;
    // Round again only when the call this one waited for was given up by its own caller.
    while (!got) {
        auto [slot, mine] = memo_.claim(key);
        first = mine;
        if (first) {
            Run run{qent_core::err(CallError{}), 0};
            if (!is_line) text = qent_core::json::to_string(request);
            is_line = true;
            try {
                run = stop_ ? runner_.run(part, request, text, *stop_)
                            : runner_.run(part, request, text);
            } catch (...) {
                run = Run{qent_core::err(CallError{
                              std::string(part),
                              {},
                              "the call panicked: " + panic_message(std::current_exception()),
                              {}}),
                          0};
            }
            if (run.refused) {
                // Not an outcome: another caller of the same call (a block still read) runs it.
                memo_.give_up(key, slot);
                return qent_core::err(std::move(run.result).error());
            }
            got = share(std::move(run));
            {
                std::lock_guard<std::mutex> g(slot->mu);
                slot->run = got;
            }
            slot->cv.notify_all();
        } else {
            std::unique_lock<std::mutex> g(slot->mu);
            while (!slot->run && !slot->given_up) {
                // Nothing wakes a waiter when its own work is given up, so it looks every 50 ms.
                if (stop_ && stop_->stopped()) return qent_core::err(stop_->refusal());
                slot->cv.wait_for(g, std::chrono::milliseconds(50));
            }
            got = slot->run;
        }
    }
    // Waiters count as cached: the page's call counts show how often the memo saved a program
    // start.
    bool cached = !first;
    bool ok = got->result.ok();
    memo_.record(CallRecord{std::string(part), got->ms, cached, ok});
    if (ok) {
        log_.push(part, got->ms, true, cached, via_);
        return Called{std::move(got->result).value(), got->ms, cached};
    }
    // A failure is logged with the time this caller lost to it, waiting included.
    log_.push(part, ms_since(t0), false, false, via_);
    return qent_core::err(std::move(got->result).error());
}

}  // namespace transformer_kolu::viz::parts
