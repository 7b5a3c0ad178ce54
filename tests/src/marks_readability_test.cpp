// Readability figures of a scan.
#include <gtest/gtest.h>

#include "marks.hpp"
#include "support/tmpdir.hpp"

namespace {
using namespace transformer_kolu::marks;
using kolu_test::TempDir;

// Wraps body in kolu:fn and kolu:end lines for name, with leader as the comment sign; body must
// end with its own newline.
std::string marked(const std::string& name, const std::string& body, const std::string& leader = "#") {
    return leader + " kolu:fn " + name + "\n" + body + leader + " kolu:end " + name + "\n";
}

// A scan holding one file with the given lines and a marked region named `name` over all of them.
Scan one_file(const std::string& path, const Lines& lines, const std::string& name = "rope") {
    // Builds the scan by hand, skipping the walk: one region at offset 0 over all the lines, and
    // the same lines under files so that readability can read them.
    Scan s;
    s.regions.emplace(name, make_region(name, path, 0, lines, "#", Kind::Marked));
    s.files[path] = lines;
    return s;
}

// Tau compares source order with the region order, where constants is 0, tokenize 1, rmsnorm 3,
// rope 4 and softmax 5. For tokenize, softmax, rmsnorm the pairs are concordant, concordant,
// discordant, giving (2 - 1) / 3. The exact compare with 0.33 shows the value is rounded to two
// places. Fewer than two names give 1.0.
TEST(Readability, OrderTau) {
    struct Case {
        std::vector<std::string> names;  // in source order
        double tau;
    } cases[] = {
        {{"tokenize", "softmax", "rmsnorm"}, 0.33},
        {{"rope"}, 1.0},
        {{}, 1.0},
        {{"request", "tokenize"}, 1.0},
        {{"generate", "sample", "forward", "block"}, -1.0},
        {{"constants", "tokenize", "embed", "rmsnorm"}, 1.0},
        {{"embed", "tokenize", "request", "constants"}, -1.0},
    };
    for (const auto& c : cases) {
        TempDir t;
        std::string src;
        for (const auto& n : c.names) src += marked(n, "x = 1\n\n\n");
        t.write("a.py", src);
        // An empty context is passed; only order_tau is read here.
        EXPECT_EQ(scan(t.path(), {}).readability({}).order_tau, c.tau) << c.names.size();
    }
}

TEST(Readability, OrderTauFollowsPathThenLine) {
    TempDir t;
    t.write("b.py", marked("tokenize", "x\n"));
    t.write("a.py", marked("rope", "x\n") + marked("rmsnorm", "x\n"));
    // a.py: rope (4), rmsnorm (3); b.py: tokenize (1): every pair descends.
    EXPECT_EQ(scan(t.path(), {}).readability({}).order_tau, -1.0);
}

// Each body opens with a comment and a blank line that are not counted, so each count is the
// number of code lines. An even number of regions takes the mean of the two middle values, rounded
// down: 3, 4, 7, 10 gives (4 + 7) / 2 = 5.5, so 5, and 2, 3 gives 2. No regions give 0 for both.
TEST(Readability, FnLinesMedianAndMax) {
    struct Case {
        std::vector<size_t> counts;
        uint64_t median, max;
    } cases[] = {{{3, 10, 4, 7}, 5, 10}, {{3, 10, 4}, 4, 10}, {{}, 0, 0}, {{0}, 0, 0}, {{2, 3}, 2, 3}};
    const char* names[] = {"tokenize", "softmax", "rmsnorm", "rope"};
    for (const auto& c : cases) {
        TempDir t;
        std::string src;
        for (size_t i = 0; i < c.counts.size(); ++i) {
            std::string body = "# a comment\n\n";
            for (size_t k = 0; k < c.counts[i]; ++k) body += "  y = 1\n";
            src += marked(names[i], body);
        }
        t.write("m.py", src);
        auto r = scan(t.path(), {}).readability({});
        EXPECT_EQ(r.fn_lines.median, c.median);
        EXPECT_EQ(r.fn_lines.max, c.max);
    }
}

// A number inside a string or a comment, inside a name such as x288 or é288, in hex, or written
// with an underscore is not counted. x = 289 is not counted while a[288] is, so the value decides
// as well as the form. 768 * 48 counts twice.
TEST(Readability, MagicLiterals) {
    struct Case {
        const char* line;
        uint64_t magic;
    } cases[] = {
        {"eps = 1e-5", 1},        {"x = 288.0000001", 1},   {"x = 289", 0},         {"n = 10_000", 0},
        {"y = x288", 0},          {"n = 0x120", 0},         {"d = 768 * 48", 2},    {"s = \"288\"", 0},
        {"z = 1  # 288", 0},      {"w = 32000.0", 1},       {"t = 1.0e4", 1},       {"a[288]", 1},
        {"v = 1E-05", 1},         {"k = 48px", 1},          {"q = 1e-5f", 1},       {"u = é288", 0},
        {"r = 10000.", 1},        {"m = 2.88e2", 1},        {"h = 0.00001", 1},     {"e = 1e5", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(one_file("m.py", {c.line}).readability({}).magic, c.magic) << c.line;
}

TEST(Readability, MagicSkipsTheConstantsRegion) {
    TempDir t;
    // Only theta = 10000 in rope and h = 48 outside any region count. The constants region is
    // skipped, and n.py is left out because it holds no region.
    t.write("m.py", marked("constants", "DIM = 288\nEPS = 1e-5\n") + marked("rope", "theta = 10000\n") + "h = 48\n");
    t.write("n.py", "d = 768\n");  // holds no region: not read for readability
    EXPECT_EQ(scan(t.path(), {}).readability({}).magic, 2u);
}

TEST(Readability, GoldenRefsInComments) {
    Lines lines = {"# see test_case_3 and softmax", "x = test_case_3  # case7, case7; Test_case_3",
                   "\"\"\"rope_basic\"\"\""};
    // The first field is the language used by why_lang; the second lists the names counted as
    // golden references.
    ReadCtx ctx{"en", {"test_case_3", "softmax", "case7", "rope_basic", "Rope"}};
    EXPECT_EQ(one_file("m.py", lines).readability(ctx).golden_refs, 4u);
}

TEST(Readability, LibIoWordsInTheMainFile) {
    struct Case {
        const char* line;
        uint64_t count;
    } cases[] = {
        {"console.log(x)", 1},  {"print(x); print(y)", 2}, {"onClick(x)", 1},     {"useHook()", 1},
        {"Once = 1", 0},        {"on_message(m)", 1},      {"on_ = 1", 0},        {"x = 1  # print", 0},
        {"PRINTLN(x)", 1},      {"stdout.write(myCallbackFn)", 2}, {"s = \"print\"", 0}, {"read_line()", 1},
        {"onion = 1", 0},
    };
    // The cases count print, console.log, read_line, stdout.write, handler names such as onClick
    // and on_message, and use-prefixed calls; case does not matter (PRINTLN). Once, on_ and onion
    // do not count, nor does a word inside a comment or a string.
    for (const auto& c : cases) EXPECT_EQ(one_file("m.py", {c.line}).readability({}).lib_io, c.count) << c.line;
}

TEST(Readability, LibIoMainFileAndRequestRegion) {
    TempDir t;
    // b.py holds two regions and is the main file; its request region is not counted.
    t.write("a.py", marked("rope", "print(1)\n") + "print(2)\n");
    t.write("b.py", marked("softmax", "x\n") + marked("mha", "x\n") + marked("request", "print(3)\n") + "echo(4)\n");
    EXPECT_EQ(scan(t.path(), {}).readability({}).lib_io, 1u);

    TempDir u;  // a tie goes to the smaller path
    // Each file has one region, so the tie goes to a.py, which holds one print.
    u.write("b.py", marked("rope", "print(1)\nprint(1)\n"));
    u.write("a.py", marked("softmax", "print(1)\n"));
    EXPECT_EQ(scan(u.path(), {}).readability({}).lib_io, 1u);

    TempDir v;  // only a request region: no main file
    v.write("a.py", marked("request", "print(1)\n") + "print(2)\n");
    EXPECT_EQ(scan(v.path(), {}).readability({}).lib_io, 0u);
}

TEST(Readability, PlumbingLargestScriptOrBinFile) {
    auto code = [](size_t n) {
        // The shebang, comment and blank line are not code, so code(n) has exactly n code lines.
        std::string s = "#!/usr/bin/env python3\n# comment\n\n";
        for (size_t i = 0; i < n; ++i) s += "x = " + std::to_string(i) + "\n";
        return s;
    };
    TempDir t;
    t.write("story.py", code(25));
    t.write("bin/rope.py", code(12));
    t.write("build.sh", code(100));
    Commands cmds = {{"story", {"story.py"}}, {"rope", {"bin/rope.py"}}, {"build", {"build.sh"}}};
    // The result is 25, from story.py. The 12-line bin/rope.py is smaller, and the 100-line
    // build.sh is not the file chosen.
    EXPECT_EQ(scan(t.path(), cmds).readability({}).plumbing, 25u);

    t.write("bin/main.py", marked("softmax", "x\n") + code(30));
    EXPECT_EQ(scan(t.path(), cmds).readability({}).plumbing, 31u);  // 30 + the line inside the marks

    TempDir u;
    EXPECT_EQ(scan(u.path(), {}).readability({}).plumbing, 0u);
}

TEST(Readability, WhyLangShareOfCommentLetters) {
    // 11 Japanese letters (3 of them kanji), 4 Latin letters.
    Lines mixed = {"# これは日本語のコメント", "x = 1  # note 42"};
    Lines hangul = {"# 한국어 주석"};
    Lines latin = {"# déjà vu, ª", "y = 'ünïcode'"};
    struct Case {
        const Lines* lines;
        const char* language;
        double want;
    } cases[] = {
        {&mixed, "ja", 0.73},     {&mixed, "ja_JP", 0.73}, {&mixed, " JA-jp ", 0.73}, {&mixed, "zh", 0.2},
        {&mixed, "ko", 0.0},      {&mixed, "en", 0.27},    {&mixed, "", 0.27},        {&mixed, "japanese", 0.27},
        {&hangul, "ko_KR", 1.0},  {&hangul, "en", 0.0},    {&latin, "fr", 0.86},
    };
    for (const auto& c : cases)
        EXPECT_EQ(one_file("m.py", *c.lines).readability({c.language, {}}).why_lang, c.want) << c.language;
    // A file with no comment text scores 0.0.
    EXPECT_EQ(one_file("m.py", {"x = 1"}).readability({"ja", {}}).why_lang, 0.0);
}

TEST(Readability, JsonForm) {
    Readability r;
    r.order_tau = 0.33;
    r.fn_lines = {5, 10};
    r.magic = 2;
    r.golden_refs = 1;
    r.lib_io = 3;
    r.plumbing = 25;
    r.why_lang = 1.0;
    // Keys come out sorted, fn_lines nests as max and median, and a whole double such as 1.0 keeps
    // its decimal point.
    EXPECT_EQ(qent_core::json::to_string(to_json(r)),
              "{\"fn_lines\":{\"max\":10,\"median\":5},\"golden_refs\":1,\"lib_io\":3,\"magic\":2,"
              "\"order_tau\":0.33,\"plumbing\":25,\"why_lang\":1.0}");
}

}  // namespace
