// The page's bootstrap data: its members, the sampling recipe's draws, the story cases with the
// kernel's tokens, and what a missing tokenizer leaves empty.
#include "viz/data/page_data.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "support/fast_participant.hpp"
#include "support/tmpdir.hpp"

namespace transformer_kolu::viz::data {
namespace {
using Value = qent_core::json::Value;

// The recipe's 24 draws are compared through their shortest JSON text. Each lies in [0, 1) and is
// a multiple of 2^-24, so it carries at most 24 bits of fraction.
TEST(PageData, RecipeDrawsAreTheFirstTwentyFourOfSplitMixSeededWithOne) {
    const std::vector<double> u = recipe_draws();
    ASSERT_EQ(u.size(), 24u);
    EXPECT_EQ(qent_core::json::f64_text(u[0]), "0.5665615200996399");
    EXPECT_EQ(qent_core::json::f64_text(u[1]), "0.7457817196846008");
    EXPECT_EQ(qent_core::json::f64_text(u[2]), "0.9710026979446411");
    EXPECT_EQ(qent_core::json::f64_text(u[23]), "0.1231088638305664");
    for (double x : u) {
        EXPECT_GE(x, 0.0);
        EXPECT_LT(x, 1.0);
        EXPECT_EQ(std::ldexp(x, 24), std::floor(std::ldexp(x, 24)));  // a multiple of 2^-24
    }
}

// Builds the page data from a small model and tokenizer written to a temporary directory, with one
// story case, a prompt, version 3 and two declared parts.
TEST(PageData, MembersComeSortedAndStoryCasesCarryTheKernelsTokens) {
    kolu_test::TempDir dir;
    auto world = kolu_test::write_small_world(dir.path());
    auto kernel = kernel::Kernel::load(world.model.string(), world.tokenizer.string());
    ASSERT_TRUE(kernel.ok()) << kernel.error();
    const marks::Scan scan;
    const std::vector<story::StoryCase> story = {{"one", "There was", "a tree", {7, 8}, 2}};
    const Value d = inline_data(**kernel, scan, story, "There was a big tree with", 3, {"forward", "softmax"});
    const std::string text = qent_core::json::to_string(d);
    std::vector<std::string> keys;
    for (const auto& [k, v] : d.items()) keys.push_back(k);
    // Keys come out in sorted order.
    EXPECT_EQ(keys, (std::vector<std::string>{"checked", "config", "marks", "parts", "prompt", "prompt_len", "recipe",
                                              "scripts", "sources", "tokenizer", "version"}));
    // A story case's tokens are the kernel encoder's tokens for its prompt; its expected ids and
    // max_new are copied as given.
    EXPECT_EQ(d["checked"][0]["tokens"], Value(kernel->get()->encoder().value().tokens("There was").first));
    EXPECT_EQ(d["checked"][0]["expect"], Value({7, 8}));
    EXPECT_EQ(d["checked"][0]["max_new"], 2);
    EXPECT_EQ(d["config"], kernel->get()->config()["config"]);
    EXPECT_EQ(d["parts"], Value({"forward", "softmax"}));
    // prompt_len is compared as its exact JSON text.
    EXPECT_EQ(qent_core::json::to_string(d["prompt_len"]), "[2,16]");
    // The recipe serialises steps 24, temperature 1.0 and top_k 1, then the draws, starting with
    // the first draw.
    EXPECT_EQ(qent_core::json::to_string(d["recipe"]).substr(0, 63),
              "{\"steps\":24,\"temperature\":1.0,\"top_k\":1,\"u\":[0.5665615200996399");
    EXPECT_EQ(d["scripts"], Value::object());
    EXPECT_EQ(d["sources"], Value::object());
    EXPECT_EQ(d["tokenizer"]["pieces"].size(), kernel->get()->display().pieces.size());
    EXPECT_EQ(d["tokenizer"]["scores"].size(), d["tokenizer"]["pieces"].size());
    EXPECT_EQ(d["version"], 3);
    // Built again with version 4 and set back to 3, the text must match exactly, so the version
    // reaches only the "version" key.
    Value other = inline_data(**kernel, scan, story, "There was a big tree with", 4, {"forward", "softmax"});
    other["version"] = 3;
    EXPECT_EQ(qent_core::json::to_string(other), text);  // versions differ in "version" only
}

// Loading with a tokenizer path where no file was written still succeeds. The vocabulary lists
// come out empty, and each story case keeps its place with no tokens.
TEST(PageData, WithoutATokenizerTheVocabularyAndStoryTokensAreEmpty) {
    kolu_test::TempDir dir;
    auto world = kolu_test::write_small_world(dir.path());
    auto kernel = kernel::Kernel::load(world.model.string(), (dir / "no-tokenizer.json").string());
    ASSERT_TRUE(kernel.ok()) << kernel.error();
    const std::vector<story::StoryCase> story = {{"one", "There was", "a tree", {7}, 1}};
    const Value d = inline_data(**kernel, marks::Scan{}, story, "p", 1, {});
    EXPECT_EQ(d["tokenizer"], (Value{{"pieces", Value::array()}, {"scores", Value::array()}}));
    EXPECT_EQ(d["checked"][0]["tokens"], Value::array());
    EXPECT_EQ(d["checked"].size(), 1u);
}

}  // namespace
}  // namespace transformer_kolu::viz::data
