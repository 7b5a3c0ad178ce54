/*
 * Checks the append-only event log and the helpers that read it back. ev::log adds one JSON line
 * to .kolu/events.jsonl under the current directory and stamps it with ts and run_id. ev::read
 * loads that file from a given directory and drops lines it cannot use, and ev::text takes string
 * members out of the records. Each fixture test chdirs into a fresh temporary directory first, so
 * the relative log path lands there. The events_writer helper binary gives the tests separate
 * processes, which is how per-process run ids and concurrent appends are checked.
 */
#include "events.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/tmpdir.hpp"

namespace ev = transformer_kolu::events;
using qent_core::json::Value;
namespace fs = std::filesystem;

namespace {

// Runs the body with the current directory inside a fresh temporary directory.
class InTempDir : public ::testing::Test {
protected:
    // old_ must be saved before the chdir, because TearDown needs it to leave the temporary
    // directory before that directory is gone.
    void SetUp() override {
        old_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    // TearDown runs before the fixture's members are destroyed, so later tests never start inside
    // a removed directory.
    void TearDown() override { fs::current_path(old_); }
    kolu_test::TempDir dir_;
    fs::path old_;
};

using kolu_test::lines_of;

// KOLU_TEST_BIN_DIR is a compile-time definition. The counts below fit its first argument being a
// per-event repeat count: two runs of "2" with one event give 4 records, and four runs of "50"
// give 200.
std::string writer() { return std::string(KOLU_TEST_BIN_DIR) + "/events_writer"; }

}  // namespace

using EventsLog = InTempDir;

// The four records cover the writers' shapes: a failing part with first_fail, a null cause, a text
// cause, and an init record.
TEST_F(EventsLog, RecordShapesComeOutSortedCompactAndReadBack) {
    // One record of each writer's shape, with the values those writers put in.
    std::vector<Value> events = {
        Value::parse(R"({"cmd":"test","target":"all","part":"softmax","result":"fail","passed":2,)"
                     R"("failed":1,"next":"softmax","first_fail":{"case":"c3","field":"y","index":4}})"),
        Value::parse(R"({"cmd":"test","target":"all","part":"build","result":"pass","cause":null})"),
        Value::parse(R"({"cmd":"test","target":"story","part":"story","result":"fail","passed":0,)"
                     R"("failed":1,"cause":"timed out after 600 s"})"),
        Value::parse(R"({"cmd":"init","result":"ok","lang":"Python","session_lang":"ja",)"
                     R"("session_lang_raw":"ja-JP"})"),
    };
    // ev::log writes into the current directory, which the fixture has set to dir_.
    for (auto& e : events) ev::log(e);

    std::string file = kolu_test::read_file(".kolu/events.jsonl");
    auto lines = lines_of(file);
    // There is one line per record, and the file ends in a line feed, so the next append starts
    // cleanly.
    ASSERT_EQ(lines.size(), 4u);
    ASSERT_EQ(file.back(), '\n');
    // The pattern requires keys in sorted order, with the stamped run_id and ts placed among them,
    // and no spaces. Here run_id is hex, a dash, and eight hex digits, and ts is a decimal with a
    // fraction.
    std::regex build_shape(
        R"(^\{"cause":null,"cmd":"test","part":"build","result":"pass","run_id":"[0-9a-f]+-[0-9a-f]{8}",)"
        R"("target":"all","ts":[0-9]+\.[0-9]+\}$)");
    EXPECT_TRUE(std::regex_match(lines[1], build_shape)) << lines[1];

    auto read = ev::read(dir_.path());
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_EQ(read->size(), 4u);
    for (size_t i = 0; i < events.size(); ++i) {
        const Value& r = (*read)[i];
        for (auto it = events[i].begin(); it != events[i].end(); ++it)
            EXPECT_EQ(r.at(it.key()), it.value()) << i << " " << it.key();
        // The count is the logged members plus the two stamps. For example, the build record has 5
        // members and reads back with 7.
        EXPECT_EQ(r.size(), events[i].size() + 2);
        EXPECT_EQ(ev::text(r, "run_id"), ev::run_id::id());
        double now = double(time(nullptr));
        ASSERT_TRUE(r.at("ts").is_number_float());
        // ts must be a float in seconds, within 5 s of the wall clock.
        EXPECT_NEAR(r.at("ts").get<double>(), now, 5.0);
    }
    // ev::text gives "" both for a null member and for a missing one.
    EXPECT_EQ(ev::text((*read)[1], "cause"), "") << "null cause reads as empty";
    EXPECT_EQ(ev::text((*read)[0], "cause"), "") << "absent cause reads as empty";
    EXPECT_EQ(ev::text((*read)[2], "cause"), "timed out after 600 s");
    // ev::text returns only string members, so the number 2 in passed reads as "".
    EXPECT_EQ(ev::text((*read)[0], "passed"), "") << "a number is not text";
}

// Members the event already has win over the stamps, so ts stays 5 and run_id stays "mine". A
// non-object event reads back as an object holding only the two stamps, which makes its size 2.
TEST_F(EventsLog, EventMembersOverrideTheStampAndNonObjectsAddNothing) {
    ev::log(Value::parse(R"({"ts":5,"run_id":"mine","cmd":"x"})"));
    ev::log(Value::parse(R"([1,2])"));
    auto read = ev::read(dir_.path());
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].at("ts"), Value(5));
    EXPECT_EQ(ev::text((*read)[0], "run_id"), "mine");
    EXPECT_EQ((*read)[1].size(), 2u) << (*read)[1].dump();
}

TEST_F(EventsLog, RunIdIsSharedWithinAProcessAndDiffersBetweenProcesses) {
    // The id starts with the process id in lowercase hex followed by a dash. The check against
    // getpid() below relies on that.
    EXPECT_TRUE(std::regex_match(ev::run_id::id(), std::regex("[0-9a-f]+-[0-9a-f]{8}")));
    char pid_hex[16];
    std::snprintf(pid_hex, sizeof pid_hex, "%x-", unsigned(getpid()));
    EXPECT_EQ(ev::run_id::id().rfind(pid_hex, 0), 0u) << ev::run_id::id();

    kolu_test::RunOptions o;
    o.cwd = dir_.path();
    // Each run is a separate process that logs two records, so the 4 records form two pairs.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(kolu_test::run({writer(), "2", R"({"cmd":"x"})"}, o).status, 0);
    auto read = ev::read(dir_.path());
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read->size(), 4u);
    EXPECT_EQ(ev::text((*read)[0], "run_id"), ev::text((*read)[1], "run_id"));
    EXPECT_EQ(ev::text((*read)[2], "run_id"), ev::text((*read)[3], "run_id"));
    EXPECT_NE(ev::text((*read)[0], "run_id"), ev::text((*read)[2], "run_id"));
}

// .kolu is a regular file here, so the log directory cannot be created. Two events are attempted,
// yet the expected stderr holds exactly one warning and the exit status stays 0.
TEST_F(EventsLog, UnwritableLogWarnsOncePerProcessAndGoesOn) {
    kolu_test::write_file(".kolu", "not a directory");
    kolu_test::RunOptions o;
    o.cwd = dir_.path();
    auto r = kolu_test::run({writer(), "1", R"({"cmd":"a"})", R"({"cmd":"b"})"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "warning: .kolu/events.jsonl: File exists (os error 17) (the run is unaffected; `status` and "
              "the stuck count will not see it)\n");
}

// Four processes each append 50 records of about 6 KB. Any split write would show up as broken
// lines, a line count other than 200, or a shortened cause.
TEST_F(EventsLog, ConcurrentWritersNeverInterleaveWithinALine) {
    // Records large enough that a writer splitting them into several writes would show.
    std::string big(6000, 'x');
    std::string event = R"({"cmd":"test","cause":")" + big + R"("})";
    kolu_test::RunOptions o;
    o.cwd = dir_.path();
    std::vector<pid_t> kids;
    for (int i = 0; i < 4; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // This repeats in the child the directory the parent already chdir'd into, so the log
            // lands in dir_.
            fs::current_path(dir_.path());
            execl(writer().c_str(), "events_writer", "50", event.c_str(), (char*)nullptr);
            // _exit is used if exec fails, so the forked child never runs the test framework's
            // cleanup or returns into the test body.
            _exit(127);
        }
        kids.push_back(pid);
    }
    for (pid_t k : kids) {
        int st = 0;
        waitpid(k, &st, 0);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    std::string file = kolu_test::read_file(".kolu/events.jsonl");
    auto lines = lines_of(file);
    EXPECT_EQ(lines.size(), 200u);
    auto read = ev::read(dir_.path());
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->size(), 200u);
    std::set<std::string> ids;
    for (auto& r : *read) {
        EXPECT_EQ(ev::text(r, "cause").size(), big.size());
        ids.insert(ev::text(r, "run_id"));
    }
    // Four processes give exactly four distinct run ids.
    EXPECT_EQ(ids.size(), 4u);
}

// Only "a" and "c" survive. The blank line, the array, the invalid UTF-8, the stray bytes, the
// bare number and the unterminated record are all dropped. The CRLF line still parses, so a
// trailing carriage return is tolerated.
TEST_F(EventsLog, ReadSkipsEveryMalformedLineAndKeepsTheRest) {
    std::string log =
        "{\"cmd\":\"a\"}\n"
        "\n"
        "[1,2,3]\n"
        "{\"cmd\":\"b\",\"cause\":\"caf\xe9\"}\n"   // a Latin-1 byte: not UTF-8
        "\xff\xfe\n"
        "42\n"
        "{\"cmd\":\"c\"}\r\n"
        "{\"cmd\":\"d\"";                         // truncated last line
    dir_.write(".kolu/events.jsonl", log);
    auto read = ev::read(dir_.path());
    ASSERT_TRUE(read.ok()) << read.error();
    std::vector<std::string> cmds;
    for (auto& r : *read) cmds.push_back(ev::text(r, "cmd"));
    EXPECT_EQ(cmds, (std::vector<std::string>{"a", "c"}));
}

// A missing log is an empty success. A path that cannot be read as a file is an error carrying the
// system message.
TEST_F(EventsLog, ReadOfMissingLogIsEmptyAndOfADirectoryIsTheSystemError) {
    auto none = ev::read(dir_.path());
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());

    fs::create_directories(dir_ / ".kolu/events.jsonl");
    auto bad = ev::read(dir_.path());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Is a directory (os error 21)");
}

// last_init_session_lang takes the session_lang of the newest init record, and only when it is a
// string; an empty string counts. recorded_session_lang goes back to the newest non-empty string,
// so "ja" outlives a later init with "" or with no session_lang. Non-init records and numeric
// values count for neither.
TEST(EventsSessionLang, NewestInitRecordDecides) {
    auto recs = [](const char* text) {
        std::vector<Value> out;
        for (auto& line : lines_of(text)) out.push_back(Value::parse(line));
        return out;
    };
    struct Case {
        const char* log;
        std::optional<std::string> last, recorded;
    };
    std::vector<Case> cases = {
        {"{\"cmd\":\"test\",\"session_lang\":\"ja\"}", std::nullopt, std::nullopt},
        {"{\"cmd\":\"init\",\"session_lang\":\"ja\"}\n{\"cmd\":\"test\"}", "ja", "ja"},
        {"{\"cmd\":\"init\",\"session_lang\":\"ja\"}\n{\"cmd\":\"init\",\"session_lang\":\"en\"}", "en", "en"},
        // A later init without the options: the test run sees none, viz keeps the earlier language.
        {"{\"cmd\":\"init\",\"session_lang\":\"ja\"}\n{\"cmd\":\"init\",\"result\":\"ok\"}", std::nullopt, "ja"},
        {"{\"cmd\":\"init\",\"session_lang\":\"ja\"}\n{\"cmd\":\"init\",\"session_lang\":\"\"}", "", "ja"},
        {"{\"cmd\":\"init\",\"session_lang\":7}", std::nullopt, std::nullopt},
    };
    for (auto& c : cases) {
        auto r = recs(c.log);
        EXPECT_EQ(ev::last_init_session_lang(r), c.last) << c.log;
        EXPECT_EQ(ev::recorded_session_lang(r), c.recorded) << c.log;
    }
}

// Without its own line feed before appending, "b" would join the broken fragment and be lost. The
// four physical lines are "a", the fragment, "b" and "c", and read drops only the fragment.
TEST_F(EventsLog, RecordAfterATruncatedLastLineSurvives) {
    // A writer that died mid-record left the log without its final line feed.
    dir_.write(".kolu/events.jsonl", "{\"cmd\":\"a\"}\n{\"cmd\":\"dea");
    ev::log(Value::parse(R"({"cmd":"b"})"));
    ev::log(Value::parse(R"({"cmd":"c"})"));
    auto read = ev::read(dir_.path());
    ASSERT_TRUE(read.ok()) << read.error();
    std::vector<std::string> cmds;
    for (auto& r : *read) cmds.push_back(ev::text(r, "cmd"));
    EXPECT_EQ(cmds, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(lines_of(kolu_test::read_file(".kolu/events.jsonl")).size(), 4u);
}
