#pragma once
// The per-prompt memo: each distinct (part, request) runs at most once per prompt run; callers of
// a call that is running wait for it and share its outcome, failures included.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qent_core/quant.hpp"
#include "viz/parts/mod.hpp"

namespace transformer_kolu::viz::parts {

class Memo {
public:
    // A call's outcome as the memo keeps it: the answer shared by every caller.
    struct Outcome {
        qent_core::Result<std::shared_ptr<const Value>, CallError> result;
        uint64_t ms = 0;
    };
    // A memo entry: empty while its first caller runs it, then filled for good; or given up
    // (its first caller's call was refused), when its waiters claim the key again.
    struct Slot {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<Outcome> run;
        bool given_up = false;
    };
    // (part name, SHA-256 of the request's key text). The request itself is never kept.
    using Key = std::pair<std::string, qent_core::quant::Digest>;

    Memo() = default;
    Memo(const Memo&) = delete;
    Memo& operator=(const Memo&) = delete;

    // Offers a run made outside the memo (the page's own call). Only a success is kept, and never
    // over a slot whose first call is still running.
    void store(std::string_view part, std::string_view key_text, const Run& run);

    // The slot of a key and whether this caller made it (and so must run the call and fill it).
    std::pair<std::shared_ptr<Slot>, bool> claim(Key key);
    // The first caller's call was refused: the key leaves the map (the next caller runs it anew)
    // and the slot's waiters are woken to claim it again.
    void give_up(const Key& key, const std::shared_ptr<Slot>& slot);
    void record(CallRecord r);
    std::vector<CallRecord> records() const;

private:
    mutable std::mutex map_mu_;
    std::map<Key, std::shared_ptr<Slot>> slots_;
    mutable std::mutex records_mu_;
    std::vector<CallRecord> records_;
};

// One block's view of its prompt run's memo.
class Cached final : public Parts {
public:
    // With a `stop`, calls of work given up are refused while they wait and their programs
    // stopped; a refused call leaves nothing in the memo, the records or the log.
    Cached(Runner& runner, Memo& memo, CallLog& log, std::string via, const Stop* stop = nullptr)
        : runner_(runner), memo_(memo), log_(log), via_(std::move(via)), stop_(stop) {}

    CallResult call(std::string_view part, const Value& request) override;
    bool declared(std::string_view part) const override;
    // Every call of the prompt run so far, all blocks included.
    std::vector<CallRecord> calls() const override;

private:
    Runner& runner_;
    Memo& memo_;
    CallLog& log_;
    std::string via_;
    const Stop* stop_;
};

}  // namespace transformer_kolu::viz::parts
