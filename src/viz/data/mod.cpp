#include "viz/data/mod.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "qent_core/text.hpp"

namespace transformer_kolu::viz::data {

using qent_core::err;

// ---- Dispatch -----------------------------------------------------------------------------------

namespace {

Outcome build(const Ctx& ctx, std::string_view name, const BlockRequest& request) {
    const Block* block = find_block(name);
    if (!block) return err(app_error("no block is called " + qent_core::text::debug_quoted(name)));
    // Only a block without needs ("prompt") builds from nothing; every other one is drawn for the
    // prompt's tokens, so a prompt block the page cannot draw stops it before its first call.
    Shared shared;
    if (!block->dependencies().empty()) {
        auto s = read_shared(request.blocks);
        if (!s) return err(std::move(s).error());
        shared = std::move(*s);
    }
    return block->build(ctx, shared, request);
}

}  // namespace

BlockRun run_block(parts::Parts& parts, const kernel::Kernel& kernel, std::string_view prompt,
                   std::string_view name, const BlockRequest& request) {
    // The builder sees only the Scoped view, so the envelope's "calls" are this block's own, even
    // when other blocks of the same run call through the same parts at the same time.
    Scoped scoped(parts);
    Ctx ctx{scoped, kernel, prompt};
    auto t0 = std::chrono::steady_clock::now();
    std::optional<Outcome> outcome;
    try {
        outcome.emplace(build(ctx, name, request));
    } catch (...) {
        // A builder's worker threads rethrow into it (see `each`), so this also catches what went
        // wrong on them: one bad answer ends one block, not the server.
        outcome.emplace(err(app_error("the " + std::string(name) + " block stopped: " +
                                      parts::panic_message(std::current_exception()))));
    }
    uint64_t ms = parts::ms_since(t0);
    return BlockRun{std::move(*outcome), calls_json(scoped), ms};
}

uint64_t expected(std::string_view name, uint64_t n) {
    const Block* block = find_block(name);
    return block ? block->calls.at(n) : 0;
}

Value block_json(std::string_view name, const Outcome& outcome, const Value& calls, uint64_t ms) {
    Value env = Value::object();
    env["calls"] = calls;
    env["ms"] = ms;
    env["name"] = std::string(name);
    env["ok"] = outcome.ok();
    if (outcome.ok()) {
        // The builder writes its checks into its data; the page reads them beside the data, so
        // they move up to the envelope and the data merges into the page's without them.
        Value data = outcome.value();
        Value verify = Value::object();
        if (data.is_object()) {
            auto it = data.find("verify");
            if (it != data.end()) {
                verify = std::move(*it);
                data.erase(it);
            }
        }
        env["data"] = std::move(data);
        env["verify"] = std::move(verify);
    } else {
        env["error"] = outcome.error().json();
    }
    return env;
}

// ---- Scoped -------------------------------------------------------------------------------------

parts::CallResult Scoped::call(std::string_view part, const Value& request) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = inner_.call(part, request);
    // A success reports the program's own time (a memo hit its original time); a failure has none,
    // so it is timed here.
    parts::CallRecord rec{std::string(part), r.ok() ? r->ms : parts::ms_since(t0),
                          r.ok() && r->cached, r.ok()};
    std::lock_guard<std::mutex> g(mu_);
    records_.push_back(std::move(rec));
    return r;
}

bool Scoped::declared(std::string_view part) const { return inner_.declared(part); }

std::vector<parts::CallRecord> Scoped::calls() const {
    std::lock_guard<std::mutex> g(mu_);
    return records_;
}

}  // namespace transformer_kolu::viz::data
