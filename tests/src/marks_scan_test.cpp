// The tree walk, file reading and the scan over small temporary trees.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "marks.hpp"
#include "support/tmpdir.hpp"

namespace {
namespace fs = std::filesystem;
using namespace transformer_kolu::marks;
using kolu_test::TempDir;
using namespace std::string_literals;

// Builds lines prefix1 through prefixn, each ending in a newline; n = 0 gives an empty string.
std::string numbered(size_t n, const std::string& prefix = "x") {
    std::string s;
    for (size_t i = 1; i <= n; ++i) s += prefix + std::to_string(i) + "\n";
    return s;
}

// Walk takes the canonical root and a warnings vector it writes into. dir starts with an empty
// prefix, and the relative paths come back in walk order.
std::vector<std::string> walk_paths(const fs::path& root) {
    std::vector<std::string> warnings;
    Walk w(fs::canonical(root).string(), warnings);
    w.dir(root, "");
    std::vector<std::string> out;
    for (const auto& f : w.files) out.push_back(f.path);
    return out;
}

// ---- read_source -----------------------------------------------------------------------------

TEST(ReadSource, LinesOfAFile) {
    // A CR is removed only where it ends a line before LF, so a\r\r\nb keeps one CR. Only the
    // first BOM is dropped. Each invalid byte becomes U+FFFD. A NUL byte makes the whole file
    // unreadable; the "s suffix keeps that NUL inside the string.
    struct Case {
        std::string bytes;
        std::optional<Lines> want;
    } cases[] = {
        {"a\nb\n", Lines{"a", "b"}},
        {"a\r\nb", Lines{"a", "b"}},
        {"", Lines{}},
        {"a\n\n", Lines{"a", ""}},
        {"\n", Lines{""}},
        {"a\r\r\nb", Lines{"a\r", "b"}},
        {"\xEF\xBB\xBFx\n", Lines{"x"}},
        {"\xEF\xBB\xBF\xEF\xBB\xBFx", Lines{"\xEF\xBB\xBFx"}},
        {"ok \xFF\xFEz\n", Lines{"ok \xEF\xBF\xBD\xEF\xBF\xBDz"}},
        {"a\nb\0c\n"s, std::nullopt},
    };
    TempDir t;
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto p = t.write("f" + std::to_string(i), cases[i].bytes);
        EXPECT_EQ(read_source(p), cases[i].want) << i;
    }
}

TEST(ReadSource, SizeLimitAndNonFiles) {
    TempDir t;
    // A file of exactly MAX_FILE_BYTES is read and one byte more is refused; a directory, a
    // missing path and a FIFO are refused too.
    EXPECT_TRUE(read_source(t.write("max", std::string(MAX_FILE_BYTES, 'a'))));
    EXPECT_FALSE(read_source(t.write("over", std::string(MAX_FILE_BYTES + 1, 'a'))));
    EXPECT_FALSE(read_source(t.path()));
    EXPECT_FALSE(read_source(t / "missing"));
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(read_source(t / "fifo"));  // must not block
}

// ---- Walk ------------------------------------------------------------------------------------

TEST(Walk, OrderAndSkippedNames) {
    // Names are walked in byte order within each directory, depth first: upper case sorts before
    // lower, and directory a is entered before a.py. tests, docs, .git, node_modules, README.MD
    // and data.JSON are skipped. Tests, .github and Makefile are kept, so the directory match is
    // case-sensitive.
    TempDir t;
    for (const char* p : {"b.py", "a/x.py", "a.py", "Tests/t.py", ".github/w.sh", "tests/no.py", ".git/no",
                          "node_modules/no.js", "README.MD", "data.JSON", "Makefile", "docs/no.py"})
        t.write(p, "x\n");
    EXPECT_EQ(walk_paths(t.path()),
              (std::vector<std::string>{".github/w.sh", "Makefile", "Tests/t.py", "a/x.py", "a.py", "b.py"}));
}

TEST(Walk, SymbolicLinks) {
    TempDir t;
    TempDir outside;
    t.write("a/x.py", "x\n");
    t.write("lib.py", "y\n");
    outside.write("secret.py", "s\n");
    fs::create_directory_symlink(t / "a", t / "b_link");        // sorts after a: already walked
    fs::create_directory_symlink(t.path(), t / "a" / "loop");    // back to the root: visited
    fs::create_symlink(outside / "secret.py", t / "out.py");     // leaves the root
    fs::create_directory_symlink(outside.path(), t / "outdir");  // leaves the root
    fs::create_symlink(t / "lib.py", t / "same.py");             // inside: read again
    fs::create_symlink(t / "nowhere", t / "dangling.py");
    // Three paths survive. The walk reads an in-root file link again, but never follows a link
    // that leaves the root, leads to a directory already walked, or leads nowhere.
    EXPECT_EQ(walk_paths(t.path()), (std::vector<std::string>{"a/x.py", "lib.py", "same.py"}));
}

TEST(Walk, InvalidUtf8NameIsDecodedLossily) {
    TempDir t;
    t.write("n\xFF.py", "x\n");
    // The invalid byte in the name comes back as U+FFFD in the relative path.
    EXPECT_EQ(walk_paths(t.path()), (std::vector<std::string>{"n\xEF\xBF\xBD.py"}));
}

TEST(Walk, StopsAfterFileLimitCountingSkippedFiles) {
    TempDir t;
    // All MAX_FILES files are .json files that the walk skips, yet they count toward the limit, so
    // e/late.py is never reached. a.py sorts before d and is read first.
    for (size_t i = 0; i < MAX_FILES; ++i) t.write("d/" + std::to_string(100000 + i) + ".json", "{}");
    t.write("e/late.py", "x\n");
    t.write("a.py", "x\n");
    std::vector<std::string> warnings;
    Walk w(t.path().string(), warnings);
    // dir returns false once the limit has stopped the walk.
    EXPECT_FALSE(w.dir(t.path(), ""));
    ASSERT_EQ(w.files.size(), 1u);
    EXPECT_EQ(w.files[0].path, "a.py");
    EXPECT_EQ(warnings, std::vector<std::string>{"stopped after 5000 files; the rest is not scanned"});

    // scan passes the same warning through to its result.
    Scan s = scan(t.path(), {});
    EXPECT_EQ(s.warnings, std::vector<std::string>{"stopped after 5000 files; the rest is not scanned"});
}

// The walk hands each file to the scan as it is read; the scan keeps the lines of the files that may
// hold a region and lets the rest go. 20 MiB of text held at once would show in the peak size.
TEST(Scan, KeepsOnlyTheLinesItsResultsNeed) {
    TempDir t;
    std::string big;
    // Each line is under 100 bytes, so stopping 100 bytes short keeps every file within
    // MAX_FILE_BYTES, and the files are read rather than refused.
    for (size_t i = 0; big.size() + 100 < MAX_FILE_BYTES; ++i)
        big += "value_" + std::to_string(i) + " = compute(alpha, beta, gamma) + " + std::string(50, 'x') + "\n";
    for (int f = 0; f < 40; ++f) t.write("src/f" + std::to_string(100 + f) + ".py", big);
    t.write("src/model.py", "# kolu:fn rope\nx = 1\n# kolu:end rope\n");
    // The scan runs in a forked child, and the outcome travels back only as the exit status.
    pid_t pid = fork();
    if (pid == 0) {
        struct rusage before {}, after {};
        getrusage(RUSAGE_SELF, &before);
        Scan s = scan(t.path(), {});
        getrusage(RUSAGE_SELF, &after);
        const bool found = s.regions.size() == 1 && s.files.size() == 1;
        const long grown_kib = after.ru_maxrss - before.ru_maxrss;
        // ru_maxrss is in kilobytes on Linux, so 10 * 1024 is the 10 MiB bound. _exit leaves the
        // child without running the parent's cleanup.
        _exit(!found ? 2 : grown_kib > 10 * 1024 ? 3 : 0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "2: wrong result, 3: the scan held more than 10 MiB at once";
}

// ---- Scan: marked regions --------------------------------------------------------------------

TEST(Scan, RootThatCannotBeResolved) {
    TempDir t;
    // A root that cannot be resolved gives one warning and an empty result, even when a command is
    // given.
    Scan s = scan(t / "nope", {{"rope", {"rope.py"}}});
    EXPECT_EQ(s.warnings, std::vector<std::string>{(t / "nope").string() + ": not a readable directory"});
    EXPECT_TRUE(s.regions.empty());
    EXPECT_TRUE(s.scripts.empty());
    EXPECT_TRUE(s.files.empty());
}

TEST(Scan, PairedMarkGivesRegionAfterTheMark) {
    TempDir t;
    std::string src = numbered(9) + "# kolu:fn rope\n" + numbered(9, "y") + "# kolu:end rope\n" +
                      "// kolu:fn softmax\n// kolu:end softmax\n";
    t.write("model.py", src);
    t.write("other.py", "z\n");
    Scan s = scan(t.path(), {});
    EXPECT_TRUE(s.warnings.empty());
    const Region& r = s.regions.at("rope");
    EXPECT_EQ(r.path, "model.py");
    EXPECT_EQ(r.line, 11u);
    EXPECT_EQ(r.code, (Lines{"y1", "y2", "y3", "y4", "y5", "y6", "y7", "y8", "y9"}));
    EXPECT_EQ(r.open, "#");
    EXPECT_EQ(r.kind, Kind::Marked);
    const Region& e = s.regions.at("softmax");
    // An empty region still records its leader // and has neither sig nor ret.
    EXPECT_TRUE(e.code.empty());
    EXPECT_EQ(e.open, "//");
    EXPECT_FALSE(e.sig);
    EXPECT_FALSE(e.ret);
    // other.py holds no region, so its lines are not kept.
    EXPECT_EQ(s.files.size(), 1u);
    EXPECT_TRUE(s.files.count("model.py"));
}

TEST(Scan, UnclosedMarkRunsSixtyLinesOrToTheEnd) {
    struct Case {
        size_t file_lines;
        size_t want_lines;
    } cases[] = {{20, 17}, {200, 60}, {63, 60}, {3, 0}};
    for (const auto& c : cases) {
        TempDir t;
        std::string src = "a\nb\n# kolu:fn rope\n" + numbered(c.file_lines - 3);
        t.write("m.py", src);
        Scan s = scan(t.path(), {});
        const Region& r = s.regions.at("rope");
        EXPECT_EQ(r.line, 4u);
        EXPECT_EQ(r.code.size(), c.want_lines) << c.file_lines;
        EXPECT_EQ(s.warnings, std::vector<std::string>{"m.py:3: kolu:fn rope has no kolu:end rope; the region runs 60 lines"});
    }
}

TEST(Scan, MarkWarningsInFileAndLineOrder) {
    TempDir t;
    t.write("a.py", "# kolu:fn rope\nx\n# kolu:end rope\n# kolu:fn attention\n# kolu:end ffn\n# kolu:end attention\n");
    t.write("b.py", "# kolu:fn rope\ny\n# kolu:end rope\n");
    Scan s = scan(t.path(), {});
    EXPECT_EQ(s.warnings, (std::vector<std::string>{
                              "a.py:4: kolu:fn attention is not one of the 15 region names",
                              "a.py:5: kolu:end ffn has no kolu:fn ffn above it",
                              "b.py:1: region rope is marked again; keeping a.py:1",
                          }));
    EXPECT_EQ(s.regions.at("rope").code, Lines{"x"});
    EXPECT_EQ(s.regions.size(), 1u);
}

TEST(Scan, SecondOpeningBeforeOneClosing) {
    TempDir t;
    t.write("m.py", "# kolu:fn rope\na\n# kolu:fn rope\nb\n# kolu:end rope\n");
    Scan s = scan(t.path(), {});
    EXPECT_EQ(s.regions.at("rope").code, (Lines{"a", "# kolu:fn rope", "b"}));
    EXPECT_EQ(s.warnings, (std::vector<std::string>{
                              "m.py:3: kolu:fn rope has no kolu:end rope; the region runs 60 lines",
                              "m.py:3: region rope is marked again; keeping m.py:1",
                          }));
}

// The walk meets a/x.py before a.py, but a.py sorts first and wins both ways of finding a region.
TEST(Scan, SortedPathOrderDecidesNotWalkOrder) {
    TempDir t;
    // soft_max in a.py also matches softmax. Its window starts on the def line and stops at the
    // end of the file, two lines later. c.py's definition loses to a.py as well, and only a.py's
    // lines are kept.
    t.write("a/x.py", "# kolu:fn rope\nlate\n# kolu:end rope\ndef softmax(x):\n    return 2\n");
    t.write("a.py", "# kolu:fn rope\nearly\n# kolu:end rope\ndef soft_max(x):\n    return 1\n");
    t.write("c.py", "def softmax(x): pass\n");
    Scan s = scan(t.path(), {});
    EXPECT_EQ(s.regions.at("rope").path, "a.py");
    EXPECT_EQ(s.regions.at("rope").code, Lines{"early"});
    EXPECT_EQ(s.regions.at("softmax").path, "a.py");
    EXPECT_EQ(s.regions.at("softmax").code, (Lines{"def soft_max(x):", "    return 1"}));
    EXPECT_EQ(s.warnings, std::vector<std::string>{"a/x.py:1: region rope is marked again; keeping a.py:1"});
    EXPECT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files.at("a.py").size(), 5u);
}

// ---- Scan: fallbacks -------------------------------------------------------------------------

TEST(Scan, WindowFallbackRules) {
    // A definition word followed by the name is found. Case, camel case and underscores are
    // folded, so AttentionHead finds attention_head and rms_norm finds rmsnorm. undef, defsoftmax,
    // my_def, text inside a string, generate_text and a lone fn find nothing.
    struct Case {
        std::string line;
        std::string name;
        bool found;
    } cases[] = {
        {"def softmax(x):", "softmax", true},
        {"undef softmax", "softmax", false},
        {"say(\"kolu:fn softmax\")", "softmax", false},
        {"function AttentionHead(q) {", "attention_head", true},
        {"pub fn rms_norm(x: &[f32])", "rmsnorm", true},
        {"let\tffn = () => 1", "ffn", true},
        {"sub generate_text {", "generate", false},
        {"defsoftmax", "softmax", false},
        {"x = my_def softmax", "softmax", false},
        {"proc to\u212Aenize() =", "tokenize", true},  // KELVIN SIGN lowercases to k
        {"fn", "sample", false},
    };
    for (const auto& c : cases) {
        TempDir t;
        t.write("m.py", "pre\n" + c.line + "\n" + numbered(50));
        Scan s = scan(t.path(), {});
        auto it = s.regions.find(c.name);
        ASSERT_EQ(it != s.regions.end(), c.found) << c.line;
        if (!c.found) continue;
        EXPECT_EQ(it->second.kind, Kind::Window);
        EXPECT_EQ(it->second.line, 2u);
        EXPECT_EQ(it->second.code.size(), WINDOW_LINES);
        EXPECT_EQ(it->second.code.front(), c.line);
        EXPECT_EQ(it->second.open, "#");
    }
}

TEST(Scan, ScriptFallbackBeforeWindow) {
    TempDir t;
    TempDir outside;
    outside.write("o.py", "x\n");
    t.write("parts/rope.py", "import sys\nprint(1)\n");
    t.write("model.py", "def rope(x):\n  pass\ndef embed(x):\n  pass\n");
    t.write("tools/story.sh", "echo story\n");
    t.write("run", "#!/bin/sh\n# sample\necho 1\n");
    // The script is the first argument that names a file inside the root. python3, the empty
    // argument and /bin/sh are passed over. build finds nothing, because its paths leave the root
    // or do not exist. The extensionless run still gets the leader #.
    Commands cmds = {{"rope", {"python3", "parts/rope.py"}},
                     {"embed", {"parts/rope.py"}},
                     {"story", {"", "/bin/sh", "tools/story.sh"}},
                     {"build", {(outside / "o.py").string(), "missing.py"}},
                     {"sample", {"run"}}};
    Scan s = scan(t.path(), cmds);
    // rope, embed, story and sample each have a script; build has none.
    EXPECT_EQ(s.scripts.size(), 4u);
    EXPECT_EQ(s.scripts.at("rope").path, "parts/rope.py");
    EXPECT_EQ(s.scripts.at("rope").lines, (Lines{"import sys", "print(1)"}));
    EXPECT_EQ(s.scripts.at("story").path, "tools/story.sh");
    EXPECT_EQ(s.scripts.at("sample").path, "run");
    EXPECT_FALSE(s.scripts.count("build"));

    const Region& rope = s.regions.at("rope");
    EXPECT_EQ(rope.kind, Kind::Script);
    EXPECT_EQ(rope.path, "parts/rope.py");
    EXPECT_EQ(rope.line, 1u);
    EXPECT_EQ(rope.open, "#");
    // embed is no ladder part: its script does not stand in for it, the definition does.
    EXPECT_EQ(s.regions.at("embed").kind, Kind::Window);
    EXPECT_EQ(s.regions.at("embed").path, "model.py");
    EXPECT_EQ(s.regions.at("sample").open, "#");

    std::vector<std::string> files;
    for (const auto& [p, l] : s.files) files.push_back(p);
    // files keeps model.py for its windows plus every script's file, in sorted order.
    EXPECT_EQ(files, (std::vector<std::string>{"model.py", "parts/rope.py", "run", "tools/story.sh"}));
}

TEST(Scan, MarkBeatsScriptAndWindow) {
    TempDir t;
    t.write("rope.py", "def rope(x):\n  pass\n");
    t.write("z.py", "# kolu:fn rope\nx\n# kolu:end rope\n");
    // rope.py is both the command's script and the file holding def rope, yet the mark in z.py
    // wins.
    Scan s = scan(t.path(), {{"rope", {"rope.py"}}});
    EXPECT_EQ(s.regions.at("rope").kind, Kind::Marked);
    EXPECT_EQ(s.regions.at("rope").path, "z.py");
}

// ---- Regions: tags, sig, ret -----------------------------------------------------------------

TEST(MakeRegion, PendingTagsSigAndRet) {
    Lines lines = {
        "  # see [03.2] and [03.1]",  // 0: comment, tags wait for the next code line
        "",                           // 1: blank
        "  x = f(y)  # [03.3] [03.1]",  // 2: code, gets 03.1 03.2 03.3
        "  return x",                 // 3
        "  }",                        // 4: brackets only
        "end function.",              // 5: end word
        "# trailing [05.2]",          // 6: stays on its own line
    };
    Region r = make_region("rope", "m.py", 9, lines, "#", Kind::Marked);
    EXPECT_EQ(r.line, 10u);
    EXPECT_EQ(r.comment, (std::vector<bool>{true, false, false, false, false, false, true}));
    EXPECT_EQ(r.sig, 2u);
    EXPECT_EQ(r.ret, 3u);
    std::map<size_t, std::vector<std::string>> want = {{2, {"03.1", "03.2", "03.3"}}, {6, {"05.2"}}};
    EXPECT_EQ(r.tags, want);
}

// ret needs no return word: it is the last code line that is not a closing line. Brackets and
// punctuation alone count as closing, and so does end alone or followed by a closing word; end do
// while and ending do not. With only closers, comments or blanks there is no ret.
TEST(MakeRegion, RetSkipsClosingLines) {
    struct Case {
        Lines lines;
        std::optional<size_t> ret;
    } cases[] = {
        {{"return x", "end subroutine"}, 0},
        {{"return x", "END;"}, 0},
        {{"return x", "end if"}, 0},
        {{"return x", "}"}, 0},
        {{"return x", "  ) ] , ;"}, 0},
        {{"return x", "end do while"}, 1},
        {{"return x", "ending"}, 1},
        {{"}", "end"}, std::nullopt},
        {{"# only", ""}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(make_region("f", "p", 0, c.lines, "#", Kind::Marked).ret, c.ret) << c.lines[1];
}

TEST(Scan, TagsOutsideTheirRegion) {
    TempDir t;
    t.write("a.py", "# kolu:fn rope\n# [03.2]\nx = 1\n# kolu:end rope\n");
    t.write("b.py", "y = 2  # [03.2] [03.3]\nz = 3  # [03.3] [04.1]\n");
    Scan s = scan(t.path(), {});
    // 04.1 belongs to attention_head, which is not marked: no warning for it.
    EXPECT_EQ(s.warnings, std::vector<std::string>{"b.py:1: [03.3] is outside region rope"});
    // tag_found takes the tag's two numbers: 03.2 is found inside rope, 03.3 is not.
    EXPECT_TRUE(tag_found(s.regions, 3, 2));
    EXPECT_FALSE(tag_found(s.regions, 3, 3));
    EXPECT_EQ(s.regions.at("rope").tags, (std::map<size_t, std::vector<std::string>>{{1, {"03.2"}}}));
}

TEST(Scan, TagsInFallbackRegionsAreNeverFound) {
    TempDir t;
    // A window region keeps the tag, but tag_found counts only marked regions, and no warning is
    // given.
    t.write("m.py", "def rope(x):\n    return x  # [03.1]\n");
    Scan s = scan(t.path(), {});
    EXPECT_EQ(s.regions.at("rope").kind, Kind::Window);
    EXPECT_EQ(s.regions.at("rope").tags.size(), 1u);
    EXPECT_FALSE(tag_found(s.regions, 3, 1));
    EXPECT_TRUE(s.warnings.empty());
}

// ---- Coverage and JSON -----------------------------------------------------------------------

TEST(Coverage, EmptyTree) {
    TempDir t;
    Scan s = scan(t.path(), {});
    Coverage c = s.coverage();
    // With nothing found, all 15 names and all 46 tags are missing, listed from constants to
    // request and from 00.1 to 10.4.
    EXPECT_EQ(c.missing.size(), 15u);
    EXPECT_EQ(c.missing.front(), "constants");
    EXPECT_EQ(c.missing.back(), "request");
    EXPECT_EQ(c.missing_tags.size(), 46u);
    EXPECT_EQ(c.missing_tags.front(), "00.1");
    EXPECT_EQ(c.missing_tags.back(), "10.4");
    auto j = s.marks_json();
    EXPECT_EQ(j["regions"], "0/15");
    EXPECT_EQ(j["tags"], "0/46");
    std::string text = qent_core::json::to_string(to_json(c));
    // Only the text after the missing_tags array is compared; the counts follow it in key order.
    EXPECT_EQ(text.substr(text.find("],\"regions_found")),
              "],\"regions_found\":0,\"regions_total\":15,\"tags_found\":0,\"tags_total\":46}");
}

TEST(Coverage, CountsMarkedRegionsOnly) {
    TempDir t;
    // tokenize is marked and carries 00.1. softmax is only a window, so it stays missing and its
    // 01.1 is not found.
    t.write("m.py",
            "# kolu:fn tokenize\nx = 1  # [00.1]\n# kolu:end tokenize\n"
            "def softmax(x):\n    return x  # [01.1]\n");
    Scan s = scan(t.path(), {});
    Coverage c = s.coverage();
    EXPECT_EQ(c.regions_found, 1u);
    EXPECT_EQ(c.tags_found, 1u);
    EXPECT_EQ(std::count(c.missing.begin(), c.missing.end(), "softmax"), 1);
    EXPECT_EQ(std::count(c.missing_tags.begin(), c.missing_tags.end(), "01.1"), 1);
    // missing keeps the region order, not alphabetical order; the expected tag list is built from
    // the result itself.
    EXPECT_EQ(qent_core::json::to_string(s.marks_json()),
              "{\"missing\":[\"constants\",\"embed\",\"rmsnorm\",\"rope\",\"softmax\",\"attention_head\","
              "\"mha\",\"silu\",\"ffn\",\"block\",\"forward\",\"sample\",\"generate\",\"request\"],"
              "\"missing_tags\":[" +
                  [&] {
                      std::string m;
                      for (const auto& x : c.missing_tags) m += (m.empty() ? "\"" : ",\"") + x + "\"";
                      return m;
                  }() +
                  "],\"regions\":\"1/15\",\"tags\":\"1/46\",\"warnings\":[]}");
}

TEST(Json, RegionFormsWithSortedAndDecimalTextKeys) {
    Lines lines;
    for (int i = 0; i < 12; ++i) lines.push_back("x" + std::to_string(i));
    lines[2] = "x2 # [03.1]";
    lines[10] = "x10 # [03.3] [03.2]";
    Region r = make_region("rope", "m.py", 4, lines, "#", Kind::Marked);
    std::string code;
    for (const auto& l : lines) code += (code.empty() ? "\"" : ",\"") + l + "\"";
    std::string flags;
    for (int i = 0; i < 12; ++i) flags += i ? ",false" : "false";
    // In the page form, tags are keyed by line index as text and sorted as text, so 10 comes
    // before 2, and each list is sorted. ret is 11, the last line, and sig is 0. The report form
    // gives start for the line and one flat sorted tag list.
    EXPECT_EQ(qent_core::json::to_string(page_region_json(r)),
              "{\"approximate\":false,\"code\":[" + code + "],\"comment_only\":[" + flags +
                  "],\"fallback\":null,\"line\":5,\"open\":\"#\",\"path\":\"m.py\",\"ret\":11,\"sig\":0,"
                  "\"tags\":{\"10\":[\"03.2\",\"03.3\"],\"2\":[\"03.1\"]}}");
    EXPECT_EQ(qent_core::json::to_string(report_region_json(r)),
              "{\"fallback\":null,\"path\":\"m.py\",\"start\":5,\"tags\":[\"03.1\",\"03.2\",\"03.3\"]}");

    // A window region is approximate, names its fallback, and has null sig and ret for a lone
    // comment line.
    Region w = make_region("rope", "m.c", 0, {"// only"}, "", Kind::Window);
    EXPECT_EQ(qent_core::json::to_string(page_region_json(w)),
              "{\"approximate\":true,\"code\":[\"// only\"],\"comment_only\":[true],\"fallback\":\"window\","
              "\"line\":1,\"open\":\"\",\"path\":\"m.c\",\"ret\":null,\"sig\":null,\"tags\":{}}");
    Region sc = make_region("rope", "r.py", 0, {}, "#", Kind::Script);
    EXPECT_EQ(qent_core::json::to_string(report_region_json(sc)),
              "{\"fallback\":\"script\",\"path\":\"r.py\",\"start\":1,\"tags\":[]}");
    // The page form of a script gives its path, its lines and its start line.
    EXPECT_EQ(qent_core::json::to_string(page_script_json(Script{"bin/r.sh", {"a", "b"}, 1})),
              "{\"code\":[\"a\",\"b\"],\"line\":1,\"path\":\"bin/r.sh\"}");
}

}  // namespace
