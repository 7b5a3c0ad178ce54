/*
 * Tests the story stage. It covers loading story.json into cases, the helpers that squeeze and
 * quote output text, and judging a capture for wrong words or a single late burst. It also covers
 * the JSON outcome with its log event, and running real shell scripts through a launcher as story
 * programs. run_script writes a script and runs one case through run_entry, so each run test
 * controls what the program prints, when it prints, and which pipes it leaves open. run_stage runs
 * many cases at once, and the later tests check its ordering, time limit and memory bound.
 */
#include "story.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/tmpdir.hpp"
#include "viz/data/mod.hpp"

namespace story = transformer_kolu::story;
namespace launch = transformer_kolu::launch;
using qent_core::json::Value;
using namespace std::chrono_literals;

namespace {

// Wraps one case's JSON in the cases array that load expects.
std::string one_case(const std::string& body) { return "{\"cases\":[" + body + "]}"; }

// A valid case whose ids include 4294967295, showing that the largest 32-bit value is accepted.
const char* GOOD =
    R"({"name":"a","input":{"prompt":"Once","max_new":5},"meta":{"expect_ids":[1,4294967295]},)"
    R"("expect":{"text":" upon a time"}})";

// Minimal launch environment with a binary path and a model name set, shared by every launcher in
// these tests.
launch::ChildEnv env() {
    launch::ChildEnv e;
    e.bin = "/bin/true";
    e.model = "model.q4";
    return e;
}

}  // namespace

// as_ids yields ids only when every element is an integer literal from 0 to 4294967295. Floats
// written 1.0 or 1e2, strings, null, negatives and nested arrays make the whole array fail. The
// empty array gives an empty list.
TEST(AsIds, AcceptsOnlyUnsigned32BitIntegers) {
    struct Row {
        const char* json;
        bool ok;
    } rows[] = {
        {"[]", true},           {"[0,1,4294967295]", true}, {"[4294967296]", false},
        {"[-1]", false},        {"[1.0]", false},           {"[1e2]", false},
        {"[\"1\"]", false},     {"[null]", false},          {"[1,[2]]", false},
    };
    for (const auto& r : rows) {
        auto v = qent_core::json::parse(r.json);
        ASSERT_TRUE(v.ok()) << r.json;
        auto ids = transformer_kolu::viz::data::as_ids(v->get_ref<const Value::array_t&>());
        EXPECT_EQ(ids.has_value(), r.ok) << r.json;
    }
    auto v = qent_core::json::parse("[7,0,4294967295]");
    EXPECT_EQ(*transformer_kolu::viz::data::as_ids(v->get_ref<const Value::array_t&>()),
              (std::vector<uint32_t>{7, 0, 4294967295u}));
}

// Cases keep file order and unknown keys such as other are ignored. An empty prompt with max_new 0
// is accepted.
TEST(StoryLoad, ReadsCasesInFileOrder) {
    kolu_test::TempDir dir;
    dir.write("story.json",
              "{\"cases\":[" + std::string(GOOD) +
                  R"(,{"name":"b","input":{"prompt":"","max_new":0},"meta":{"expect_ids":[]},)"
                  R"("expect":{"text":"x"},"other":1}]})");
    auto cases = story::load(dir.path());
    ASSERT_TRUE(cases.ok()) << cases.error();
    ASSERT_EQ(cases->size(), 2u);
    EXPECT_EQ((*cases)[0].name, "a");
    EXPECT_EQ((*cases)[0].prompt, "Once");
    EXPECT_EQ((*cases)[0].text, " upon a time");
    EXPECT_EQ((*cases)[0].max_new, 5u);
    EXPECT_EQ((*cases)[0].expect_ids, (std::vector<uint32_t>{1, 4294967295u}));
    EXPECT_EQ((*cases)[1].name, "b");
    EXPECT_EQ((*cases)[1].prompt, "");
}

// Every error starts with the story.json path and a colon. A case is named by index until a string
// name is found, then by that name quoted with escapes. Checks run in a fixed order (name,
// input.max_new, meta.expect_ids, input.prompt, expect.text), so each row breaks one field while
// the earlier ones stay valid. A non-object input counts as missing. max_new must be an integer
// from 0 to 4294967295, and a repeated name fails.
TEST(StoryLoad, FaultsNameTheFileAndTheCase) {
    auto with = [](const std::string& input, const std::string& meta, const std::string& expect) {
        return one_case(R"({"name":"q\"n",)" + input + "," + meta + "," + expect + "}");
    };
    const std::string in = R"("input":{"prompt":"p","max_new":3})";
    const std::string me = R"("meta":{"expect_ids":[1]})";
    const std::string ex = R"("expect":{"text":"t"})";
    struct Row {
        std::string text;
        std::string message;
    } rows[] = {
        {"{", "not JSON: "},
        {"[]", "no \"cases\": a story.json holds a non-empty array of them"},
        {R"({"cases":[]})", "no \"cases\": a story.json holds a non-empty array of them"},
        {R"({"cases":{}})", "no \"cases\": a story.json holds a non-empty array of them"},
        {one_case(R"({"name":1})"), "cases[0] has no string \"name\""},
        {one_case("3"), "cases[0] has no string \"name\""},
        {with(R"("input":5)", me, ex), "case \"q\\\"n\" has no input.max_new"},
        {with(R"("input":{"prompt":"p","max_new":4294967296})", me, ex),
         "case \"q\\\"n\": input.max_new is not a token count"},
        {with(R"("input":{"prompt":"p","max_new":-1})", me, ex),
         "case \"q\\\"n\": input.max_new is not a token count"},
        {with(R"("input":{"prompt":"p","max_new":2.5})", me, ex),
         "case \"q\\\"n\": input.max_new is not a token count"},
        {with(in, R"("meta":{})", ex), "case \"q\\\"n\" has no meta.expect_ids"},
        {with(in, R"("meta":{"expect_ids":"1"})", ex),
         "case \"q\\\"n\": meta.expect_ids is not an array of ids"},
        {with(in, R"("meta":{"expect_ids":[1,-2]})", ex),
         "case \"q\\\"n\": meta.expect_ids is not an array of ids"},
        {with(R"("input":{"max_new":3})", me, ex), "case \"q\\\"n\" has no input.prompt"},
        {with(R"("input":{"prompt":7,"max_new":3})", me, ex),
         "case \"q\\\"n\": input.prompt is not a string"},
        {with(in, me, R"("expect":{})"), "case \"q\\\"n\" has no expect.text"},
        {with(in, me, R"("expect":{"text":null})"), "case \"q\\\"n\": expect.text is not a string"},
        {"{\"cases\":[" + std::string(GOOD) + "," + GOOD + "]}", "case \"a\" appears twice"},
    };
    for (const auto& r : rows) {
        kolu_test::TempDir dir;
        dir.write("story.json", r.text);
        auto cases = story::load(dir.path());
        ASSERT_FALSE(cases.ok()) << r.text;
        // Only the not-JSON message carries parser text after it, so for every other row the whole
        // error length is checked too.
        const std::string prefix = (dir.path() / "story.json").string() + ": ";
        EXPECT_EQ(cases.error().substr(0, prefix.size()), prefix);
        EXPECT_EQ(cases.error().substr(prefix.size(), r.message.size()), r.message) << r.text;
        if (r.message != "not JSON: ") {
            EXPECT_EQ(cases.error().size(), prefix.size() + r.message.size());
        }
    }
}

// For a missing file, the OS message and error number follow the path.
TEST(StoryLoad, MissingFileGivesTheSystemError) {
    kolu_test::TempDir dir;
    auto cases = story::load(dir.path());
    ASSERT_FALSE(cases.ok());
    EXPECT_EQ(cases.error(),
              (dir.path() / "story.json").string() + ": No such file or directory (os error 2)");
}

// squeezed trims the text and collapses every whitespace run, including Unicode spaces such as
// U+3000, to one space; invalid bytes become U+FFFD. shown wraps text in single quotes, escaping
// quote, backslash and tab, and writing control bytes as \xNN; other non-ASCII characters are
// kept. Past 40 characters it keeps 40 and puts a marker after the closing quote, so 50 x's show
// as 40.
TEST(StoryText, SqueezedAndShown) {
    EXPECT_EQ(story::squeezed("  Once\tupon\n\n a\u3000time \r\n"), "Once upon a time");
    EXPECT_EQ(story::squeezed(""), "");
    EXPECT_EQ(story::squeezed("a\xff b"), "a\uFFFD b");
    EXPECT_EQ(story::shown(""), "''");
    EXPECT_EQ(story::shown("it's a\\b\t\x01\x7f\u00e9"), "'it\\'s a\\\\b\\t\\x01\\x7f\u00e9'");
    const std::string fifty(50, 'x');
    EXPECT_EQ(story::shown(fifty), "'" + std::string(40, 'x') + "'\u2026");
    EXPECT_EQ(story::shown(std::string(40, 'y')), "'" + std::string(40, 'y') + "'");
    // Characters, not bytes, are counted.
    std::string kana;
    // 41 three-byte characters: the cut falls after 40 characters, which is 120 bytes.
    for (int i = 0; i < 41; ++i) kana += "\u3042";
    EXPECT_EQ(story::shown(kana), "'" + kana.substr(0, 40 * 3) + "'\u2026");
}

// text_cause compares the squeezed texts word by word and returns nullopt when they match.
// Otherwise it gives both texts as shown plus where they part, with words counted from 1.
// Whitespace-only output counts as nothing on stdout; Once against three words ends after word 1
// of 3.
TEST(StoryText, CauseNamesWhereTheWordsPart) {
    struct Row {
        const char* got;
        const char* want;
        std::optional<std::string> cause;
    } rows[] = {
        {"Once upon\n a  time\n", "Once upon a time", std::nullopt},
        {"", "Once upon", "printed '', expected 'Once upon' (nothing on stdout)"},
        {" \n", "Once upon", "printed '', expected 'Once upon' (nothing on stdout)"},
        {"Once", "Once upon a", "printed 'Once', expected 'Once upon a' (it ends after word 1 of 3)"},
        {"Once upon a b c d", "Once upon a",
         "printed 'Once upon a b c d', expected 'Once upon a' (it goes on past word 3, the last "
         "expected)"},
        {"Once upon the time", "Once upon a time",
         "printed 'Once upon the time', expected 'Once upon a time' (first difference at word 3 of "
         "4)"},
    };
    for (const auto& r : rows) EXPECT_EQ(story::text_cause(r.got, r.want), r.cause) << r.got;
}

// Each capture starts at t0 with prompt Once, and chunks arrive at the given milliseconds. Steady
// chunks, a short run, and a prompt echoed after long loading and then streamed all pass. A story
// whose words arrive in one late piece fails. In these rows the seconds reported run from t0 to
// the last chunk, and a blank chunk does not count as streaming.
TEST(StoryBurst, JudgesTheSpreadOfTheStory) {
    const auto t0 = launch::Clock::time_point{} + 100s;
    struct Chunk {
        int ms;
        const char* text;
    };
    struct Row {
        const char* name;
        std::vector<Chunk> chunks;
        std::optional<std::string> cause;
    } rows[] = {
        {"all at the end", {{1800, "Once upon a time"}, {2000, " there was"}},
         "printed the story in one burst after 2.0 s, not token by token"},
        {"even over 2 s", {{400, "Once"}, {800, " upon"}, {1200, " a"}, {1600, " time"}, {2000, " x"}},
         std::nullopt},
        {"short run", {{400, "Once upon a time"}}, std::nullopt},
        {"prompt echoed late then streamed",
         {{8000, "Once"}, {8400, " upon"}, {8800, " a"}, {9200, " time"}, {10000, " x"}},
         std::nullopt},
        {"prompt echoed early, story in one burst", {{10, "Once"}, {2000, " upon a time"}},
         "printed the story in one burst after 2.0 s, not token by token"},
        {"echo and story in one piece after loading", {{9000, "Once upon a time"}},
         "printed the story in one burst after 9.0 s, not token by token"},
        {"blank chunk before a burst", {{10, "\n"}, {3000, "Once upon a time"}},
         "printed the story in one burst after 3.0 s, not token by token"},
    };
    for (const auto& r : rows) {
        story::Capture cap(t0, "Once");
        for (const auto& c : r.chunks)
            cap.take_out({t0 + std::chrono::milliseconds(c.ms), c.text});
        EXPECT_EQ(story::burst_cause(cap), r.cause) << r.name;
    }
}

// Each stream keeps at most kStreamLimit bytes and sets its cut flag once more arrives, here from
// three 20 MiB chunks per stream. nonblank still counts all 60 MiB of non-blank stdout, and last
// records the latest arrival.
TEST(StoryCapture, KeepsAtMostTheStreamLimitButCountsEverything) {
    const auto t0 = story::Clock::now();
    story::Capture cap(t0, "Once");
    const std::string chunk(size_t{20} << 20, 'x');
    for (int i = 1; i <= 3; ++i) {
        cap.take_out({t0 + std::chrono::milliseconds(i), chunk});
        cap.take_err({t0 + std::chrono::milliseconds(i), chunk});
    }
    EXPECT_EQ(cap.out.size(), transformer_kolu::launch::kStreamLimit);
    EXPECT_EQ(cap.err.size(), transformer_kolu::launch::kStreamLimit);
    EXPECT_TRUE(cap.out_cut);
    EXPECT_TRUE(cap.err_cut);
    // Judging goes on over everything that arrived.
    EXPECT_EQ(cap.nonblank, 3 * chunk.size());
    EXPECT_EQ(cap.last, t0 + std::chrono::milliseconds(3));
}

TEST(StoryDetail, KeepsTheLastTwelveLinesOfStderr) {
    EXPECT_TRUE(story::stderr_detail("\r\n\n").empty());
    auto few = story::stderr_detail("one\ntwo\n");
    ASSERT_EQ(few.size(), 4u);
    EXPECT_EQ(few[0], "--- stderr (2 lines) ---");
    std::string many;
    for (int i = 1; i <= 15; ++i) many += "line " + std::to_string(i) + "\n";
    auto d = story::stderr_detail(many);
    ASSERT_EQ(d.size(), 14u);
    EXPECT_EQ(d[0], "--- stderr (last 12 of 15 lines) ---");
    EXPECT_EQ(d[1], "line 4");
    EXPECT_EQ(d[12], "line 15");
}

// json() writes keys in sorted order and each entry's status as ok or fail. event() makes one test
// record for part story. passed and failed count the entries, cause is the first failing entry's
// name and cause (b, not c), and target is the given argument. A not-declared stage has no event,
// and an ok stage with no entries passes 0 to 0 with a null cause.
TEST(StoryJson, EntriesOutcomeAndEvent) {
    story::StoryOutcome o;
    o.status = story::StoryOutcome::Fail;
    o.entries.push_back({"a", {}, std::nullopt, 12, true});
    o.entries.push_back({"b", {"x"}, "exited 1", 7, false});
    o.entries.push_back({"c", {}, "exited 2", 7, false});
    EXPECT_EQ(qent_core::json::to_string(o.json()),
              R"({"entries":[{"cause":null,"ms":12,"name":"a","status":"ok"},)"
              R"({"cause":"exited 1","ms":7,"name":"b","status":"fail"},)"
              R"({"cause":"exited 2","ms":7,"name":"c","status":"fail"}],"status":"fail"})");
    auto ev = o.event("all");
    ASSERT_TRUE(ev);
    EXPECT_EQ(qent_core::json::to_string(*ev),
              R"({"cause":"b: exited 1","cmd":"test","failed":2,"part":"story","passed":1,)"
              R"("result":"fail","target":"all"})");
    o.status = story::StoryOutcome::NotDeclared;
    EXPECT_FALSE(o.event("all"));
    story::StoryOutcome empty;
    empty.status = story::StoryOutcome::Ok;
    EXPECT_EQ(qent_core::json::to_string(*empty.event("story")),
              R"({"cause":null,"cmd":"test","failed":0,"part":"story","passed":0,"result":"pass",)"
              R"("target":"story"})");
}

// Each item sleeps in proportion to its value, so items finish out of order, yet results must
// follow item order. The compare-exchange loop raises peak only while this thread's running count
// is higher. At most 5 items may run at once.
TEST(StoryConcurrently, ResultsComeBackInItemOrder) {
    std::vector<int> items{7, 1, 6, 2, 5, 3, 4};
    std::atomic<int> running{0}, peak{0};
    auto out = story::concurrently(items, [&](const int& ms) {
        int now = ++running;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms * 10));
        --running;
        return ms * 2;
    });
    EXPECT_EQ(out, (std::vector<int>{14, 2, 12, 4, 10, 6, 8}));
    EXPECT_LE(peak.load(), 5);
    EXPECT_TRUE(story::concurrently(std::vector<int>{}, [](const int& x) { return x; }).empty());
}

// ---- Running real programs --------------------------------------------------------------------

namespace {

// A case with the given name, prompt Once, expected text ' upon a time', no expected ids and
// max_new 3.
story::StoryCase tale(const std::string& name = "a") {
    return {name, "Once", " upon a time", {}, 3};
}

// Writes the script into dir and runs it as sh story.sh there, so the case arrives as $1, $2 and
// so on. Each call overwrites the previous story.sh.
story::StoryEntry run_script(const kolu_test::TempDir& dir, const std::string& script,
                             const story::StoryCase& c, launch::Duration limit = 10s) {
    dir.write("story.sh", script);
    launch::Launcher l({"sh", "story.sh"}, dir.path(), env());
    return story::run_entry(l, c, limit);
}

}  // namespace

// The passing script prints the expected words across lines, which squeezing joins, and checks
// that its second and third arguments are 3 and 1. Correct text with a non-zero exit still fails
// on the exit. Wrong words plus one stderr line give three detail entries. Silence fails on the
// text.
TEST(StoryRun, OutcomesOfOneProgram) {
    struct Row {
        const char* name;
        std::string script;
        std::optional<std::string> cause;
        size_t detail;
    } rows[] = {
        {"passes", "printf '%s upon\\n a time\\n' \"$1\"; test \"$2\" = 3 && test \"$3\" = 1",
         std::nullopt, 0},
        {"wrong words", "echo \"$1 upon the time\"; echo oops >&2",
         "printed 'Once upon the time', expected 'Once upon a time' (first difference at word 3 "
         "of 4)",
         3},
        {"exit code", "echo 'Once upon a time'; exit 4", "exited 4", 0},
        {"signal", "kill -9 $$", "killed by a signal (signal: 9 (SIGKILL))", 0},
        {"silent", "true", "printed '', expected 'Once upon a time' (nothing on stdout)", 0},
    };
    for (const auto& r : rows) {
        kolu_test::TempDir dir;
        auto e = run_script(dir, r.script, tale());
        EXPECT_EQ(e.cause, r.cause) << r.name;
        EXPECT_EQ(e.ok, !r.cause) << r.name;
        EXPECT_EQ(e.detail.size(), r.detail) << r.name;
        EXPECT_EQ(e.name, "a");
    }
}

TEST(StoryRun, KilledAtTheLimit) {
    kolu_test::TempDir dir;
    auto t0 = launch::Clock::now();
    // exec makes the shell itself the sleeper, so the 300 ms limit must end the process. The run
    // stays well under 5 s, and ms reports at least the limit.
    auto e = run_script(dir, "echo Once; exec sleep 30", tale(), 300ms);
    EXPECT_LT(launch::Clock::now() - t0, 5s);
    EXPECT_EQ(e.cause, "still running after 300 ms");
    EXPECT_GE(e.ms, 300u);
}

TEST(StoryRun, BackgroundHolderOfStdoutDoesNotHangTheCase) {
    kolu_test::TempDir dir;
    auto t0 = launch::Clock::now();
    // The limit leaves the script room to exit on a loaded machine; the holder outlasts both.
    auto e = run_script(dir, "echo 'Once upon a time'; (sleep 30 &) ; exit 0", tale(), 10s);
    EXPECT_LT(launch::Clock::now() - t0, 5s);
    EXPECT_EQ(e.cause, "your story exited, but its stdout and stderr stayed open: something it "
                       "started is still holding the pipe");
}

// A story that leaves a child holding its pipes is reported at once, not after its whole limit,
// and the child does not outlive the case.
TEST(StoryRun, ChildLeftHoldingAPipeIsReportedAndEnded) {
    struct Row {
        const char* script;
        const char* which;
    } rows[] = {
        {"echo 'Once upon a time'; sleep 30 & echo $! > bg.pid", "stdout and stderr"},
        {"echo 'Once upon a time'; sleep 30 2>/dev/null & echo $! > bg.pid", "stdout"},
        {"echo 'Once upon a time'; sleep 30 >/dev/null & echo $! > bg.pid", "stderr"},
        // stdout ends well before the program does, so its end is seen before the exit.
        {"echo 'Once upon a time'; exec >&-; sleep 30 >/dev/null & echo $! > bg.pid; sleep 0.3",
         "stderr"},
    };
    // Which streams the background sleep still holds decides the words in the cause. Its pid goes
    // into bg.pid so the test can check that it is ended.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.script);
        kolu_test::TempDir dir;
        auto t0 = launch::Clock::now();
        auto e = run_script(dir, r.script, tale(), 60s);
        EXPECT_LT(launch::Clock::now() - t0, 5s);
        EXPECT_EQ(e.cause, std::string("your story exited, but its ") + r.which +
                               " stayed open: something it started is still holding the pipe");
        ASSERT_FALSE(e.detail.empty());
        // The first detail line opens with advice about the held pipe.
        EXPECT_EQ(e.detail[0].rfind("(close the kernel's stdin, or kill it", 0), 0u) << e.detail[0];
        const pid_t bg = kolu_test::read_pid(dir / "bg.pid");
        ASSERT_GT(bg, 0);
        // The background child must die within 10 s of the case being reported.
        EXPECT_TRUE(kolu_test::dies_within(bg, 10s))
            << "the background child " << bg << " lives on";
    }
}

// A story that prints without end is cut at the stream limit in its reader, so five such cases
// hold five times that limit (160 MiB) and little more however fast they print; a queue of chunks
// between reader and worker, or a kept buffer that grows by doubling, goes past it. Measured in a
// child process.
//
// How much a case prints within its limit is the machine's business. Each notes when 34 MiB have
// gone into its pipe, which holds at most 1 MiB: more than the stream limit has reached the reader
// then, and the cut note must be there. Short of that it may be there or not, and nothing else.
TEST(StoryRun, EndlessOutputKeepsMemoryBounded) {
    kolu_test::TempDir dir;
    // The script pushes 34 MiB through head, creates past.<first argument> (the prompt, which
    // equals the case name here), then prints forever.
    dir.write("story.sh",
              "yes 'Once upon a time' | head -c 35651584\n"
              "echo > \"past.$1\"\n"
              "exec yes 'Once upon a time'\n");
    // The only detail allowed is the cut note for stdout.
    const std::vector<std::string> cut{launch::cut_note("stdout")};
    // Runs the body in a child process held to 224 * 1024 KiB, which is 224 MiB. Per the message
    // below, exit 2 means wrong causes or notes and exit 3 means memory ran over.
    const int code = kolu_test::in_child_within(224 * 1024, [&] {
        // Five cases at once, as the stage runs them, so the readers outpace the workers. Each
        // case's prompt is its name, so the note names its case.
        std::vector<story::StoryCase> cases;
        for (int i = 0; i < 5; ++i) {
            const std::string name = "c" + std::to_string(i);
            cases.push_back({name, name, " upon a time", {}, 3});
        }
        // The expected cause of still running after 2.5 s shows that the stage turns the limit
        // argument 2.5 / 600 into 2.5 seconds.
        auto o = story::run_stage({"sh", "story.sh"}, dir.path(), env(), cases, 2.5 / 600);
        bool judged = o.entries.size() == 5;
        for (const auto& e : o.entries) {
            const bool past = std::filesystem::exists(dir / ("past." + e.name));
            // A case that got past 34 MiB must carry the cut note; one that did not may carry it
            // or have no detail.
            judged = judged && e.cause == "still running after 2.5 s" &&
                     (past ? e.detail == cut : e.detail.empty() || e.detail == cut);
        }
        return judged;
    });
    // Counted in the parent, so a failure can say how many cases printed past the limit.
    int past = 0;
    for (int i = 0; i < 5; ++i)
        past += std::filesystem::exists(dir / ("past.c" + std::to_string(i)));
    EXPECT_EQ(code, 0)
        << "2: wrong causes or cut notes, 3: the stage held more than 224 MiB at once (" << past
        << " of 5 cases printed past the stream limit)";
}

TEST(StoryRun, ProgramThatCannotStart) {
    kolu_test::TempDir dir;
    // A program path that does not exist fails to start: the cause carries the OS error and the
    // detail is the launcher's start help.
    launch::Launcher l({"bin/none"}, dir.path(), env());
    auto e = story::run_entry(l, tale(), 10s);
    EXPECT_EQ(e.cause, "could not start: No such file or directory (os error 2)");
    EXPECT_EQ(e.detail, l.start_help());
    EXPECT_FALSE(e.ok);
}

TEST(StoryRun, StreamingCaseIsTimed) {
    kolu_test::TempDir dir;
    story::StoryCase c{"big_tree_24", "Once", " upon a time there", {}, 4};
    // Loads, echoes the prompt, then streams token by token.
    auto streamed = run_script(dir,
                               "sleep 2; printf '%s' \"$1\"; sleep 0.3; for w in upon a time there; "
                               "do printf ' %s' $w; sleep 0.15; done; echo",
                               c);
    EXPECT_TRUE(streamed.ok) << streamed.cause.value_or("");
    // This program prints everything at once after 0.8 s, which fails this case name as a burst.
    auto burst = run_script(dir, "sleep 0.8; echo \"$1 upon a time there\"", c);
    ASSERT_TRUE(burst.cause);
    // The time is from the start to the one piece: the 0.8 s slept, and more on a loaded machine.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        *burst.cause, m,
        std::regex("printed the story in one burst after ([0-9]+\\.[0-9]) s, not token by token")))
        << *burst.cause;
    EXPECT_GE(std::stod(m[1]), 0.8) << *burst.cause;
    EXPECT_LT(std::stod(m[1]), 5.0) << *burst.cause;
    // The same program under another name is judged on its text alone.
    c.name = "other";
    EXPECT_TRUE(run_script(dir, "sleep 0.8; echo \"$1 upon a time there\"", c).ok);
}

TEST(StoryRun, StageKeepsCaseOrderAndStatus) {
    kolu_test::TempDir dir;
    // Each case sleeps 0, 0.1 or 0.2 s by max_new modulo 3, and max_new falls from 7, so cases
    // finish out of order.
    dir.write("story.sh",
              "case \"$1\" in bad) echo nope; exit 0;; esac\n"
              "sleep 0.$(( $2 % 3 )); echo \"$1 upon a time\"\n");
    std::vector<story::StoryCase> cases;
    for (int i = 0; i < 7; ++i)
        cases.push_back({"c" + std::to_string(i), "p" + std::to_string(i), " upon a time", {},
                         static_cast<uint32_t>(7 - i)});
    auto ok = story::run_stage({"sh", "story.sh"}, dir.path(), env(), cases, 1.0);
    EXPECT_EQ(ok.status, story::StoryOutcome::Ok);
    ASSERT_EQ(ok.entries.size(), 7u);
    // Entries still follow case order, not finishing order.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(ok.entries[i].name, "c" + std::to_string(i));
    // A prompt of bad prints wrong text yet exits 0, failing only that entry and making the stage
    // Fail.
    cases[4].prompt = "bad";
    auto bad = story::run_stage({"sh", "story.sh"}, dir.path(), env(), cases, 1.0);
    EXPECT_EQ(bad.status, story::StoryOutcome::Fail);
    EXPECT_FALSE(bad.entries[4].ok);
    EXPECT_TRUE(bad.entries[3].ok);
    // An empty list of cases gives an Ok stage.
    auto none = story::run_stage({"sh", "story.sh"}, dir.path(), env(), {}, 1.0);
    EXPECT_EQ(none.status, story::StoryOutcome::Ok);
}
