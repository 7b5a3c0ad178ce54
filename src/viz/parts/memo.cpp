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

std::pair<std::shared_ptr<Memo::Slot>, bool> Memo::claim(Key key) {
    std::lock_guard<std::mutex> g(map_mu_);
    auto [it, made] = slots_.try_emplace(std::move(key));
    if (made) it->second = std::make_shared<Slot>();
    return {it->second, made};
}

void Memo::store(std::string_view part, std::string_view key_text, const Run& run) {
    if (!run.result.ok()) return;
    Key key{std::string(part), qent_core::quant::sha256(key_text)};
    std::lock_guard<std::mutex> g(map_mu_);
    auto it = slots_.find(key);
    if (it != slots_.end()) {
        std::lock_guard<std::mutex> s(it->second->mu);
        if (!it->second->run) return;  // its first call is still running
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
    Memo::Key key{std::string(part), qent_core::quant::sha256(text)};
    auto [slot, first] = memo_.claim(std::move(key));

    std::optional<Memo::Outcome> got;
    if (first) {
        Run run{qent_core::err(CallError{}), 0};
        try {
            if (!same) text = qent_core::json::to_string(request);
            run = runner_.run(part, request, text);
        } catch (...) {
            run = Run{qent_core::err(CallError{std::string(part), {},
                                               "the call panicked: " +
                                                   panic_message(std::current_exception()),
                                               {}}),
                      0};
        }
        got = share(std::move(run));
        {
            std::lock_guard<std::mutex> g(slot->mu);
            slot->run = got;
        }
        slot->cv.notify_all();
    } else {
        std::unique_lock<std::mutex> g(slot->mu);
        slot->cv.wait(g, [s = slot.get()] { return s->run.has_value(); });
        got = slot->run;
    }
    bool cached = !first;
    bool ok = got->result.ok();
    memo_.record(CallRecord{std::string(part), got->ms, cached, ok});
    slot.reset();
    if (ok) {
        log_.push(part, got->ms, true, cached, via_);
        return Called{std::move(got->result).value(), got->ms, cached};
    }
    log_.push(part, ms_since(t0), false, false, via_);
    return qent_core::err(std::move(got->result).error());
}

}  // namespace transformer_kolu::viz::parts
