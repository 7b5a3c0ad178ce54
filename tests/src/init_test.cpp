/*
 * Tests the init command through the init_cmd driver, which takes a kernel executable followed by
 * init's own arguments. A shell-script kernel answers config and tokenize requests with canned
 * JSON. The tests cover how init finds or copies model.q4 and spawns the kernel as "redevor <model
 * path>". They check the config answer's weights_sha256 against the file's SHA-256, require the
 * tokenize answer to carry pieces, and write kolu/parts.json only when --lang and --session-lang
 * are given. A success ends in "OK" and one init event. A failure prints "error: …" followed by
 * FAILED, exits 1, and writes no event. Direct tests cover session-language normalization and
 * Kernel::ask's timeout, and end-to-end tests run the real tool.
 */
#include "init.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "events.hpp"
#include "qent_core/b64.hpp"
#include "qent_core/quant.hpp"
#include "support/model_writer.hpp"
#include "support/tmpdir.hpp"

namespace in = transformer_kolu::init;
namespace ev = transformer_kolu::events;
namespace fs = std::filesystem;

namespace {

// KOLU_TEST_BIN_DIR is a compile-time definition.
std::string driver() { return std::string(KOLU_TEST_BIN_DIR) + "/init_cmd"; }

// The two request texts are matched exactly inside the expected messages, so they must stay
// byte-for-byte what init sends.
const std::string CONFIG = R"({"op":"config"})";
const std::string TOKENIZE = R"({"op":"tokenize","text":"Hello"})";

// A directory to run init in, with a model.q4 of the test writer and a fake kernel script.
struct InitDir {
    // Each InitDir owns its own temporary directory, so tests do not share files.
    kolu_test::TempDir dir;
    // digest stays empty until model() runs, so good_config() is only meaningful after that call.
    std::string digest;

    // Writes the default-shaped model and records the hex SHA-256 of exactly those bytes, which
    // the config check compares against.
    void model() {
        std::string bytes = kolu_test::write_q4(kolu_test::ModelSpec{});
        dir.write("model.q4", bytes);
        digest = qent_core::quant::sha256_hex(qent_core::quant::sha256(bytes));
    }
    // A kernel that answers by the request's op: `config` and `tokenize` are shell commands that
    // print the answer; it records its arguments in kernel-args.
    fs::path kernel(const std::string& config, const std::string& tokenize, const std::string& at_end = "exit 0") {
        // The script overwrites kernel-args with its arguments on start, so a missing file proves
        // the kernel was never spawned. Each stdin line is matched by substring, and an empty
        // command simply gives no answer. at_end runs after stdin closes, so its exit code becomes
        // the kernel's exit status.
        auto p = dir.write("fake-kernel",
                           "#!/bin/sh\n"
                           "echo \"$@\" > '" + (dir / "kernel-args").string() + "'\n"
                           "while IFS= read -r line; do\n"
                           "  case \"$line\" in\n"
                           "    *config*) " + config + " ;;\n"
                           "    *tokenize*) " + tokenize + " ;;\n"
                           "  esac\n"
                           "done\n" + at_end + "\n");
        // owner_all includes execute permission, which the driver needs to spawn the script.
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }
    std::string good_config() const {
        return "echo '{\"ok\":true,\"format_version\":2,\"weights_sha256\":\"" + digest + "\"}'";
    }
    static std::string good_tokenize() { return R"(echo '{"ok":true,"ids":[1,9],"pieces":["<s>","Hello"]}')"; }

    // env maps names to values, where nullopt means unset. KOLU_TOKENIZER is left unset that way
    // in the end-to-end tests.
    kolu_test::RunResult init(const fs::path& kernel, const std::vector<std::string>& args,
                              std::map<std::string, std::optional<std::string>> env = {}) const {
        kolu_test::RunOptions o;
        o.cwd = dir.path();
        o.env = std::move(env);
        // try_emplace keeps any value the caller passed and otherwise unsets the variable, so the
        // outer environment cannot pick the model.
        o.env.try_emplace("KOLU_MODEL", std::nullopt);
        o.env.try_emplace("KOLU_LOCAL_MODEL", std::nullopt);
        std::vector<std::string> argv{driver(), kernel.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return kolu_test::run(argv, o);
    }
};

using kolu_test::lines_of;

// This is the final stderr line of every failed run after its argument check passed.
const std::string FAILED = "error: init did not finish\n";

}  // namespace

// The cases show the rules. Input is trimmed and lowercased, and lowercasing also applies to
// non-ASCII, as in "ÉCOLE". Known names and tags map to a code, including native-script names. A
// prefix of two or three ASCII letters before '-' or '_' is looked up, as in "zh-Hant-TW" to "zh".
// Anything else is returned lowercased and trimmed, as with "abcd-x", "-ja" and "日本語-x".
TEST(InitSessionLang, NormalizesNamesTagsAndCase) {
    struct Case {
        const char* in;
        const char* out;
    };
    std::vector<Case> cases = {
        {"Japanese", "ja"},     {"  JA  ", "ja"},       {"ja-JP", "ja"},    {"jpn_x", "ja"},
        {"日本語", "ja"},       {"にほんご", "ja"},     {"JP", "ja"},       {"en_US", "en"},
        {"English", "en"},      {"英語", "en"},         {"ENG-gb", "en"},   {"fr-CA", "fr"},
        {"zh-Hant-TW", "zh"},   {"Deutsch", "deutsch"}, {"e1-x", "e1-x"},   {"日本語-x", "日本語-x"},
        {"", ""},               {"   ", ""},            {"abcd-x", "abcd-x"}, {"-ja", "-ja"},
        {"ÉCOLE", "école"},     {"\tPt_BR\n", "pt"},    {"x", "x"},
    };
    for (auto& c : cases) EXPECT_EQ(in::normalize_session_lang(c.in), c.out) << c.in;

    // known_language does not trim or lowercase on its own, so callers must pass normalized input.
    EXPECT_EQ(in::known_language("jpn"), "ja");
    EXPECT_EQ(in::known_language("JA"), std::nullopt) << "the table takes lowercased input";
    EXPECT_EQ(in::known_language("english "), std::nullopt);
}

// Every usage error exits 2 with empty stdout, and stderr holds the error, a blank line, then the
// usage text. A following option is not taken as a value, a whitespace-only value counts as
// missing, the "--opt=value" form is rejected, and even an empty positional argument is refused.
TEST(InitCommand, ArgumentErrorsPrintTheUsage) {
    InitDir s;
    auto kernel = s.kernel("true", "true");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    std::vector<Case> cases = {
        {{"--lang", "python"}, "--lang and --session-lang come together (they are the session's two answers)"},
        {{"--session-lang", "ja"}, "--lang and --session-lang come together (they are the session's two answers)"},
        {{"--lang", "--session-lang", "ja"}, "--lang needs a value"},
        {{"--lang", "python", "--session-lang"}, "--session-lang needs a value"},
        {{"--lang", " \t", "--session-lang", "ja"}, "--lang needs a value"},
        {{"--lang", "", "--session-lang", "ja"}, "--lang needs a value"},
        {{"--lang=python"}, "unknown option \"--lang=python\""},
        {{"-v"}, "unknown option \"-v\""},
        {{"now"}, "init takes no positional argument, got \"now\""},
        {{""}, "init takes no positional argument, got \"\""},
    };
    for (auto& c : cases) {
        auto r = s.init(kernel, c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: " + c.message + "\n\n" + in::kInitUsage + "\n");
    }
    // -h wins even though the option pair is incomplete. It exits 0 with the usage on stdout and
    // never spawns the kernel.
    auto help = s.init(kernel, {"--lang", "python", "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, std::string(in::kInitUsage) + "\n");
    EXPECT_TRUE(lines_of(help.out).at(4).find("as {}. Safe to re-run") == 0);
    EXPECT_FALSE(fs::exists(s.dir / "kernel-args"));
}

TEST(InitCommand, MissingWeightsAndBadLocalModel) {
    InitDir s;
    auto kernel = s.kernel("true", "true");
    // A whitespace-only KOLU_LOCAL_MODEL is treated as unset, so the run falls through to the
    // missing ./model.q4 error.
    auto none = s.init(kernel, {}, {{"KOLU_LOCAL_MODEL", "  "}});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err,
              "error: no model.q4 at ./model.q4 \xe2\x80\x94 it ships in main.zip, beside this binary.\n"
              "  Run init from the directory the zip unpacked into (or unpack the zip again). In a clone\n"
              "  of the repository, point KOLU_LOCAL_MODEL at a model.q4 you built.\n" + FAILED);

    // A directory given as KOLU_LOCAL_MODEL is refused before any copy or spawn.
    fs::create_directories(s.dir / "built");
    auto dir_src = s.init(kernel, {}, {{"KOLU_LOCAL_MODEL", "built"}});
    EXPECT_EQ(dir_src.status, 1);
    EXPECT_EQ(dir_src.err, "error: KOLU_LOCAL_MODEL points at something that is not a file: built\n" + FAILED);
    EXPECT_FALSE(fs::exists(s.dir / "kernel-args"));
    EXPECT_TRUE(ev::read(s.dir.path())->empty()) << "a failed init logs nothing";
}

TEST(InitCommand, LocalModelIsCopiedThroughATemporaryFileAndRenamed) {
    InitDir s;
    s.model();
    fs::create_directories(s.dir / "store");
    fs::rename(s.dir / "model.q4", s.dir / "store/built.q4");
    std::string src = (s.dir / "store/built.q4").string();
    auto kernel = s.kernel(s.good_config(), InitDir::good_tokenize());
    // Fails if any ".setup.tmp."-prefixed entry is left in d.
    auto no_tmp_left = [&](const fs::path& d) {
        for (auto& e : fs::directory_iterator(d))
            EXPECT_EQ(e.path().filename().string().rfind(".setup.tmp.", 0), std::string::npos) << e.path();
    };

    // The weights directory is missing: the copy into it fails and names the temporary path.
    auto nodir = s.init(kernel, {}, {{"KOLU_LOCAL_MODEL", src}, {"KOLU_MODEL", "w/model.q4"}});
    EXPECT_EQ(nodir.status, 1);
    std::regex copy_fail("error: cannot copy " + src + " to w/\\.setup\\.tmp\\.model\\.q4\\.[0-9]+: "
                         "No such file or directory \\(os error 2\\)\n" + FAILED);
    EXPECT_TRUE(std::regex_match(nodir.err, copy_fail)) << nodir.err;

    // The weights path is a directory: the rename fails and the temporary file goes away.
    fs::create_directories(s.dir / "w/model.q4/inner");
    // The temporary copy succeeds, but the rename onto a directory fails, and the temporary file
    // must then be removed.
    auto blocked = s.init(kernel, {}, {{"KOLU_LOCAL_MODEL", src}, {"KOLU_MODEL", "w/model.q4"}});
    EXPECT_EQ(blocked.status, 1);
    std::regex move_fail("error: cannot move (w/\\.setup\\.tmp\\.model\\.q4\\.[0-9]+) into place at w/model\\.q4: "
                         "Is a directory \\(os error 21\\)\n" + FAILED);
    EXPECT_TRUE(std::regex_match(blocked.err, move_fail)) << blocked.err;
    no_tmp_left(s.dir / "w");
    fs::remove_all(s.dir / "w");

    // Default path: copied into ./model.q4, then checked and used.
    auto r = s.init(kernel, {}, {{"KOLU_LOCAL_MODEL", src}});
    EXPECT_EQ(kolu_test::read_file(s.dir / "model.q4"), kolu_test::read_file(src));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lines_of(r.out).at(0), "init: model.q4 \xe2\x80\x94 copied from " + src + " (KOLU_LOCAL_MODEL)");
    EXPECT_EQ(kolu_test::read_file(s.dir / "model.q4"), kolu_test::read_file(src));
    EXPECT_EQ(kolu_test::read_file(s.dir / "kernel-args"), "redevor ./model.q4\n");
    no_tmp_left(s.dir.path());
}

TEST(InitCommand, FirstAndSecondRunInAPreparedDirectory) {
    InitDir s;
    s.model();
    // A blank line before the config answer is skipped.
    auto kernel = s.kernel("echo '  '; " + s.good_config(), InitDir::good_tokenize());
    std::regex kernel_line("init: kernel \xe2\x80\x94 spawned redevor, \\{\"op\":\"config\"\\} answered in "
                           "[0-9]+ ms, weights_sha256 matches");
    std::regex tokenizer_line("init: tokenizer \xe2\x80\x94 \\{\"op\":\"tokenize\",\"text\":\"Hello\"\\} "
                              "answered in [0-9]+ ms: \\[\"<s>\",\"Hello\"\\]");

    auto first = s.init(kernel, {"--lang", "Python ", "--session-lang", "ja-JP"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    // Positions are counted from the end, because the check's own output lines (see 433) sit
    // between the first line and the kernel line.
    auto lines = lines_of(first.out);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.front(), "init: model.q4 \xe2\x80\x94 present, kept (./model.q4)");
    EXPECT_TRUE(std::regex_match(lines[lines.size() - 4], kernel_line)) << lines[lines.size() - 4];
    EXPECT_TRUE(std::regex_match(lines[lines.size() - 3], tokenizer_line)) << lines[lines.size() - 3];
    EXPECT_EQ(lines[lines.size() - 2], "init: kolu/parts.json \xe2\x80\x94 written {}");
    EXPECT_EQ(lines.back(), "OK");
    EXPECT_EQ(kolu_test::read_file(s.dir / "kolu/parts.json"), "{}");
    EXPECT_NE(first.out.find("weights_sha256: " + s.digest), std::string::npos) << "the check's own lines";

    // A parts.json that already exists is never overwritten, even with the options given again.
    kolu_test::write_file(s.dir / "kolu/parts.json", R"({"softmax":["./sm"]})");
    auto second = s.init(kernel, {"--lang", "Python ", "--session-lang", "ja-JP"});
    ASSERT_EQ(second.status, 0) << second.err;
    auto again = lines_of(second.out);
    EXPECT_EQ(again.front(), "init: model.q4 \xe2\x80\x94 present, kept (./model.q4)");
    EXPECT_EQ(again[again.size() - 2], "init: kolu/parts.json \xe2\x80\x94 present, kept");
    EXPECT_EQ(again.back(), "OK");
    EXPECT_EQ(kolu_test::read_file(s.dir / "kolu/parts.json"), R"({"softmax":["./sm"]})");

    // Without the options, parts.json is skipped, and the step is still reported.
    auto plain = s.init(kernel, {});
    ASSERT_EQ(plain.status, 0) << plain.err;
    auto p = lines_of(plain.out);
    EXPECT_EQ(p[p.size() - 2], "init: kolu/parts.json \xe2\x80\x94 skipped (no --lang/--session-lang)");

    auto recs = ev::read(s.dir.path());
    ASSERT_TRUE(recs.ok());
    // There is one init event per successful run, so three runs give three records.
    ASSERT_EQ(recs->size(), 3u);
    const auto& r0 = (*recs)[0];
    EXPECT_EQ(ev::text(r0, "cmd"), "init");
    EXPECT_EQ(ev::text(r0, "result"), "ok");
    // lang is stored as given, untrimmed. session_lang is normalized ("ja-JP" to "ja") and the raw
    // text is kept beside it.
    EXPECT_EQ(ev::text(r0, "lang"), "Python ");
    EXPECT_EQ(ev::text(r0, "session_lang"), "ja");
    EXPECT_EQ(ev::text(r0, "session_lang_raw"), "ja-JP");
    EXPECT_EQ((*recs)[2].size(), 4u) << "without the options: ts, run_id, cmd, result";
    EXPECT_EQ(ev::recorded_session_lang(*recs), "ja");
}

TEST(InitCommand, KernelFailuresStopTheRun) {
    InitDir s;
    s.model();
    const std::string other(64, 'a');
    struct Case {
        std::string config, tokenize, at_end, message;
    };
    // In order, the cases are: a digest mismatch, a missing digest that reads as empty, a tokenize
    // error with trimmed text, a non-true ok whose trimmed answer is echoed, an answer without
    // pieces, a kernel that ends without answering, and a nonzero exit after stdin closes.
    std::vector<Case> cases = {
        {"echo '{\"ok\":true,\"weights_sha256\":\"" + other + "\"}'", "", "exit 0",
         "kernel: weights_sha256 " + other + " from the kernel, " + s.digest + " from check"},
        {"echo '{\"ok\":true}'", "", "exit 0",
         "kernel: weights_sha256  from the kernel, " + s.digest + " from check"},
        {s.good_config(), R"(echo '{"ok":false,"error":"no tokenizer: set it  "}')", "exit 0",
         "kernel: " + TOKENIZE + " failed: no tokenizer: set it"},
        {s.good_config(), R"(echo '{"ok":"yes"}  ')", "exit 0", "kernel: " + TOKENIZE + " failed: {\"ok\":\"yes\"}"},
        {s.good_config(), R"(echo '{"ok":true,"ids":[1]}')", "exit 0",
         "kernel: the answer to " + TOKENIZE + " has no pieces"},
        {"exit 0", "", "exit 0", "kernel: redevor closed its stdout without answering " + CONFIG},
        {s.good_config(), InitDir::good_tokenize(), "exit 3",
         "kernel: redevor exited exit status: 3 after its stdin was closed"},
    };
    for (auto& c : cases) {
        auto kernel = s.kernel(c.config, c.tokenize, c.at_end);
        auto r = s.init(kernel, {"--lang", "go", "--session-lang", "en"});
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.err, "error: " + c.message + "\n" + FAILED);
        EXPECT_EQ(r.out.find("OK\n"), std::string::npos);
    }
    // Unparsable output gives a parse message, then the raw answer on its own line indented by two
    // spaces.
    auto not_json = s.init(s.kernel("echo 'hello there'", ""), {});
    EXPECT_EQ(not_json.status, 1);
    EXPECT_EQ(not_json.err.rfind("error: kernel: the answer to " + CONFIG + " is not JSON: ", 0), 0u) << not_json.err;
    EXPECT_NE(not_json.err.find("\n  hello there\n" + FAILED), std::string::npos) << not_json.err;

    // The spawn error quotes the full command line, including "redevor" and the model path.
    auto no_spawn = s.init(s.dir / "no-such-kernel", {});
    EXPECT_EQ(no_spawn.err, "error: kernel: cannot spawn " + (s.dir / "no-such-kernel").string() +
                                " redevor ./model.q4: No such file or directory (os error 2)\n" + FAILED);

    // None of the failures above created kolu/ or logged an event.
    EXPECT_FALSE(fs::exists(s.dir / "kolu")) << "nothing is written when the kernel fails";
    EXPECT_TRUE(ev::read(s.dir.path())->empty());
}

TEST(InitKernel, AnAnswerThatNeverComesTimesOut) {
    kolu_test::TempDir d;
    // Reads its input to the end and never answers; it ends when the kernel's stdin is closed.
    auto p = d.write("silent", "#!/bin/sh\nwhile read -r l; do :; done\n");
    fs::permissions(p, fs::perms::owner_all);
    // The script reads input until its stdin closes and never writes an answer.
    auto k = in::Kernel::start(p.string(), "m.q4");
    ASSERT_TRUE(k.ok());
    auto start = std::chrono::steady_clock::now();
    // ask must give up after its own timeout. The 5 s bound catches an ask that blocks on the
    // silent kernel.
    auto a = k->ask(CONFIG, std::chrono::seconds(1));
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), "kernel: no answer to " + CONFIG + " within 1 s");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The tool's own kernel: needs the real redevor (and a model it loads).
TEST(InitEndToEnd, RealKernelAnswersConfigAndFailsTokenizeWithoutTokenizer) {
    // The real kernel is used here with no tokenizer set. The config check passes first, which is
    // why stdout has the digest line, and then tokenize fails with the kernel's message.
    InitDir s;
    s.model();
    kolu_test::RunOptions o;
    o.cwd = s.dir.path();
    o.env = {{"KOLU_MODEL", std::nullopt}, {"KOLU_LOCAL_MODEL", std::nullopt}, {"KOLU_TOKENIZER", std::nullopt}};
    auto r = kolu_test::run_tool({"init"}, o);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("error: kernel: " + TOKENIZE + " failed: no tokenizer: KOLU_TOKENIZER is not set"),
              std::string::npos)
        << r.err;
    // FAILED must be the very end of stderr.
    EXPECT_TRUE(r.err.size() >= FAILED.size() && r.err.substr(r.err.size() - FAILED.size()) == FAILED);
    EXPECT_NE(r.out.find("weights_sha256: " + s.digest), std::string::npos) << r.out;
}

TEST(InitEndToEnd, RealKernelWithATokenizerEndsInOk) {
    InitDir s;
    kolu_test::ModelSpec shape;
    // 264 pieces are built below: 3 specials, 256 byte pieces, and 5 for " ", "H", "e", "l", "o".
    // The model's vocabulary must match that table size.
    shape.config.vocab_size = 264;
    std::string bytes = kolu_test::write_q4(shape);
    s.dir.write("model.q4", bytes);
    std::string digest = qent_core::quant::sha256_hex(qent_core::quant::sha256(bytes));
    // Byte pieces at 3..258, the dummy space and the letters of "Hello"; all scores 0.
    qent_core::json::Value pieces = {"<unk>", "<s>", "</s>"};
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        pieces.push_back(name);
    }
    for (auto p : {" ", "H", "e", "l", "o"}) pieces.push_back(p);
    // Four zero bytes per piece give a zero score for each of the 264 pieces.
    qent_core::json::Value table = {{"vocab_size", pieces.size()},
                                    {"pieces", pieces},
                                    {"scores_b64", qent_core::b64::encode(std::string(pieces.size() * 4, '\0'))}};
    // KOLU_TOKENIZER stays unset, so the run succeeds only if the tool finds the table at this
    // path.
    s.dir.write("model/tokenizer.json", table.dump());

    kolu_test::RunOptions o;
    o.cwd = s.dir.path();
    o.env = {{"KOLU_MODEL", std::nullopt}, {"KOLU_LOCAL_MODEL", std::nullopt}, {"KOLU_TOKENIZER", std::nullopt}};
    auto r = kolu_test::run_tool({"init", "--lang", "C++", "--session-lang", "English"}, o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_NE(r.out.find("weights_sha256: " + digest), std::string::npos);
    EXPECT_EQ(lines[lines.size() - 3].rfind("init: tokenizer \xe2\x80\x94 " + TOKENIZE + " answered in ", 0), 0u);
    EXPECT_NE(lines[lines.size() - 3].find(" ms: [\"<s>\","), std::string::npos) << lines[lines.size() - 3];
    EXPECT_EQ(lines.back(), "OK");
    auto recs = ev::read(s.dir.path());
    ASSERT_TRUE(recs.ok());
    ASSERT_EQ(recs->size(), 1u);
    // "English" normalizes to "en", and the raw text is logged too.
    EXPECT_EQ(ev::text(recs->at(0), "session_lang"), "en");
    EXPECT_EQ(ev::text(recs->at(0), "session_lang_raw"), "English");
}
