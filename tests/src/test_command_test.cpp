// The test command end to end, over small clones in temporary directories.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "qent_core/json.hpp"
#include "runner_run.hpp"
#include "support/model_writer.hpp"
#include "support/tmpdir.hpp"

namespace runner = transformer_kolu::runner;
using qent_core::json::Value;

namespace {

// Runs the test command end to end against throwaway project directories, checking its exit
// status, its printed report, the JSON summary on its last line and the records it appends to
// .kolu/events.jsonl. Clone sets up each directory with a model file, a kolu/parts.json manifest
// and golden case files, then runs `test` either through the built tool or by forking and calling
// runner::test directly. Most parts are declared as `sh echo.sh`, so each part returns its request
// and a case passes exactly when its expect matches its input. A few runner helpers (is_stuck,
// Report::compact, reference_manifest, check_mutation) are also tested directly. ALL_PARTS lists
// the parts in number order, so index i is part number i: tokenize is 00, rope 03 and generate 10.
const char* ALL_PARTS[] = {"tokenize", "softmax", "rmsnorm", "rope", "attention_head", "mha",
                           "ffn",      "block",   "forward", "sample", "generate"};

// A case whose echoed input passes: its expect asks for exactly what the input holds.
Value passing_case(const std::string& part, const std::string& name) {
    // Forward is the one part whose expect differs from its input. Logits [0.5, 2.0, 1.0] have 3
    // entries and their largest value sits at index 1, which gives len 3 and argmax 1.
    Value c = Value::object();
    c["name"] = name;
    if (part == "forward") {
        c["input"] = Value{{"logits", {0.5, 2.0, 1.0}}};
        c["expect"] = Value{{"len", 3}, {"argmax", 1}};
    } else if (part == "tokenize") {
        c["input"] = c["expect"] = Value{{"ids", {1, 5}}};
    } else if (part == "sample") {
        c["input"] = c["expect"] = Value{{"id", 3}};
    } else if (part == "generate") {
        c["input"] = c["expect"] = Value{{"tokens", {1, 4}}};
    } else {
        c["input"] = c["expect"] = Value{{"y", {0.25, 0.75}}};
    }
    return c;
}

// A close-part case the echo fails: it expects y = [1] but is sent y = [2].
Value failing_case(const std::string& name) {
    Value c = Value::object();
    c["name"] = name;
    // The mismatch is in field y at index 0, which the NEXT lines below report as "first mismatch
    // at index 0".
    c["input"] = Value{{"y", {2.0}}};
    c["expect"] = Value{{"y", {1.0}}};
    return c;
}

// Output of one run: the exit status, or -1 when the child did not exit normally, plus its
// captured stdout and stderr.
struct Run {
    int status = -1;
    std::string out, err;
    std::vector<std::string> lines() const { return kolu_test::lines_of(out); }
    // With --json the summary object is the last line of stdout. This returns a default Value when
    // there are no lines or the last line does not parse.
    Value summary() const {
        auto l = lines();
        auto v = qent_core::json::parse(l.empty() ? "" : l.back());
        return v ? *v : Value();
    }
};

class Clone {
public:
    Clone() {
        // The default ModelSpec is enough here. The SetupErrors test points --model at a missing
        // file to check that the model path is read.
        kolu_test::write_q4_file(dir.path() / "model.q4", kolu_test::ModelSpec{});
        // `exec cat` sends the request on stdin straight back to stdout, so every part declared
        // with this script echoes its input.
        dir.write("kolu/echo.sh", "exec cat\n");
    }

    void manifest(const Value& m) const { dir.write("kolu/parts.json", m.dump()); }
    // Every named part echoes its request.
    void echo_parts(const std::vector<std::string>& parts, Value extra = Value::object()) const {
        // Each part maps to the argv ["sh", "echo.sh"]. Keys already in extra, such as "story",
        // are kept, and a part named in both gets the echo argv.
        for (const auto& p : parts) extra[p] = {"sh", "echo.sh"};
        manifest(extra);
    }
    void golden(const std::string& part, const std::vector<Value>& cases) const {
        // The file holds {"part": ..., "cases": [...]}; writing it again for the same part
        // replaces the earlier cases.
        Value g{{"part", part}, {"cases", cases}};
        dir.write("tests/golden/" + part + ".json", g.dump());
    }
    void passing_golden(const std::vector<std::string>& parts) const {
        for (const auto& p : parts) golden(p, {passing_case(p, "one"), passing_case(p, "two")});
    }
    void story(const std::string& json) const { dir.write("tests/golden/story.json", json); }

    // `test` with these arguments, run in the clone: through the built tool once its entry
    // dispatches commands, else by calling the command in a child process of its own.
    Run test(const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env = {},
             bool close_stdout = false) const {
        // Closing stdout needs control over the child's file descriptors, so that case always goes
        // through in_child.
        if (!close_stdout && tool_dispatches()) {
            kolu_test::RunOptions o;
            o.cwd = dir.path();
            // These variables are cleared so that settings from the shell running the tests cannot
            // change the result. Only the pairs in env are set again.
            for (const char* v : {"KOLU_MODEL", "KOLU_TESTS", "KOLU_TOKENIZER", "KOLU_CHILD"})
                o.env[v] = std::nullopt;
            for (const auto& [k, v] : env) o.env[k] = v;
            std::vector<std::string> argv{"test"};
            argv.insert(argv.end(), args.begin(), args.end());
            auto r = kolu_test::run_tool(argv, o);
            return Run{r.status, r.out, r.err};
        }
        return in_child(args, env, close_stdout);
    }

    static bool tool_dispatches() {
        // The probe runs once per test process. The tool counts as dispatching only if `test
        // --help` exits 0 and prints exactly kTestUsage followed by a newline.
        static const bool yes = [] {
            auto r = kolu_test::run_tool({"test", "--help"});
            return r.status == 0 && r.out == std::string(runner::kTestUsage) + "\n";
        }();
        return yes;
    }

    Run in_child(const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, std::string>>& env,
                 bool close_stdout) const {
        // stdout and stderr go to files inside the clone rather than pipes, so the parent can
        // simply wait and then read both files.
        auto out_path = dir.path() / ".out", err_path = dir.path() / ".err";
        int pipefd[2] = {-1, -1};
        // With close_stdout a pipe stands in for stdout, and both ends of its read side are
        // closed. Any write by the child then fails with EPIPE.
        if (close_stdout) {
            EXPECT_EQ(pipe(pipefd), 0);
        }
        pid_t pid = fork();
        if (pid == 0) {
            // Exit code 100 marks a failed chdir, and the test then sees 100 as the status.
            if (chdir(dir.path().c_str()) != 0) _exit(100);
            for (const char* v : {"KOLU_MODEL", "KOLU_TESTS", "KOLU_TOKENIZER", "KOLU_CHILD"})
                unsetenv(v);
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            int o = close_stdout ? pipefd[1]
                                 : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (close_stdout) close(pipefd[0]);
            dup2(o, 1);
            dup2(e, 2);
            // With SIGPIPE ignored, a write to the closed pipe returns an error instead of killing
            // the child, so the exit status comes from runner::test itself.
            std::signal(SIGPIPE, SIG_IGN);
            // _exit skips the static destructors and atexit handlers that the forked copy
            // inherited from the test process.
            _exit(transformer_kolu::runner::test(args));
        }
        if (close_stdout) {
            // The parent keeps neither end open. Once it closes the read end, no reader is left
            // anywhere.
            close(pipefd[0]);
            close(pipefd[1]);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        Run r;
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        // In close_stdout mode nothing was captured, so out stays empty.
        if (!close_stdout) r.out = kolu_test::read_file(out_path);
        r.err = kolu_test::read_file(err_path);
        return r;
    }

    // Each line of .kolu/events.jsonl is parsed as one JSON record. A missing or empty file yields
    // an empty list.
    std::vector<Value> events() const {
        std::vector<Value> v;
        std::string text = kolu_test::read_file(dir.path() / ".kolu/events.jsonl");
        size_t i = 0;
        while (i < text.size()) {
            size_t j = text.find('\n', i);
            v.push_back(*qent_core::json::parse(text.substr(i, j - i)));
            i = j + 1;
        }
        return v;
    }

    kolu_test::TempDir dir;
};

bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

}  // namespace

// Level 1 consists of parts 01 and 02 (softmax and rmsnorm). "LV1" in capitals is accepted as that
// target.
TEST(TestCommand, GreenLevel) {
    Clone c;
    c.echo_parts({"softmax", "rmsnorm"});
    c.passing_golden({"softmax", "rmsnorm"});
    auto r = c.test({"LV1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "01 softmax ... ok (2/2)\n02 rmsnorm ... ok (2/2)\n\n(01\u201302 ok)\nlv1 \u00b7 2/2 green\n");
    auto ev = c.events();
    // Each part run writes one record. A passing part is never next and carries no first_fail.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]["part"], "softmax");
    EXPECT_EQ(ev[0]["result"], "pass");
    EXPECT_EQ(ev[0]["target"], "lv1");
    EXPECT_EQ(ev[0]["passed"], 2);
    EXPECT_EQ(ev[0]["next"], false);
    EXPECT_FALSE(ev[0].contains("first_fail"));
}

// Rope fails with 2 of 7 cases passing. Mha needs rope and fails too. Ffn is the first part
// missing from the manifest, and parts 07 to 10 have neither a declaration nor a golden file.
TEST(TestCommand, FailingPartNamesTheNextPart) {
    Clone c;
    c.echo_parts({"tokenize", "softmax", "rmsnorm", "rope", "attention_head", "mha"});
    c.passing_golden({"tokenize", "softmax", "rmsnorm", "attention_head"});
    c.golden("rope", {passing_case("rope", "p1"), failing_case("f1"), failing_case("f2"),
                      passing_case("rope", "p2"), failing_case("f3"), failing_case("f4"),
                      failing_case("f5")});
    c.golden("mha", {failing_case("m1")});
    // With no target every part in ALL_PARTS is run. Status 3 means at least one part did not
    // pass.
    auto r = c.test({});
    EXPECT_EQ(r.status, 3) << r.err;
    auto lines = r.lines();
    const std::string out = r.out;
    EXPECT_TRUE(contains(out, "03 rope ... FAIL (2/7)\n"));
    EXPECT_TRUE(contains(out, "05 mha ... FAIL (0/1)\n"));
    EXPECT_TRUE(contains(out, "\n03 rope\n  FAIL  f1                           ("));
    // Rope fails 5 cases: the detail lists f1 to f3, and the remaining 2 are folded into this line
    // pointing at a single-part run.
    EXPECT_TRUE(contains(out, "  \u2026 2 more failed: ./transformer-kolu test rope\n\n"));
    EXPECT_FALSE(contains(out, "  FAIL  f4"));
    EXPECT_TRUE(contains(out, "\n03 rope            2 passed, 5 failed   FAIL\n")) << out;
    EXPECT_TRUE(contains(out, "\n05 mha             0 passed, 1 failed   FAIL   needs 03\n"));
    EXPECT_TRUE(contains(out, "\n06 ffn             not declared in kolu/parts.json\n"));
    // The ranges are the passing part numbers: 00, 01 and 02 form a run, then 04 stands alone.
    EXPECT_TRUE(contains(out, "\n(00\u201302, 04 ok \u00b7 story stage not run)\n"));
    ASSERT_FALSE(lines.empty());
    const std::string& next = lines.back();
    EXPECT_EQ(next, "NEXT 03 rope \u2014 f1: y, first mismatch at index 0 \u00b7 read spec 03 "
                    "\"Common failures\"");

    // Only rope is next; mha waits for it.
    auto ev = c.events();
    // There are 11 records, one for each of parts 00 to 10. Index 3 is rope, 5 is mha and 6 is
    // ffn.
    ASSERT_EQ(ev.size(), 11u);
    EXPECT_EQ(ev[3]["next"], true);
    EXPECT_EQ(ev[3]["first_fail"]["case"], "f1");
    EXPECT_EQ(ev[3]["first_fail"]["field"], "y");
    EXPECT_EQ(ev[3]["failed"], 5);
    EXPECT_EQ(ev[5]["next"], false);
    EXPECT_EQ(ev[6]["result"], "not_declared");

    // In a level run rope is not run, so it holds nothing back: mha is next there.
    auto lv3 = c.test({"lv3"});
    EXPECT_EQ(lv3.status, 3);
    EXPECT_TRUE(contains(lv3.out, "\n05 mha             0 passed, 1 failed   FAIL\n")) << lv3.out;
    EXPECT_EQ(lv3.lines().back(), "NEXT 05 mha \u2014 m1: y, first mismatch at index 0 \u00b7 read spec 05 "
                                  "\"Common failures\"");
}

// Running a single part prints its name, then one PASS or FAIL line per case with the field detail
// under each failure, a blank line, and a "failed, passed" count.
TEST(TestCommand, SinglePartShowsEveryCase) {
    Clone c;
    c.echo_parts({"softmax"});
    c.golden("softmax", {passing_case("softmax", "good"), failing_case("bad")});
    auto r = c.test({"softmax"});
    EXPECT_EQ(r.status, 3);
    auto l = r.lines();
    ASSERT_GE(l.size(), 6u);
    EXPECT_EQ(l[0], "softmax");
    EXPECT_EQ(l[1].substr(0, 38), "  PASS  good                         (");
    EXPECT_EQ(l[2].substr(0, 38), "  FAIL  bad                          (");
    EXPECT_EQ(l[3].substr(0, 10), "        y:");
    // No NEXT line follows when a single part fails the first time; the stuck test below shows one
    // appears on the third identical failure.
    EXPECT_EQ(l[l.size() - 1], "1 failed, 1 passed");
    EXPECT_EQ(l[l.size() - 2], "");
    // A passing single part: counts and no NEXT line.
    c.golden("softmax", {passing_case("softmax", "good")});
    auto g = c.test({"softmax"});
    EXPECT_EQ(g.status, 0);
    EXPECT_EQ(g.lines().back(), "0 failed, 1 passed");
}

// Each run logs its failure, so the history read by the second run holds one matching record and
// the history read by the third holds two.
TEST(TestCommand, SameFailureThreeTimesIsStuck) {
    Clone c;
    c.echo_parts({"softmax"});
    c.golden("softmax", {failing_case("bad")});
    auto first = c.test({"softmax", "--json"});
    auto second = c.test({"softmax", "--json"});
    EXPECT_EQ(second.summary()["next"]["stuck"], false);
    EXPECT_FALSE(contains(second.out, "\nNEXT")) << second.out;
    auto third = c.test({"softmax", "--json"});
    EXPECT_EQ(third.summary()["next"]["stuck"], true);
    auto l = third.lines();
    ASSERT_GE(l.size(), 2u);
    // With --json the summary is the last line, so the NEXT line is second to last.
    EXPECT_EQ(l[l.size() - 2].substr(0, 26), "NEXT 01 softmax \u2014 bad: y");
    EXPECT_TRUE(contains(l[l.size() - 2],
                         " \u00b7 same failure 3 times: read its symptom \u2192 cause table, build what "
                         "does not need it, come back once"));

    // A run where the part passed breaks the streak.
    c.golden("softmax", {passing_case("softmax", "bad")});
    // This run passes and its pass record ends the streak, so the failure that follows is counted
    // afresh.
    c.test({"softmax"});
    c.golden("softmax", {failing_case("bad")});
    EXPECT_EQ(c.test({"softmax", "--json"}).summary()["next"]["stuck"], false);
}

TEST(TestCommand, StuckRuleReadsOnlyRunsWhereThePartWasNext) {
    // Each string is one events.jsonl record. is_stuck receives the earlier records, the part, and
    // the current first failure.
    auto rec = [](const char* json) { return *qent_core::json::parse(json); };
    const Value fail_a = rec(
        R"({"cmd":"test","part":"rope","next":true,"result":"fail","first_fail":{"case":"a","field":"y","index":0}})");
    const Value other_next = rec(R"({"cmd":"test","part":"rope","next":false,"result":"fail",)"
                                 R"("first_fail":{"case":"z","field":"y","index":0}})");
    const Value pass = rec(R"({"cmd":"test","part":"rope","next":true,"result":"pass"})");
    // The FirstFail fields are index, case, field and a text, in that order. The two values here
    // differ only in index (0 against 1).
    runner::FirstFail a{0, "a", "y", "y: ..."};
    runner::FirstFail a_other_index{1, "a", "y", "y: ..."};
    EXPECT_TRUE(runner::is_stuck({fail_a, fail_a}, "rope", a));
    // Records where the part was not next are skipped. In {fail_a, other_next, fail_a} two
    // matching failures remain, so the part counts as stuck.
    EXPECT_TRUE(runner::is_stuck({fail_a, other_next, fail_a}, "rope", a));
    // A pass between the two failures resets the count.
    EXPECT_FALSE(runner::is_stuck({fail_a, pass, fail_a}, "rope", a));
    EXPECT_FALSE(runner::is_stuck({fail_a, fail_a}, "rope", a_other_index));
    EXPECT_FALSE(runner::is_stuck({fail_a}, "rope", a));
    EXPECT_FALSE(runner::is_stuck({fail_a, fail_a}, "mha", a));
    // With no current failure there is nothing to repeat, so the result is false.
    EXPECT_FALSE(runner::is_stuck({fail_a, fail_a}, "rope", std::nullopt));
}

TEST(TestCommand, TimeoutIsItsOwnCaseStatus) {
    Clone c;
    c.dir.write("kolu/slow.sh", "exec sleep 5\n");
    c.manifest(Value{{"softmax", {"sh", "slow.sh"}}});
    c.golden("softmax", {passing_case("softmax", "slow")});
    // A factor of 0.03 applied to the ten-second call limit gives 300 ms, well below the 5 s the
    // script sleeps.
    auto r = c.test({"softmax", "--timeout-scale", "0.03", "--json"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.out, "        TIMEOUT after 300 ms\n")) << r.out;
    auto s = r.summary();
    EXPECT_EQ(s["parts"][0]["cases"][0]["status"], "timeout");
    // A timeout is reported against the process rather than an output field.
    EXPECT_EQ(s["parts"][0]["first_fail"]["field"], "process");
}

TEST(TestCommand, RunawayStderrIsCutAndSaysSo) {
    Clone c;
    // 40 MiB of stderr on one line, then a failure.
    c.dir.write("kolu/noisy.sh", "head -c 41943040 /dev/zero | tr '\\0' e >&2; exit 1\n");
    c.manifest(Value{{"softmax", {"sh", "noisy.sh"}}});
    c.golden("softmax", {passing_case("softmax", "noisy")});
    // Forty MiB through a pipe can take a busy machine past a call's usual ten seconds.
    auto r = c.test({"softmax", "--timeout-scale", "10"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.out, "        exited with status 1\n        --- stderr (1 line) ---\n"))
        << r.out.substr(0, 2000);
    // 32 MiB is 32 × 1048576 = 33554432 characters, the size the single stderr line is cut to.
    EXPECT_TRUE(contains(r.out, " \u2026 (33554432 characters)\n")) << r.out.substr(0, 2000);
    EXPECT_TRUE(contains(
        r.out, "\n        (stderr was cut after 32 MiB: the runner keeps no more of a stream)\n"))
        << r.out.substr(0, 2000);
}

TEST(TestCommand, ProgramThatCannotStart) {
    Clone c;
    // The argv points at a file that does not exist, so starting the program fails before any case
    // is sent.
    c.manifest(Value{{"softmax", {"bin/missing"}}});
    c.golden("softmax", {passing_case("softmax", "one"), passing_case("softmax", "two")});
    auto r = c.test({"lv1", "--json"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.out, "01 softmax ... FAIL (could not start)\n"));
    EXPECT_TRUE(contains(
        r.out, "\n01 softmax\n  FAIL  could not start [\"bin/missing\"]: No such file or directory "
               "(os error 2)\n        argv[0] resolved to "));
    EXPECT_TRUE(contains(r.out, "\n01 softmax         could not be started FAIL\n"));
    auto p = r.summary()["parts"][0];
    EXPECT_EQ(p["failed"], 1);
    EXPECT_EQ(p["passed"], 0);
    // No case ran, so the case list is empty while the part still counts one failure. first_fail
    // names the first golden case, "one", with a null index because no output was compared.
    EXPECT_EQ(p["cases"], Value::array());
    EXPECT_EQ(p["first_fail"]["field"], "process");
    EXPECT_EQ(p["first_fail"]["case"], "one");
    EXPECT_TRUE(p["first_fail"]["index"].is_null());
}

TEST(TestCommand, SetupErrors) {
    Clone c;
    // The first run happens before any manifest exists. Setup problems exit 2 and print nothing to
    // stdout.
    auto none = c.test({});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err.substr(0, 29), "error: no kolu/parts.json in ");
    EXPECT_EQ(none.out, "");

    c.echo_parts({"softmax"});
    // An empty golden directory lets the later softmax run reach and report its own missing
    // softmax.json.
    std::filesystem::create_directories(c.dir.path() / "tests/golden");
    auto undeclared = c.test({"rope"});
    EXPECT_EQ(undeclared.status, 2);
    EXPECT_EQ(undeclared.err,
              "error: kolu/parts.json does not declare \"rope\", so there is nothing to run.\n  Add "
              "it, for example  \"rope\": [\"python3\", \"bin/rope.py\"]\n");

    // The target is lowercased ("Sofmax" to "sofmax") and a close known name is suggested.
    auto unknown = c.test({"Sofmax"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_TRUE(contains(unknown.err, "error: unknown target \"sofmax\"\n  did you mean \"softmax\"?\n"));

    // Files that cannot be read exit 1, unlike usage or setup mistakes, which exit 2.
    auto no_golden = c.test({"softmax"});
    EXPECT_EQ(no_golden.status, 1);
    EXPECT_TRUE(contains(no_golden.err, "softmax.json: No such file or directory (os error 2)"));

    c.passing_golden({"softmax"});
    auto no_model = c.test({"softmax", "--model", "nowhere.q4"});
    EXPECT_EQ(no_model.status, 1);
    EXPECT_TRUE(contains(no_model.err, "nowhere.q4"));

    auto inside = c.test({"--reference"}, {{"KOLU_CHILD", "1"}});
    EXPECT_EQ(inside.status, 2);
    EXPECT_EQ(inside.err.substr(0, 66),
              "error: test --reference does not run inside a part (KOLU_CHILD is ");
    // None of the failed setups above wrote an event record.
    EXPECT_EQ(c.events().size(), 0u);
}

TEST(TestCommand, FailingBuildRunsNothing) {
    Clone c;
    Value m = Value::object();
    // The build prints to both streams and exits 2. The report quotes that status as the cause.
    m["build"] = {"sh", "-c", "echo compiling; echo broken >&2; exit 2"};
    // If any part ran, it would create kolu/ran, which is checked below to prove that no part
    // started.
    c.dir.write("kolu/never.sh", "touch ran; exec cat\n");
    for (const char* p : ALL_PARTS) m[p] = {"sh", "never.sh"};
    c.manifest(m);
    c.passing_golden(std::vector<std::string>(std::begin(ALL_PARTS), std::end(ALL_PARTS)));
    auto r = c.test({"--json"});
    EXPECT_EQ(r.status, 3);
    EXPECT_FALSE(std::filesystem::exists(c.dir.path() / "kolu/ran"));
    auto l = r.lines();
    ASSERT_GE(l.size(), 4u);
    EXPECT_EQ(l[0], "build FAIL \u2014 exited with status 2");
    EXPECT_TRUE(contains(r.out, "\n\n(00\u201310 not run: the build failed \u00b7 story stage not run)\n"
                                "NEXT build \u2014 exited with status 2 \u00b7 its output is above; "
                                "\"build\" in kolu/parts.json runs before any part\n{"));
    auto s = r.summary();
    EXPECT_EQ(s["build"]["status"], "fail");
    EXPECT_EQ(s["build"]["cause"], "exited with status 2");
    // The build is the only failure counted; the 11 parts are marked not_run rather than skipped.
    EXPECT_EQ(s["totals"], (Value{{"failed", 1}, {"parts_skipped", 0}, {"passed", 0}}));
    EXPECT_EQ(s["parts"][10]["status"], "not_run");
    EXPECT_EQ(s["parts"][10]["cases"], Value::array());
    EXPECT_EQ(s["story"]["status"], "not_run");
    EXPECT_EQ(s["next"]["part"], "build");
    auto ev = c.events();
    // There are 12 records: one for the build, followed by one not_run record for each of the 11
    // parts.
    ASSERT_EQ(ev.size(), 12u);
    EXPECT_EQ(ev[0]["part"], "build");
    EXPECT_EQ(ev[1]["result"], "not_run");
}

namespace {

// Every case sends the prompt "Once" with max_new 4. The expected text is the continuation that
// follows the prompt, as the failure message "expected 'Once upon a time'" shows.
std::string story_json(const std::vector<std::pair<std::string, std::string>>& cases) {
    Value list = Value::array();
    for (const auto& [name, text] : cases)
        list.push_back(Value{{"name", name},
                             {"input", {{"prompt", "Once"}, {"max_new", 4}}},
                             {"meta", {{"expect_ids", {1, 2}}}},
                             {"expect", {{"text", text}}}});
    return Value{{"cases", list}}.dump();
}

// Declares and passes every part, so a full run reaches the story stage. The story argv is added
// to the manifest through echo_parts' extra object.
void complete_course(const Clone& c, const std::string& story_script) {
    c.dir.write("kolu/story.sh", story_script);
    c.echo_parts(std::vector<std::string>(std::begin(ALL_PARTS), std::end(ALL_PARTS)),
                 Value{{"story", {"sh", "story.sh"}}});
    c.passing_golden(std::vector<std::string>(std::begin(ALL_PARTS), std::end(ALL_PARTS)));
}

}  // namespace

TEST(TestCommand, StoryStagePasses) {
    Clone c;
    // The script prints its first argument followed by " upon a time". The prompt "Once" therefore
    // produces "Once upon a time".
    complete_course(c, "echo \"$1 upon a time\"\n");
    // The second case expects a double space and a newline, yet it passes against the same printed
    // text, which shows that the text comparison treats runs of whitespace alike.
    c.story(story_json({{"tale", " upon a time"}, {"other", " upon  a\ntime"}}));
    auto r = c.test({"--json"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto l = r.lines();
    ASSERT_GE(l.size(), 14u);
    EXPECT_EQ(l[10], "10 generate ... ok (2/2)");
    EXPECT_EQ(l[11], "story ... ok (2/2)");
    EXPECT_EQ(l[12], "");
    EXPECT_EQ(l[13],
              "11/11 \u00b7 story ok \u00b7 0/15 functions marked (missing: constants, tokenize, "
              "embed, rmsnorm, rope, softmax, attention_head, mha, silu, ffn, block, forward, "
              "sample, generate, request) \u00b7 next: ./transformer-kolu viz");
    auto s = r.summary();
    EXPECT_EQ(s["story"]["status"], "ok");
    // 24 passes = 11 parts × 2 golden cases + 2 story cases.
    EXPECT_EQ(s["totals"]["passed"], 24);
    EXPECT_TRUE(s["next"].is_null());
    auto ev = c.events();
    ASSERT_EQ(ev.size(), 12u);
    EXPECT_EQ(ev[11]["part"], "story");
    EXPECT_EQ(ev[11]["result"], "pass");
}

TEST(TestCommand, StoryStageFailsOnText) {
    Clone c;
    complete_course(c, "echo \"$1 upon the time\"\n");
    c.story(story_json({{"tale", " upon a time"}}));
    auto r = c.test({"story"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.out, "story ... FAIL (0/1)\n\nstory\n  FAIL  tale"));
    EXPECT_TRUE(contains(r.out, "        printed 'Once upon the time', expected 'Once upon a time' "
                                "(first difference at word 3 of 4)\n"));
    EXPECT_EQ(r.lines().back(),
              "NEXT story \u2014 tale: printed 'Once upon the time', expected 'Once upon a time' "
              "(first difference at word 3 of 4) \u00b7 read spec 10 \"The story script\"");
    // The story target runs only the story stage: no part lines are printed and one event is
    // recorded.
    EXPECT_FALSE(contains(r.out, "00 tokenize"));
    auto ev = c.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["cause"].get<std::string>().substr(0, 14), "tale: printed ");
}

TEST(TestCommand, StoryStageFailsOnABurst) {
    Clone c;
    // The sleep holds back all output, and a single echo then prints the whole text at once. That
    // is the burst the runner reports.
    complete_course(c, "sleep 0.8; echo \"$1 upon a time\"\n");
    c.story(story_json({{"big_tree_24", " upon a time"}}));
    auto r = c.test({"all"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.out, "11/11 \u00b7 story FAIL\n"));
    // The time is the 0.8 s slept, and more on a loaded machine.
    std::smatch m;
    const std::string next = r.lines().back();
    ASSERT_TRUE(std::regex_search(
        next, m,
        std::regex("^NEXT story \u2014 big_tree_24: printed the story in one burst after "
                   "([0-9]+\\.[0-9]) s, not token by token")))
        << next;
    // The runner prints the time with one decimal, and the test accepts any value from 0.8 up to
    // but not including 5.0.
    EXPECT_GE(std::stod(m[1]), 0.8) << next;
    EXPECT_LT(std::stod(m[1]), 5.0) << next;
}

TEST(TestCommand, AnUndeclaredPartIsNamedNext) {
    Clone c;
    c.echo_parts({"softmax"});
    c.passing_golden({"softmax"});
    // Level 1 needs rmsnorm, which is neither declared nor given goldens. It is named next with
    // its reference document as the hint.
    auto r = c.test({"lv1", "--json"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    auto l = r.lines();
    ASSERT_GE(l.size(), 2u) << r.out;
    EXPECT_EQ(l[l.size() - 2],
              "NEXT 02 rmsnorm \u2014 not declared in kolu/parts.json \u00b7 read "
              "references/parts/02-rmsnorm.md");
    auto s = r.summary();
    EXPECT_EQ(s["next"]["line"], l[l.size() - 2]);
    EXPECT_EQ(s["next"]["part"], "rmsnorm");
}

TEST(TestCommand, StoryTargetWithoutStory) {
    Clone c;
    c.echo_parts({"softmax"});
    std::filesystem::create_directories(c.dir.path() / "tests/golden");
    auto r = c.test({"story", "--json"});
    // The three lines are a report line, the NEXT line and the JSON summary.
    ASSERT_EQ(r.lines().size(), 3u) << r.out << r.err;
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.lines()[1], "NEXT story \u2014 not declared in kolu/parts.json \u00b7 read spec 10 \"The "
                            "story script\"");
    auto s = r.summary();
    EXPECT_EQ(s["parts"], Value::array());
    // No part ran, so the ladder has 0 of 0 rungs green.
    EXPECT_EQ(s["ladder"], (Value{{"green", 0}, {"total", 0}}));
    EXPECT_EQ(s["story"]["status"], "not_declared");
}

TEST(TestCommand, JsonSummaryFields) {
    Clone c;
    c.echo_parts({"softmax"});
    c.golden("softmax", {passing_case("softmax", "good"), failing_case("bad_1")});
    // The kolu:fn and kolu:end lines mark one region. marks reports it by its path relative to
    // kolu/.
    c.dir.write("kolu/softmax.py",
                "# kolu:fn softmax\n"
                "# \u78ba\u7387\u306b\u76f4\u3059\n"
                "def softmax(x):\n"
                "    return x\n"
                "# kolu:end softmax\n");
    // The newest init record that names a language decides it, as for the visualizer.
    c.dir.write(".kolu/events.jsonl",
                "{\"cmd\":\"init\",\"result\":\"ok\",\"session_lang\":\"ja\"}\n"
                "{\"cmd\":\"init\",\"result\":\"ok\"}\n");
    // Level 1 has two parts: softmax runs with one case failing, and rmsnorm is undeclared and so
    // skipped.
    auto r = c.test({"lv1", "--json"});
    EXPECT_EQ(r.status, 3);
    auto l = r.lines();
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back().substr(0, 1), "{");
    auto s = r.summary();
    ASSERT_TRUE(s.is_object()) << l.back();
    EXPECT_EQ(s["schema"], 2);
    EXPECT_EQ(s["mode"], "yours");
    EXPECT_TRUE(s["mutation"].is_null());
    EXPECT_EQ(s["target"], "lv1");
    // No "build" key exists in the manifest, so the build status is none, with 0 ms and a null
    // cause.
    EXPECT_EQ(s["build"], (Value{{"cause", nullptr}, {"ms", 0}, {"status", "none"}}));
    EXPECT_EQ(s["ladder"], (Value{{"green", 0}, {"total", 2}}));
    // The counts are by case for passed and failed (good and bad_1) and by part for parts_skipped
    // (rmsnorm).
    EXPECT_EQ(s["totals"], (Value{{"failed", 1}, {"parts_skipped", 1}, {"passed", 1}}));
    const Value& p = s["parts"][0];
    EXPECT_EQ(p["number"], "01");
    EXPECT_EQ(p["level"], 1);
    EXPECT_EQ(p["status"], "fail");
    EXPECT_EQ(p["needs"], Value::array());
    EXPECT_EQ(p["cases"][1]["name"], "bad_1");
    EXPECT_EQ(p["cases"][1]["status"], "fail");
    EXPECT_EQ(p["first_fail"]["case"], "bad_1");
    EXPECT_EQ(p["first_fail"]["field"], "y");
    EXPECT_EQ(s["parts"][1]["status"], "not_declared");
    EXPECT_EQ(s["next"]["number"], "01");
    EXPECT_EQ(s["next"]["case"], "bad_1");
    EXPECT_EQ(s["next"]["line"], l[l.size() - 2]);
    EXPECT_EQ(s["story"], (Value{{"entries", Value::array()}, {"status", "not_run"}}));
    ASSERT_TRUE(s["marks"].is_object());
    EXPECT_EQ(s["marks"]["regions_found"], 1);
    EXPECT_EQ(s["marks"]["regions"]["softmax"]["path"], "softmax.py");
    EXPECT_TRUE(s["marks"]["warnings"].is_array());
    ASSERT_TRUE(s["readability"].is_object());
    // The test checks only that why_lang is positive; its exact value is not fixed here.
    EXPECT_GT(s["readability"]["why_lang"].get<double>(), 0.0);
    // The report itself ends with the NEXT line before the summary.
    EXPECT_EQ(l[l.size() - 2].substr(0, 15), "NEXT 01 softmax");
}

TEST(TestCommand, ClosedStdoutStopsQuietly) {
    Clone c;
    c.echo_parts({"softmax", "rmsnorm"});
    c.passing_golden({"softmax", "rmsnorm"});
    // The run still exits 0 and writes nothing to stderr even though every write to stdout fails.
    auto r = c.test({"lv1"}, {}, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The event log is written whether or not stdout is open.
    EXPECT_EQ(c.events().size(), 2u);
}

TEST(TestCommand, UsageErrors) {
    // Each row is a command line and the message that must follow "error: ".
    struct Row {
        std::vector<std::string> args;
        std::string message;
    } rows[] = {
        {{"softmax", "rmsnorm"}, "test takes one target, got an extra \"rmsnorm\""},
        {{"--timeout-scale", "0"}, "--timeout-scale must be a positive number, got \"0\""},
        {{"--timeout-scale", "-2"}, "--timeout-scale must be a positive number, got \"-2\""},
        {{"--timeout-scale", "x"}, "--timeout-scale expects a number, got \"x\""},
        {{"--timeout-scale"}, "--timeout-scale expects a value"},
        {{"--dir"}, "--dir expects a value"},
        {{"--bogus", "--help"}, "unknown option \"--bogus\""},
        {{"--mutate", "x"}, "--mutate plants a mistake in the reference implementation, so it "
                            "needs --reference"},
    };
    Clone c;
    for (const auto& r : rows) {
        auto run = c.test(r.args);
        EXPECT_EQ(run.status, 2) << r.message;
        // Every usage error prints the message, a blank line and the full usage text to stderr,
        // exits 2, and writes nothing to stdout.
        EXPECT_EQ(run.err, "error: " + r.message + "\n\n" + std::string(runner::kTestUsage) + "\n");
        EXPECT_EQ(run.out, "");
    }
    // Arguments are checked in order: --help before --bogus prints usage and exits 0, while the
    // reverse order is an error (see the rows above).
    auto help = c.test({"--help", "--bogus"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, std::string(runner::kTestUsage) + "\n");
}

TEST(TestCommand, ReferenceArgvAndBanner) {
    auto m = runner::reference_manifest("/opt/kolu", std::nullopt);
    // There are 12 entries, one for each of the 11 parts plus story. A reference run has no build
    // step.
    EXPECT_EQ(m.size(), 12u);
    EXPECT_EQ(m["rope"], (runner::Argv{"/opt/kolu", "reference-part", "rope"}));
    EXPECT_EQ(m["story"], (runner::Argv{"/opt/kolu", "reference-part", "story"}));
    EXPECT_FALSE(m.count("build"));
    auto mm = runner::reference_manifest("/opt/kolu", std::string("no_scale"));
    // The mutation flag and its name go between "reference-part" and the part name.
    EXPECT_EQ(mm["mha"],
              (runner::Argv{"/opt/kolu", "reference-part", "--mutate", "no_scale", "mha"}));
    EXPECT_EQ(runner::reference_banner(std::nullopt),
              "reference: the implementation inside this binary (src/reference), not kolu/parts.json");
    EXPECT_EQ(runner::reference_banner(std::string("no_scale")),
              "reference --mutate no_scale: the implementation inside this binary (src/reference) "
              "with one planted mistake");
}

TEST(TestCommand, ReferenceRunNeitherReadsNorWritesTheLog) {
    Clone c;
    // The reference's softmax of [0, 0] is [0.5, 0.5]: this case fails it at y, index 0.
    Value wrong{{"name", "skewed"}, {"input", {{"x", {0.0, 0.0}}}}, {"expect", {{"y", {0.9, 0.1}}}}};
    c.golden("softmax", {wrong});
    // Two earlier runs failing the same way: a third would be stuck if the log were read.
    const std::string earlier =
        R"({"cmd":"test","part":"softmax","next":true,"result":"fail",)"
        R"("first_fail":{"case":"skewed","field":"y","index":0}})" "\n";
    // Each record ends with a newline, so the file holds exactly two whole records.
    c.dir.write(".kolu/events.jsonl", earlier + earlier);
    c.dir.write("kolu/softmax.py", "# kolu:fn softmax\ndef softmax(x):\n    return x\n# kolu:end softmax\n");
    auto r = c.test({"softmax", "--reference", "--json"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    auto l = r.lines();
    ASSERT_GE(l.size(), 3u) << r.out << r.err;
    EXPECT_EQ(l[0], runner::reference_banner(std::nullopt));
    EXPECT_EQ(l[1], "softmax");
    EXPECT_EQ(l[2].substr(0, 14), "  FAIL  skewed") << r.out;
    auto s = r.summary();
    EXPECT_EQ(s["mode"], "reference");
    // Marks and readability come from the participant's files, so reference mode reports neither.
    EXPECT_TRUE(s["marks"].is_null());
    EXPECT_TRUE(s["readability"].is_null());
    EXPECT_EQ(s["parts"][0]["first_fail"]["field"], "y");
    EXPECT_EQ(s["parts"][0]["first_fail"]["index"], 0);
    EXPECT_EQ(s["next"]["stuck"], false);
    // The log is unchanged byte for byte: the reference run appended no record.
    EXPECT_EQ(kolu_test::read_file(c.dir.path() / ".kolu/events.jsonl"), earlier + earlier);
    // The same failure from the participant's own program is the third in a row.
    c.dir.write("kolu/skewed.sh", "echo '{\"y\":[0.5,0.5]}'\n");
    c.manifest(Value{{"softmax", {"sh", "skewed.sh"}}});
    EXPECT_EQ(c.test({"softmax", "--json"}).summary()["next"]["stuck"], true);
}

TEST(TestCommand, MutationNameIsCheckedByTheReference) {
    kolu_test::TempDir dir;
    // A stand-in for the tool: refuses any mutation but "ok", and must not see KOLU_CHILD.
    auto bin = dir.write("bin.sh",
                         "#!/bin/sh\n"
                         "test \"$1 $2 $4\" = \"reference-part --mutate --help\" || exit 9\n"
                         "if [ -n \"$KOLU_CHILD\" ]; then echo 'error: child' >&2; exit 2; fi\n"
                         "[ \"$3\" = ok ] && exit 0\n"
                         "printf '\\n error: error: unknown mutation \"%s\"\\n  known: a b\\n\\nusage: x\\n' "
                         "\"$3\" >&2\nexit 2\n");
    // Owner read, write and execute bits let check_mutation run the script directly.
    std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
    // KOLU_CHILD is set only in this process, so the passing "ok" check proves that check_mutation
    // clears it for the program it starts.
    setenv("KOLU_CHILD", "1", 1);
    auto good = runner::check_mutation(bin, "ok");
    auto bad = runner::check_mutation(bin, "nope");
    unsetenv("KOLU_CHILD");
    EXPECT_TRUE(good.ok()) << good.error().message;
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code, 2);
    // The script printed "\n error: error: unknown mutation ..." with a blank line and a usage
    // line after it. check_mutation keeps only the mutation and known lines, with the "error: "
    // prefixes removed and "--mutate: " in front.
    EXPECT_EQ(bad.error().message, "--mutate: unknown mutation \"nope\"\n  known: a b");
    auto missing = runner::check_mutation(dir.path() / "absent", "x");
    ASSERT_FALSE(missing.ok());
    // A program that cannot be started gives code 1, while a refused mutation gives code 2.
    EXPECT_EQ(missing.error().code, 1);
    EXPECT_EQ(missing.error().message,
              "cannot start the reference: No such file or directory (os error 2)");
}

TEST(TestCommand, HintsAndRanges) {
    using runner::PartOutcome;
    // Part 04's underscore becomes a hyphen in the reference file name.
    EXPECT_EQ(PartOutcome::hint(runner::PARTS[4], PartOutcome::NotDeclared),
              "read references/parts/04-attention-head.md");
    EXPECT_EQ(PartOutcome::hint(runner::PARTS[0], PartOutcome::Fail),
              "read spec 00 \"Common failures\"");
    std::vector<PartOutcome> outs;
    // These outcomes cover part numbers 0 to 9 without 5 and 7, and part 3 fails.
    for (size_t i : {0, 1, 2, 3, 4, 6, 8, 9}) {
        PartOutcome po;
        po.part = &runner::PARTS[i];
        po.status = i == 3 ? PartOutcome::Fail : PartOutcome::Pass;
        outs.push_back(po);
    }
    EXPECT_EQ(PartOutcome{}.status, PartOutcome::NotRun);
    // Passing numbers {0, 1, 2, 4, 6, 8, 9}: consecutive runs collapse into ranges, giving 00–02
    // and 08–09, while 04 and 06 stand alone.
    EXPECT_EQ(runner::Report::compact(outs, PartOutcome::Pass), "00\u201302, 04, 06, 08\u201309");
    EXPECT_EQ(runner::Report::compact(outs, PartOutcome::Fail), "03");
    // No outcome has this status, so compact returns nullopt rather than an empty string.
    EXPECT_EQ(runner::Report::compact(outs, PartOutcome::NotDeclared), std::nullopt);
}
