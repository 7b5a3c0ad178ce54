// The "ch4" block end to end on a small model: the fast test participant's parts through the real
// runner, memo and block runner; call counts, batch order, kernel requests; configuration, prompt
// and answer-shape failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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

    // dim is 4 × heads, giving heads 4 wide. The model is written to a file and loaded into an
    // in-process kernel.
    explicit World(size_t layers = 2, size_t heads = 5, size_t kv_heads = 5, size_t seq = 256) {
        kolu_test::ModelSpec shape;
        shape.config = {4 * heads, 8, layers, heads, kv_heads, 32, seq, true};
        shape.seed = 11;
        kolu_test::write_q4_file(model, shape);
        kernel = kernel::Kernel::load(model.string(), std::nullopt).value();
    }
    // The fast participant, every part, `variants` as in write_fast_participant.
    std::shared_ptr<parts::Participant> participant(
        const std::map<std::string, std::vector<std::string>>& variants = {}) const {
        // Writes the fast participant into the temp directory and reads its manifest back, so the
        // real runner launches it as a child process.
        fs::create_directories(dir.path() / "kolu");
        kolu_test::write_fast_participant(dir.path(), variants);
        auto manifest = runner::manifest_at(dir.path()).value();
        launch::ChildEnv env{kolu_test::tool_path(), model, std::nullopt, true};
        return std::make_shared<parts::Participant>(manifest, dir.path() / "kolu", env, 4, 1.0);
    }
};

Value prompt_of(size_t n) {
    Value tokens = Value::array();
    // Ids are 1, then 3 + i, so four tokens give 1, 4, 5, 6.
    for (size_t i = 0; i < n; ++i) tokens.push_back({{"id", i == 0 ? 1 : 3 + i}, {"piece", "p"}});
    return {{"prompt", {{"tokens", tokens}}}};
}

// Records which part each call went to, in order, and passes it on.
class Recording final : public parts::Parts {
public:
    explicit Recording(parts::Parts& inner) : inner_(inner) {}
    // Records the part name under the mutex before forwarding, so order() can be read while calls
    // are made.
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

// Each run gets a fresh memo and log, so no answer is carried between runs. Recording wraps the
// cache, so it sees every request, including ones the memo answers.
Ran run_ch4(const World& w, parts::Runner& runner, size_t n) {
    parts::Memo memo;
    parts::CallLog log;
    parts::Cached cached(runner, memo, log, "ch4");
    Recording rec(cached);
    auto r = data::run_block(rec, *w.kernel, "p", "ch4", {{}, prompt_of(n)});
    return {std::move(r), rec.order()};
}

uint64_t count_of(const Value& calls, const char* part) {
    // The second entry of a part's pair is its call count; a part never called counts 0.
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
        // With 2 layers and 4 tokens, rope totals 8 + 16 + 2 × 256 = 536, attention_head totals 2
        // × 2 × 4 × 5 = 80, and kernel requests total 1 + 6 × 2 = 13.
        EXPECT_EQ(count_of(calls, "rope"), L * n + n * n + 2 * S);
        EXPECT_EQ(count_of(calls, "mha"), L);
        EXPECT_EQ(count_of(calls, "attention_head"), 2 * L * n * H);
        EXPECT_EQ(data.at("ch4").at("calls"), calls);
        EXPECT_EQ(data.at("ch4").at("kernel_requests"), 1 + 6 * L);

        // block calls, then the rmsnorm batch, then rope and mha, then attention_head.
        auto phase = [](const std::string& p) {
            // rope, mha and any other part share phase 2. The loop only requires phases never to
            // decrease along the recorded order.
            return p == "block" ? 0 : p == "rmsnorm" ? 1 : p == "attention_head" ? 3 : 2;
        };
        for (size_t i = 1; i < r.order.size(); ++i)
            ASSERT_LE(phase(r.order[i - 1]), phase(r.order[i])) << i << " " << r.order[i];

        const Value& verify = data.at("verify");
        EXPECT_EQ(verify,
                  Value({{"attention_probe", true}, {"ch4_checks", true}, {"mha_merge", true}}))
            << data.at("ch4").at("checks").dump();
        EXPECT_EQ(data.at("ch4").at("layers").size(), L);
        EXPECT_EQ(data.at("ch4").at("ids"), Value({1, 4, 5, 6}));
        // ch4 reports 17 named checks; ids come from prompt_of(4).
        EXPECT_EQ(data.at("ch4").at("checks").size(), 17u);
    }
}

// Passes calls on and rewrites the answers of one part, past the runner's own answer checks.
class Tamper final : public parts::Parts {
public:
    using Edit = std::function<void(const Value& request, Value& answer)>;
    Tamper(parts::Parts& inner, std::string part, Edit edit)
        : inner_(inner), part_(std::move(part)), edit_(std::move(edit)) {}
    parts::CallResult call(std::string_view part, const Value& request) override {
        auto r = inner_.call(part, request);
        // Only successful answers of the one named part are edited.
        if (r && part == part_) edit_(request, r->edit());
        return r;
    }
    bool declared(std::string_view part) const override { return inner_.declared(part); }
    std::vector<parts::CallRecord> calls() const override { return inner_.calls(); }

private:
    parts::Parts& inner_;
    std::string part_;
    Edit edit_;
};

// Treats a request whose first v starts with 1.0 as a one-hot probe.
bool one_hot(const Value& request) { return request.at("vs").at(0).at(0) == 1.0; }

data::BlockRun run_tampered(const World& w, parts::Runner& runner, const char* part,
                            const Tamper::Edit& edit) {
    parts::Memo memo;
    parts::CallLog log;
    parts::Cached cached(runner, memo, log, "ch4");
    Tamper tamper(cached, part, edit);
    return data::run_block(tamper, *w.kernel, "p", "ch4", {{}, prompt_of(4)});
}

// A wrong count of rows or numbers is charged to the part that answered. A row or number replaced
// by text is charged to "app" instead.
TEST(Ch4Block, AnswersOfTheWrongShapeAreChargedToTheirPart) {
    World w(2);
    auto runner = w.participant();
    struct Case {
        const char* part;
        Tamper::Edit edit;
        CallError error;
    };
    const Case cases[] = {
        {"block",
         [](const Value&, Value& a) { a["ys"].erase(3); },
         {"block", {}, "\"ys\" has 3 rows, expected 4 (one per row of xs)", {}}},
        {"block",
         [](const Value&, Value& a) { a.erase("ys"); },
         {"block", {}, "\"ys\" must be an array of rows", {}}},
        {"rmsnorm",
         [](const Value&, Value& a) { a["y"].erase(19); },
         {"rmsnorm", {}, "\"y\" has 19 numbers, expected 20", {}}},
        {"rope",
         [](const Value&, Value& a) { a["k"].push_back(1.0); },
         {"rope", {}, "\"k\" has 21 numbers, expected 20", {}}},
        {"mha",
         [](const Value&, Value& a) { a["ys"].push_back(a["ys"][0]); },
         {"mha", {}, "\"ys\" has 5 rows, expected 4 (one per row of xs)", {}}},
        {"mha",
         [](const Value&, Value& a) { a["ys"][1] = "row"; },
         {"app", {}, "an answer has no rows under \"ys\"", {}}},
        {"attention_head",
         [](const Value& r, Value& a) {
             // Probe requests are left alone, so the failure comes from an ordinary head call.
             if (!one_hot(r)) a["y"].erase(3);
         },
         {"attention_head", {}, "\"y\" has 3 numbers, expected 4", {}}},
        {"attention_head",
         [](const Value& r, Value& a) {
             if (!one_hot(r)) a["y"][0] = "x";
         },
         {"app", {}, "an answer has no numbers under \"y\"", {}}},
    };
    for (const auto& c : cases) {
        auto r = run_tampered(w, *runner, c.part, c.edit);
        ASSERT_FALSE(r.outcome.ok()) << c.part;
        EXPECT_EQ(r.outcome.error(), c.error) << c.part;
    }
}

TEST(Ch4Block, ProbeAnswersBeyondThePositionAreChecked) {
    World w(1);
    auto runner = w.participant();
    struct Case {
        const char* name;
        Tamper::Edit edit;
        std::vector<std::string> fails;
    };
    const Case cases[] = {
        // The weight a head gives a key after the position cannot be seen by a causal head.
        {"a weight beyond the position",
         [](const Value& r, Value& a) {
             // A probe with 2 values gets a stray weight in y[3], outside the range of a causal
             // head at that position.
             if (one_hot(r) && r.at("vs").size() == 2) a["y"][3] = 1e-3;
         },
         {"probe_tail"}},
        // Fewer weights than keys: w is what there is, nothing is left for the tail.
        {"fewer weights than keys",
         [](const Value& r, Value& a) {
             if (one_hot(r) && r.at("vs").size() == 3) a["y"] = Value::array({1.0});
         },
         {"softmax_scores_vs_w", "sum_wv_vs_y"}},
    };
    for (const auto& c : cases) {
        auto r = run_tampered(w, *runner, "attention_head", c.edit);
        ASSERT_TRUE(r.outcome.ok()) << c.name << ": " << r.outcome.error().status;
        const Value& data = r.outcome.value();
        // The run still succeeds. Only the probe flags fail; the mha merge is untouched.
        EXPECT_EQ(data.at("verify").at("attention_probe"), false) << c.name;
        EXPECT_EQ(data.at("verify").at("ch4_checks"), false) << c.name;
        EXPECT_EQ(data.at("verify").at("mha_merge"), true) << c.name;
        std::vector<std::string> failed;
        for (const auto& [name, v] : data.at("ch4").at("checks").items())
            if (std::find(c.fails.begin(), c.fails.end(), name) != c.fails.end())
                failed.push_back(name);
        EXPECT_EQ(failed, c.fails) << c.name << " " << data.at("ch4").at("checks").dump();
        // probe_tail reports the stray weight itself, 1e-3, and 0 when there is none.
        EXPECT_EQ(data.at("ch4").at("checks").at("probe_tail"),
                  c.fails[0] == "probe_tail" ? Value(1e-3) : Value(0.0))
            << c.name;
    }
}

TEST(Ch4Block, ModelsAndPromptsItCannotDraw) {
    const std::string shape_error =
        "chapter 4 draws one key per head, head 4 and positions up to 254: this model has ";
    struct Case {
        size_t layers, heads, kv_heads, seq, n;
        std::string status;
    };
    // The model must have 5 heads and 5 key heads of width 4, and at least 255 positions. The
    // prompt must have 2 to 4 tokens, matching the 4-wide one-hot probes.
    const Case cases[] = {
        {1, 4, 4, 256, 2, shape_error + "1 layers, dim 16, 4 heads, 4 key heads and 256 positions"},
        {1, 6, 3, 256, 2, shape_error + "1 layers, dim 24, 6 heads, 3 key heads and 256 positions"},
        {1, 5, 5, 254, 2, shape_error + "1 layers, dim 20, 5 heads, 5 key heads and 254 positions"},
        {1, 5, 5, 255, 1,
         "chapter 4 follows a token's q against the k of the one before it: the prompt has 1 "
         "token"},
        {1, 5, 5, 255, 5,
         "chapter 4 probes a head's weights with one-hot values 4 wide: the prompt has 5 tokens"},
    };
    for (const auto& c : cases) {
        World w(c.layers, c.heads, c.kv_heads, c.seq);
        // Every call fails, and count() staying 0 shows each refusal happens before any part is
        // called.
        kolu_test::ScriptedParts none([](std::string_view, const Value&) -> parts::CallResult {
            return qent_core::err(CallError{"x", {}, "no call is expected", {}});
        });
        data::Shared shared;
        // Ids 1..n, with the same piece for every token.
        for (size_t i = 0; i < c.n; ++i) shared.ids.push_back(1 + i);
        shared.pieces.assign(c.n, "p");
        auto r = data::ch4::build(data::Ctx{none, *w.kernel, "p"}, shared);
        ASSERT_FALSE(r.ok()) << c.status;
        EXPECT_EQ(r.error(), (CallError{"app", {}, c.status, {}}));
        EXPECT_EQ(none.count(), 0);
    }
}

}  // namespace
