// The table of blocks: every row whole, every dependency an earlier row.
#include "viz/data/blocks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace {

using namespace transformer_kolu::viz::data;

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

}  // namespace
