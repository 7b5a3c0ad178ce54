// The command table: the usage text it draws and the words it answers to.
#include "commands.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using transformer_kolu::Args;
using transformer_kolu::Command;

// Entry stub for table rows. These tests never call it and only check that each row has an entry.
int none(const Args&) { return 0; }

// Rows are laid out with summaries starting 20 characters in. A synopsis of up to 16 characters is
// padded so at least two spaces separate it from its summary on the same line. A longer synopsis
// pushes the summary to the next line, and newlines inside a summary continue at the same indent.
// A row with no synopsis is left out.
TEST(CommandTable, UsageLaysOutColumnsContinuationsAndHiddenRows) {
    const Command table[] = {
        {"a", "a [X]", "short synopsis: the summary shares its line", none},
        {"b", "sixteen-chars-xx", "the widest synopsis that keeps two spaces", none},
        {"c", "seventeen-chars-x", "too wide: the summary\nstarts below, and so does this", none},
        {"hidden", nullptr, nullptr, none},
        {"d", "d", "", none},
    };
    EXPECT_EQ(transformer_kolu::usage_text(table),
              "usage: transformer-kolu <command> [args]\n"
              "\n"
              "  a [X]             short synopsis: the summary shares its line\n"
              "  sixteen-chars-xx  the widest synopsis that keeps two spaces\n"
              "  seventeen-chars-x\n"
              "                    too wide: the summary\n"
              "                    starts below, and so does this\n"
              "  d                 \n"
              "\n"
              "MODEL defaults to $KOLU_MODEL, else ./model.q4.\n"
              "`transformer-kolu <command> --help` prints that command's own options.");
}

// Each word in the real table maps back through find_command to that exact row, and every row has
// an entry. A listed row, one with a synopsis, must also have a summary. Matching is exact and
// case-sensitive, with no trimming.
TEST(CommandTable, EveryWordIsFoundOnceAndNothingElseIs) {
    std::set<std::string> seen;
    for (const Command& c : transformer_kolu::commands()) {
        EXPECT_TRUE(seen.insert(c.word).second) << "two rows for " << c.word;
        EXPECT_EQ(transformer_kolu::find_command(c.word), &c) << c.word;
        EXPECT_NE(c.entry, nullptr) << c.word;
        if (c.synopsis) {
            EXPECT_NE(c.summary, nullptr) << c.word;
        }
    }
    // The help words are the dispatcher's, never a command's; words match exactly.
    for (const char* w : {"help", "--help", "-h", "", "Check", "check ", "redevor2", "viz\n"})
        EXPECT_EQ(transformer_kolu::find_command(w), nullptr) << w;
}

// Listed rows must appear in table order, each searched for after the previous match. Hidden rows
// must not start a line at all.
TEST(CommandTable, UsageListsEveryListedWordInTableOrder) {
    const std::string usage = transformer_kolu::usage_text(transformer_kolu::commands());
    size_t at = 0;
    for (const Command& c : transformer_kolu::commands()) {
        const std::string entry = std::string("\n  ") + c.word;
        if (!c.synopsis) {
            EXPECT_EQ(usage.find(entry), std::string::npos) << c.word;
            continue;
        }
        size_t found = usage.find(entry, at);
        ASSERT_NE(found, std::string::npos) << c.word;
        at = found + entry.size();
    }
}

}  // namespace
