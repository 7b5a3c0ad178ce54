/*
 * Tests the launcher that runs a part program with one request on stdin and turns what it did into
 * an answer. A Launcher is built from an argv, a base directory and a ChildEnv. Its run method
 * writes the request, collects both streams under a time limit and returns an Execution. object
 * then turns that Execution into either the JSON object printed on stdout or explanation lines,
 * with dump and LineTail shaping stream text for those lines. Most running cases use the fake_part
 * helper, whose first argument picks a behaviour, and several tests change process-wide
 * environment variables, signal dispositions or the working directory and put them back
 * afterwards.
 */
#include "launch.hpp"
#include "launch_orphans.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qent_core/json.hpp"
#include "qent_core/math.hpp"
#include "qent_core/quant.hpp"
#include "support/model_writer.hpp"
#include "support/tmpdir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace transformer_kolu::launch;
using Lines = std::vector<std::string>;

namespace {

// The helper program built with the tests; fake puts it first in argv, so its first argument picks
// which behaviour it shows.
const std::string kFake = std::string(KOLU_TEST_BIN_DIR) + "/fake_part";
// The rule of 24 dashes that closes every dump block.
const std::string kRule(24, '-');

// Fixed values handed to the child; the paths are never opened here, only echoed back by the env
// mode, so they need not exist.
ChildEnv test_env() {
    ChildEnv e;
    e.bin = "/opt/kolu/transformer-kolu";
    e.model = "/data/model.q4";
    e.tokenizer = fs::path("/data/tokenizer.json");
    e.child = true;
    return e;
}

// Runs fake_part with the test's working directory as the base; its absolute argv[0] keeps the
// base from changing which program starts.
Launcher fake(const std::vector<std::string>& args, const ChildEnv& env = test_env()) {
    std::vector<std::string> argv{kFake};
    argv.insert(argv.end(), args.begin(), args.end());
    return Launcher(argv, fs::current_path(), env);
}

// A spawn failure is recorded as a test failure and a default Execution is returned, so the
// caller's later expectations fail instead of dereferencing an empty result.
Execution run_ok(const Launcher& l, const std::optional<std::string>& input, Duration timeout) {
    auto r = l.run(input, timeout);
    if (!r) ADD_FAILURE() << "spawn failed: " << r.error().message();
    return r ? std::move(*r) : Execution{};
}

// Turns either outcome into one line list, an object as a single marked line with its dump and an
// explanation as its own lines, so one EXPECT_EQ compares both.
Lines lines_of(const Answer& a) {
    if (a.ok()) return {"<object> " + a.value().dump()};
    return a.error();
}

// Numbered lines each ending in a newline: lines_text(3) is "l1\nl2\nl3\n".
std::string lines_text(int n) {
    std::string t;
    for (int i = 1; i <= n; ++i) t += "l" + std::to_string(i) + "\n";
    return t;
}

// How many threads this process has.
size_t threads() {
    // Each entry of /proc/self/task is one thread of this process, which ties this count to Linux.
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

}  // namespace

// ---- dump and the time-limit text -------------------------------------------------------------

TEST(Dump, Table) {
    // 201 two-byte characters: the line limit counts characters, not bytes, so this 402-byte line
    // is cut to its first 200 characters and the mark reports 201.
    std::string long201;
    for (int i = 0; i < 201; ++i) long201 += "\xc3\xa9";  // é, two bytes each
    std::string first200;
    for (int i = 0; i < 200; ++i) first200 += "\xc3\xa9";
    const std::string exact200(200, 'a');

    // Twenty-five lines show the first twenty and then how many more; the 21-line variant differs
    // only in its header and in the count, 1.
    Lines l25{"--- out (25 lines) ---"};
    for (int i = 1; i <= 20; ++i) l25.push_back("l" + std::to_string(i));
    l25.push_back("\u2026 5 more lines");
    l25.push_back(kRule);
    Lines l21 = l25;
    l21[0] = "--- out (21 lines) ---";
    l21[21] = "\u2026 1 more lines";

    // The cases fix these rules: text of only newlines gives no block at all, and \r\n is one
    // break while a lone \r stays in the line. Trailing empty lines are dropped but inner ones are
    // counted, and the header says line or lines by count.
    struct Case {
        std::string text;
        Lines want;
    } cases[] = {
        {"", {}},
        {"\n\n\n", {}},
        {"one", {"--- out (1 line) ---", "one", kRule}},
        {"a\r\n\r\nb\n\n", {"--- out (3 lines) ---", "a", "", "b", kRule}},
        {"a\r\r\n", {"--- out (1 line) ---", "a\r", kRule}},
        {exact200, {"--- out (1 line) ---", exact200, kRule}},
        {long201, {"--- out (1 line) ---", first200 + " \u2026 (201 characters)", kRule}},
        {lines_text(25), l25},
        {lines_text(21), l21},
    };
    for (const auto& c : cases) EXPECT_EQ(dump("out", c.text), c.want) << c.text.substr(0, 40);
}

TEST(LineTail, KeepsTheLastLinesOfTheTrimmedTextEachCutWithAMark) {
    std::string thirty;
    for (int i = 1; i <= 30; ++i) thirty += "line " + std::to_string(i) + "\r\n";
    // One real line followed by lines of only spaces, tabs and CRs, which are trimmed away so x is
    // the whole tail.
    std::string blank_tail = "x\n";
    for (int i = 0; i < 30; ++i) blank_tail += " \t\r\n";
    struct Case {
        const char* what;
        std::string text;
        Lines tail;
    };
    // A line exactly at the byte limit is kept whole; a longer one is cut to the limit and marked
    // with its full length, so cut plus yyy reports the limit plus 3 bytes.
    const std::string cut = std::string(kTailLineBytes, 'y');
    // U+3000 counts as white space for trimming, so trimming is not limited to ASCII.
    const std::string ideographic_space = "\xe3\x80\x80";
    // Trailing white space on the last line is trimmed before its length is measured, so cut plus
    // y plus spaces reports the limit plus 1. An invalid byte and an incomplete sequence each
    // become one U+FFFD. A two-byte character that would straddle the limit is dropped whole,
    // leaving limit minus 1 bytes.
    const Case cases[] = {
        {"nothing", "", {}},
        {"white space only", "\n \n\t\r\n" + ideographic_space, {}},
        {"the last twenty, \\r\\n as \\n", thirty, {}},
        {"blank lines after the last one do not count", blank_tail, {"x"}},
        {"blank lines between count, the last line is trimmed",
         "a\n\n  \nb " + ideographic_space + "\n\n",
         {"a", "", "  ", "b"}},
        {"a middle line keeps its white space but one \\r", "a \r\r\nb", {"a \r", "b"}},
        {"no final newline", "one\ntwo", {"one", "two"}},
        {"a long line", cut + "yyy\nz", {cut + " \u2026 (2051 bytes)", "z"}},
        {"a long last line trimmed", cut + "y   \n", {cut + " \u2026 (2049 bytes)"}},
        {"exactly the limit", cut, {cut}},
        {"invalid bytes", "a\xff\xe3\x80\n\xe3", {"a\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd"}},
        {"a character is never split",
         std::string(kTailLineBytes - 1, 'y') + "\xc3\xa9",
         {std::string(kTailLineBytes - 1, 'y') + " \u2026 (2049 bytes)"}},
    };
    for (const Case& c : cases) {
        Lines want = c.tail;
        // The thirty-line case leaves its tail empty in the table and gets its last twenty lines
        // here.
        if (want.empty() && c.text == thirty)
            for (int i = 11; i <= 30; ++i) want.push_back("line " + std::to_string(i));
        LineTail whole;
        whole.feed(c.text);
        EXPECT_EQ(whole.lines(), want) << c.what;
        // Fed a byte at a time (every cut of a UTF-8 sequence included) it comes out the same.
        LineTail bytes;
        for (char b : c.text) bytes.feed(std::string_view(&b, 1));
        EXPECT_EQ(bytes.lines(), want) << c.what << " (byte by byte)";
    }
}

TEST(LineTail, MemoryStaysWithinTheTailWhateverComes) {
    // 64 MiB of one line and of short lines: what is kept is a few tens of KiB.
    const int status = kolu_test::in_child_within(8 * 1024, [] {
        // 1024 feeds of a 64 KiB chunk with no newline build one growing line, and 1024 feeds of
        // at least 64 KiB of short lines build many. The long line must stay one entry, the short
        // ones exactly kTailLines entries, and all kept bytes under 64 KiB.
        const std::string chunk(1 << 16, 'q');
        std::string short_lines;
        while (short_lines.size() < (1u << 16)) short_lines += "a line\n";
        LineTail one, many;
        for (int i = 0; i < 1024; ++i) {
            one.feed(chunk);
            many.feed(short_lines);
        }
        size_t kept = 0;
        for (const auto& l : one.lines()) kept += l.size();
        for (const auto& l : many.lines()) kept += l.size();
        return one.lines().size() == 1 && many.lines().size() == kTailLines && kept < 64 * 1024;
    });
    EXPECT_EQ(status, 0) << "2: wrong tail, 3: memory grew";
}

TEST(LimitText, SecondsFromOneSecondElseWholeMilliseconds) {
    struct Case {
        Duration d;
        const char* want;
    } cases[] = {
        {10s, "10.0 s"},   {300s, "300.0 s"}, {1s, "1.0 s"},  {1500ms, "1.5 s"},
        {500ms, "500 ms"}, {250ms, "250 ms"}, {999999us, "999 ms"}, {0ms, "0 ms"},
    };
    // From one second up the limit is shown in seconds with one decimal, below that in whole
    // milliseconds truncated rather than rounded: 999999 us becomes 999 ms and 1500 ms becomes 1.5
    // s.
    for (const auto& c : cases) EXPECT_EQ(limit_text(c.d), c.want);
}

// Raw values use the wait status layout: an exit code sits in bits 8 to 15 (3 << 8 is code 3), a
// terminating signal in the low seven bits, and 0x80 adds the core-dump note. The signal's name
// follows its number.
TEST(ExitStatusText, ShowsCodesAndSignalsWithNames) {
    struct Case {
        int raw;
        const char* want;
    } cases[] = {
        {0, "exit status: 0"},
        {3 << 8, "exit status: 3"},
        {255 << 8, "exit status: 255"},
        {SIGKILL, "signal: 9 (SIGKILL)"},
        {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
        {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)"},
        {SIGTERM, "signal: 15 (SIGTERM)"},
    };
    for (const auto& c : cases) EXPECT_EQ(ExitStatus(c.raw).to_string(), c.want) << c.raw;
    // Exit code 0 is success; a kill is not.
    EXPECT_TRUE(ExitStatus(0).success());
    EXPECT_FALSE(ExitStatus(SIGKILL).success());
}

// ---- object on prepared outcomes --------------------------------------------------------------

TEST(Object, ExplainsEachOutcomeFirstRuleWins) {
    // The expected line for a run whose streams stayed open, with %s replaced by the names of the
    // streams that did.
    const std::string stayed = "your part exited, but its %s stayed open: something it started is "
                               "still holding the pipe";
    auto held = [&](const char* which) {
        std::string s = stayed;
        return s.replace(s.find("%s"), 2, which);
    };
    const std::string contract =
        "(close the kernel's stdin, or kill it, before you exit \u2014 contract section 3.3)";
    // Baseline run that exited 0 printing {"a":1}; each case edits a copy, so a case shows which
    // single change moves the outcome.
    auto ex = [](auto&& edit) {
        Execution e;
        e.stdout_bytes = "{\"a\":1}";
        e.stderr_bytes = "";
        e.status = ExitStatus(0);
        edit(e);
        return e;
    };
    // The rules of object, first match wins. A lost process comes before a timeout, and a timeout
    // while still running gives one line. A timeout after exit adds which streams stayed open (an
    // absent stream, or stdout_held even when bytes were collected) and the contract line. A
    // failing status is reported without looking at stdout, then unreadable stdout, then stdout
    // that parses to something other than an object, named by its type and dumped.
    struct Case {
        const char* name;
        Execution e;
        Duration limit;
        Lines want;
    } cases[] = {
        {"answer", ex([](Execution&) {}), 10s, {"<object> {\"a\":1}"}},
        {"lost wins over everything", ex([](Execution& e) {
             e.lost = "No child processes (os error 10)";
             e.timed_out = true;
             e.stdout_bytes.reset();
         }),
         10s,
         {"the runner lost track of the process: No child processes (os error 10)",
          "it was killed; this is a runner-side failure, not a wrong answer"}},
        {"timeout, still running", ex([](Execution& e) {
             e.timed_out = true;
             e.status.reset();
             e.stdout_bytes.reset();
             e.stderr_bytes.reset();
         }),
         10s,
         {"TIMEOUT after 10.0 s"}},
        {"timeout, exited, both held", ex([](Execution& e) {
             e.timed_out = true;
             e.stdout_bytes.reset();
             e.stderr_bytes.reset();
         }),
         500ms,
         {"TIMEOUT after 500 ms", held("stdout and stderr"), contract}},
        {"timeout, exited, stderr absent", ex([](Execution& e) {
             e.timed_out = true;
             e.stderr_bytes.reset();
         }),
         250ms,
         {"TIMEOUT after 250 ms", held("stderr"), contract}},
        {"timeout, exited, stdout held though collected afterwards", ex([](Execution& e) {
             e.timed_out = true;
             e.stdout_held = true;
         }),
         2s,
         {"TIMEOUT after 2.0 s", held("stdout"), contract}},
        {"exit code, stdout not examined", ex([](Execution& e) { e.status = ExitStatus(3 << 8); }),
         10s,
         {"exited with status 3"}},
        {"signal", ex([](Execution& e) { e.status = ExitStatus(SIGKILL); }), 10s,
         {"exited abnormally (signal: 9 (SIGKILL))"}},
        {"no stdout", ex([](Execution& e) { e.stdout_bytes.reset(); }), 10s,
         {"stdout could not be read"}},
        {"string", ex([](Execution& e) { e.stdout_bytes = " \"x\"\n"; }), 10s,
         {"stdout is not one JSON object: it is a string", "--- stdout (1 line) ---", " \"x\"",
          kRule}},
        {"null", ex([](Execution& e) { e.stdout_bytes = "null"; }), 10s,
         {"stdout is not one JSON object: it is null", "--- stdout (1 line) ---", "null", kRule}},
        {"boolean", ex([](Execution& e) { e.stdout_bytes = "true"; }), 10s,
         {"stdout is not one JSON object: it is a boolean", "--- stdout (1 line) ---", "true",
          kRule}},
        {"number", ex([](Execution& e) { e.stdout_bytes = "1.5\n"; }), 10s,
         {"stdout is not one JSON object: it is a number", "--- stdout (1 line) ---", "1.5",
          kRule}},
    };
    for (const auto& c : cases) EXPECT_EQ(lines_of(object(c.e, c.limit)), c.want) << c.name;
}

TEST(Object, EmptyStdoutIsAParseErrorWithoutDump) {
    Execution e;
    e.stdout_bytes = "";
    e.stderr_bytes = "";
    e.status = ExitStatus(0);
    // Empty stdout still gives the parse error, but only its prefix is checked since the parser's
    // wording follows; no dump is added because empty text dumps to nothing.
    Lines l = lines_of(object(e, 1s));
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].rfind("stdout is not one JSON object: ", 0), 0u) << l[0];
}

// ---- running programs ---------------------------------------------------------------------------

TEST(Run, AnswersAndExplanationsOfRealPrograms) {
    // With NaN in stdout, these two lines go between the parse error and the dump.
    const std::string nan1 = "NaN and Infinity are not JSON (Python's json.dumps writes them anyway).";
    const std::string nan2 = "A non-finite result fails the case in any event \u2014 contract section 6.1.";
    struct Case {
        std::string mode;
        Lines want;  // exact lines; a first line ending in "*" is matched as a prefix
    } cases[] = {
        {"array", {"stdout is not one JSON object: it is an array", "--- stdout (1 line) ---", "[1,2]",
                   kRule}},
        {"two", {"stdout is not one JSON object: *", "--- stdout (2 lines) ---", "{\"a\":1}",
                 "{\"a\":1}", kRule}},
        {"nan", {"stdout is not one JSON object: *", nan1, nan2, "--- stdout (1 line) ---",
                 "{\"x\": NaN}", kRule}},
        {"exit3", {"exited with status 3"}},
        {"kill", {"exited abnormally (signal: 9 (SIGKILL))"}},
        {"segv", {"exited abnormally (signal: 11 (SIGSEGV))"}},
    };
    // Each mode gets the request {} and a 10 s limit; a want line ending in * is compared as a
    // prefix because the parser's message follows it.
    for (const auto& c : cases) {
        Execution ex = run_ok(fake({c.mode}), "{}", 10s);
        EXPECT_FALSE(ex.timed_out) << c.mode;
        Lines got = lines_of(object(ex, 10s));
        ASSERT_EQ(got.size(), c.want.size()) << c.mode << ": " << ::testing::PrintToString(got);
        for (size_t i = 0; i < got.size(); ++i) {
            const std::string& w = c.want[i];
            if (!w.empty() && w.back() == '*') {
                EXPECT_EQ(got[i].rfind(w.substr(0, w.size() - 1), 0), 0u) << c.mode << ": " << got[i];
            } else {
                EXPECT_EQ(got[i], w) << c.mode << " line " << i;
            }
        }
    }
    // The reader names the second line as where the trailing text starts.
    Execution two = run_ok(fake({"two"}), std::nullopt, 10s);
    EXPECT_NE(lines_of(object(two, 10s))[0].find("line 2"), std::string::npos);
}

TEST(Run, GoodAnswerGetsTheRequestLineAndCollectsStreams) {
    // The runner sends the request followed by a newline, which the good mode echoes back as
    // request.
    Execution ex = run_ok(fake({"good"}), "{\"q\":1}", 10s);
    ASSERT_TRUE(ex.status.has_value());
    EXPECT_TRUE(ex.status->success());
    EXPECT_FALSE(ex.timed_out);
    ASSERT_TRUE(ex.stdout_bytes && ex.stderr_bytes);
    EXPECT_EQ(*ex.stderr_bytes, "");
    Answer a = object(ex, 10s);
    ASSERT_TRUE(a.ok()) << ::testing::PrintToString(a.error());
    EXPECT_EQ(a.value()["answer"], 42);
    EXPECT_EQ(a.value()["request"], "{\"q\":1}\n");
    EXPECT_LT(ex.elapsed, 5s);
}

TEST(Run, WithoutInputStdinIsTheNullDevice) {
    // With no input, stdin is the null device, so the part reads end of file and echoes an empty
    // request.
    Execution ex = run_ok(fake({"good"}), std::nullopt, 10s);
    Answer a = object(ex, 10s);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a.value()["request"], "");
}

TEST(Run, PythonScriptFromTheManifestArgv) {
    kolu_test::TempDir dir;
    dir.write("kolu/bin/add.py",
              "import json, sys\n"
              "req = json.loads(sys.stdin.readline())\n"
              "print('thinking', file=sys.stderr)\n"
              "print(json.dumps({'sum': req['a'] + req['b']}))\n");
    // A bare argv[0] without a separator is kept as is for PATH lookup, while the script argument
    // is relative to the working directory, dir/kolu.
    Launcher part({"python3", "bin/add.py"}, dir / "kolu", test_env());
    EXPECT_EQ(part.program(), fs::path("python3"));
    Execution ex = run_ok(part, "{\"a\":2,\"b\":3}", 30s);
    Answer a = object(ex, 30s);
    ASSERT_TRUE(a.ok()) << ::testing::PrintToString(lines_of(a)) << ex.stderr_bytes.value_or("");
    EXPECT_EQ(a.value()["sum"], 5);
    // stderr is collected separately and leaves the stdout object untouched.
    EXPECT_EQ(ex.stderr_bytes.value_or(""), "thinking\n");
}

// How participants work: a Python part started through the launcher, in the clone's kolu/ folder
// and under KOLU_CHILD, starts the tool's kernel from $KOLU_BIN and answers with its matmul.
TEST(Run, PythonPartStartsTheKernelAndAnswersWithItsMatmul) {
    kolu_test::TempDir dir;
    fs::path model =
        kolu_test::write_q4_file(dir / "model.q4", kolu_test::ModelSpec{{16, 32, 2, 4, 2, 40, 8, true}, 8, 5, 1.0f});
    // Copies scripts/matmul_part.py from the source tree into the clone's kolu/bin, so the part
    // runs from the same place as any other.
    dir.write("kolu/bin/matmul.py",
              kolu_test::read_file(fs::path(KOLU_TEST_SOURCE_DIR) / "scripts/matmul_part.py"));
    ChildEnv env;
    // Unlike test_env, KOLU_BIN here is the real tool, so the script can start its kernel.
    env.bin = kolu_test::tool_path();
    env.model = model;
    env.child = true;
    Launcher part({"python3", "bin/matmul.py"}, dir / "kolu", env);

    std::vector<float> x(16);
    // Inputs cycle through -3..3 times 0.37: i = 0 gives about -1.11 and i = 3 gives 0, so the row
    // mixes negatives, zero and non-integers.
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(int(i % 7) - 3) * 0.37f;
    qent_core::json::Writer w;
    w.begin_object().key("name").str("output").key("x").begin_array();
    for (float v : x) w.f32(v);
    w.end_array().end_object();

    Execution ex = run_ok(part, w.text(), 30s);
    Answer a = object(ex, 30s);
    ASSERT_TRUE(a.ok()) << ::testing::PrintToString(lines_of(a)) << ex.stderr_bytes.value_or("");
    // The reference is the loaded file's output matrix times x through matmul_plain. It is
    // compared for exact equality, so the kernel's matmul and the JSON round trip must both
    // reproduce the f32 results bit for bit.
    auto loaded = qent_core::quant::load_q4(model.string());
    ASSERT_TRUE(loaded.ok());
    std::vector<float> want(40);
    const auto output = loaded->checkpoint.wcls().values();
    qent_core::math::matmul_plain(want.data(), x.data(), output.data(), 40, 16);
    const auto& y = a.value()["y"];
    ASSERT_EQ(y.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(y[i].get<double>(), double(want[i])) << i;
    EXPECT_EQ(ex.stderr_bytes.value_or("?"), "");
}

TEST(Run, BigOutputBeforeReadingABigRequestDoesNotBlock) {
    // The flood mode writes 200 KiB to stdout and to stderr before reading this 300 KiB request.
    // Each is far beyond a default pipe buffer, so the run ends only if the runner feeds stdin and
    // drains both streams at the same time.
    const std::string request = "\"" + std::string(300 * 1024, 'r') + "\"";
    Execution ex = run_ok(fake({"flood"}), request, 20s);
    ASSERT_FALSE(ex.timed_out);
    Answer a = object(ex, 20s);
    ASSERT_TRUE(a.ok()) << lines_of(a)[0];
    EXPECT_EQ(a.value()["pad"].get<std::string>().size(), 200u * 1024);
    // The part counts the request with its trailing newline, hence one more than the request's
    // size.
    EXPECT_EQ(a.value()["request_bytes"], request.size() + 1);
    EXPECT_EQ(ex.stderr_bytes->size(), 200u * 1024);
    EXPECT_LT(ex.elapsed, 10s);
}

TEST(Run, PartThatNeverReadsItsRequestIsNoErrorAndCannotKillTheTool) {
    // The tool ignores SIGPIPE; this checks that the launcher survives even where it is not.
    auto old = ::signal(SIGPIPE, SIG_DFL);
    // With SIGPIPE at its default, a write into the part's closed stdin that raised the signal
    // would kill the test process. 4 MiB outruns the pipe buffer, so the writer does meet the
    // closed end, and five runs give it more chances.
    for (int i = 0; i < 5; ++i) {
        Execution ex = run_ok(fake({"noread"}), std::string(4 << 20, ' '), 10s);
        Answer a = object(ex, 10s);
        ASSERT_TRUE(a.ok()) << lines_of(a)[0];
        EXPECT_TRUE(a.value().empty());
    }
    std::this_thread::sleep_for(100ms);  // let the writer threads meet the closed pipe
    ::signal(SIGPIPE, old);
}

TEST(Run, OutputBeyondTheLimitIsDrainedButNotKept) {
    // The argument makes the huge mode print past kStreamLimit. Everything is read so the part can
    // exit, but only the first kStreamLimit bytes are kept and stdout_cut is set.
    Execution ex = run_ok(fake({"huge", "40"}), std::nullopt, 60s);
    ASSERT_FALSE(ex.timed_out);
    ASSERT_TRUE(ex.status && ex.status->success());
    ASSERT_TRUE(ex.stdout_bytes);
    EXPECT_EQ(ex.stdout_bytes->size(), kStreamLimit);
    EXPECT_TRUE(ex.stdout_cut);
    EXPECT_FALSE(ex.stderr_cut);
    Lines l = lines_of(object(ex, 60s));
    EXPECT_EQ(l[0],
              "stdout is not one JSON object: it was cut after 33554432 bytes (the runner keeps at "
              "most 32 MiB of a stream)");
    EXPECT_EQ(l[1], "--- stdout (1 line) ---");
}

TEST(Run, ReaderKeepsAtMostItsLimit) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    auto [tx, rx] = Channel<StreamEnd>::make();
    // The reader runs on its own thread with a 10-byte limit. Closing the write end at the end of
    // the block gives it end of file, after which it sends one StreamEnd holding the first 10 of
    // 16 bytes with cut set.
    std::thread t([fd = Fd(p[0]), tx = std::move(tx)]() mutable {
        reader(std::move(fd), Stream::Stderr, std::move(tx), 10);
    });
    {
        Fd w(p[1]);
        ASSERT_TRUE(w.write_all("0123456789abcdef").ok());
    }
    StreamEnd end;
    ASSERT_EQ(rx.recv_for(end, 5s), Recv::Got);
    t.join();
    EXPECT_EQ(end.stream, Stream::Stderr);
    EXPECT_EQ(end.bytes, "0123456789");
    EXPECT_TRUE(end.cut);
}

// ---- time limits ----------------------------------------------------------------------------------

TEST(Run, SleeperIsKilledAtTheDeadline) {
    // Killed at the 300 ms limit, the sleeper has no exit status. The elapsed time is at least the
    // limit, with a generous upper bound for loaded machines.
    Execution ex = run_ok(fake({"sleep"}), "{}", 300ms);
    EXPECT_TRUE(ex.timed_out);
    EXPECT_FALSE(ex.status.has_value());
    EXPECT_GE(ex.elapsed, 300ms);
    EXPECT_LT(ex.elapsed, 3s);
    EXPECT_EQ(lines_of(object(ex, 300ms)), Lines{"TIMEOUT after 300 ms"});
    // Killed, its pipes reached their end.
    EXPECT_TRUE(ex.stdout_bytes && ex.stderr_bytes);
}

TEST(Run, WrapperScriptAndTheProgramItRunsAreBothKilled) {
    kolu_test::TempDir dir;
    // The wrapper runs fake_part's pidsleep mode with the pidfile and would echo after only once
    // that returns; killing the wrapper alone would leave that program running.
    dir.write("kolu/wrapper.sh", "\"$1\" pidsleep \"$2\"\necho after\n");
    fs::path pidfile = dir / "inner.pid";
    Launcher part({"sh", "wrapper.sh", kFake, pidfile.string()}, dir / "kolu", test_env());
    // Room for the wrapped program to start and write its pid before the limit on a loaded
    // machine; it sleeps a minute, so waiting for it would take far longer.
    const Duration limit = 2s;
    Execution ex = run_ok(part, "{}", limit);
    EXPECT_TRUE(ex.timed_out);
    EXPECT_LT(ex.elapsed, limit + 8s);
    // The pid is read after the run, and the inner program must be gone within ten seconds.
    pid_t inner = kolu_test::read_pid(pidfile);
    ASSERT_GT(inner, 0);
    EXPECT_TRUE(kolu_test::dies_within(inner, 10s)) << "the wrapped program outlived the time-out";
    EXPECT_EQ(lines_of(object(ex, limit)), Lines{"TIMEOUT after 2.0 s"});
}

TEST(Run, GrandchildHoldingThePipesTurnsTheRunIntoATimeout) {
    const std::string contract =
        "(close the kernel's stdin, or kill it, before you exit \u2014 contract section 3.3)";
    struct Case {
        const char* hold;
        const char* which;
    } cases[] = {{"BOTH", "stdout and stderr"}, {"OUT", "stdout"}, {"ERR", "stderr"}};
    // The program exits once its grandchild has written its pid: the limit leaves it room to get
    // there on a loaded machine. The grandchild holds the pipes for a minute.
    const Duration limit = 2s;
    for (const auto& c : cases) {
        kolu_test::TempDir dir;
        fs::path pidfile = dir / "grandchild.pid";
        // Each hold mode leaves a grandchild holding the named streams. The part itself exits 0,
        // yet the run waits for the streams until the limit, so it is a timeout with a successful
        // status and an elapsed time of at least the limit.
        Execution ex = run_ok(fake({"hold", c.hold, pidfile.string()}), "{}", limit);
        EXPECT_TRUE(ex.timed_out) << c.hold;
        ASSERT_TRUE(ex.status.has_value()) << c.hold;
        EXPECT_TRUE(ex.status->success());
        EXPECT_GE(ex.elapsed, limit);
        EXPECT_LT(ex.elapsed, limit + 8s) << c.hold;
        EXPECT_EQ(lines_of(object(ex, limit)),
                  (Lines{"TIMEOUT after 2.0 s",
                         std::string("your part exited, but its ") + c.which +
                             " stayed open: something it started is still holding the pipe",
                         contract}))
            << c.hold;
        pid_t gc = kolu_test::read_pid(pidfile);
        ASSERT_GT(gc, 0);
        EXPECT_TRUE(kolu_test::dies_within(gc, 10s)) << "the grandchild outlived the time-out";
    }
}

TEST(Run, LostProcessIsReportedAsTheRunnersFault) {
    // With SIGCHLD ignored the system reaps children itself and waiting for them fails.
    auto old = ::signal(SIGCHLD, SIG_IGN);
    // SIGCHLD is put back at once so later tests spawn normally; the run still returns, with lost
    // set.
    Execution ex = run_ok(fake({"good"}), "{}", 10s);
    ::signal(SIGCHLD, old);
    ASSERT_TRUE(ex.lost.has_value());
    EXPECT_EQ(lines_of(object(ex, 10s)),
              (Lines{"the runner lost track of the process: No child processes (os error 10)",
                     "it was killed; this is a runner-side failure, not a wrong answer"}));
}

// ---- environment, directory, resolution ------------------------------------------------------------

TEST(Run, ChildSeesItsEnvironmentDirectoryAndArguments) {
    kolu_test::TempDir dir;
    fs::create_directories(dir / "kolu/bin");
    fs::create_symlink(kFake, dir / "kolu/bin/part");
    ::setenv("KOLU_TOKENIZER", "/stale/tokenizer.json", 1);
    ::setenv("KOLU_CHILD", "stale", 1);
    ::setenv("KOLU_TEST_INHERITED", "yes", 1);

    // Both cases start from stale values in the tool's environment. With tokenizer and child set,
    // the child sees the ChildEnv values ("1" for child); without them the variables are removed
    // and come back null. The unrelated variable is inherited either way.
    ChildEnv with = test_env();
    ChildEnv without = test_env();
    without.tokenizer.reset();
    without.child = false;
    struct Case {
        ChildEnv env;
        nlohmann::json tokenizer, child;
    } cases[] = {
        {with, "/data/tokenizer.json", "1"},
        {without, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // argv[0] reaches the program resolved to an absolute path under the base directory, and
        // an empty argument is passed through rather than dropped.
        Launcher part({"bin/part", "env", "two words", ""}, dir / "kolu", c.env);
        Answer a = object(run_ok(part, "{}", 10s), 10s);
        ASSERT_TRUE(a.ok()) << lines_of(a)[0];
        const auto& j = a.value();
        EXPECT_EQ(j["KOLU_BIN"], "/opt/kolu/transformer-kolu");
        EXPECT_EQ(j["KOLU_MODEL"], "/data/model.q4");
        EXPECT_EQ(j["KOLU_TOKENIZER"], c.tokenizer);
        EXPECT_EQ(j["KOLU_CHILD"], c.child);
        EXPECT_EQ(j["KOLU_TEST_INHERITED"], "yes");
        EXPECT_EQ(j["cwd"], (dir / "kolu").string());
        EXPECT_EQ(j["argv"], (nlohmann::json{(dir / "kolu/bin/part").string(), "env", "two words", ""}));
        EXPECT_EQ(j["request"], "{}\n");
    }
    ::unsetenv("KOLU_TOKENIZER");
    ::unsetenv("KOLU_CHILD");
    ::unsetenv("KOLU_TEST_INHERITED");
}

TEST(Run, ChildGetsOwnGroupDefaultSignalsAndOnlyItsStandardDescriptors) {
    // The tool's own state is made unusual on purpose, with SIGPIPE ignored and SIGUSR1 blocked,
    // and both are put back right after the run.
    auto old = ::signal(SIGPIPE, SIG_IGN);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
    // A descriptor of the tool's own that is not close-on-exec is the only kind a child may see.
    std::set<int> inheritable{0, 1, 2};
    // Lists this process's open descriptors before the run. One without FD_CLOEXEC would survive
    // an exec, so a child seeing it is not counted as a leak.
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(e.path().filename().string());
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) inheritable.insert(fd);
    }

    Execution ex = run_ok(fake({"env"}), "{}", 10s);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::signal(SIGPIPE, old);

    Answer a = object(ex, 10s);
    ASSERT_TRUE(a.ok()) << lines_of(a)[0];
    const auto& j = a.value();
    // pgid equal to pid shows the child leads its own process group. The blocked mask must be all
    // zeros, and in the hex ignored mask bit n-1 stands for signal n, so SIGPIPE's bit must be
    // clear.
    EXPECT_EQ(j["pgid"], j["pid"]);
    EXPECT_EQ(j["sig_blocked"], "0000000000000000");
    unsigned long long ignored = std::stoull(j["sig_ignored"].get<std::string>(), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
    for (int fd : j["fds"].get<std::vector<int>>()) {
        EXPECT_TRUE(inheritable.count(fd)) << "descriptor " << fd << " leaked into the child";
    }
}

TEST(Run, RelativeBaseDirectoryIsTakenFromTheToolsDirectory) {
    kolu_test::TempDir dir;
    fs::create_directories(dir / "kolu/bin");
    fs::create_symlink(kFake, dir / "kolu/bin/part");
    fs::path before = fs::current_path();
    // The relative base "kolu" is used while the working directory is dir, and the working
    // directory is restored before any assertion can return early; the part then reports the
    // absolute dir/kolu.
    fs::current_path(dir.path());
    Launcher part({"bin/part", "env"}, "kolu", test_env());
    auto r = part.run("{}", 10s);
    fs::current_path(before);
    ASSERT_TRUE(r.ok()) << r.error().message();
    Answer a = object(*r, 10s);
    ASSERT_TRUE(a.ok()) << lines_of(a)[0];
    EXPECT_EQ(a.value()["cwd"], (dir / "kolu").string());
}

TEST(Run, MissingProgramIsASpawnErrorWithHelp) {
    kolu_test::TempDir dir;
    // Nothing exists under dir/kolu, so the spawn fails with the system message and its os error
    // number, and start_help explains how argv[0] was resolved.
    Launcher part({"bin/missing", "x"}, dir / "kolu", test_env());
    auto r = part.run("{}", 10s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
    EXPECT_EQ(part.start_help(),
              (Lines{"argv[0] resolved to " + (dir / "kolu/bin/missing").string(),
                     "working directory " + (dir / "kolu").string(),
                     "an argv[0] with a path separator is resolved against kolu/parts.json's "
                     "directory; one without is looked up in PATH"}));

    // A name is looked up in the tool's PATH, where a folder the user may not enter (root's
    // folders in an ordinary user's inherited PATH) turns "not found" into EACCES: the lookup runs
    // on folders anyone may search.
    const char* inherited = std::getenv("PATH");
    const std::string saved = inherited ? inherited : "";
    ::setenv("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str(), 1);
    // PATH holds only the temp dir and two system folders for this lookup. It is put back, or
    // unset if it was unset, before the checks.
    Launcher bare({"no-such-command-for-kolu"}, dir.path(), test_env());
    auto rb = bare.run(std::nullopt, 10s);
    if (inherited)
        ::setenv("PATH", saved.c_str(), 1);
    else
        ::unsetenv("PATH");
    ASSERT_FALSE(rb.ok());
    EXPECT_EQ(rb.error().code, ENOENT);
}

TEST(Launcher, ResolvesArgv0AndBuildsTheCommand) {
    struct Case {
        std::string argv0;
        fs::path want;
    } cases[] = {
        {"bin/part", "/clone/kolu/bin/part"},
        {"./part", "/clone/kolu/./part"},
        {"/usr/bin/python3", "/usr/bin/python3"},
        {"python3", "python3"},
    };
    // An argv[0] with a separator is joined to the base without normalising, so ./part keeps its
    // dot; an absolute one is kept and a bare name is left for PATH. args drops argv[0] while argv
    // keeps it as given.
    for (const auto& c : cases) {
        Launcher l({c.argv0, "a", "b"}, "/clone/kolu", test_env());
        EXPECT_EQ(l.program(), c.want) << c.argv0;
        EXPECT_EQ(l.args(), (Lines{"a", "b"}));
        EXPECT_EQ(l.cwd(), fs::path("/clone/kolu"));
        EXPECT_EQ(l.argv(), (Lines{c.argv0, "a", "b"}));
    }

    ChildEnv none = test_env();
    none.tokenizer.reset();
    none.child = false;
    // command lists the four variables in this order even when two are unset. A nullopt value
    // stands for a variable the child must not have, as the environment test shows for an unset
    // tokenizer and child.
    Command c = Launcher({"bin/part"}, "/clone/kolu", none).command();
    EXPECT_EQ(c.program, "/clone/kolu/bin/part");
    ASSERT_EQ(c.env.size(), 4u);
    const std::pair<const char*, std::optional<std::string>> want[] = {
        {"KOLU_BIN", "/opt/kolu/transformer-kolu"},
        {"KOLU_MODEL", "/data/model.q4"},
        {"KOLU_TOKENIZER", std::nullopt},
        {"KOLU_CHILD", std::nullopt},
    };
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(c.env[i].name, want[i].first);
        EXPECT_EQ(c.env[i].value, want[i].second) << want[i].first;
    }
}

TEST(ResolveTokenizer, EnvironmentThenTheCloneFile) {
    kolu_test::TempDir dir;
    fs::create_directories(dir / "empty/model/tokenizer.json");  // a directory, not a file
    dir.write("full/model/tokenizer.json", "{}");
    // Resolution order: a non-empty KOLU_TOKENIZER wins, kept as given when absolute and joined to
    // the root when relative, whether or not that file exists. Unset or empty falls back to
    // model/tokenizer.json under the root, but only when that is a file, so a directory at that
    // path and a missing root give nothing.
    struct Case {
        const char* env;  // nullptr: unset
        fs::path root;
        std::optional<fs::path> want;
    } cases[] = {
        {nullptr, dir / "full", dir / "full/model/tokenizer.json"},
        {nullptr, dir / "empty", std::nullopt},
        {nullptr, dir / "nowhere", std::nullopt},
        {"", dir / "full", dir / "full/model/tokenizer.json"},
        {"other/tok.json", dir / "empty", dir / "empty/other/tok.json"},
        {"/abs/tok.json", dir / "full", fs::path("/abs/tok.json")},
    };
    for (const auto& c : cases) {
        // Each case sets or unsets the variable itself, and it is unset at the end so later tests
        // do not inherit it.
        if (c.env) ::setenv("KOLU_TOKENIZER", c.env, 1); else ::unsetenv("KOLU_TOKENIZER");
        EXPECT_EQ(resolve_tokenizer(c.root), c.want) << (c.env ? c.env : "(unset)") << " " << c.root;
    }
    ::unsetenv("KOLU_TOKENIZER");
}

// ---- the process layer on its own -------------------------------------------------------------------

TEST(Process, CaptureRunsToTheEnd) {
    // capture waits for the end and returns stdout and the status; what the shell writes to stderr
    // is not part of out.
    auto r = capture(Command{"sh", {"-c", "echo hi; echo err >&2; exit 4"}, std::nullopt, {}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->out, "hi\n");
    EXPECT_EQ(r->status.code(), 4);
    EXPECT_EQ(r->status.to_string(), "exit status: 4");

    // Environment entries apply in order: the later A replaces the first, and B with no value
    // removes the B set before it, so the shell run in / prints two|unset|/.
    auto e = capture(Command{"sh", {"-c", "echo \"$A|${B-unset}|$(pwd)\""}, fs::path("/"),
                             {{"A", "one"}, {"B", "x"}, {"A", "two"}, {"B", std::nullopt}}});
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->out, "two|unset|/\n");

    // A program that cannot be started is an error from capture carrying the errno, not a child
    // exit status.
    auto missing = capture(Command{"/nonexistent/prog", {}, std::nullopt, {}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(Process, LongRunningChildOverPipesWithKill) {
    // The shape init uses for its kernel: write lines, read answers with a time limit, then kill.
    auto c = spawn(Command{"sh", {"-c", "while read l; do echo \"got $l\"; done; sleep 60"},
                           std::nullopt, {}},
                   Stdio::Pipe, Stdio::Pipe, Stdio::Null);
    ASSERT_TRUE(c.ok()) << c.error().message();
    Child child = std::move(*c);
    // stderr set to Null leaves no pipe end for it in the Child.
    EXPECT_FALSE(child.err);
    auto [tx, rx] = Channel<std::string>::make();
    // A detached thread forwards each chunk read from stdout until end of file or a read error,
    // then drops its sender.
    detach([fd = std::move(child.out), tx = std::move(tx)]() mutable {
        char buf[256];
        for (;;) {
            auto n = fd.read(buf, sizeof buf);
            if (!n || *n == 0) break;
            tx.send(std::string(buf, *n));
        }
    });
    ASSERT_TRUE(child.in.write_all("a\n").ok());
    std::string got;
    ASSERT_EQ(rx.recv_for(got, 5s), Recv::Got);
    EXPECT_EQ(got, "got a\n");
    // No second chunk arrives within 20 ms, so the shell answered the one line written exactly
    // once.
    EXPECT_EQ(rx.recv_for(got, 20ms), Recv::Empty);

    // Closing stdin ends the read loop, after which the shell sleeps, so try_wait finds it still
    // running until the kill.
    child.in.close();
    auto st = child.try_wait();
    ASSERT_TRUE(st.ok());
    EXPECT_FALSE(st->has_value());  // sleeping
    child.kill();
    auto end = child.wait();
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(end->to_string(), "signal: 9 (SIGKILL)");
    EXPECT_EQ(rx.recv_for(got, 5s), Recv::Closed);  // the reader saw the end and dropped its sender
}

TEST(Process, WritingToAClosedReaderIsAnErrorNotASignal) {
    // SIGPIPE is at its default, so the signal would kill the test process; passing shows
    // write_all returns EPIPE instead.
    auto old = ::signal(SIGPIPE, SIG_DFL);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Fd r(p[0]), w(p[1]);
    r.close();
    auto res = w.write_all("x");
    ::signal(SIGPIPE, old);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().code, EPIPE);
    EXPECT_EQ(res.error().message(), "Broken pipe (os error 32)");
}

TEST(Channel, SendsAfterTheReceiverIsGoneAreDropped) {
    // send reports whether a receiver still exists: true while rx lives and false after it is
    // destroyed, when the value is dropped.
    auto pair = Channel<int>::make();
    auto tx = std::move(pair.first);
    {
        auto rx = std::move(pair.second);
        EXPECT_TRUE(tx.send(1));
        int v = 0;
        EXPECT_EQ(rx.try_recv(v), Recv::Got);
        EXPECT_EQ(v, 1);
        EXPECT_EQ(rx.try_recv(v), Recv::Empty);
    }
    EXPECT_FALSE(tx.send(2));
}

TEST(Run, ReadersOutlivingTheRunAreHarmless) {
    // The program's grandchild leaves the process group and keeps stdout open past the run, until
    // the test lets it go (or half a minute passes).
    kolu_test::TempDir dir;
    dir.write("kolu/escape.sh",
              "setsid sh -c 'echo $$ > holder.pid; n=0\n"
              "  until [ -e go ] || [ $n -ge 600 ]; do sleep 0.05; n=$((n + 1)); done\n"
              "  echo late' &\n"
              "echo '{}'\n");
    // Counted before the run so the threads the run leaves behind can be seen to end.
    const size_t threads_before = threads();
    // Room for the script to exit before the limit on a loaded machine.
    const Duration limit = 2s;
    std::optional<Execution> ex;
    {
        // The Launcher is destroyed at the end of this block while the holder still keeps stdout
        // open.
        Launcher part({"sh", "escape.sh"}, dir / "kolu", test_env());
        ex = run_ok(part, std::nullopt, limit);
    }
    // The script exits at once, but the held stdout makes the run a timeout with stdout not
    // collected and stdout_held set.
    EXPECT_TRUE(ex->timed_out);
    EXPECT_FALSE(ex->stdout_bytes.has_value());
    EXPECT_TRUE(ex->stdout_held);
    // The holder goes, and the readers finish and send into a dropped channel: their threads end.
    const pid_t holder = kolu_test::read_pid(dir / "kolu/holder.pid");
    ASSERT_GT(holder, 0);
    // Creating go lets the holder print and exit; otherwise its loop gives up after 600 sleeps of
    // 0.05 s, about 30 s.
    kolu_test::write_file(dir / "kolu/go", "");
    EXPECT_TRUE(kolu_test::dies_within(holder, 10s)) << holder;
    // The thread count is polled for up to 10 s until it is back to what it was, since reader
    // threads end on their own once the pipe closes.
    const auto until = Clock::now() + 10s;
    while (threads() > threads_before && Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_LE(threads(), threads_before);
    Lines l = lines_of(object(*ex, limit));
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[0], "TIMEOUT after 2.0 s");
    EXPECT_EQ(l[1].find("your part exited, but its stdout and stderr stayed open"), 0u) << l[1];
}

#if defined(__linux__)
// A program that leaves its process group (setsid) is out of reach of the group kill; the tool,
// as the subreaper of what it started, ends it when the command ends. Done in a child process,
// since becoming a subreaper lasts for the life of the process.
TEST(Strays, ProgramsThatLeftTheirGroupEndWithTheCommand) {
    kolu_test::TempDir dir;
    const fs::path pidfile = dir / "stray.pid";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // In the child, the shell starts sleep in a new session, writes its pid and exits. The
        // sleep is then orphaned to this child, the subreaper, and end_strays must end it; exit
        // codes 2 and 3 report setup failures.
        adopt_orphans();
        Command cmd;
        cmd.program = "sh";
        cmd.args = {"-c", "setsid sleep 30 >/dev/null 2>&1 & echo $! > '" + pidfile.string() + "'"};
        auto ran = capture(cmd);
        if (!ran || !ran->status.success()) _exit(2);
        if (kolu_test::read_pid(pidfile) <= 0) _exit(3);
        end_strays();
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_EQ(WEXITSTATUS(st), 0) << "2: the shell failed, 3: no pid written";
    const pid_t stray = kolu_test::read_pid(pidfile);
    ASSERT_GT(stray, 0);
    EXPECT_TRUE(kolu_test::dies_within(stray, 10s))
        << "the stray " << stray << " outlived the command";
}
#endif
