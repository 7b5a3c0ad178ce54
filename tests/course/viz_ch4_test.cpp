// The "ch4" block of the example course through the fast test participant: a correct participant
// passes every check; one whose rope rotates halves fails the rope checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner.hpp"
#include "support/fast_participant.hpp"
#include "support/tmpdir.hpp"
#include "viz/data/mod.hpp"
#include "viz/parts/memo.hpp"
#include "viz/parts/participant.hpp"

namespace {

namespace fs = std::filesystem;
using namespace transformer_kolu;
using viz::parts::Value;

const fs::path COURSE = KOLU_EXAMPLE_COURSE;
constexpr const char* kPrompt = "There was a big tree with";

// The prompt block, then the ch4 block, through one participant and one memo.
viz::data::BlockRun chapter4(const std::map<std::string, std::vector<std::string>>& variants) {
    // The directory lasts until this function returns, after both blocks have run, so the
    // participant's files are there for every part call.
    kolu_test::TempDir dir;
    fs::create_directories(dir / "kolu");
    // The manifest read below comes from what this writes, so it must run first; `variants` gives
    // extra arguments to the named parts only.
    kolu_test::write_fast_participant(dir.path(), variants);
    auto kernel = viz::kernel::Kernel::load((COURSE / "model.q4").string(),
                                            (COURSE / "model/tokenizer.json").string())
                      .value();
    auto manifest = runner::manifest_at(dir.path()).value();
    launch::ChildEnv env{kolu_test::tool_path(), COURSE / "model.q4",
                         COURSE / "model/tokenizer.json", true};
    // Four part programs at a time, at the usual part limits, unlike the ch3 test's fivefold
    // scale.
    viz::parts::Participant runner(manifest, dir / "kolu", env, 4, 1.0);
    viz::parts::Memo memo;
    viz::parts::CallLog log;
    viz::data::BlockRequest request;
    // The prompt block runs first through its own view, and its data becomes the ch4 block's input
    // under "prompt". Both views share one participant, memo and log.
    viz::parts::Cached prompt_view(runner, memo, log, "prompt");
    auto prompt = viz::data::run_block(prompt_view, *kernel, kPrompt, "prompt", request);
    EXPECT_TRUE(prompt.outcome.ok());
    request.blocks["prompt"] = prompt.outcome.value();
    viz::parts::Cached view(runner, memo, log, "ch4");
    return viz::data::run_block(view, *kernel, kPrompt, "ch4", request);
}

// `keys` lists an object's members in the order `items()` gives them, so the expected lists below
// are written in that same order.
TEST(VizCh4, EveryCheckPassesForACorrectParticipant) {
    auto r = chapter4({});
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.error().status;
    const Value& data = r.outcome.value();
    const Value& ch4 = data.at("ch4");
    const uint64_t n = ch4.at("ids").size();
    EXPECT_EQ(data.at("verify"),
              Value({{"attention_probe", true}, {"ch4_checks", true}, {"mha_merge", true}}))
        << ch4.at("checks").dump();
    EXPECT_EQ(ch4.at("kernel_requests"), 37u);
    uint64_t calls = 0;
    // Each part's entry in the call log holds its call count at index 1; the sum over all parts
    // must equal what `expected` gives for "ch4" with n ids.
    for (const auto& [part, sum] : r.calls.items()) calls += sum.at(1).get<uint64_t>();
    EXPECT_EQ(calls, viz::data::expected("ch4", n));
    // The members the page reads.
    auto keys = [](const Value& o) {
        std::vector<std::string> k;
        for (const auto& [key, v] : o.items()) k.push_back(key);
        return k;
    };
    using Keys = std::vector<std::string>;
    EXPECT_EQ(keys(ch4), (Keys{"calls", "checks", "ids", "kernel_requests", "layers", "rope",
                               "source", "tokens"}));
    ASSERT_EQ(ch4.at("layers").size(), 6u);
    EXPECT_EQ(keys(ch4.at("layers")[5]), (Keys{"cos_y_top", "k", "norm", "normed", "out", "q",
                                               "scores", "share", "v", "w", "y"}));
    // The share matrix's row count grows with the prompt: with n = 6 ids it would be 36 rows of
    // 288.
    EXPECT_EQ(ch4.at("layers")[5].at("share").at("shape"), Value({6 * n, 288u}));
    const Value& rope = ch4.at("rope");
    EXPECT_EQ(keys(rope), (Keys{"far", "grid", "pair", "sweep_gap1", "table", "words"}));
    EXPECT_EQ(rope.at("sweep_gap1").size(), 255u);
    EXPECT_EQ(rope.at("far").size(), 5u);
    EXPECT_EQ(rope.at("table").at("shape"), Value({256u, 48u}));
    std::printf("pack_max_err %.6g over %llu ids\n",
                ch4.at("checks").at("pack_max_err").get<double>(),
                static_cast<unsigned long long>(n));
}

TEST(VizCh4, ARopeThatRotatesHalvesFailsTheRopeChecks) {
    // The "rotate-half" argument goes to the rope part alone, so every other part still answers
    // correctly.
    auto r = chapter4({{"rope", {"rotate-half"}}});
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.error().status;
    const Value& data = r.outcome.value();
    EXPECT_EQ(data.at("verify").at("ch4_checks"), false);
    const Value& checks = data.at("ch4").at("checks");
    // Against the app's rotation and against its own turn table the halves fail; each of its
    // answers still agrees with its others.
    EXPECT_GT(checks.at("app_rotation_vs_rope").get<double>(), 1e-2) << checks.dump();
    EXPECT_GT(checks.at("turn_rule_vs_probed").get<double>(), 1e-2) << checks.dump();
    // These three compare the participant's rope answers with one another, not with the app, so a
    // consistent but wrong rotation still passes them.
    for (const char* same : {"word_at_real_vs_run", "pair_vs_run", "pos0_identity"})
        EXPECT_LE(checks.at(same).get<double>(), 1e-4) << same;
}

}  // namespace
