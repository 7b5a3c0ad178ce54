// Chapter 3's block on the generated example course, through the real part runner and memo: the
// fast test participant and the course's Python participant pass every check in 3n + 5 calls; a
// participant whose ffn uses ReLU instead of SiLU fails "ffn_rebuilt", and the data shows where.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runner.hpp"
#include "support/fast_participant.hpp"
#include "support/tmpdir.hpp"
#include "viz/data/mod.hpp"
#include "viz/kernel.hpp"
#include "viz/parts/memo.hpp"
#include "viz/parts/participant.hpp"

namespace {

namespace fs = std::filesystem;
namespace viz = transformer_kolu::viz;
namespace runner = transformer_kolu::runner;
namespace launch = transformer_kolu::launch;
using qent_core::json::Value;

const fs::path COURSE = KOLU_EXAMPLE_COURSE;
const fs::path PARTICIPANT = fs::path(KOLU_TEST_SOURCE_DIR) / "course/participant/kolu";
const char* const kPrompt = "There was a big tree with";
// Part limits five times the usual: a Python part call can pass its 10 s on a loaded machine,
// and what is checked here is what the parts compute.
constexpr double kTimeoutScale = 5.0;

struct Course {
    fs::path model = COURSE / "model.q4";
    fs::path tokenizer = COURSE / "model/tokenizer.json";
    std::shared_ptr<viz::kernel::Kernel> kernel =
        viz::kernel::Kernel::load(model.string(), tokenizer.string()).value();

    // The prompt block's data for the default prompt, as the kernel's tokenizer splits it.
    Value prompt_block() const {
        auto [ids, pieces] = kernel->encoder()->tokens(kPrompt);
        Value tokens = Value::array();
        for (size_t i = 0; i < ids.size(); ++i) tokens.push_back(Value{{"id", ids[i]}, {"piece", pieces[i]}});
        return Value{{"tokens", tokens}};
    }

    // The ch3 block through the participant at `base`, four part programs at a time.
    viz::data::BlockRun ch3(const runner::Manifest& manifest, const fs::path& base) const {
        launch::ChildEnv env{kolu_test::tool_path(), model, tokenizer, true};
        viz::parts::Participant participant(manifest, base, env, 4, kTimeoutScale);
        viz::parts::Memo memo;
        viz::parts::CallLog log;
        viz::parts::Cached cached(participant, memo, log, "ch3");
        viz::data::BlockRequest request;
        request.blocks["prompt"] = prompt_block();
        return viz::data::run_block(cached, *kernel, kPrompt, "ch3", request);
    }
};

runner::Manifest fast(const std::map<std::string, std::vector<std::string>>& variants = {}) {
    runner::Manifest m;
    for (const auto& part : kolu_test::ladder_parts()) {
        std::vector<std::string> argv{kolu_test::fast_part_path().string(), part};
        auto v = variants.find(part);
        if (v != variants.end()) argv.insert(argv.end(), v->second.begin(), v->second.end());
        m[part] = argv;
    }
    return m;
}

uint64_t total_calls(const Value& calls) {
    uint64_t n = 0;
    for (const auto& [part, v] : calls.items()) n += v[1].get<uint64_t>();
    return n;
}

void expect_all_checks_pass(const viz::data::BlockRun& run, size_t n) {
    ASSERT_TRUE(run.outcome.ok()) << run.outcome.error().part << ": " << run.outcome.error().status;
    const Value& d = *run.outcome;
    EXPECT_EQ(qent_core::json::to_string(d["verify"]),
              R"({"block3_rebuilt":true,"ffn_net":true,"ffn_rebuilt":true})");
    EXPECT_EQ(total_calls(run.calls), 3 * n + 5) << run.calls.dump();
    EXPECT_EQ(run.calls["block"][1], 4u);
    EXPECT_EQ(run.calls["rmsnorm"][1], 2 * n);
    EXPECT_EQ(run.calls["ffn"][1], n);
    EXPECT_EQ(run.calls["mha"][1], 1u);
    // The rebuilt values: their f against the kernel's w2 . act, the drawn rows against gate and up.
    EXPECT_LT(d["ch34"]["ffn"]["max_abs_diff_rebuilt_vs_theirs"].get<double>(), 2e-4);
    EXPECT_LT(d["ch34"]["net"]["check_gate"].get<double>(), 1e-4);
    EXPECT_LT(d["ch34"]["net"]["check_up"].get<double>(), 1e-4);
    EXPECT_LT(d["ch33"]["checks"]["drawn_gate_up_vs_weight_rows_max_abs"].get<double>(), 1e-4);
    EXPECT_EQ(d["ch33"]["pos"].size(), n);
    EXPECT_EQ(d["ch34"]["net"]["hid"].size(), 9u);
}

TEST(CourseCh3, FastParticipantPassesEveryCheck) {
    Course c;
    kolu_test::TempDir dir;
    const size_t n = c.prompt_block()["tokens"].size();
    ASSERT_GE(n, 2u);
    expect_all_checks_pass(c.ch3(fast(), dir.path()), n);
}

TEST(CourseCh3, PythonParticipantPassesEveryCheck) {
    Course c;
    kolu_test::TempDir dir;
    fs::copy(PARTICIPANT, dir / "kolu", fs::copy_options::recursive);
    auto manifest = runner::manifest_at(dir.path());
    ASSERT_TRUE(manifest.ok());
    const size_t n = c.prompt_block()["tokens"].size();
    expect_all_checks_pass(c.ch3(*manifest, dir / "kolu"), n);
}

TEST(CourseCh3, AReluFfnFailsTheRebuiltFfn) {
    Course c;
    kolu_test::TempDir dir;
    auto run = c.ch3(fast({{"ffn", {"relu-not-silu"}}}), dir.path());
    ASSERT_TRUE(run.outcome.ok()) << run.outcome.error().status;
    const Value& d = *run.outcome;
    EXPECT_EQ(d["verify"]["ffn_rebuilt"], false);
    // Where: their f at the shown position and at every position against the kernel's w2 . act.
    EXPECT_GT(d["ch34"]["ffn"]["max_abs_diff_rebuilt_vs_theirs"].get<double>(), 1e-3);
    EXPECT_GT(d["ch33"]["checks"]["f_vs_kernel_w2_act_max_abs"].get<double>(), 1e-3);
    // The kernel's side of the drawing is untouched.
    EXPECT_LT(d["ch34"]["net"]["check_gate"].get<double>(), 1e-4);
}

}  // namespace
