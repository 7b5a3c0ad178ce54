// The "prompt", "logits" and "ch2" blocks of the example course, through the Python participant
// and through the fast test participant, against the reference arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>

#include "reference.hpp"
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

// Every test reads the model and tokenizer from here; a clone directory only supplies `kolu/`.
const fs::path COURSE = KOLU_EXAMPLE_COURSE;
const fs::path PARTICIPANT = fs::path(KOLU_TEST_SOURCE_DIR) / "course/participant/kolu";
// The single prompt shared by the prompt, logits and ch2 blocks and by the reference checks.
constexpr const char* kPrompt = "There was a big tree with";
// Part limits five times the usual: a Python part call can pass its 10 s on a loaded machine,
// and what is checked here is what the parts compute.
constexpr double kTimeoutScale = 5.0;

// Both fields stay null until their block succeeds, and the tests assert on `logits` being
// non-null.
struct Blocks {
    Value prompt, logits;
};

// Runs "prompt" and then "logits". Each block's data is stored in `request.blocks` before the next
// block runs, so logits sees the prompt's tokens.
Blocks compute(const fs::path& root, const viz::kernel::Kernel& kernel) {
    // `value()` throws if `root` has no readable manifest.
    auto manifest = runner::manifest_at(root).value();
    // The model and tokenizer come from the course, not from `root`.
    launch::ChildEnv env{kolu_test::tool_path(), COURSE / "model.q4", COURSE / "model/tokenizer.json", true};
    auto runner =
        std::make_shared<viz::parts::Participant>(manifest, root / "kolu", env, 4, kTimeoutScale);
    viz::parts::Memo memo;
    viz::parts::CallLog log;
    Blocks out;
    viz::data::BlockRequest request;
    for (const char* name : {"prompt", "logits"}) {
        // Each block gets its own view named after it, over the memo and log that all blocks
        // share.
        viz::parts::Cached view(*runner, memo, log, name);
        auto r = viz::data::run_block(view, kernel, kPrompt, name, request);
        EXPECT_TRUE(r.outcome.ok()) << name << ": " << (r.outcome.ok() ? "" : r.outcome.error().status);
        // Stopping at the first failure leaves the later fields null.
        if (!r.outcome.ok()) return out;
        request.blocks[name] = r.outcome.value();
        (std::string(name) == "prompt" ? out.prompt : out.logits) = r.outcome.value();
    }
    return out;
}

void expect_reference(const Blocks& b, const viz::kernel::Kernel& kernel) {
    // The expected token ids come from the kernel's own encoder.
    auto [ids, pieces] = kernel.encoder()->tokens(kPrompt);
    ASSERT_EQ(b.prompt.at("tokens").size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(b.prompt.at("tokens").at(i).at("id"), ids[i]);

    reference::F32Math math;
    auto want = math.forward(kernel.checkpoint(), ids);
    const auto& got = b.logits.at("logits");
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        double e = want[i], v = got[i].get<double>();
        // The tolerance grows with the logit: |got - want| must not exceed LOGITS_ABS +
        // LOGITS_REL·|want|.
        ASSERT_LE(std::fabs(v - e), runner::LOGITS_ABS + runner::LOGITS_REL * std::fabs(e)) << i;
    }
    std::vector<float> probs = want;
    math.softmax(probs);
    std::vector<double> wide(probs.begin(), probs.end());
    // The reference top ten, compared as a set so that ties in order cannot fail the test.
    auto top = viz::data::rank(wide, 10);
    std::set<uint64_t> want_top(top.begin(), top.end()), got_top;
    for (const auto& e : b.logits.at("softmax_top10")) {
        got_top.insert(e.at("id").get<uint64_t>());
        size_t id = e.at("id").get<size_t>();
        // Each probability may be off by 2e-5 plus 1% of itself, so p = 0.3 allows 0.00302.
        EXPECT_NEAR(e.at("p").get<double>(), probs.at(id), 2e-5 + 0.01 * probs.at(id));
    }
    EXPECT_EQ(got_top, want_top);
}

TEST(VizBlocks, PromptAndLogitsThroughThePythonParticipant) {
    kolu_test::TempDir dir;
    fs::copy(PARTICIPANT, dir / "kolu", fs::copy_options::recursive);
    // Without a tokenize part of theirs, the kernel makes the tokens.
    auto manifest = nlohmann::json::parse(kolu_test::read_file(dir / "kolu/parts.json"));
    // With `tokenize` removed from the manifest, the prompt block falls back to the kernel's
    // tokens.
    manifest.erase("tokenize");
    kolu_test::write_file(dir / "kolu/parts.json", manifest.dump());
    auto kernel = viz::kernel::Kernel::load((COURSE / "model.q4").string(),
                                            (COURSE / "model/tokenizer.json").string()).value();
    auto b = compute(dir.path(), *kernel);
    ASSERT_FALSE(b.logits.is_null());
    EXPECT_EQ(b.prompt.at("tokens_by"), "the kernel");
    expect_reference(b, *kernel);
}

TEST(VizBlocks, PromptAndLogitsThroughTheFastParticipant) {
    kolu_test::TempDir dir;
    fs::create_directories(dir / "kolu");
    kolu_test::write_fast_participant(dir.path());
    auto kernel = viz::kernel::Kernel::load((COURSE / "model.q4").string(),
                                            (COURSE / "model/tokenizer.json").string()).value();
    auto b = compute(dir.path(), *kernel);
    ASSERT_FALSE(b.logits.is_null());
    // The fast participant declares tokenize, so its own part makes the tokens.
    EXPECT_EQ(b.prompt.at("tokens_by"), "their tokenize");
    expect_reference(b, *kernel);
}

// The "ch2" block after the prompt block, with greedy picks of the reference model standing in
// for the steps block.
Value chapter2(const fs::path& root, const viz::kernel::Kernel& kernel) {
    auto manifest = runner::manifest_at(root).value();
    launch::ChildEnv env{kolu_test::tool_path(), COURSE / "model.q4", COURSE / "model/tokenizer.json", true};
    auto runner =
        std::make_shared<viz::parts::Participant>(manifest, root / "kolu", env, 4, kTimeoutScale);
    viz::parts::Memo memo;
    viz::parts::CallLog log;
    viz::data::BlockRequest request;
    viz::parts::Cached prompt_view(*runner, memo, log, "prompt");
    auto prompt = viz::data::run_block(prompt_view, kernel, kPrompt, "prompt", request);
    EXPECT_TRUE(prompt.outcome.ok());
    if (!prompt.outcome.ok()) return Value();
    request.blocks["prompt"] = prompt.outcome.value();
    std::vector<uint32_t> ids;
    for (const auto& t : prompt.outcome.value().at("tokens")) ids.push_back(t.at("id").get<uint32_t>());
    reference::F32Math math;
    Value steps = Value::array();
    // Three greedy steps: each argmax pick is appended to `ids`, so the next forward pass includes
    // it.
    for (int i = 0; i < 3; ++i) {
        auto logits = math.forward(kernel.checkpoint(), ids);
        std::vector<double> wide(logits.begin(), logits.end());
        ids.push_back(static_cast<uint32_t>(viz::data::rank(wide, 1).at(0)));
        steps.push_back(Value{{"chosen", ids.back()}});
    }
    request.blocks["steps"] = Value{{"steps", steps}};
    viz::parts::Cached view(*runner, memo, log, "ch2");
    auto r = viz::data::run_block(view, kernel, kPrompt, "ch2", request);
    EXPECT_TRUE(r.outcome.ok()) << (r.outcome.ok() ? "" : r.outcome.error().status);
    if (!r.outcome.ok()) return Value();
    uint64_t calls = 0;
    for (const auto& [part, v] : r.calls.items()) calls += v.at(1).get<uint64_t>();
    // The total number of part calls across all parts must equal the count expected for ch2 at
    // this prompt length.
    EXPECT_EQ(calls, viz::data::expected("ch2", request.blocks["prompt"].at("tokens").size()));
    Value data = r.outcome.value();
    // Timings are removed so that two runs can be compared for equality.
    for (auto& pos : data.at("ch21").at("positions")) pos.erase("ms");  // wall times differ
    return data;
}

void expect_chapter2(const Value& data) {
    ASSERT_FALSE(data.is_null());
    EXPECT_EQ(data.at("verify"),
              Value::parse(R"({"ch21_causal":true,"ch22_pick_rank1":true,"ch22_tying":true,"ch23_row_dot":true})"));
    EXPECT_EQ(data.at("ch22").at("cloud").at("ids").size(), 2000u);
    EXPECT_EQ(data.at("ch22").at("steps").at(0).at("path").size(), 8u);
    EXPECT_EQ(data.at("more").at("linear").at("rows").size(), 9u);
    EXPECT_EQ(data.at("more").at("linear").at("h").size(), 288u);
}

TEST(VizBlocks, ChapterTwoThroughThePythonParticipant) {
    kolu_test::TempDir dir;
    fs::copy(PARTICIPANT, dir / "kolu", fs::copy_options::recursive);
    auto kernel = viz::kernel::Kernel::load((COURSE / "model.q4").string(),
                                            (COURSE / "model/tokenizer.json").string()).value();
    expect_chapter2(chapter2(dir.path(), *kernel));
}

TEST(VizBlocks, ChapterTwoThroughTheFastParticipantTwice) {
    kolu_test::TempDir dir;
    fs::create_directories(dir / "kolu");
    kolu_test::write_fast_participant(dir.path());
    auto kernel = viz::kernel::Kernel::load((COURSE / "model.q4").string(),
                                            (COURSE / "model/tokenizer.json").string()).value();
    // Each `chapter2` call builds a new participant, memo and log, so the second run repeats every
    // part call instead of reusing cached ones.
    auto first = chapter2(dir.path(), *kernel);
    expect_chapter2(first);
    // Fresh memo and calls: the same prompt gives the same data.
    EXPECT_EQ(chapter2(dir.path(), *kernel), first);
}

}  // namespace
