// The shared blocks of chapters 1 and 5 on the example course, through the whole call stack (block
// runner, memo, part runner, real part programs): with the Python participant and the fast test
// participant, and with participants whose sample or generate is wrong.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "launch.hpp"
#include "qent_core/json.hpp"
#include "runner.hpp"
#include "story.hpp"
#include "support/course_writer.hpp"
#include "support/fast_participant.hpp"
#include "support/tmpdir.hpp"
#include "viz/data/checks.hpp"
#include "viz/data/mod.hpp"
#include "viz/kernel.hpp"
#include "viz/parts/memo.hpp"
#include "viz/parts/participant.hpp"

namespace fs = std::filesystem;
namespace data = transformer_kolu::viz::data;
namespace vparts = transformer_kolu::viz::parts;
using qent_core::json::Value;

namespace {

const fs::path COURSE = KOLU_EXAMPLE_COURSE;
const fs::path PYTHON = fs::path(KOLU_TEST_SOURCE_DIR) / "course/participant/kolu";
const char* PROMPT = "There was a big tree with";
// Part limits five times the usual: a Python part call can pass its 10 s on a loaded machine,
// and what is checked here is what the parts compute.
constexpr double kTimeoutScale = 5.0;

// A clone of the course with its own kolu/ directory, and the visualizer's layers over it.
struct Clone {
    kolu_test::TempDir dir;
    std::shared_ptr<transformer_kolu::viz::kernel::Kernel> kernel;
    std::vector<transformer_kolu::story::StoryCase> cases;
    std::unique_ptr<vparts::Participant> participant;
    vparts::Memo memo;
    vparts::CallLog log;

    Clone() { kolu_test::course::link_clone(COURSE, dir.path()); }
    void fast(const std::map<std::string, std::vector<std::string>>& variants = {}) {
        fs::create_directories(dir / "kolu");
        kolu_test::write_fast_participant(dir.path(), variants);
    }
    void python() { fs::copy(PYTHON, dir / "kolu", fs::copy_options::recursive); }
    // Replaces one of the Python participant's part programs.
    void python_part(const std::string& file, const std::string& code) {
        kolu_test::write_file(dir / "kolu/parts" / file, code);
    }
    void start() {
        auto manifest = transformer_kolu::runner::manifest_at(dir.path());
        ASSERT_TRUE(manifest.ok()) << manifest.error().message;
        transformer_kolu::launch::ChildEnv env;
        env.bin = KOLU_TOOL_PATH;
        env.model = dir / "model.q4";
        env.tokenizer = transformer_kolu::launch::resolve_tokenizer(dir.path());
        env.child = true;
        participant =
            std::make_unique<vparts::Participant>(*manifest, dir / "kolu", env, 4, kTimeoutScale);
        auto k = transformer_kolu::viz::kernel::Kernel::load(env.model.string(),
                                                             env.tokenizer->string());
        ASSERT_TRUE(k.ok()) << k.error();
        kernel = *k;
        auto c = transformer_kolu::story::load(dir / "tests/golden");
        ASSERT_TRUE(c.ok()) << c.error();
        cases = *c;
    }
    // One block for the prompt, from the data of the blocks before it.
    data::BlockRun run(const std::string& name, const Value& blocks) {
        vparts::Cached cached(*participant, memo, log, name);
        return data::run_block(cached, *kernel, PROMPT, name, data::BlockRequest{cases, blocks});
    }
    const transformer_kolu::story::StoryCase& big_tree() const {
        for (const auto& c : cases)
            if (c.prompt == PROMPT) return c;
        throw std::runtime_error("no story case for the default prompt");
    }
};

uint64_t call_count(const Value& calls) {
    uint64_t n = 0;
    for (const auto& [part, v] : calls.items()) n += v[1].get<uint64_t>();
    return n;
}

std::string status_of(const data::BlockRun& r) {
    return r.outcome.ok() ? "" : r.outcome.error().status;
}

// Prompt, steps and checks; the steps' picks are the reference's greedy story and every verdict
// holds. Returns the blocks' data.
Value greedy_story_holds(Clone& c) {
    Value blocks = Value::object();
    for (const char* name : {"prompt", "steps", "checks"}) {
        auto r = c.run(name, blocks);
        EXPECT_TRUE(r.outcome.ok()) << name << ": " << status_of(r);
        if (!r.outcome.ok()) return blocks;
        blocks[name] = *r.outcome;
        EXPECT_EQ(call_count(r.calls), data::expected(name, blocks["prompt"]["tokens"].size()))
            << name;
    }
    std::vector<uint32_t> picks;
    for (const auto& s : blocks["steps"]["steps"]) picks.push_back(s["chosen"].get<uint32_t>());
    auto story = data::shared::story_picks(picks);
    EXPECT_EQ(std::vector<uint32_t>(story.begin(), story.end()), c.big_tree().expect_ids);
    EXPECT_EQ(blocks["checks"]["verify"], (Value{{"forward_vs_chain", true},
                                                 {"generate_agrees", true},
                                                 {"sample_probe", true},
                                                 {"story_text", true}}));
    return blocks;
}

// The checks block over earlier blocks' data: which verdicts are false.
std::vector<std::string> false_verdicts(Clone& c, const Value& blocks) {
    auto r = c.run("checks", blocks);
    EXPECT_TRUE(r.outcome.ok()) << status_of(r);
    std::vector<std::string> out;
    if (!r.outcome.ok()) return out;
    for (const auto& [name, v] : (*r.outcome)["verify"].items())
        if (v != true) out.push_back(name);
    return out;
}

}  // namespace

TEST(SharedBlocksOnTheCourse, FastParticipantTellsTheGoldenStoryAndPassesEveryCheck) {
    Clone c;
    c.fast();
    c.start();
    const Value blocks = greedy_story_holds(c);

    auto lens = c.run("lens", blocks);
    ASSERT_TRUE(lens.outcome.ok()) << status_of(lens);
    const size_t n = blocks["prompt"]["tokens"].size();
    EXPECT_EQ(call_count(lens.calls), 16 * n + 6);
    EXPECT_EQ((*lens.outcome)["lens"].size(), 7u);
    EXPECT_EQ((*lens.outcome)["heatmap"].size(), n);

    // A forward that drops its last logit no longer equals the blocks chained; nothing else moves.
    Clone shorter;
    shorter.fast({{"forward", {"short"}}});
    shorter.start();
    EXPECT_EQ(false_verdicts(shorter, blocks), std::vector<std::string>{"forward_vs_chain"});
}

TEST(SharedBlocksOnTheCourse, PythonParticipantTellsTheGoldenStoryAndPassesEveryCheck) {
    Clone c;
    c.python();
    c.start();
    const Value blocks = greedy_story_holds(c);

    // A sample that ignores u lands on the largest logit whatever the probe aims at.
    Clone argmax;
    argmax.python();
    argmax.python_part("sample.py",
                       "from common import serve\n"
                       "serve(lambda r: {\"id\": max(range(len(r[\"logits\"])), key=lambda i: "
                       "r[\"logits\"][i])})\n");
    argmax.start();
    EXPECT_EQ(false_verdicts(argmax, blocks), std::vector<std::string>{"sample_probe"});

    // A generate that repeats its first pick.
    Clone echo;
    echo.python();
    echo.python_part("generate.py",
                     "from common import Kernel, serve\n"
                     "from model import generate\n"
                     "def answer(r):\n"
                     "    ids = generate(Kernel(), r[\"tokens\"], r[\"max_new\"])\n"
                     "    return {\"tokens\": [ids[0]] * len(ids)}\n"
                     "serve(answer)\n");
    echo.start();
    EXPECT_EQ(false_verdicts(echo, blocks), std::vector<std::string>{"generate_agrees"});
}
