/*
 * Two test doubles for the visualizer's parts layer. ScriptedRunner implements Runner by
 * forwarding each run to a script and counting starts per part under a mutex. ScriptedParts
 * implements Parts by forwarding each call to a script and counting calls atomically. The helpers
 * answer, failed and called build the values those scripts return, with 5 as the default ms.
 */
#pragma once
// Stand-ins for the visualizer's lower layers: a Runner and a Parts whose answers a test scripts.
//
//   kolu_test::ScriptedRunner runner([](std::string_view part, const Value& args) {
//       return kolu_test::answer({{"y", {1.0, 2.0}}});
//   });
//   runner.started("softmax")   // how many times the runner was asked to run softmax
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "viz/parts/mod.hpp"

namespace kolu_test {

using transformer_kolu::viz::parts::CallError;
using transformer_kolu::viz::parts::Run;
using Value = qent_core::json::Value;

inline Run answer(Value v, uint64_t ms = 5) { return Run{std::move(v), ms}; }
inline Run failed(std::string part, std::string status, uint64_t ms = 5) {
    // The second field holds {"prog"}, the program name that ScriptedRunner::argv also puts first.
    return Run{qent_core::err(CallError{std::move(part), {"prog"}, std::move(status), {}}), ms};
}

class ScriptedRunner : public transformer_kolu::viz::parts::Runner {
public:
    using Script = std::function<Run(std::string_view part, const Value& args)>;
    explicit ScriptedRunner(Script s, std::set<std::string> declared = {})
        : script_(std::move(s)), declared_(std::move(declared)) {}

    Run run(std::string_view part, const Value& args, std::string_view) override {
        {
            std::lock_guard<std::mutex> g(mu_);
            ++started_[std::string(part)];
        }
        return script_(part, args);
    }
    bool declared(std::string_view part) const override {
        // With an empty set, every part except "story" and "build" is declared; a non-empty set
        // declares exactly its members.
        return declared_.empty() ? part != "story" && part != "build"
                                 : declared_.count(std::string(part)) > 0;
    }
    std::vector<std::string> argv(std::string_view part) const override {
        // An undeclared part gets an empty argv.
        if (!declared(part)) return {};
        return {"prog", std::string(part)};
    }
    int started(const std::string& part) const {
        std::lock_guard<std::mutex> g(mu_);
        auto it = started_.find(part);
        return it == started_.end() ? 0 : it->second;
    }
    int started_total() const {
        std::lock_guard<std::mutex> g(mu_);
        int n = 0;
        for (const auto& [k, v] : started_) n += v;
        return n;
    }

private:
    Script script_;
    std::set<std::string> declared_;
    mutable std::mutex mu_;
    std::map<std::string, int> started_;
};

// A Parts over a script, recording nothing.
class ScriptedParts : public transformer_kolu::viz::parts::Parts {
public:
    using Script = std::function<transformer_kolu::viz::parts::CallResult(std::string_view,
                                                                          const Value&)>;
    explicit ScriptedParts(Script s, std::set<std::string> declared = {})
        : script_(std::move(s)), declared_(std::move(declared)) {}
    transformer_kolu::viz::parts::CallResult call(std::string_view part,
                                                  const Value& request) override {
        // Counted even for undeclared parts, since call never consults declared().
        calls_.fetch_add(1);
        return script_(part, request);
    }
    bool declared(std::string_view part) const override {
        // Unlike ScriptedRunner, an empty set here declares nothing.
        return declared_.count(std::string(part)) > 0;
    }
    // Always empty; count() is the only tally of calls.
    std::vector<transformer_kolu::viz::parts::CallRecord> calls() const override { return {}; }
    int count() const { return calls_.load(); }

private:
    Script script_;
    std::set<std::string> declared_;
    std::atomic<int> calls_{0};
};

inline transformer_kolu::viz::parts::CallResult called(Value v, uint64_t ms = 5) {
    return transformer_kolu::viz::parts::Called{std::move(v), ms, false};
}

}  // namespace kolu_test
