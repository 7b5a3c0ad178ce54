// The "ch2" block end to end on a small model: through the fast test participant, and through
// scripted answers for the failures and the call order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "reference.hpp"
#include "runner.hpp"
#include "support/fast_participant.hpp"
#include "support/kernel_world.hpp"
#include "support/model_writer.hpp"
#include "support/tmpdir.hpp"
#include "support/viz_fakes.hpp"
#include "viz/data/ch2/mod.hpp"
#include "viz/data/mod.hpp"
#include "viz/parts/memo.hpp"
#include "viz/parts/participant.hpp"

namespace {

namespace fs = std::filesystem;
using namespace transformer_kolu;
using namespace transformer_kolu::viz::data;
namespace json = qent_core::json;

using kolu_test::J;

struct World : kolu_test::KernelWorld {
    // The environment handed to launched participant processes: the tool binary plus this world's
    // model and tokenizer files.
    launch::ChildEnv env{kolu_test::tool_path(), files.model, files.tokenizer, true};

    // Creates the "kolu" directory, which `run_fast` passes to the Participant.
    World() { fs::create_directories(dir.path() / "kolu"); }

    // The greedy picks of the reference model after `ids`.
    std::vector<uint32_t> picks(std::vector<uint32_t> ids, size_t count) const {
        // Greedy continuation with the reference float math. Logits are widened to double for
        // `rank`, its first entry is taken as the pick, and each pick is appended so the next step
        // sees it.
        reference::F32Math math;
        std::vector<uint32_t> out;
        for (size_t i = 0; i < count; ++i) {
            auto logits = math.forward(kernel->checkpoint(), ids);
            std::vector<double> wide(logits.begin(), logits.end());
            out.push_back(static_cast<uint32_t>(rank(wide, 1).at(0)));
            ids.push_back(out.back());
        }
        return out;
    }
};

// Builds the two earlier blocks the ch2 builder reads: the prompt's tokens with empty pieces, and
// the steps whose `chosen` values are the greedy picks.
BlockRequest request_for(const std::vector<uint32_t>& ids, const std::vector<uint32_t>& picks) {
    BlockRequest r;
    Value tokens = Value::array();
    for (uint32_t id : ids) tokens.push_back(Value{{"id", id}, {"piece", ""}});
    r.blocks["prompt"] = Value{{"tokens", tokens}};
    Value steps = Value::array();
    for (uint32_t id : picks) steps.push_back(Value{{"chosen", id}});
    r.blocks["steps"] = Value{{"steps", steps}};
    return r;
}

struct Run {
    BlockRun block;
    // The total number of part calls, summed from the call summary's per-part counts.
    uint64_t calls = 0;
};

Run run_fast(World& w, const std::vector<uint32_t>& ids, const std::vector<uint32_t>& picks) {
    // Writes the fast participant into the world's directory, then reads the manifest from that
    // same directory.
    kolu_test::write_fast_participant(w.dir.path());
    auto manifest = runner::manifest_at(w.dir.path()).value();
    auto participant = std::make_shared<viz::parts::Participant>(manifest, w.dir.path() / "kolu", w.env, 4, 1.0);
    viz::parts::Memo memo;
    viz::parts::CallLog log;
    // Calls go through a Cached view, with a fresh Memo and CallLog on every run, tagged "ch2".
    viz::parts::Cached view(*participant, memo, log, "ch2");
    Run r{run_block(view, *w.kernel, "T", "ch2", request_for(ids, picks))};
    // The second element of each part's summary pair is its call count. Summing these over all
    // parts gives the total.
    for (const auto& [part, v] : r.block.calls.items()) r.calls += v.at(1).get<uint64_t>();
    return r;
}

TEST(Ch2Block, FastParticipantPassesEveryCheck) {
    World w;
    const std::vector<uint32_t> ids{1, 40, 41, 42};
    auto picks = w.picks(ids, 3);
    // Here n = 4 and L = 2, so 2·4 + 3·2 + 2 = 16 calls are expected.
    auto r = run_fast(w, ids, picks);
    ASSERT_TRUE(r.block.outcome.ok()) << r.block.outcome.error().status;
    const Value& data = r.block.outcome.value();
    EXPECT_EQ(data.at("verify"),
              J(R"({"ch21_causal":true,"ch22_pick_rank1":true,"ch22_tying":true,"ch23_row_dot":true})"));
    // 2n + 3L + 2 calls with L = 2.
    EXPECT_EQ(r.calls, 2 * 4 + 3 * 2 + 2u);
    // Each prompt row is the kernel's embedding row, to 5 decimals.
    const auto& prompt_rows = data.at("ch2").at("prompt_rows");
    ASSERT_EQ(prompt_rows.size(), 4u);
    // The kernel's own embedding serves as the truth, with each value rounded to 5 places as the
    // block rounds it.
    auto embedded = w.kernel->embed(ids).value();
    for (size_t p = 0; p < 4; ++p) {
        EXPECT_EQ(prompt_rows[p].at("id"), ids[p]);
        ASSERT_EQ(prompt_rows[p].at("row").size(), embedded[p].size());
        for (size_t j = 0; j < embedded[p].size(); ++j)
            EXPECT_EQ(prompt_rows[p].at("row")[j].get<double>(), round(5, embedded[p][j])) << p << " " << j;
    }
    EXPECT_EQ(prompt_rows[0].at("piece"), "<s>");
    // The path of a step holds L + 2 = 4 entries for this two-layer model.
    EXPECT_EQ(data.at("ch22").at("steps").at(0).at("path").size(), 4u);  // L + 2
    EXPECT_EQ(data.at("ch22").at("steps").at(0).at("pick").at("id"), picks[0]);
    // 300 rows less the labelled and same-direction ones: all of them drawn.
    const auto& cloud = data.at("ch22").at("cloud");
    EXPECT_LT(cloud.at("ids").size(), 300u);
    EXPECT_EQ(cloud.at("ids").size(), cloud.at("xyz").size());
    EXPECT_EQ(data.at("more").at("linear").at("rows").size(), 9u);

    // The same prompt gives the same data.
    auto again = run_fast(w, ids, picks);
    ASSERT_TRUE(again.block.outcome.ok());
    Value a = data, b = again.block.outcome.value();
    // Per-position `ms` timings differ between runs, so they are erased before the two outputs are
    // compared.
    for (Value* v : {&a, &b})
        for (auto& pos : v->at("ch21").at("positions")) pos.erase("ms");
    EXPECT_EQ(a, b);
}

// A participant answering from the reference arithmetic, scriptable per part.
struct Scripted {
    const viz::kernel::Kernel& kernel;
    std::mutex mu;
    std::vector<std::string> order;

    viz::parts::CallResult answer(std::string_view part, const Value& req) {
        {
            std::lock_guard<std::mutex> g(mu);
            order.emplace_back(part);
        }
        reference::F32Math math;
        const auto& ck = kernel.checkpoint();
        if (part == "forward") {
            auto ids = req.at("tokens").get<std::vector<uint32_t>>();
            auto logits = math.forward(ck, ids);
            return kolu_test::called(Value{{"logits", logits}});
        }
        if (part == "rmsnorm") {
            // Numbers only, padded to the gains' width: wrong rows are caught further on.
            auto g = req.at("g").get<std::vector<float>>();
            std::vector<float> x;
            for (const auto& v : req.at("x"))
                if (v.is_number()) x.push_back(v.get<float>());
            x.resize(g.size(), 1.0f);
            auto y = math.rmsnorm(x, g);
            return kolu_test::called(Value{{"y", y}});
        }
        if (part == "softmax") {
            auto x = req.at("x").get<std::vector<float>>();
            math.softmax(x);
            return kolu_test::called(Value{{"y", x}});
        }
        // block: the identity is enough for the shapes.
        return kolu_test::called(Value{{"ys", req.at("xs")}});
    }
};

TEST(Ch2Block, CallOrderAndCountForTwoIds) {
    World w;
    Scripted s{*w.kernel};
    kolu_test::ScriptedParts parts([&](std::string_view p, const Value& r) { return s.answer(p, r); });
    auto r = run_block(parts, *w.kernel, "T", "ch2", request_for({1, 40}, {41, 42}));
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.error().status;
    // L block calls, then 2n + L first-batch calls, then L + 2 softmax calls: 2n + 3L + 2.
    ASSERT_EQ(s.order.size(), 2 * 2 + 3 * 2 + 2u);
    EXPECT_EQ(s.order[0], "block");
    EXPECT_EQ(s.order[1], "block");
    // The six calls after the block calls form one batch whose order is not fixed, so they are
    // sorted first: 2n = 4 rmsnorm and L = 2 forward.
    std::vector<std::string> first(s.order.begin() + 2, s.order.begin() + 8);
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{"forward", "forward", "rmsnorm", "rmsnorm", "rmsnorm", "rmsnorm"}));
    for (size_t i = 8; i < s.order.size(); ++i) EXPECT_EQ(s.order[i], "softmax");
}

TEST(Ch2Block, CallCountsForEveryLayerCount) {
    // 2n + 3L + 2 calls: 24 for two ids and six layers. (Weights files hold at least one layer.)
    for (int32_t layers : {1, 6}) {
        kolu_test::TempDir dir;
        kolu_test::ModelSpec shape;
        shape.config = {8, 16, static_cast<size_t>(layers), 2, 2, 300, 32, true};
        shape.seed = 5;
        auto path = kolu_test::write_q4_file(dir.path() / "model.q4", shape);
        // The kernel is loaded with no tokenizer. The vocabulary of 300 comes from the weights
        // file.
        auto loaded = viz::kernel::Kernel::load(path.string(), std::nullopt);
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        auto kernel = *loaded;
        for (std::vector<uint32_t> ids : {std::vector<uint32_t>{1, 40}, std::vector<uint32_t>{1, 40, 7, 9, 11}}) {
            Scripted s{*kernel};
            kolu_test::ScriptedParts parts([&](std::string_view p, const Value& r) { return s.answer(p, r); });
            auto r = run_block(parts, *kernel, "T", "ch2", request_for(ids, {41, 42}));
            ASSERT_TRUE(r.outcome.ok()) << r.outcome.error().status;
            EXPECT_EQ(s.order.size(), 2 * ids.size() + 3 * layers + 2) << layers;
            EXPECT_EQ(std::count(s.order.begin(), s.order.end(), "block"), layers);
            // The path length follows the layer count: layers + 2.
            EXPECT_EQ(r.outcome->at("ch22").at("steps")[0].at("path").size(), layers + 2u);
        }
    }
}

TEST(Ch2Block, AnswerPassesOnAsItCame) {
    // A "ys" that is not rows goes to the next layer unchanged before the block stops.
    World w;
    Scripted s{*w.kernel};
    Value second;
    kolu_test::ScriptedParts parts([&](std::string_view p, const Value& r) {
        // Layer 0's bad answer bypasses `s`, so `s.order` records only the calls that come after
        // it.
        if (p == "block" && r.at("layer") == 0) return kolu_test::called(J(R"({"ys": 5})"));
        if (p == "block") second = r;
        return s.answer(p, r);
    });
    auto r = run_block(parts, *w.kernel, "T", "ch2", request_for({1, 40}, {41}));
    ASSERT_FALSE(r.outcome.ok());
    // Layer 1 receives the non-array `ys` as its `xs` exactly as given.
    EXPECT_EQ(second, J(R"({"layer": 1, "xs": 5})"));
    // The block stopped while the batch was built: no forward, rmsnorm or softmax call was made.
    EXPECT_EQ(s.order, (std::vector<std::string>{"block"}));
}

TEST(Ch2Block, FailuresAndWhoTheyAreChargedTo) {
    World w;
    struct Case {
        const char* name;
        // `change` returns a replacement answer for a call, or nullopt to use the reference
        // answer. `part` names whoever the failure is charged to.
        std::function<std::optional<Value>(std::string_view, const Value&)> change;
        std::vector<uint32_t> ids, picks;
        const char* part;
        std::string status;
    };
    const auto none = [](std::string_view, const Value&) -> std::optional<Value> { return std::nullopt; };
    // A wrong-shaped answer is charged to the part that gave it: forward, rmsnorm or block.
    // Problems found in the app's own inputs, or while indexing into an answer, are charged to
    // "app". A pick of 300 is outside rows 0..299.
    const Case cases[] = {
        {"no picks", none, {1, 40}, {}, "app", "chapter 2 needs 1.1's greedy picks: there are none"},
        {"a pick beyond the table", none, {1, 40}, {300, 2}, "app", "1.1's first pick, 300, is not a row"},
        {"a non-array ys stops the block at the batch",
         [](std::string_view p, const Value& r) -> std::optional<Value> {
             if (p == "block" && r.at("layer") == 0) return J(R"({"ys": 5})");
             return std::nullopt;
         },
         {1, 40}, {41, 42}, "app", "the ch2 block stopped: stage 1 holds 0 rows; position 1 needs row 1"},
        {"a short ys",
         [](std::string_view p, const Value& r) -> std::optional<Value> {
             if (p == "block" && r.at("layer") == 1) return Value{{"ys", Value::array({r.at("xs").at(0)})}};
             return std::nullopt;
         },
         {1, 40, 41}, {41, 42}, "app", "the ch2 block stopped: stage 2 holds 1 rows; position 2 needs row 2"},
        {"short logits",
         [](std::string_view p, const Value& r) -> std::optional<Value> {
             if (p == "forward") return J(R"({"logits":[1,2,3]})");
             return std::nullopt;
         },
         {1, 40}, {41, 42}, "forward", "\"logits\" has 3 numbers, expected 300: one per row of the table"},
        {"short logits of each prefix's own length: the first prefix's is the block's",
         [](std::string_view p, const Value& r) -> std::optional<Value> {
             // Each answer has as many logits as its prefix has tokens. The shortest prefix, of
             // length 1, supplies the reported error, giving "1 numbers".
             if (p == "forward") return Value{{"logits", std::vector<double>(r.at("tokens").size(), 0.5)}};
             return std::nullopt;
         },
         {1, 40, 41, 42, 43}, {41, 42}, "forward", "\"logits\" has 1 numbers, expected 300: one per row of the table"},
        {"a narrow final norm reaching the kernel",
         [](std::string_view p, const Value& r) -> std::optional<Value> {
             if (p == "rmsnorm") return J(R"({"y":[1,2,3]})");
             return std::nullopt;
         },
         {1, 40}, {41, 42}, "rmsnorm",
         "their final rmsnorm of the last position at stage 0: \"y\" has 3 numbers, expected 8: one per model dimension"},
        {"a narrow block row reaching the kernel",
         [](std::string_view p, const Value& r) -> std::optional<Value> {
             // In row 1, the string "x" is not counted, so the row has 2 numbers.
             if (p == "block" && r.at("layer") == 1) return J(R"({"ys":[[1,2],[3,"x",4]]})");
             return std::nullopt;
         },
         {1, 40}, {41, 42}, "block", "layer 1's \"ys\" row 1 has 2 numbers, expected 8: one per model dimension"},
        {"a short softmax",
         [](std::string_view p, const Value& r) -> std::optional<Value> {
             if (p == "softmax") return J(R"({"y":[0.5,0.5]})");
             return std::nullopt;
         },
         {1, 40}, {41, 42}, "app", "the ch2 block stopped: their softmax of lens row 0 has 2 values; index 41 is beyond it"},
        {"softmax without numbers",
         [](std::string_view p, const Value& r) -> std::optional<Value> {
             if (p == "softmax") return J(R"({"y":null})");
             return std::nullopt;
         },
         {1, 40}, {41, 42}, "app", "an answer has no numbers under \"y\""},
    };
    for (const auto& c : cases) {
        Scripted s{*w.kernel};
        kolu_test::ScriptedParts parts([&](std::string_view p, const Value& r) {
            if (auto v = c.change(p, r)) return kolu_test::called(*v);
            return s.answer(p, r);
        });
        auto r = run_block(parts, *w.kernel, "T", "ch2", request_for(c.ids, c.picks));
        ASSERT_FALSE(r.outcome.ok()) << c.name;
        EXPECT_EQ(r.outcome.error().part, c.part) << c.name;
        EXPECT_EQ(r.outcome.error().status, c.status) << c.name;
        // Scripted parts carry no argv, so an empty argv confirms the error was built by the block
        // rather than passed on from a participant.
        EXPECT_TRUE(r.outcome.error().argv.empty()) << c.name;
    }
}

TEST(Ch2Block, MissingInputsNameThePromptFirst) {
    World w;
    kolu_test::ScriptedParts parts([](std::string_view, const Value&) { return kolu_test::called(Value::object()); });
    Ctx ctx{parts, *w.kernel, "T"};
    struct Case {
        Shared shared;
        const char* status;
    };
    // A Shared is given as ids, pieces and picks. Missing ids are reported even when picks exist,
    // so the prompt is checked before the picks.
    const Case cases[] = {
        {Shared{}, "chapter 2 needs the prompt's tokens: there are none"},
        {Shared{{}, {}, {5}}, "chapter 2 needs the prompt's tokens: there are none"},
        {Shared{{1, 40}, {"", ""}, {}}, "chapter 2 needs 1.1's greedy picks: there are none"},
    };
    for (const auto& c : cases) {
        auto r = ch2::build(ctx, c.shared);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().part, "app");
        EXPECT_EQ(r.error().status, c.status);
    }
    // These input checks fail before any part is called.
    EXPECT_EQ(parts.count(), 0);
}

TEST(Ch2Block, AFailedCallEndsTheBlockWithItsOwnError) {
    World w;
    Scripted s{*w.kernel};
    kolu_test::ScriptedParts parts([&](std::string_view p, const Value& r) -> viz::parts::CallResult {
        if (p == "softmax") return qent_core::err(viz::parts::CallError{"softmax", {"py", "s.py"}, "TIMEOUT", {"late"}});
        return s.answer(p, r);
    });
    auto r = run_block(parts, *w.kernel, "T", "ch2", request_for({1, 40}, {41}));
    ASSERT_FALSE(r.outcome.ok());
    // A part's own CallError becomes the block's error unchanged, including its argv and stderr
    // tail, rather than being wrapped as "app".
    EXPECT_EQ(r.outcome.error().json(),
              J(R"({"part":"softmax","argv":["py","s.py"],"status":"TIMEOUT","stderr_tail":["late"]})"));
}

}  // namespace
