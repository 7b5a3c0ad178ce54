#pragma once
// What chapter 3's tests run on: a small model of at least four layers with its in-process kernel,
// and a participant answering in-process with the reference arithmetic, optionally as a
// known-wrong variant per part and with its answers bent by the test.
//
//   ch3_test::World w;                                  // dim 16, hidden 32, 4 layers
//   ch3_test::ReferenceParts parts(w.model);            // every part right
//   auto out = ch3::build(w.ctx(parts), {{1, 50, 72}, {}, {}});
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qent_core/json.hpp"
#include "reference.hpp"
#include "support/model_writer.hpp"
#include "support/tmpdir.hpp"
#include "viz/data/shared.hpp"
#include "viz/kernel.hpp"

namespace ch3_test {

namespace fs = std::filesystem;
namespace ref = transformer_kolu::reference;
namespace viz = transformer_kolu::viz;
using qent_core::json::Value;

inline kolu_test::ModelSpec small_model(size_t layers = 4) {
    kolu_test::ModelSpec shape;
    shape.config = {16, 32, layers, 2, 2, 300, 32, true};
    shape.group_size = 4;
    shape.seed = 11;
    shape.scale = 4.0f;
    return shape;
}

struct World {
    kolu_test::TempDir dir;
    fs::path model;
    std::shared_ptr<viz::kernel::Kernel> kernel;

    explicit World(const kolu_test::ModelSpec& shape = small_model()) : World(kolu_test::write_q4(shape)) {}
    explicit World(const std::string& bytes) : model(dir / "model.q4") {
        kolu_test::write_file(model, bytes);
        kernel = viz::kernel::Kernel::load(model.string(), std::nullopt).value();
    }
    viz::data::Ctx ctx(viz::parts::Parts& parts) const { return viz::data::Ctx{parts, *kernel, ""}; }
};

// The participant the tests script: each part answered by the reference arithmetic (as `variants`
// says), then handed to `edit`, which may change the answer or return a failure status. Where the
// reference refuses the request the edit gets a null answer; left null, the refusal is the
// failure. `nth` counts the part's calls from 0 in the order they are answered.
class ReferenceParts : public viz::parts::Parts {
public:
    using Edit = std::function<std::optional<std::string>(std::string_view part, size_t nth,
                                                          const Value& request, Value& answer)>;
    explicit ReferenceParts(const fs::path& model, std::map<std::string, ref::Mutation> variants = {},
                            Edit edit = {})
        : weights_(model.string(), std::nullopt), variants_(std::move(variants)), edit_(std::move(edit)) {}

    viz::parts::CallResult call(std::string_view part, const Value& request) override {
        // One call at a time: the reference's weights load on first use.
        std::lock_guard<std::mutex> g(mu_);
        const size_t nth = counts_[std::string(part)]++;
        auto v = variants_.find(std::string(part));
        auto text = ref::answer(part, v == variants_.end() ? ref::Mutation{} : v->second, request, weights_);
        Value answer = text ? qent_core::json::parse(*text).value() : Value(nullptr);
        if (edit_)
            if (auto status = edit_(part, nth, request, answer)) return qent_core::err(failure(part, *status));
        if (answer.is_null()) return qent_core::err(failure(part, text ? std::string("no answer") : text.error()));
        return viz::parts::Called{std::move(answer), 2, false};
    }
    bool declared(std::string_view) const override { return true; }
    std::vector<viz::parts::CallRecord> calls() const override { return {}; }

    size_t count(const std::string& part) const {
        std::lock_guard<std::mutex> g(mu_);
        auto it = counts_.find(part);
        return it == counts_.end() ? 0 : it->second;
    }
    size_t total() const {
        std::lock_guard<std::mutex> g(mu_);
        size_t n = 0;
        for (const auto& [k, c] : counts_) n += c;
        return n;
    }

    static viz::parts::CallError failure(std::string_view part, std::string status) {
        return viz::parts::CallError{std::string(part), {"prog"}, std::move(status), {}};
    }

private:
    ref::Weights weights_;
    std::map<std::string, ref::Mutation> variants_;
    Edit edit_;
    mutable std::mutex mu_;
    std::map<std::string, size_t> counts_;
};

}  // namespace ch3_test
