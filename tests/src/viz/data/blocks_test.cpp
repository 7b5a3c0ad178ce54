// The table of blocks: every row whole, every dependency an earlier row, and the page's block lists
// held to it.
#include "viz/data/blocks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "qent_core/json.hpp"
#include "support/tmpdir.hpp"

namespace {

using namespace transformer_kolu::viz::data;
namespace json = qent_core::json;

// The object literal after `const PAGE_BLOCKS =` in the page's blocks.js, parsed as the JSON it is
// written as.
Value page_blocks() {
    const std::string js = kolu_test::read_file(std::filesystem::path(KOLU_TEST_SOURCE_DIR) /
                                                "../src/viz/assets/js/blocks.js");
    const size_t at = js.find("PAGE_BLOCKS");
    const size_t open = js.find('{', at == std::string::npos ? js.size() : at);
    if (open == std::string::npos) return Value();
    // The matching brace, skipping string literals (a name could hold a brace).
    size_t depth = 0, end = open;
    bool quoted = false;
    for (; end < js.size(); ++end) {
        const char c = js[end];
        if (quoted) {
            if (c == '\\')
                ++end;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            break;
        }
    }
    auto parsed = json::parse(std::string_view(js).substr(open, end + 1 - open));
    return parsed.ok() ? *parsed : Value();
}

std::vector<std::string> names(const Value& list) {
    std::vector<std::string> out;
    if (list.is_array())
        for (const auto& v : list) out.push_back(v.is_string() ? v.get<std::string>() : "");
    return out;
}

TEST(BlockTable, EveryRowHasABuilderAndCallsAndItsNeedsComeBeforeIt) {
    std::set<std::string_view> seen;
    for (const Block& b : blocks()) {
        EXPECT_FALSE(b.name.empty());
        EXPECT_TRUE(seen.insert(b.name).second) << b.name << " has two rows";
        EXPECT_NE(b.build, nullptr) << b.name;
        EXPECT_GT(b.calls.at(2), 0u) << b.name;
        // A gap would hide the names after it from dependencies().
        const auto deps = b.dependencies();
        for (size_t i = deps.size(); i < b.needs.size(); ++i)
            EXPECT_TRUE(b.needs[i].empty()) << b.name << " has a gap in its needs";
        for (std::string_view dep : deps) {
            EXPECT_TRUE(find_block(dep)) << b.name << " needs " << dep << ", which has no row";
            // Needs only earlier rows, so no block can wait, through others, on itself.
            EXPECT_TRUE(seen.count(dep) && dep != b.name) << b.name << " needs the later " << dep;
        }
        // A builder with needs reads the prompt's tokens from them (see Block::build).
        if (!deps.empty()) {
            EXPECT_TRUE(std::find(deps.begin(), deps.end(), "prompt") != deps.end()) << b.name;
        }
        EXPECT_EQ(find_block(b.name), &b);
    }
    EXPECT_EQ(find_block("Prompt"), nullptr);
    EXPECT_EQ(find_block(""), nullptr);
}

TEST(BlockTable, ThePagesListsNameOnlyBlocksOfTheTableAndAgreeWithIt) {
    const Value page = page_blocks();
    ASSERT_TRUE(page.is_object()) << "no PAGE_BLOCKS object in blocks.js";
    ASSERT_TRUE(page.contains("asks") && page["asks"].is_object());
    ASSERT_TRUE(page.contains("then") && page["then"].is_object());
    ASSERT_TRUE(page.contains("call_totals") && page["call_totals"].is_array());

    std::set<std::string> asked;
    for (const auto& [chapter, list] : page["asks"].items()) {
        ASSERT_TRUE(list.is_array()) << chapter;
        for (const std::string& name : names(list)) {
            EXPECT_TRUE(find_block(name))
                << chapter << " asks for " << name << ", which has no row";
            asked.insert(name);
        }
    }
    // A block asked for only once another arrived must need it: the page then asks for no block
    // that would only fail, and never waits on a block the server does not wait on.
    for (const auto& [chapter, after] : page["then"].items()) {
        ASSERT_TRUE(after.is_object()) << chapter;
        for (const auto& [first, next] : after.items()) {
            EXPECT_TRUE(find_block(first)) << chapter << ": " << first << " has no row";
            for (const std::string& name : names(next)) {
                const Block* b = find_block(name);
                ASSERT_TRUE(b) << chapter << " asks for " << name << ", which has no row";
                const auto deps = b->dependencies();
                EXPECT_TRUE(std::find(deps.begin(), deps.end(), first) != deps.end())
                    << chapter << " asks for " << name << " after " << first
                    << ", which it does not need";
                asked.insert(name);
            }
        }
    }
    // Every block is drawn somewhere: a row no chapter asks for is computed by no one.
    for (const Block& b : blocks()) EXPECT_TRUE(asked.count(std::string(b.name))) << b.name;

    // The totals chapter 1 shows add up exactly the blocks the table counts there.
    std::set<std::string> page_totals, table_totals;
    for (const std::string& name : names(page["call_totals"])) page_totals.insert(name);
    for (const Block& b : blocks())
        if (b.in_totals) table_totals.insert(std::string(b.name));
    EXPECT_EQ(page_totals, table_totals);
}

}  // namespace
