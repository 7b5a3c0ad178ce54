// Line-level rules of the marks scanner: leaders, marks, tags, directives, file leaders, anatomy.
#include "marks.hpp"

#include <gtest/gtest.h>

namespace {
using namespace transformer_kolu::marks;

std::string show(const std::optional<std::string_view>& l) { return l ? std::string(*l) : "<none>"; }

// The expected results admit a leader only at column zero, so " # x" and a leader after code give
// none. "*" counts only alone or before white space or "/", so "*p" and "**" give none. "REM"
// counts only as a whole uppercase word.
TEST(OpenerAt, LeadersInTableOrderWithTheirRules) {
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"// x", "//"},    {"///", "//"},      {"/* x", "/*"},     {"(* x *)", "(*"},  {"{- x -}", "{-"},
        {"---", "--"},     {"#!", "#"},        {"#x", "#"},        {";;", ";"},        {"% x", "%"},
        {"*", "*"},        {"* x", "*"},       {"*/", "*"},        {"*p", "<none>"},   {"**", "<none>"},
        {"' x", "'"},      {"!done", "!"},     {"REM", "REM"},     {"REM x", "REM"},   {"REMX", "<none>"},
        {"rem x", "<none>"}, {"x = 1 // y", "<none>"}, {"", "<none>"}, {" # x", "<none>"},
        // Unicode white space after the two leaders that need it.
        {"REM\u3000x", "REM"}, {"*\u00a0x", "*"},
    };
    // The failing row's text follows the failure report.
    for (const auto& c : cases) EXPECT_EQ(show(opener_at(c.text)), c.want) << c.text;
}

TEST(Marker, ParsesMarksAndRefusesLookalikes) {
    struct Case {
        const char* line;
        std::optional<Marker> want;
    } cases[] = {
        {"# kolu:fn rope", Marker{"rope", "#", false}},
        {"    // kolu:end attention_head", Marker{"attention_head", "//", true}},
        {"/* kolu:fn mha */", Marker{"mha", "/*", false}},
        {"(* kolu:fn ffn *)", Marker{"ffn", "(*", false}},
        {"REM kolu:fn sample", Marker{"sample", "REM", false}},
        {"#kolu:fn rope", Marker{"rope", "#", false}},
        {"// | kolu:fn rope", Marker{"rope", "//", false}},
        {"-- kolu:fn rope(", Marker{"rope", "--", false}},
        {"// kolu:fn rope -", Marker{"rope", "//", false}},
        {"/* kolu:fn rope*/", Marker{"rope", "/*", false}},
        {"// kolu:fn rope kolu:end rope", Marker{"rope", "//", false}},
        {"* kolu:fn x", Marker{"x", "*", false}},
        {"*kolu:fn x", Marker{"x", "*", false}},
        {"// kolu:fn attention", Marker{"attention", "//", false}},
        {"#\tkolu:end\t\tsoftmax", Marker{"softmax", "#", true}},
        {"# kolu:fn\u3000rope", Marker{"rope", "#", false}},
        {"x = 1 # kolu:fn rope", std::nullopt},
        {"kolu:fn rope", std::nullopt},
        {"# kolu:fnrope", std::nullopt},
        {"# kolu:fn ", std::nullopt},
        {"# kolu:FN rope", std::nullopt},
        {"# kolu:fn Rope", std::nullopt},
        {"# KOLU:fn rope", std::nullopt},
        {"# kolu:fn rope2", std::nullopt},
        {"# kolu:fn ropeX", std::nullopt},
        {"# kolu:fn rope\u00e9", std::nullopt},
        {"# kolu:fn rope\u0663", std::nullopt},
        {"*p kolu:fn x", std::nullopt},
        {"|| kolu:fn x", std::nullopt},
        {"rem kolu:fn x", std::nullopt},
        {"REMX kolu:fn x", std::nullopt},
        {"# kolu:begin rope", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(marker(c.line), c.want) << c.line;
}

// Tags come back in order of appearance, with repeats kept and a stray "[" before a tag ignored.
// "[05.06]" gives 5.6, but "[3.1]", "[03.]", "[03.12]" and an unclosed tag give nothing. The pairs
// 00.0, 02.4, 11.1 and 07.7 are also dropped.
TEST(TagsIn, ValidTagsInOrderWithDuplicates) {
    using V = std::vector<Tag>;
    struct Case {
        const char* line;
        V want;
    } cases[] = {
        {"[00.1] and [10.4]", V{{0, 1}, {10, 4}}},
        {"[00.0] [02.4] [11.1] [3.1] [03.] [03.12] [03.1", V{}},
        {"[05.06]", V{{5, 6}}},
        {"[[03.1]", V{{3, 1}}},
        {"x[03.2]y [03.2]", V{{3, 2}, {3, 2}}},
        {"[07.6][05.1]", V{{7, 6}, {5, 1}}},
        {"[07.7]", V{}},
        {"", V{}},
    };
    for (const auto& c : cases) EXPECT_EQ(tags_in(c.line), c.want) << c.line;
}

// The table holds 46 tags from 00.1 to 10.4. tag_text pads the chapter to two digits, so (3, 2)
// becomes "03.2".
TEST(Tags, ChapterTableOrderAndOwners) {
    const auto& tags = all_tags();
    ASSERT_EQ(tags.size(), 46u);
    EXPECT_EQ(tag_text(tags.front().first, tags.front().second), "00.1");
    EXPECT_EQ(tag_text(tags.back().first, tags.back().second), "10.4");
    EXPECT_EQ(tag_text(3, 2), "03.2");
    EXPECT_EQ(tag_owner(0, 1), "tokenize");
    EXPECT_EQ(tag_owner(0, 2), "request");
    EXPECT_EQ(tag_owner(4, 1), "attention_head");
    EXPECT_EQ(tag_owner(10, 4), "generate");
}

// A directive needs the "#" leader and a word that starts immediately: " include" and "//" fail.
// The word must end at a space, "(", the end of the text or a non-word character, so "if(x)"
// passes while "ifx", "includes", "undef_x" and "define" followed by é fail. "#[", "#!" and an
// empty rest are also covered.
TEST(IsDirective, HashDirectivesAttributesShebangs) {
    struct Case {
        const char* leader;
        const char* rest;
        bool want;
    } cases[] = {
        {"#", "include <x.h>", true}, {"#", "include", true},   {"#", "includes", false},
        {"#", " include", false},     {"#", "ifdef X", true},   {"#", "if(x)", true},
        {"#", "ifx", false},          {"#", "[derive]", true},  {"#", "!/bin/sh", true},
        {"#", "pragma once", true},   {"#", "undef_x", false},  {"#", "define\u00e9", false},
        {"//", "include", false},     {"#", "", false},         {"#", "endif // x", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_directive(c.leader, c.rest), c.want) << c.rest;
}

// A mark line decides first, even an end mark naming nothing, and here it overrides a ".py"
// extension. Next comes the extension, with case ignored and the dot searched only in the file
// name, so "a.b/c" and "x." have none. Last, the leader on most lines wins, ignoring directives
// and indented lines: 2 "--" against 2 "//" gives "--".
TEST(FileOpener, MarksThenExtensionThenMajority) {
    struct Case {
        const char* path;
        Lines lines;
        const char* want;
    } cases[] = {
        {"model.py", {}, "#"},
        {"model.PY", {}, "#"},
        {"src/main.rs", {}, "//"},
        {"x.hs", {}, "--"},
        {"x.clj", {}, ";"},
        {"x.erl", {}, "%"},
        {"x.f90", {}, "!"},
        {"x.ml", {}, "(*"},
        {"x.bas", {}, "'"},
        {"x.py", {"x = 1", "// kolu:fn rope"}, "//"},
        {"x.py", {"// kolu:end nothing_here"}, "//"},
        {"run", {"#!/bin/sh", "# note", "echo hi"}, "#"},
        {"a.b/c", {"-- one", "// two", "// three", "-- four"}, "--"},
        {"notes", {" * one", " * two"}, "<none>"},
        {"notes", {"#[test]", "#!x", "; a"}, ";"},
        {"x.unknown", {"% a", "% b", "# c"}, "%"},
        {"x.", {"! a"}, "!"},
        {"plain", {"a = 1"}, "<none>"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(file_opener(c.path, c.lines)), c.want) << c.path;
}

TEST(Anatomy, CodeAndCommentPerLine) {
    using P = LineParts;
    struct Case {
        const char* path;
        Lines lines;
        std::vector<P> want;
    } cases[] = {
        {"a.py", {"s = 'it''s'  # x"}, {P{"s = ''''  ", " x"}}},
        {"a.c", {"s = 'it''s'  // x"}, {P{"s = 'it''s'  ", " x"}}},
        {"a.c", {"p = \"a // b\"; // c"}, {P{"p = \"\"; ", " c"}}},
        {"a.py", {"x = \"a\\\"b\"  # y"}, {P{"x = \"\"  ", " y"}}},
        {"a.py", {"    \"\"\"Doc.\"\"\""}, {P{"    ", "Doc."}}},
        {"a.py",
         {"def f():", "    \"\"\"Start", "    middle", "    more", "    end\"\"\" + x", "y = 1"},
         {P{"def f():", ""}, P{"    ", "Start"}, P{"", "    middle"}, P{"", "    more"}, P{" + x", "    end"},
          P{"y = 1", ""}}},
        {"a.c", {"#include <x.h>", "#[test]", "#!/bin/sh", "# include"},
         {P{"", ""}, P{"", ""}, P{"", ""}, P{"", " include"}}},
        {"a.py", {"  # kolu:fn rope", "  # note"}, {P{"", ""}, P{"", " note"}}},
        {"a.c", {"!done && go()"}, {P{"", "done && go()"}}},
        {"a.c", {"/* block", "   inside", " * star", " */"},
         {P{"", " block"}, P{"   inside", ""}, P{"", " star"}, P{"", "/"}}},
        {"a.c", {"x = 1; /* c */"}, {P{"x = 1; /* c */", ""}}},  // "/*" is not the file's own leader
        {"a.py", {"s = \"open", "t = 1 # c"}, {P{"s = \"", ""}, P{"t = 1 ", " c"}}},
        {"a.bat", {"REM note", "echo x REM y"}, {P{"", " note"}, P{"echo x REM y", ""}}},
        // The mid-line leader of each extension's leader.
        {"a.hs", {"x = 1 -- c"}, {P{"x = 1 ", " c"}}},
        {"a.clj", {"(f \"a;b\") ; c"}, {P{"(f \"\") ", " c"}}},
        {"a.erl", {"X = 1. % c"}, {P{"X = 1. ", " c"}}},
        {"a.f90", {"x = 1 ! c"}, {P{"x = 1 ", " c"}}},
        {"a.ml", {"let x = 1 (* c *)"}, {P{"let x = 1 ", " c *)"}}},
        {"a.vb", {"x = 1 ' it's"}, {P{"x = 1 ", " it's"}}},
        {"a.rb", {"x = 'a#b' # c"}, {P{"x = '' ", " c"}}},
    };
    // Only the first line of the case is shown on failure.
    for (const auto& c : cases) EXPECT_EQ(anatomy(c.path, c.lines), c.want) << c.lines.front();
}

}  // namespace
