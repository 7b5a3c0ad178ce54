// `transformer-kolu tokenize`, run as the built binary.
#include <gtest/gtest.h>

#include <filesystem>

#include "kernel_fixture.hpp"
#include "odd_stdout.hpp"
#include "support/tmpdir.hpp"
#include "support/tokenizer_writer.hpp"

namespace fs = std::filesystem;
using kolu_test::RunOptions;
using kolu_test::run_tool;

namespace {

// The exact usage text the tool prints. `--help` and `-h` send it alone to stdout, and each
// argument error sends it to stderr after the message and one blank line, so every case below
// compares the whole stream.
const std::string kUsage =
    "usage: transformer-kolu tokenize [--json] TEXT\n"
    "\n"
    "Shows how the model's tokenizer splits TEXT: the ids and pieces the kernel's tokenize op "
    "returns,\n"
    "BOS first, one `id  piece` row per token with each space shown as \u2423 \u2014 or, with "
    "--json, the object\n"
    "{\"ids\":\u2026,\"pieces\":\u2026} part 00 prints. TEXT is one argument: quote it (one that "
    "starts with -\n"
    "goes after --). Needs no model. The tokenizer is $KOLU_TOKENIZER, else "
    "./model/tokenizer.json.\n";

// Byte pieces at 3-258, " " at 259; 260 "-", 261 "x", 262-265 "j" "s" "o" "n", 266 "-x" (score 1),
// 267 " x" (score 0.5), 268 "\"", and "Z" at 123456 (the ids in between are filler).
std::string wide_tokenizer() {
    kolu_test::TokenizerSpec vocab;
    vocab.merges = {{"-", 0.0f}, {"x", 0.0f}, {"j", 0.0f},  {"s", 0.0f}, {"o", 0.0f},
                   {"n", 0.0f}, {"-x", 1.0f}, {" x", 0.5f}, {"\"", 0.0f}};
    auto pieces = kolu_test::tokenizer_pieces(vocab);
    auto scores = kolu_test::tokenizer_scores(vocab);
    // Filler "~" pieces pad the table to 123456 entries, so the "Z" pushed next lands at index
    // 123456 and tests an id far wider than the rest.
    pieces.resize(123456, "~");
    pieces.push_back("Z");
    // The scores are padded to the same length as the pieces, giving each filler piece and "Z" a
    // score of 0, so the two arrays stay parallel.
    scores.resize(pieces.size(), 0.0f);
    return kolu_test::tokenizer_json_from(pieces, scores);
}

class Tokenize : public ::testing::Test {
protected:
    // The tokenizer file is written once for the whole suite. The TempDir is held through a raw
    // static pointer so it outlives every test and is deleted in TearDownTestSuite.
    static void SetUpTestSuite() { dir = new kolu_test::TempDir(); dir->write("tok.json", wide_tokenizer()); }
    static void TearDownTestSuite() { delete dir; }
    static kolu_test::TempDir* dir;

    // Each run starts in the suite's temp dir with KOLU_CHILD removed and KOLU_TOKENIZER pointing
    // at the suite file. The caller's `env` entries are applied last, so they can replace either
    // default, and a nullopt value unsets the variable.
    RunOptions opts(std::map<std::string, std::optional<std::string>> env = {}) const {
        RunOptions o;
        o.cwd = dir->path();
        // KOLU_CHILD is unset, not emptied, because even an empty value makes the tool refuse.
        o.env["KOLU_CHILD"] = std::nullopt;
        o.env["KOLU_TOKENIZER"] = "tok.json";  // relative to the working directory
        for (auto& [k, v] : env) o.env[k] = v;
        return o;
    }
};
kolu_test::TempDir* Tokenize::dir = nullptr;

// Both the empty value and "1" refuse, so only the variable's presence counts. Even `--help` is
// not honoured: the run exits 2 with nothing on stdout.
TEST_F(Tokenize, RefusesUnderKoluChildBeforeLookingAtArguments) {
    for (const char* value : {"", "1"}) {
        auto r = run_tool({"tokenize", "--help"}, opts({{"KOLU_CHILD", value}}));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "error: tokenize refuses to run under KOLU_CHILD, which marks a participant's "
                  "program: a part tokenizes through the kernel's tokenize op "
                  "(docs/redevor-protocol.md section 3.6)\n");
    }
}

// Help wins wherever it appears, even with stray TEXTs, and exits 0. Other cases exit 2. `--` ends
// option parsing, so `--json --` leaves no TEXT and `-b` after `--` counts as a second TEXT.
// Option names are case-sensitive, so `--JSON` is unknown.
TEST_F(Tokenize, HelpAndArgumentErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {{"--help", "x", "y"}, 0, kUsage, ""},
        {{"x", "-h"}, 0, kUsage, ""},
        {{}, 2, "", "error: tokenize needs a TEXT to split\n\n" + kUsage},
        {{"--json", "--"}, 2, "", "error: tokenize needs a TEXT to split\n\n" + kUsage},
        {{"hello", "world"}, 2, "",
         "error: tokenize takes one TEXT, got \"hello\" and \"world\": quote the whole text as "
         "one argument\n\n" + kUsage},
        {{"a", "--", "-b"}, 2, "",
         "error: tokenize takes one TEXT, got \"a\" and \"-b\": quote the whole text as one "
         "argument\n\n" + kUsage},
        {{"-x"}, 2, "",
         "error: unknown option \"-x\" (a TEXT that starts with - goes after --: tokenize -- "
         "\"-x\")\n\n" + kUsage},
        {{"ok", "--JSON"}, 2, "",
         "error: unknown option \"--JSON\" (a TEXT that starts with - goes after --: tokenize -- "
         "\"--JSON\")\n\n" + kUsage},
    };
    for (const auto& c : cases) {
        // The subcommand is prepended. The case's own arguments are printed on any mismatch to
        // name the failing case.
        std::vector<std::string> args{"tokenize"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_tool(args, opts());
        EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    }
}

TEST_F(Tokenize, PrintsRowsOrJson) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Worked cases. "Z" gives BOS 1, then the space piece 259 (TEXT gains a leading space), then
    // 123456. Ids are right-aligned in five columns, and the six-digit id simply runs wider. Empty
    // TEXT yields BOS alone. "x" merges to " x" (267). "-x" after `--` becomes " " and "-x" (266)
    // because no " -" piece exists. `--json` placed after TEXT still selects JSON, and a repeated
    // `--json` is accepted.
    const Case cases[] = {
        {{"Z"}, "    1  <s>\n  259  \u2423\n123456  Z\n"},
        {{""}, "    1  <s>\n"},
        {{"x"}, "    1  <s>\n  267  \u2423x\n"},
        {{"--", "-x"}, "    1  <s>\n  259  \u2423\n  266  -x\n"},
        {{"--", "--json"}, "    1  <s>\n  259  \u2423\n  260  -\n  260  -\n  262  j\n  263  s\n"
                           "  264  o\n  265  n\n"},
        {{"x", "--json"}, "{\"ids\":[1,267],\"pieces\":[\"<s>\",\" x\"]}\n"},
        {{"--json", "--json", "\"Z"}, "{\"ids\":[1,259,268,123456],\"pieces\":[\"<s>\",\" \",\"\\\"\",\"Z\"]}\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"tokenize"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_tool(args, opts());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    }
}

TEST_F(Tokenize, FindsTheTokenizerUnderTheWorkingDirectory) {
    // A fresh directory holds only ./model/tokenizer.json, copied from the suite's file so the
    // output matches the "Z" row above.
    kolu_test::TempDir here;
    fs::create_directories(here / "model");
    fs::copy_file(dir->path() / "tok.json", here / "model" / "tokenizer.json");
    RunOptions o;
    o.cwd = here.path();
    o.env["KOLU_CHILD"] = std::nullopt;
    o.env["KOLU_TOKENIZER"] = "";  // empty counts as unset
    auto r = run_tool({"tokenize", "Z"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "    1  <s>\n  259  \u2423\n123456  Z\n");
}

TEST_F(Tokenize, TokenizerErrors) {
    kolu_test::TempDir empty;
    RunOptions o;
    o.cwd = empty.path();
    o.env["KOLU_CHILD"] = std::nullopt;
    o.env["KOLU_TOKENIZER"] = std::nullopt;
    auto none = run_tool({"tokenize", "Z"}, o);
    // Tokenizer problems exit 1, unlike the usage errors' 2.
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err,
              "error: no tokenizer: KOLU_TOKENIZER is not set and there is no "
              "./model/tokenizer.json here (run from the repository root, or set KOLU_TOKENIZER "
              "to the file's path)\n");

    // A relative KOLU_TOKENIZER is resolved against the working directory, and the error quotes
    // that joined path.
    o.env["KOLU_TOKENIZER"] = "missing.json";
    auto missing = run_tool({"tokenize", "Z"}, o);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "error: cannot load the tokenizer: " + (empty / "missing.json").string() +
                               ": No such file or directory (os error 2) (the tokenizer is "
                               "KOLU_TOKENIZER when that is set, else ./model/tokenizer.json)\n");
}

TEST_F(Tokenize, ClosedPipeIsQuietAndOtherWriteFailuresAreReported) {
    // An absolute tokenizer path is passed, because these runs are not started through `opts()`.
    std::map<std::string, std::optional<std::string>> env{
        {"KOLU_CHILD", std::nullopt}, {"KOLU_TOKENIZER", (dir->path() / "tok.json").string()}};
    auto closed = odd_stdout::run_tool({"tokenize", "Z"}, odd_stdout::Sink::ClosedPipe, "", env);
    // Writing to a closed pipe must neither kill the process by signal nor report anything: exit 0
    // and empty stderr.
    EXPECT_EQ(closed.signal, 0);
    EXPECT_EQ(closed.status, 0);
    EXPECT_EQ(closed.err, "");
    // A full device is a real write failure, so it exits 1 with the OS error on stderr.
    auto full = odd_stdout::run_tool({"tokenize", "--json", "Z"}, odd_stdout::Sink::DevFull, "", env);
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "error: stdout: No space left on device (os error 28)\n");
}

}  // namespace
