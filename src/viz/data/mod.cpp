#include "viz/data/mod.hpp"

#include <chrono>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "qent_core/text.hpp"
#include "viz/data/ch2/mod.hpp"
#include "viz/data/ch3/mod.hpp"
#include "viz/data/ch4/mod.hpp"
#include "viz/data/checks.hpp"
#include "viz/data/lens.hpp"
#include "viz/data/steps.hpp"

namespace transformer_kolu::viz::data {

using qent_core::err;
namespace json = qent_core::json;

CallError app_error(std::string message) { return CallError{"app", {}, std::move(message), {}}; }
CallError kernel_error(std::string message) {
    return CallError{"kernel", {}, std::move(message), {}};
}

// ---- Shared -------------------------------------------------------------------------------------

namespace {

constexpr size_t kMinTokens = 2, kMaxTokens = 16;  // BOS and 1 to 15 prompt tokens

using qent_core::json::member;

std::optional<uint32_t> id_of(const Value* v) {
    if (!v || !json::is_uint(*v)) return std::nullopt;
    auto n = json::as_u64(*v);
    if (!n || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(*n);
}

}  // namespace

Result<Shared, CallError> read_shared(const Value& blocks) {
    const Value* tokens = member(blocks, "prompt");
    tokens = tokens ? member(*tokens, "tokens") : nullptr;
    if (!tokens || !tokens->is_array()) return err(app_error("the prompt block has no tokens"));
    Shared s;
    for (const auto& t : *tokens) {
        auto id = id_of(member(t, "id"));
        if (!id) return err(app_error("the prompt block has a token without an id"));
        s.ids.push_back(*id);
        const Value* piece = member(t, "piece");
        s.pieces.push_back(piece && piece->is_string() ? piece->get<std::string>() : std::string());
    }
    size_t n = s.ids.size();
    if (n < kMinTokens || n > kMaxTokens)
        return err(app_error("the prompt is " + std::to_string(n == 0 ? 0 : n - 1) +
                             " tokens after <s>: the page draws prompts of " +
                             std::to_string(kMinTokens - 1) + " to " +
                             std::to_string(kMaxTokens - 1)));
    const Value* steps = member(blocks, "steps");
    steps = steps ? member(*steps, "steps") : nullptr;
    if (steps && steps->is_array())
        for (const auto& e : *steps)
            if (auto id = id_of(member(e, "chosen"))) s.picks.push_back(*id);
    return s;
}

// ---- Dispatch -----------------------------------------------------------------------------------

namespace {

struct Builder {
    std::string_view name;
    // Every builder but "prompt" first reads what the earlier blocks hold.
    Outcome (*build)(const Ctx&, const Shared&, const BlockRequest&);
};

const Builder kBuilders[] = {
    {"logits", [](const Ctx& c, const Shared& s, const BlockRequest&) { return shared::logits_block(c, s.ids); }},
    {"lens", [](const Ctx& c, const Shared& s, const BlockRequest&) { return shared::lens_block(c, s.ids); }},
    {"steps", [](const Ctx& c, const Shared& s, const BlockRequest&) { return shared::steps_block(c, s.ids); }},
    {"checks", [](const Ctx& c, const Shared& s, const BlockRequest& r) { return shared::checks_block(c, r.story, s.ids, s.picks); }},
    {"ch2", [](const Ctx& c, const Shared& s, const BlockRequest&) { return ch2::build(c, s); }},
    {"ch3", [](const Ctx& c, const Shared& s, const BlockRequest&) { return ch3::build(c, s); }},
    {"ch4", [](const Ctx& c, const Shared& s, const BlockRequest&) { return ch4::build(c, s); }},
};

Outcome build(const Ctx& ctx, std::string_view name, const BlockRequest& request) {
    if (name == "prompt") return shared::prompt_block(ctx);
    for (const auto& b : kBuilders) {
        if (b.name != name) continue;
        auto s = read_shared(request.blocks);
        if (!s) return err(std::move(s).error());
        return b.build(ctx, *s, request);
    }
    return err(app_error("no block is called " + qent_core::text::debug_quoted(name)));
}

}  // namespace

BlockRun run_block(parts::Parts& parts, const kernel::Kernel& kernel, std::string_view prompt,
                   std::string_view name, const BlockRequest& request) {
    Scoped scoped(parts);
    Ctx ctx{scoped, kernel, prompt};
    auto t0 = std::chrono::steady_clock::now();
    std::optional<Outcome> outcome;
    try {
        outcome.emplace(build(ctx, name, request));
    } catch (...) {
        outcome.emplace(err(app_error("the " + std::string(name) + " block stopped: " +
                                      parts::panic_message(std::current_exception()))));
    }
    uint64_t ms = parts::ms_since(t0);
    return BlockRun{std::move(*outcome), calls_json(scoped), ms};
}

uint64_t expected(std::string_view name, uint64_t n) {
    if (name == "prompt") return 1;
    if (name == "logits") return 2;
    if (name == "steps") return 72;
    if (name == "checks") return 11;
    if (name == "lens") return 16 * n + 6;
    if (name == "ch2") return 2 * n + 20;
    if (name == "ch3") return 3 * n + 5;
    if (name == "ch4") return 523 + (n + 84) * n;
    return 0;
}

Value calls_json(const parts::Parts& parts) {
    Value out = Value::object();
    std::map<std::string, std::pair<uint64_t, uint64_t>> sums;
    for (const auto& r : parts.calls()) {
        auto& [ms, count] = sums[r.part];
        ms = r.ms > std::numeric_limits<uint64_t>::max() - ms ? std::numeric_limits<uint64_t>::max()
                                                               : ms + r.ms;
        ++count;
    }
    for (const auto& [part, s] : sums) out[part] = Value::array({s.first, s.second});
    return out;
}

Value block_json(std::string_view name, const Outcome& outcome, const Value& calls, uint64_t ms) {
    Value env = Value::object();
    env["calls"] = calls;
    env["ms"] = ms;
    env["name"] = std::string(name);
    env["ok"] = outcome.ok();
    if (outcome.ok()) {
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
