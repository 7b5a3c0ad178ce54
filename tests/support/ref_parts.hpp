#pragma once
// An in-process participant for block builders: every part answered by the tool's reference
// arithmetic on a model file, with a hook that lets a test break any answer on its way back.
//
//   kolu_test::RefParts parts(model_path, tokenizer_path);        // declares all eleven parts
//   parts.edit = [](std::string_view part, const Value& request, Value& answer)
//       -> std::optional<CallError> { if (part == "sample") answer["id"] = 0; return {}; };
//   parts.count("forward");                                     // calls made so far
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "reference.hpp"
#include "viz/parts/mod.hpp"

namespace kolu_test {

class RefParts final : public transformer_kolu::viz::parts::Parts {
public:
    using Value = qent_core::json::Value;
    using CallError = transformer_kolu::viz::parts::CallError;
    using Edit = std::function<std::optional<CallError>(std::string_view part, const Value& request,
                                                        Value& answer)>;

    // The eleven parts of the ladder.
    static std::set<std::string, std::less<>> all_parts();

    RefParts(std::string model_path, std::optional<std::string> tokenizer_path,
             std::set<std::string, std::less<>> declared = all_parts());

    // An undeclared part fails as the runner's would; a reference failure is charged to the part.
    // Calls are answered one at a time.
    transformer_kolu::viz::parts::CallResult call(std::string_view part,
                                                  const Value& request) override;
    bool declared(std::string_view part) const override;
    std::vector<transformer_kolu::viz::parts::CallRecord> calls() const override;
    size_t count(std::string_view part) const;
    // The requests made to one part, in call order.
    std::vector<Value> requests(std::string_view part) const;

    // Runs on every answer before it is returned: it may change the answer or fail the call.
    Edit edit;

private:
    mutable std::mutex mu_;
    transformer_kolu::reference::Weights weights_;
    std::set<std::string, std::less<>> declared_;
    std::vector<transformer_kolu::viz::parts::CallRecord> records_;
    std::vector<std::pair<std::string, Value>> requests_;
};

}  // namespace kolu_test
