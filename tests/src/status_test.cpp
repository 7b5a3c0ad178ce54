/*
 * Tests the status command from two sides. Its pure pieces (printable escaping, offset parsing,
 * Clock display and Row building) are called directly. The built status_cmd program is run inside
 * a throwaway clone whose PATH holds only the clone's own bin directory. The command reads
 * kolu/parts.json and .kolu/events.jsonl from its working directory, and may run `date` to learn
 * the local offset. So each end-to-end test writes those files and, where it matters, a fake date
 * script before calling Clone::status. Expected tables are built with a padding helper, so every
 * column width is spelled out in the assertion.
 */
#include "status.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/tmpdir.hpp"

namespace st = transformer_kolu::status;
using qent_core::json::Value;
namespace fs = std::filesystem;

namespace {

// Padding of n spaces; the expected tables spell out each column gap with it, e.g. a part name
// padded out to 19 columns.
std::string sp(size_t n) { return std::string(n, ' '); }

// Absolute path of the built command program, taken from KOLU_TEST_BIN_DIR so the tests find it
// wherever the build placed it.
std::string driver() { return std::string(KOLU_TEST_BIN_DIR) + "/status_cmd"; }

// A clone: kolu/parts.json, .kolu/events.jsonl and a bin/ directory that is the whole PATH.
struct Clone {
    kolu_test::TempDir dir;
    // bin/ must exist before a fake tool is written into it. It is the only PATH entry, so with no
    // bin/date the command finds no date at all.
    Clone() { fs::create_directories(dir / "bin"); }
    void manifest(const std::string& json) const { dir.write("kolu/parts.json", json); }
    void log(const std::string& lines) const { dir.write(".kolu/events.jsonl", lines); }
    // A fake `date` on PATH: a shell script body.
    void date(const std::string& body) const {
        auto p = dir.write("bin/date", "#!/bin/sh\n" + body + "\n");
        // Without the execute bit the script could not run as `date`; owner_all replaces the
        // file's permissions rather than adding to them.
        fs::permissions(p, fs::perms::owner_all);
    }
    // Runs the command with the clone as working directory and PATH set to bin/ alone, so the
    // host's real date never answers. Extra arguments follow the program path in argv.
    kolu_test::RunResult status(const std::vector<std::string>& args = {}) const {
        kolu_test::RunOptions o;
        o.cwd = dir.path();
        o.env["PATH"] = (dir / "bin").string();
        std::vector<std::string> argv{driver()};
        argv.insert(argv.end(), args.begin(), args.end());
        return kolu_test::run(argv, o);
    }
};

using kolu_test::lines_of;

// Time of day of t in UTC as HH:MM:SS. Tests add an offset in seconds first to get local time,
// e.g. hms(now + 19800) for +0530.
std::string hms(time_t t) {
    tm parts{};
    gmtime_r(&t, &parts);
    char buf[16];
    strftime(buf, sizeof buf, "%H:%M:%S", &parts);
    return buf;
}

}  // namespace

TEST(StatusPrintable, EscapesControlCharactersOnly) {
    struct Case {
        std::string in, out;
    };
    std::vector<Case> cases = {
        {"plain text", "plain text"},
        {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
        {std::string("nul\0x", 5), "nul\\u{0}x"},
        {"esc\x1b[0m", "esc\\u{1b}[0m"},
        {"del\x7f", "del\\u{7f}"},
        {"c1\xc2\x85\xc2\x9f", "c1\\u{85}\\u{9f}"},
        {"nbsp\xc2\xa0 and \xe6\x97\xa5\xe6\x9c\xac", "nbsp\xc2\xa0 and \xe6\x97\xa5\xe6\x9c\xac"},
        {"quote \" and back\\slash", "quote \" and back\\slash"},
    };
    for (auto& c : cases) EXPECT_EQ(st::printable(c.in), c.out) << c.in;
}

// parse_offset accepts a sign and exactly four ASCII digits after trimming surrounding whitespace
// and the three-byte prefix of one case. +1445 is in range while +1500 and minutes of 60 are not.
// Worked: +0530 gives 5*3600 + 30*60 = 19800 seconds, and -0800 gives -28800. A colon, a missing
// sign, three or five digits, non-ASCII digits, empty input or an invalid leading byte give
// nullopt.
TEST(StatusOffset, OnlySignAndFourDigitsInRange) {
    struct Case {
        const char* out;
        std::optional<int64_t> offset;
    };
    std::vector<Case> cases = {
        {"+0530\n", 19800},
        {"-0800\n", -28800},
        {"+0000", 0},
        {"  +1445  \n", 14 * 3600 + 45 * 60},
        {"\xef\xbb\xbf+0100\n", 3600},
        {"+1500\n", std::nullopt},
        {"+0560\n", std::nullopt},
        {"+05:30\n", std::nullopt},
        {"0530\n", std::nullopt},
        {"+053\n", std::nullopt},
        {"+05300\n", std::nullopt},
        {"+\xd9\xa5\xd9\xa3\xd9\xa0\xd9\xa0\n", std::nullopt},  // non-ASCII digits
        {"", std::nullopt},
        {"\xff+0530", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(st::parse_offset(c.out), c.offset) << c.out;
}

// A Clock holds an optional offset in seconds (nullopt means UTC, which is then marked) and
// today's day number since the epoch. show prints HH:MM:SS when t falls on that day after the
// offset, otherwise MM-DD HH:MM, and drops fractional seconds. Worked: 1700000000 / 86400 is 19675
// with 80000 seconds left, which is 22:13:20. Adding 19800 gives 99800, past one day, so at +0530
// the time is 03:43:20 on day 19676.
TEST(StatusClock, TodayShowsTheTimeOtherDaysTheDate) {
    // 1700000000 is 2023-11-14 22:13:20 UTC; +05:30 makes it 2023-11-15 03:43:20.
    const double t = 1700000000.75;
    const int64_t utc_day = 1700000000 / 86400;
    struct Case {
        st::Clock clock;
        double t;
        std::string shown;
    };
    std::vector<Case> cases = {
        {{std::nullopt, utc_day}, t, "22:13:20 UTC"},
        {{std::nullopt, utc_day + 1}, t, "11-14 22:13 UTC"},
        {{19800, utc_day + 1}, t, "03:43:20"},
        {{19800, utc_day}, t, "11-15 03:43"},
        {{-28800, utc_day}, t, "14:13:20"},
        {{std::nullopt, 0}, 0.0, "00:00:00 UTC"},
        {{std::nullopt, 5}, -1.5, "12-31 23:59 UTC"},        // before the epoch: floor, not truncation
        {{std::nullopt, 0}, 951782400.0, "02-29 00:00 UTC"},  // 2000-02-29
        {{std::nullopt, 0}, 1e300, "12-04 15:30 UTC"},        // saturates at the largest second
    };
    for (auto& c : cases) EXPECT_EQ(c.clock.show(c.t), c.shown) << c.t;
}

// Row::of takes the row name, the manifest argv (null when undeclared), the latest result, the
// latest record, the word for undeclared rows and whether counts are shown. An argument is
// double-quoted when it is empty or holds a space, tab, quote or the no-break space, with quotes
// and controls escaped inside. An escape alone, as for the escape character, does not force
// quoting.
TEST(StatusRow, ArgumentCellQuotesWhatWouldNotReadBack) {
    struct Case {
        std::vector<std::string> argv;
        std::string cell;
    };
    std::vector<Case> cases = {
        {{"python3", "bin/softmax.py"}, "python3 bin/softmax.py"},
        {{"sh", "-c", "echo hi"}, "sh -c \"echo hi\""},
        {{"say", "a\"b"}, "say \"a\\\"b\""},
        {{"x", ""}, "x \"\""},
        {{"tab\there"}, "\"tab\\there\""},
        {{"esc\x1b"}, "esc\\u{1b}"},
        {{"no\xc2\xa0" "break"}, "\"no\xc2\xa0" "break\""},
    };
    for (auto& c : cases) {
        // No latest result: the row shows only the dash word and the argument cell.
        auto row = st::Row::of("01 softmax", &c.argv, std::nullopt, nullptr, "not declared", true);
        ASSERT_TRUE(row.args) << c.cell;
        EXPECT_EQ(*row.args, c.cell);
        EXPECT_EQ(row.word, "\xe2\x80\x94");
        EXPECT_FALSE(row.counts || row.time || row.detail);
    }
    Value rec = Value::parse(R"({"ts":1,"passed":0,"failed":1,"cause":"x"})");
    // An undeclared entry shows only the given word, even though a failing record exists for it.
    auto undeclared = st::Row::of("03 rope", nullptr, st::Latest::Fail, &rec, "not declared", true);
    EXPECT_EQ(undeclared.word, "not declared");
    EXPECT_FALSE(undeclared.args || undeclared.counts || undeclared.time || undeclared.detail);
}

// Counts are passed/(passed+failed) only when both are non-negative integers, so 1.0 and -1 drop
// them. The time is ts only when it is a number. On failure the detail is the first failing case
// and its line, or the line alone when the case is empty, else the escaped cause. A cause over 120
// characters is cut to 120 plus a marker. A passing row has no detail, and the largest passed
// count shows the total saturating instead of wrapping.
TEST(StatusRow, CountsTimeAndDetailComeFromTheRecord) {
    const std::vector<std::string> argv{"p"};
    std::string long_cause(200, 'z');
    struct Case {
        std::string record;
        st::Latest latest;
        std::optional<std::string> counts, detail;
        std::optional<double> time;
    };
    std::vector<Case> cases = {
        {R"({"ts":12.5,"passed":2,"failed":1,"first_fail":{"case":"c3","line":"x.py:12"},"cause":"no"})",
         st::Latest::Fail, "2/3", "c3: x.py:12", 12.5},
        {R"({"ts":7,"passed":3,"failed":0,"first_fail":{"case":"","line":"x.py:1"}})", st::Latest::Fail,
         "3/3", "x.py:1", 7.0},
        {R"({"passed":0,"failed":4,"first_fail":{"case":5},"cause":"boom\nbang"})", st::Latest::Fail, "0/4",
         "boom\\nbang", std::nullopt},
        {R"({"ts":"noon","passed":-1,"failed":1,"first_fail":null,"cause":null})", st::Latest::Fail,
         std::nullopt, std::nullopt, std::nullopt},
        {R"({"passed":1.0,"failed":1,"cause":""})", st::Latest::Fail, std::nullopt, std::nullopt,
         std::nullopt},
        {R"({"passed":18446744073709551615,"failed":1})", st::Latest::Ok,
         "18446744073709551615/18446744073709551615", std::nullopt, std::nullopt},
        {R"({"passed":4,"failed":0,"cause":"ignored when it passed"})", st::Latest::Ok, "4/4", std::nullopt,
         std::nullopt},
        {R"({"cause":")" + long_cause + R"("})", st::Latest::Fail, std::nullopt,
         std::string(120, 'z') + "\xe2\x80\xa6", std::nullopt},
    };
    for (auto& c : cases) {
        Value rec = Value::parse(c.record);
        auto row = st::Row::of("01 softmax", &argv, c.latest, &rec, "not declared", true);
        EXPECT_EQ(row.word, c.latest == st::Latest::Ok ? "ok" : "FAIL") << c.record;
        EXPECT_EQ(row.counts, c.counts) << c.record;
        EXPECT_EQ(row.detail, c.detail) << c.record;
        EXPECT_EQ(row.time, c.time) << c.record;
    }
    Value rec = Value::parse(R"({"passed":2,"failed":1})");
    // With counts turned off, as for the build row, even a valid record yields no counts.
    EXPECT_FALSE(st::Row::of("build", &argv, st::Latest::Ok, &rec, "\xe2\x80\x94", false).counts);
}

// -h or --help anywhere wins, even after a stray argument: usage goes to stdout with exit 0.
// Otherwise the first offending argument in order is reported on stderr with exit 2 and the usage,
// its text quoted and escaped.
TEST(StatusCommand, ArgumentsHelpAndErrors) {
    Clone c;
    for (auto args : {std::vector<std::string>{"--help"}, {"foo", "-h"}}) {
        auto r = c.status(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string(st::kStatusUsage) + "\n");
        EXPECT_EQ(r.err, "");
    }
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    std::vector<Case> cases = {
        {{"foo"}, "status takes no arguments, got \"foo\""},
        {{"-x", "y"}, "unknown option \"-x\""},
        {{"", "-x"}, "status takes no arguments, got \"\""},
        {{"a\"b"}, "status takes no arguments, got \"a\\\"b\""},
    };
    for (auto& k : cases) {
        auto r = c.status(k.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: " + k.message + "\n\n" + st::kStatusUsage + "\n");
    }
}

// Exit 2 marks a problem in what the clone holds, such as no manifest or a manifest that is not an
// object. Exit 1 marks an I/O failure. A directory in place of a file makes reading fail; for the
// log, the OS error text and number are printed and stdout stays empty.
TEST(StatusCommand, ManifestAndLogFailures) {
    Clone c;
    auto missing = c.status();
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err.rfind("error: no kolu/parts.json in ", 0), 0u) << missing.err;

    fs::create_directories(c.dir / "kolu/parts.json");
    auto unreadable = c.status();
    EXPECT_EQ(unreadable.status, 1) << "an unreadable manifest is an I/O failure";
    EXPECT_EQ(unreadable.err.rfind("error: ", 0), 0u);
    fs::remove(c.dir / "kolu/parts.json");

    // A JSON array is not accepted as a manifest.
    c.manifest("[]");
    EXPECT_EQ(c.status().status, 2);

    c.manifest("{}");
    fs::create_directories(c.dir / ".kolu/events.jsonl");
    auto log_dir = c.status();
    EXPECT_EQ(log_dir.status, 1);
    EXPECT_EQ(log_dir.err, "error: .kolu/events.jsonl: Is a directory (os error 21)\n");
    EXPECT_EQ(log_dir.out, "");
}

// Every known part gets a row in fixed order: the numbered parts, then story and build, whether
// declared or not. Names are padded to 19 columns and the word column is 14 wide. Undeclared rows
// stop after their word; declared ones with no log show the dash and their argument cell. The fake
// date leaves a marker file if it ever runs.
TEST(StatusCommand, NoLogShowsDeclaredAsDashAndRunsNoDate) {
    Clone c;
    c.manifest(R"({"softmax":["python3","bin/softmax.py"],"generate":["./gen"]})");
    c.date("echo ran > '" + (c.dir / "date-ran").string() + "'; echo +0000");
    auto r = c.status();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string dash = "\xe2\x80\x94";
    const std::string nd = "not declared";
    std::string want = "00 tokenize" + sp(8) + nd + "\n" +
                       "01 softmax" + sp(9) + dash + sp(13) + "python3 bin/softmax.py\n";
    for (auto name : {"02 rmsnorm", "03 rope", "04 attention_head", "05 mha", "06 ffn", "07 block",
                      "08 forward", "09 sample"})
        want += std::string(name) + sp(19 - std::string(name).size()) + nd + "\n";
    want += "10 generate" + sp(8) + dash + sp(13) + "./gen\n";
    want += "story" + sp(14) + nd + "\n";
    want += "build" + sp(14) + dash + "\n";
    EXPECT_EQ(r.out, want);
    EXPECT_FALSE(fs::exists(c.dir / "date-ran")) << "date runs only when some row has a time";
}

// Only test records with result pass, ok or fail count, and the last such one per part wins.
// Softmax's later error record and rmsnorm's init are skipped. The record with a non-UTF-8 cause
// is superseded by a later ok. The entry for undeclared rope is not shown. The final line, which
// is not complete JSON, is ignored instead of failing the command, so story shows the dash.
TEST(StatusCommand, LatestCountingRecordPerEntryWithTimesInTheLocalOffset) {
    Clone c;
    c.manifest(R"({"softmax":["python3","bin/softmax.py"],"rmsnorm":["./rms"],)"
               R"("story":["python3","story.py"],"build":["make"]})");
    // 1700000000 = 2023-11-14 22:13:20 UTC, so 03:43 on 11-15 at +05:30.
    c.log(
        R"({"cmd":"test","part":"softmax","result":"pass","passed":3,"failed":0,"ts":1699990000})" "\n"
        R"({"cmd":"test","part":"softmax","result":"fail","passed":2,"failed":1,"ts":1700000000.5,)"
        R"("first_fail":{"case":"c3","line":"x.py:12"}})" "\n"
        R"({"cmd":"test","part":"softmax","result":"error","passed":9,"failed":9,"ts":1700000100})" "\n"
        R"({"cmd":"init","part":"rmsnorm","result":"ok","ts":1700000200})" "\n"
        "{\"cmd\":\"test\",\"part\":\"rmsnorm\",\"result\":\"fail\",\"cause\":\"caf\xe9\"}\n"  // not UTF-8
        R"({"cmd":"test","part":"rmsnorm","result":"ok","passed":4,"failed":0,"ts":1700003600})" "\n"
        R"({"cmd":"test","part":"rope","result":"pass","passed":1,"failed":0,"ts":1700003600})" "\n"
        R"({"cmd":"test","part":"build","result":"fail","cause":"exit 2","ts":1700007200})" "\n"
        "{\"cmd\":\"test\",\"part\":\"story\"\n");
    const std::string dash = "\xe2\x80\x94";
    const std::string nd = "not declared";
    // Builds the expected table for three shown times. The argument column is 22 wide, the length
    // of python3 bin/softmax.py. Then come 3 spaces, counts 3 wide, 3 spaces, the time padded to
    // the widest time tw, 2 spaces and the detail. Build has no counts, so its counts cell is
    // blank but still padded.
    auto table = [&](const std::string& t_softmax, const std::string& t_rms, const std::string& t_build) {
        size_t tw = t_softmax.size();
        std::string want = "00 tokenize" + sp(8) + nd + "\n";
        want += "01 softmax" + sp(9) + "FAIL" + sp(10) + "python3 bin/softmax.py" + sp(3) + "2/3" + sp(3) +
                t_softmax + "  c3: x.py:12\n";
        want += "02 rmsnorm" + sp(9) + "ok" + sp(12) + "./rms" + sp(17) + sp(3) + "4/4" + sp(3) + t_rms + "\n";
        want += "03 rope" + sp(12) + nd + "\n";
        for (auto name : {"04 attention_head", "05 mha", "06 ffn", "07 block", "08 forward", "09 sample",
                          "10 generate"})
            want += std::string(name) + sp(19 - std::string(name).size()) + nd + "\n";
        want += "story" + sp(14) + dash + sp(13) + "python3 story.py\n";
        want += "build" + sp(14) + "FAIL" + sp(10) + "make" + sp(18) + sp(3) + sp(3) + sp(3) + t_build +
                sp(tw - t_build.size()) + "  exit 2\n";
        return want;
    };

    // With a valid +0530 the times are local. All fall on past days, so each shows month-day and
    // minutes, e.g. 1700000000.5 becomes 11-15 03:43 and one hour later 11-15 04:43.
    c.date("echo '+0530'");
    auto local = c.status();
    ASSERT_EQ(local.status, 0) << local.err;
    EXPECT_EQ(local.out, table("11-15 03:43", "11-15 04:43", "11-15 05:43"));

    // An out-of-range offset, a colon, a missing sign or a date that exits non-zero all fall back
    // to UTC with the suffix, and the command still succeeds.
    for (auto body : {"echo '+1500'", "echo '+05:30'", "echo 0530", "echo '+0530'; exit 1"}) {
        c.date(body);
        auto utc = c.status();
        ASSERT_EQ(utc.status, 0) << utc.err;
        EXPECT_EQ(utc.out, table("11-14 22:13 UTC", "11-14 23:13 UTC", "11-15 00:13 UTC")) << body;
    }
    // With no date on PATH at all, the command still succeeds in UTC and writes nothing to stderr.
    fs::remove(c.dir / "bin/date");
    auto no_date = c.status();
    ASSERT_EQ(no_date.status, 0) << no_date.err;
    EXPECT_EQ(no_date.err, "");
    EXPECT_EQ(no_date.out, table("11-14 22:13 UTC", "11-14 23:13 UTC", "11-15 00:13 UTC"));
}

TEST(StatusCommand, TodaysRecordShowsTheTimeOfDay) {
    Clone c;
    c.manifest(R"({"tokenize":["./tok"]})");
    time_t now = time(nullptr);
    c.log(R"({"cmd":"test","part":"tokenize","result":"pass","passed":1,"failed":0,"ts":)" +
          std::to_string(now) + ".25}\n");
    c.date("echo '+0530'");
    auto local = c.status();
    ASSERT_EQ(local.status, 0) << local.err;
    auto first = lines_of(local.out).at(0);
    EXPECT_EQ(first, "00 tokenize" + sp(8) + "ok" + sp(12) + "./tok" + sp(3) + "1/1" + sp(3) + hms(now + 19800));

    fs::remove(c.dir / "bin/date");
    auto utc = c.status();
    EXPECT_EQ(lines_of(utc.out).at(0),
              "00 tokenize" + sp(8) + "ok" + sp(12) + "./tok" + sp(3) + "1/1" + sp(3) + hms(now) + " UTC");
}

// The 60-character argument does not widen the column for the other rows: rmsnorm's argument is
// padded to 40 columns, while softmax's line simply runs on. No row has a time, so the time column
// is empty. Softmax's 0/12 is therefore followed by 3 + 0 + 2 = 5 spaces before its detail x.
TEST(StatusCommand, LongArgumentVectorPushesOnlyItsOwnLine) {
    Clone c;
    std::string long_arg = "bin/" + std::string(56, 'a');  // 60 characters
    c.manifest(R"({"softmax":[")" + long_arg + R"("],"rmsnorm":["./rms"]})");
    c.log(R"({"cmd":"test","part":"softmax","result":"fail","passed":0,"failed":12,"cause":"x"})" "\n"
          R"({"cmd":"test","part":"rmsnorm","result":"pass","passed":7,"failed":0})" "\n");
    auto r = c.status();
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    EXPECT_EQ(lines.at(1), "01 softmax" + sp(9) + "FAIL" + sp(10) + long_arg + sp(3) + "0/12" + sp(5) + "x");
    EXPECT_EQ(lines.at(2), "02 rmsnorm" + sp(9) + "ok" + sp(12) + "./rms" + sp(35) + sp(3) + "7/7");
}

// Standard output as a SOCK_SEQPACKET socket: every write() arrives as one message.
TEST(StatusCommand, TableIsOneWriteAndAClosedPipeIsQuiet) {
    // Counting received messages on the socket counts the command's write() calls for its table.
    Clone c;
    c.manifest(R"({"softmax":["python3","bin/softmax.py"]})");
    // Forks the command with the given descriptors as stdout and stderr. Exit codes 126 and 127 in
    // the child tell a failed chdir from a failed exec. The descriptors carry close-on-exec, and
    // dup2 onto 1 and 2 yields copies without that flag, so only those two survive exec.
    auto start = [&](int out_fd, int err_fd) {
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out_fd, 1);
            dup2(err_fd, 2);
            if (chdir(c.dir.path().c_str()) != 0) _exit(126);
            execl(driver().c_str(), "status_cmd", (char*)nullptr);
            _exit(127);
        }
        return pid;
    };
    // Exit status of the child, or -1 when it did not exit normally, for instance when killed by a
    // signal.
    auto exit_code = [](pid_t pid) {
        int s = 0;
        waitpid(pid, &s, 0);
        return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    };
    // Both runs share this stderr file, truncated once, so it must stay empty across both.
    int err_fd = open((c.dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(err_fd, 0);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    pid_t pid = start(sv[1], err_fd);
    // The parent closes its copy of the child's end, so recv returns 0 once the child has exited
    // and the loop ends.
    close(sv[1]);
    EXPECT_EQ(exit_code(pid), 0);
    std::vector<std::string> messages;
    char buf[65536];
    for (ssize_t n; (n = recv(sv[0], buf, sizeof buf, 0)) > 0;) messages.emplace_back(buf, size_t(n));
    close(sv[0]);
    // One message means the whole table went out in one write. The 13 lines are the eleven
    // numbered parts plus story and build.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(lines_of(messages[0]).size(), 13u);
    EXPECT_EQ(messages[0].back(), '\n');

    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // Closing the read end before the child starts makes every write hit a pipe with no reader.
    // Exit 0 with an empty stderr shows the command neither dies of that nor reports it.
    close(p[0]);
    pid = start(p[1], err_fd);
    close(p[1]);
    EXPECT_EQ(exit_code(pid), 0);
    close(err_fd);
    EXPECT_EQ(kolu_test::read_file(c.dir / "stderr"), "");
}
