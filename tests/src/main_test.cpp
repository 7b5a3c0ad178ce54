// The tool's entry, the kernel process and `check`, run as the built binary.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands.hpp"
#include "kernel_fixture.hpp"
#include "odd_stdout.hpp"
#include "support/model_writer.hpp"
#include "support/tmpdir.hpp"

namespace fs = std::filesystem;
using kolu_test::RunOptions;
using kolu_test::run_tool;

namespace {

// The whole top-level usage, compared byte for byte: the tests expect it on stderr after an
// argument error and on stdout after a help word, so any edit to the tool's text must be copied
// here.
const std::string kUsage =
    "usage: transformer-kolu <command> [args]\n"
    "\n"
    "  redevor [MODEL]   run the kernel: one JSON request per line on stdin, one JSON response\n"
    "                    per line on stdout. This is what your parts spawn.\n"
    "  check [MODEL]     preflight \u2014 load the weights and print what they are\n"
    "  init [--lang L --session-lang C]\n"
    "                    preflight in one command: model.q4, check, a config and a tokenize\n"
    "                    request to the kernel, and with the flags an empty kolu/parts.json\n"
    "  test [TARGET]     run the golden cases against kolu/parts.json under this directory\n"
    "  tokenize [--json] TEXT\n"
    "                    show how the model's tokenizer splits TEXT: one id and piece per line\n"
    "  status            one line per part: what its last test run said\n"
    "  viz               open your code beside the model's live data, in your browser\n"
    "\n"
    "MODEL defaults to $KOLU_MODEL, else ./model.q4.\n"
    "`transformer-kolu <command> --help` prints that command's own options.\n";

// Expected on stdout for `redevor --help`, and below each redevor argument error on stderr after a
// blank line.
const std::string kRedevorUsage =
    "usage: transformer-kolu redevor [MODEL]\n"
    "\n"
    "The kernel. Reads one JSON request per line from stdin and writes one JSON response per line "
    "to\n"
    "stdout; leave it running. MODEL defaults to $KOLU_MODEL, else ./model.q4. The tokenize op "
    "reads\n"
    "$KOLU_TOKENIZER, else ./model/tokenizer.json, on its first request.\n"
    "\n"
    "stdout is the protocol \u2014 the startup notice and every error go to stderr.\n"
    "See docs/redevor-protocol.md.\n";

// The check command's usage. Like the redevor one, it follows an argument error only after a blank
// line, while a load failure prints no usage at all.
const std::string kCheckUsage =
    "usage: transformer-kolu check [MODEL]\n"
    "\n"
    "Loads the weights and prints what it found. MODEL defaults to $KOLU_MODEL, else "
    "./model.q4.\n";

// The environment of a run, free of whatever the calling shell set.
RunOptions clean(std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions o;
    // The three variables are entered as nullopt first, so a value set in the calling shell cannot
    // change a test's outcome. The loop below runs afterwards, so a caller's entry replaces the
    // blank.
    for (const char* k : {"KOLU_MODEL", "KOLU_TOKENIZER", "KOLU_CHILD"}) o.env[k] = std::nullopt;
    for (auto& [k, v] : env) o.env[k] = v;
    return o;
}

// No command at all is an argument error: exit 2, empty stdout and the usage on stderr.
TEST(Entry, NoArgumentsPrintsUsageOnStderr) {
    auto r = run_tool({}, clean());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
}

TEST(Entry, HelpWordsPrintUsageOnStdout) {
    for (const char* w : {"help", "--help", "-h"}) {
        // The trailing "ignored" shows that nothing after a help word is parsed; help exits 0 with
        // the usage on stdout.
        auto r = run_tool({w, "ignored"}, clean());
        EXPECT_EQ(r.status, 0) << w;
        EXPECT_EQ(r.out, kUsage) << w;
        EXPECT_EQ(r.err, "") << w;
    }
}

// Every command of the table, listed or not: `--help` alone prints the row's usage on stdout and
// exits 0, and that usage names the command.
TEST(Entry, EveryCommandsHelpPrintsItsOwnUsage) {
    // Walks every row of commands(), so a new row is covered without editing this test.
    for (const transformer_kolu::Command& c : transformer_kolu::commands()) {
        ASSERT_NE(c.usage, nullptr) << c.word;
        const std::string usage = c.usage, head = std::string("usage: transformer-kolu ") + c.word;
        const std::string first = usage.substr(0, usage.find('\n'));
        // The first usage line must equal the head or start with the head and a space. For check,
        // "usage: transformer-kolu check [MODEL]" passes, because rfind(..., 0) tests for a prefix
        // at position 0.
        EXPECT_TRUE(first == head || first.rfind(head + " ", 0) == 0) << first;
        auto r = run_tool({c.word, "--help"}, clean());
        EXPECT_EQ(r.status, 0) << c.word;
        // The printed usage is the table's text plus one newline, so the table's own text ends
        // without one.
        EXPECT_EQ(r.out, usage + "\n") << c.word;
        EXPECT_EQ(r.err, "") << c.word;
    }
}

TEST(Entry, UnknownWordsAndOptions) {
    struct Case {
        std::string word, first_line;
    };
    // HELP and Status are refused though help and status exist, so matching is case-sensitive. A
    // word not starting with '-' gets a hint naming redevor; in the quoted form a quote and a tab
    // are escaped, while the hint repeats the word raw. The empty word counts as a command. Words
    // starting with '-', even a lone '-', are unknown options and get no hint.
    const Case cases[] = {
        {"HELP", "error: unknown command \"HELP\"\n  (if that is a model path, the kernel is a "
                 "command: transformer-kolu redevor HELP)\n"},
        {"Status", "error: unknown command \"Status\"\n  (if that is a model path, the kernel is "
                   "a command: transformer-kolu redevor Status)\n"},
        {"", "error: unknown command \"\"\n  (if that is a model path, the kernel is a command: "
             "transformer-kolu redevor )\n"},
        {"./model.q4", "error: unknown command \"./model.q4\"\n  (if that is a model path, the "
                       "kernel is a command: transformer-kolu redevor ./model.q4)\n"},
        {"a\"b\tc", "error: unknown command \"a\\\"b\\tc\"\n  (if that is a model path, the kernel "
                    "is a command: transformer-kolu redevor a\"b\tc)\n"},
        {"-x", "error: unknown option \"-x\"\n"},
        {"--bogus", "error: unknown option \"--bogus\"\n"},
        {"-", "error: unknown option \"-\"\n"},
    };
    for (const auto& c : cases) {
        auto r = run_tool({c.word}, clean());
        EXPECT_EQ(r.status, 2) << c.word;
        EXPECT_EQ(r.out, "") << c.word;
        // Each error is the case's line or lines, one blank line, then the full usage.
        EXPECT_EQ(r.err, c.first_line + "\n" + kUsage) << c.word;
    }
}

TEST(Entry, RefusesArgumentsThatAreNotUtf8) {
    // The literal is split after \xff because \xffe would be read as a single hex escape. The byte
    // is reported as U+FFFD and the run exits 2 with this message instead of the missing-file
    // error.
    auto r = run_tool({"check", "mo\xff" "el.q4"}, clean());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: arguments must be valid UTF-8, got \"mo\uFFFDel.q4\"\n");
}

// ---- check ------------------------------------------------------------------------------------

class ModelDir : public ::testing::Test {
protected:
    // Declaration order matters: model is written into dir, and size reads model.path, so these
    // members must stay in this order.
    kolu_test::TempDir dir;
    kernel_fixture::Model model = kernel_fixture::write_model(dir.path());
    // The file size as decimal text, as the tool prints it in check output and in the kernel
    // notice.
    std::string size = std::to_string(fs::file_size(model.path));
};

TEST_F(ModelDir, CheckPrintsWhatItLoadedThenOk) {
    // A relative link in the working directory. The expected text names model.path rather than
    // link.q4, so check reports the resolved target.
    fs::create_symlink("model.q4", dir / "link.q4");
    auto opts = clean({{"KOLU_CHILD", "1"}});
    opts.cwd = dir.path();
    auto r = run_tool({"check", "link.q4"}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The config values are those written by write_model. The digest is printed whole here, while
    // the kernel notice shows only its first 12 characters.
    EXPECT_EQ(r.out, "transformer-kolu check: loaded " + model.path.string() + " (" + size +
                         " bytes)\n"
                         "config: dim=4 hidden_dim=8 n_layers=1 n_heads=2 n_kv_heads=1 "
                         "vocab_size=6 seq_len=3\n"
                         "format_version: 2\n"
                         "weights_sha256: " + model.sha + "\nOK\n");
}

// Equal outputs also mean the loaded-path line is the same for the absolute path from $KOLU_MODEL
// as for the ./model.q4 default.
TEST_F(ModelDir, CheckFindsTheModelThroughTheEnvironmentOrTheDefault) {
    auto via_env = run_tool({"check"}, clean({{"KOLU_MODEL", model.path.string()}}));
    EXPECT_EQ(via_env.status, 0) << via_env.err;
    auto opts = clean();
    opts.cwd = dir.path();
    auto via_default = run_tool({"check"}, opts);
    EXPECT_EQ(via_default.status, 0) << via_default.err;
    EXPECT_EQ(via_env.out, via_default.out);
}

TEST_F(ModelDir, CheckArgumentErrorsAndFailures) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        int status;
        std::string out, err;
    };
    const std::string missing = (dir / "none.q4").string();
    // Arguments are read left to right and the first finding wins: "a -h" prints help, but in "a b
    // --help" the extra "b" is met first and is an error. Argument errors exit 2 with the usage
    // after a blank line; a load failure exits 1 with no usage. An empty $KOLU_MODEL is taken as
    // the path itself, hence the empty name before the colon, rather than falling back to
    // ./model.q4.
    const Case cases[] = {
        {{"check", "--help"}, {}, 0, kCheckUsage, ""},
        {{"check", "a", "-h"}, {}, 0, kCheckUsage, ""},
        {{"check", "a", "b"}, {}, 2, "",
         "error: check takes one model path, got an extra \"b\"\n\n" + kCheckUsage},
        {{"check", "a", "b", "--help"}, {}, 2, "",
         "error: check takes one model path, got an extra \"b\"\n\n" + kCheckUsage},
        {{"check", "--verbose", "a"}, {}, 2, "", "error: unknown option \"--verbose\"\n\n" + kCheckUsage},
        {{"check", "a", "-v"}, {}, 2, "", "error: unknown option \"-v\"\n\n" + kCheckUsage},
        {{"check", missing}, {}, 1, "",
         "error: " + missing + ": No such file or directory (os error 2)\n"},
        {{"check"}, {{"KOLU_MODEL", ""}}, 1, "", "error: : No such file or directory (os error 2)\n"},
        {{"redevor", "a", "b"}, {}, 2, "",
         "error: redevor takes one model path, got an extra \"b\"\n\n" + kRedevorUsage},
        {{"redevor", "a", "--help"}, {}, 0, kRedevorUsage, ""},
        {{"redevor", "--verbose"}, {}, 2, "", "error: unknown option \"--verbose\"\n\n" + kRedevorUsage},
    };
    for (const auto& c : cases) {
        auto r = run_tool(c.args, clean(c.env));
        EXPECT_EQ(r.status, c.status) << c.args[1];
        EXPECT_EQ(r.out, c.out) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
    }
    // With no model.q4 in the directory and no $KOLU_MODEL, redevor falls back to the default and
    // names it ./model.q4 in the error.
    fs::create_directory(dir / "empty");
    auto opts = clean();
    opts.cwd = dir / "empty";
    auto r = run_tool({"redevor"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: ./model.q4: No such file or directory (os error 2)\n");
}

TEST_F(ModelDir, BrokenWeightsFileIsALoadError) {
    // The header is split after \x7f so that \x7fE is not read as one hex escape. The first four
    // bytes are echoed in hex in the load error, and the run exits 1 with nothing on stdout.
    auto bad = dir.write("bad.q4", std::string("\x7f" "ELF") + std::string(60, '\0'));
    auto r = run_tool({"redevor", bad.string()}, clean());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + bad.string() +
                         ": not an elq4 file: expected magic \"elq4\", got [7f, 45, 4c, 46]\n");
}

// ---- redevor ----------------------------------------------------------------------------------

class Kernel : public ModelDir {
protected:
    // Handed to the kernel through $KOLU_TOKENIZER by opts().
    fs::path tokenizer = dir.write("tok.json", kernel_fixture::small_tokenizer());
    std::string notice() const {
        // The kernel's startup line on stderr: the path, the size, and the first 12 characters of
        // the digest followed by an ellipsis.
        return "redevor: loaded " + model.path.string() + " (" + size + " bytes, sha256 " +
               model.sha.substr(0, 12) + "\u2026)\n";
    }
    RunOptions opts(const std::string& input) const {
        auto o = clean({{"KOLU_TOKENIZER", tokenizer.string()}, {"KOLU_CHILD", "1"}});
        o.stdin_data = input;
        return o;
    }
};

TEST_F(Kernel, AnswersAScriptedSessionLineForLine) {
    std::string input, want;
    for (const auto& c : kernel_fixture::protocol_cases(model.sha)) {
        // All requests go in as one stdin. The responses must come back in the same order, one per
        // line, with only the notice on stderr.
        input += c.request + "\n";
        want += c.response + "\n";
    }
    auto r = run_tool({"redevor", model.path.string()}, opts(input));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, notice());
    EXPECT_EQ(r.out, want);
}

TEST_F(Kernel, LineEndsBlankLinesAndBadBytes) {
    const std::string ping = R"({"op":"ping"})";
    // Traced: ping with CRLF answers ok. The next four lines hold only a newline, spaces and a
    // tab, U+3000 and U+00A0, or CRLF; they are skipped with no output. Ping ending in \r\r\n
    // still answers. The op with \xff answers an error showing U+FFFD. The padded ping answers,
    // and the last ping, with no newline, answers at end of input. That gives four ok lines and
    // one error.
    std::string input = ping + "\r\n" + "\n" + " \t \n" + "\u3000\u00a0\n" + "\r\n" + ping +
                        "\r\r\n" + "{\"op\":\"p\xffng\"}\n" + "  " + ping + " \t\n" + ping;
    auto r = run_tool({"redevor", model.path.string()}, opts(input));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, notice());
    EXPECT_EQ(r.out, "{\"ok\":true}\n{\"ok\":true}\n"
                     "{\"ok\":false,\"error\":\"unknown op: p\uFFFDng\"}\n"
                     "{\"ok\":true}\n{\"ok\":true}\n");
}

// The answer to "config" waits for the digest, and so does the notice: with both streams in one,
// the notice comes first, whatever the threads' timing (a reader such as `init` prints its verdict
// after the answers, and the notice must not land below it).
TEST_F(Kernel, NoticeComesBeforeTheAnswersThatFollowTheDigest) {
    auto o = opts("{\"op\":\"config\"}\n{\"op\":\"ping\"}\n");
    // Twenty runs give a race between the threads a chance to show; a single ordered run would
    // prove little.
    for (int round = 0; round < 20; ++round) {
        // sh -c takes the tool path as $0 and the model as $1. exec keeps the tool's own exit
        // status, and 2>&1 merges stderr into the captured stdout so the order of the two streams
        // can be checked.
        auto r = kolu_test::run({"/bin/sh", "-c", "exec \"$0\" redevor \"$1\" 2>&1", kolu_test::tool_path(),
                                 model.path.string()},
                                o);
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_EQ(r.out.substr(0, notice().size()), notice()) << r.out;
        // The search starts after the notice, so the full digest must appear in the config answer,
        // not only in the notice.
        EXPECT_NE(r.out.find("\"weights_sha256\":\"" + model.sha + "\"", notice().size()), std::string::npos);
        // The last 12 characters are exactly the ping answer with its newline, so nothing is
        // written after it.
        EXPECT_EQ(r.out.substr(r.out.size() - 12), "{\"ok\":true}\n");
    }
}

TEST_F(Kernel, EmptyInputEndsQuietly) {
    // With no input, the notice is still printed and the kernel exits 0 without writing to stdout.
    auto r = run_tool({"redevor", model.path.string()}, opts(""));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, notice());
}

TEST_F(Kernel, TokenizerFoundUnderTheWorkingDirectory) {
    fs::create_directories(dir / "model");
    // With no variables set, the kernel finds ./model.q4 and ./model/tokenizer.json under the
    // working directory. Unlike check, its notice keeps the path as given.
    fs::copy_file(tokenizer, dir / "model" / "tokenizer.json");
    auto o = clean();
    o.cwd = dir.path();
    o.stdin_data = R"({"op":"tokenize","text":"ab"})" "\n";
    auto r = run_tool({"redevor"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, R"({"ok":true,"ids":[1,263],"pieces":["<s>"," ab"]})" "\n");
    EXPECT_EQ(r.err, "redevor: loaded ./model.q4 (" + size + " bytes, sha256 " +
                         model.sha.substr(0, 12) + "\u2026)\n");
}

TEST_F(Kernel, ClosedOutputEndsWithStatusZero) {
    // With stdout a closed pipe, the kernel must neither die by a signal nor report a failure.
    auto r = odd_stdout::run_tool({"redevor", model.path.string()}, odd_stdout::Sink::ClosedPipe,
                                  "{\"op\":\"ping\"}\n{\"op\":\"ping\"}\n");
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, notice());
}

TEST_F(Kernel, FailingOutputIsAnStdioError) {
    auto r = odd_stdout::run_tool({"redevor", model.path.string()}, odd_stdout::Sink::DevFull,
                                  "{\"op\":\"ping\"}\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, notice() + "error: stdio: No space left on device (os error 28)\n");
}

TEST_F(Kernel, UnreadableInputIsAnStdioError) {
    // Stdin is redirected from a directory. The notice comes before the read error, so the model
    // is loaded before any input is read.
    auto r = kolu_test::run({"/bin/sh", "-c", "exec \"$0\" redevor \"$1\" < \"$2\"",
                             kolu_test::tool_path(), model.path.string(), dir.path().string()},
                            clean());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, notice() + "error: stdio: Is a directory (os error 21)\n");
}

// A participant-style program in Python starts the kernel from $KOLU_BIN and checks its matmul
// answers against the dot products of the weight rows it reads back.
TEST(KernelClient, PythonPartDrivesTheKernel) {
    kolu_test::TempDir dir;
    kolu_test::ModelSpec shape;
    shape.config = {16, 32, 2, 4, 2, 40, 8, true};
    shape.group_size = 8;
    // A fixed seed makes the written weights the same on every run.
    shape.seed = 11;
    auto model = kolu_test::write_q4_file(dir / "model.q4", shape);
    // $KOLU_BIN tells the script which binary to start; the model comes through $KOLU_MODEL.
    RunOptions o = clean({{"KOLU_BIN", kolu_test::tool_path()}, {"KOLU_MODEL", model.string()},
                          {"KOLU_CHILD", "1"}});
    // The script lives in the source tree, found through KOLU_TEST_SOURCE_DIR, and is run with the
    // system python3.
    auto r = kolu_test::run({"/usr/bin/python3",
                             std::string(KOLU_TEST_SOURCE_DIR) + "/scripts/matmul_client.py"},
                            o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "matmul output: 40 values match, 2 rows match\n") << r.err;
}

}  // namespace
