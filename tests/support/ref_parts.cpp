/*
 * Answers block-builder part calls in process from reference arithmetic on model weights, which
 * are loaded once at construction. Each call logs its request, computes the answer as JSON text,
 * parses it, passes it through the optional edit hook and appends a record. All of this runs under
 * one mutex, so calls are serialized and the accessors read consistent logs.
 */
#include "support/ref_parts.hpp"

#include "runner.hpp"

namespace kolu_test {

namespace parts = transformer_kolu::viz::parts;

std::set<std::string, std::less<>> RefParts::all_parts() {
    std::set<std::string, std::less<>> out;
    // Every name in the runner's part table, so the default declares the same parts the runner
    // knows.
    for (const auto& p : transformer_kolu::runner::PARTS) out.emplace(p.name);
    return out;
}

RefParts::RefParts(std::string model_path, std::optional<std::string> tokenizer_path,
                   std::set<std::string, std::less<>> declared)
    : weights_(std::move(model_path), std::move(tokenizer_path)), declared_(std::move(declared)) {}

parts::CallResult RefParts::call(std::string_view part, const Value& request) {
    // Undeclared calls return before the lock is taken and leave no request or record behind.
    if (!declared(part)) return qent_core::err(parts::undeclared(part));
    std::lock_guard lock(mu_);
    requests_.emplace_back(std::string(part), request);
    // A failed call is still recorded, with a final flag of false, while a successful one ends
    // with true.
    auto fail = [&](std::string status) -> parts::CallResult {
        records_.push_back({std::string(part), 0, false, false});
        return qent_core::err(CallError{std::string(part), {}, std::move(status), {}});
    };
    auto text = transformer_kolu::reference::answer(part, {}, request, weights_);
    if (!text) return fail(text.error());
    auto answer = qent_core::json::parse(*text);
    if (!answer) return fail(answer.error());
    // The hook sees only a parsed answer and may rewrite it in place; an error it returns replaces
    // the answer.
    if (edit) {
        if (auto e = edit(part, request, *answer)) {
            records_.push_back({std::string(part), 0, false, false});
            return qent_core::err(std::move(*e));
        }
    }
    records_.push_back({std::string(part), 0, false, true});
    return parts::Called{std::move(*answer), 0, false};
}

bool RefParts::declared(std::string_view part) const { return declared_.count(part) > 0; }

std::vector<parts::CallRecord> RefParts::calls() const {
    std::lock_guard lock(mu_);
    return records_;
}

size_t RefParts::count(std::string_view part) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& r : records_) n += r.part == part;
    return n;
}

std::vector<qent_core::json::Value> RefParts::requests(std::string_view part) const {
    std::lock_guard lock(mu_);
    std::vector<Value> out;
    for (const auto& [p, r] : requests_)
        if (p == part) out.push_back(r);
    return out;
}

}  // namespace kolu_test
