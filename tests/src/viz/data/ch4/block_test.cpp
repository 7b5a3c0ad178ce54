// The "ch4" block end to end on a small model: the fast test participant's parts through the real
// runner, memo and block runner; call counts, batch order, kernel requests; configuration, prompt
// and answer-shape failures.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runner.hpp"
#include "support/fast_participant.hpp"
#include "support/model_writer.hpp"
#include "support/tmpdir.hpp"
#include "support/viz_fakes.hpp"
#include "viz/data/ch4/mod.hpp"
#include "viz/data/mod.hpp"
#include "viz/parts/memo.hpp"
#include "viz/parts/participant.hpp"

namespace {

namespace fs = std::filesystem;
using namespace transformer_kolu;
using namespace transformer_kolu::viz;
using parts::CallError;
using parts::Value;

// dim 20, 5 heads of 4, 256 positions: the smallest shape the chapter draws.
struct World {
    kolu_test::TempDir dir;
    fs::path model = dir.path() / "model.q4";
    std::shared_ptr<kernel::Kernel> kernel;

    explicit World(size_t layers = 2, size_t heads = 5, size_t kv_heads = 5, size_t seq = 256) {
        kolu_test::ModelSpec spec;
        spec.config = {4 * heads, 8, layers, heads, kv_heads, 32, seq, true};
        spec.seed = 11;
        kolu_test::write_q4_file(model, spec);
        kernel = kernel::Kernel::load(model.string(), std::nullopt).value();
    }
    // The fast participant, every part, `variants` as in write_fast_participant.
    std::shared_ptr<parts::Participant> participant(
        const std::map<std::string, std::vector<std::string>>& variants = {}) const {
        fs::create_directories(dir.path() / "kolu");
        kolu_test::write_fast_participant(dir.path(), variants);
        auto manifest = runner::manifest_at(dir.path()).value();
        launch::ChildEnv env{kolu_test::tool_path(), model, std::nullopt, true};
        return std::make_shared<parts::Participant>(manifest, dir.path() / "kolu", env, 4, 1.0);
    }
};

Value prompt_of(size_t n) {
    Value tokens = Value::array();
    for (size_t i = 0; i < n; ++i) tokens.push_back({{"id", i == 0 ? 1 : 3 + i}, {"piece", "p"}});
    return {{"prompt", {{"tokens", tokens}}}};
}

// Records which part each call went to, in order, and passes it on.
class Recording final : public parts::Parts {
public:
    explicit Recording(parts::Parts& inner) : inner_(inner) {}
    parts::CallResult call(std::string_view part, const Value& request) override {
        {
            std::lock_guard<std::mutex> g(mu_);
            order_.emplace_back(part);
        }
        return inner_.call(part, request);
    }
    bool declared(std::string_view part) const override { return inner_.declared(part); }
    std::vector<parts::CallRecord> calls() const override { return inner_.calls(); }
    std::vector<std::string> order() const {
        std::lock_guard<std::mutex> g(mu_);
        return order_;
    }

private:
    parts::Parts& inner_;
    mutable std::mutex mu_;
    std::vector<std::string> order_;
};

struct Ran {
    data::BlockRun run;
    std::vector<std::string> order;
};

Ran run_ch4(const World& w, parts::Runner& runner, size_t n) {
    parts::Memo memo;
    parts::CallLog log;
    parts::Cached cached(runner, memo, log, "ch4");
    Recording rec(cached);
    auto r = data::run_block(rec, *w.kernel, "p", "ch4", {{}, prompt_of(n)});
    return {std::move(r), rec.order()};
}

uint64_t count_of(const Value& calls, const char* part) {
    return calls.contains(part) ? calls.at(part).at(1).get<uint64_t>() : 0;
}

TEST(Ch4Block, SmallModelCallsKernelRequestsAndBatchOrder) {
    for (size_t layers : {1, 2}) {
        World w(layers);
        auto runner = w.participant();
        const uint64_t n = 4, L = layers, H = 5, S = 256;
        auto r = run_ch4(w, *runner, n);
        ASSERT_TRUE(r.run.outcome.ok()) << r.run.outcome.error().status;
        const Value& data = r.run.outcome.value();
        const Value& calls = r.run.calls;
        EXPECT_EQ(count_of(calls, "block"), L - 1);
        EXPECT_EQ(count_of(calls, "rmsnorm"), L * n);
        EXPECT_EQ(count_of(calls, "rope"), L * n + n * n + 2 * S);
        EXPECT_EQ(count_of(calls, "mha"), L);
        EXPECT_EQ(count_of(calls, "attention_head"), 2 * L * n * H);
        EXPECT_EQ(data.at("ch4").at("calls"), calls);
        EXPECT_EQ(data.at("ch4").at("kernel_requests"), 1 + 6 * L);

        // block calls, then the rmsnorm batch, then rope and mha, then attention_head.
        auto phase = [](const std::string& p) {
            return p == "block" ? 0 : p == "rmsnorm" ? 1 : p == "attention_head" ? 3 : 2;
        };
        for (size_t i = 1; i < r.order.size(); ++i)
            ASSERT_LE(phase(r.order[i - 1]), phase(r.order[i])) << i << " " << r.order[i];

        const Value& verify = data.at("verify");
        EXPECT_EQ(verify, Value({{"attention_probe", true}, {"ch4_checks", true}, {"mha_merge", true}}))
            << data.at("ch4").at("checks").dump();
        EXPECT_EQ(data.at("ch4").at("layers").size(), L);
        EXPECT_EQ(data.at("ch4").at("ids"), Value({1, 4, 5, 6}));
        EXPECT_EQ(data.at("ch4").at("checks").size(), 17u);
    }
}

}  // namespace
