// The `viz` command as a participant starts it: usage and exit statuses, the start-up order (no
// socket before the manifest is found, no kernel after a failed build), the banner and address
// lines byte for byte, and a code change picked up by the running server.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "launch.hpp"
#include "qent_core/text.hpp"
#include "support/fast_participant.hpp"
#include "support/raw_http.hpp"
#include "support/tmpdir.hpp"
#include "support/user_place.hpp"
#include "support/viz_process.hpp"
#include "viz/options.hpp"
#include "viz/server/listener.hpp"
#include "viz/workspace.hpp"

namespace transformer_kolu::viz {
namespace {
namespace fs = std::filesystem;
using kolu_test::RunOptions;

// One marked softmax region between the kolu:fn and kolu:end markers, so the banner counts 1 of 15
// functions marked.
const char kMarkedSoftmax[] =
    "import math\n\n"
    "# kolu:fn softmax\n"
    "def softmax(x):\n"
    "    m = max(x)\n"
    "    return [math.exp(v - m) for v in x]\n"
    "# kolu:end softmax\n";

// A course with the fast participant, a small model, an empty golden folder and one marked region.
struct Course {
    kolu_test::TempDir dir;
    // Each Course writes a fresh small world, the fast participant, an empty golden folder and the
    // marked model.py into its own temporary folder.
    Course() {
        kolu_test::write_small_world(dir.path());
        fs::create_directories(dir / "kolu");
        kolu_test::write_fast_participant(dir.path());
        fs::create_directories(dir / "tests/golden");
        dir.write("kolu/model.py", kMarkedSoftmax);
    }
    RunOptions options() const {
        RunOptions o;
        o.cwd = dir.path();
        // These variables are given no value, so the tool runs on the course's own files whatever
        // the test's environment holds.
        o.env = {{"KOLU_MODEL", std::nullopt}, {"KOLU_TESTS", std::nullopt}, {"KOLU_TOKENIZER", std::nullopt},
                 {"BROWSER", std::nullopt}};
        return o;
    }
};

TEST(VizCommand, UsageAndOptionErrorsEndBeforeAnythingStarts) {
    kolu_test::TempDir empty;
    RunOptions o;
    o.cwd = empty.path();
    // The first of --help and --bogus decides the outcome. Help first gives status 0 and the usage
    // on stdout. --bogus first gives status 2, with the error and the usage on stderr and nothing
    // on stdout.
    const auto help = kolu_test::run_tool({"viz", "--help", "--bogus"}, o);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, std::string(kVizUsage) + "\n");
    const auto bogus = kolu_test::run_tool({"viz", "--bogus", "--help"}, o);
    EXPECT_EQ(bogus.status, 2);
    EXPECT_EQ(bogus.err, "error: unknown option \"--bogus\"\n\n" + std::string(kVizUsage) + "\n");
    EXPECT_EQ(bogus.out, "");
}

TEST(VizCommand, WithoutAManifestNoSocketIsBound) {
    // The port is taken: had viz bound it before looking for kolu/parts.json, it would say so.
    auto held = server::bind(0);
    ASSERT_TRUE(held.ok());
    // The server holds the port with a handler that does nothing.
    auto srv = server::Server::create(std::move(*held), [](server::Socket, uint16_t) {});
    const std::string port = std::to_string(srv->port());
    kolu_test::TempDir empty;
    RunOptions o;
    o.cwd = empty.path();
    const auto r = kolu_test::run_tool({"viz", "--port", port}, o);
    // Status 2 and the missing-manifest message, not a port-in-use error, show that the port was
    // never touched.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: no kolu/parts.json in " + empty.path().string() +
                         ": viz runs from the clone root, like test.\n");
}

TEST(VizCommand, AManifestBehindAFolderTheUserCannotEnterIsReportedAsTestAndStatusReportIt) {
    // The tool starts in the course (its working directory is entered before the folder above is
    // closed), so the manifest's path from the clone root cannot be looked at. Before, viz died of
    // an uncaught exception (SIGABRT) where the others print the path and the system's error.
    kolu_test::UserPlace place;
    // The test is skipped when the place for a folder the user cannot enter cannot be set up.
    if (!place.why_not().empty()) GTEST_SKIP() << place.why_not();
    const fs::path root = place / "closed/course";
    kolu_test::write_course(root, {{"softmax", {"python3", "softmax.py"}}});
    place.hand_over();
    const std::string expected =
        "error: " + (root / "kolu/parts.json").string() + ": Permission denied (os error 13)\n";
    RunOptions o;
    o.cwd = root;
    o.env = kolu_test::viz_env();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status"}, {"test"}, {"viz", "--port", "0"}}) {
        // sh closes the folder above with chmod 0 and then execs the tool with the remaining
        // arguments. The literal "sh" fills $0 so that "$@" holds only the tool's argv.
        std::vector<std::string> argv = {"sh", "-c", "chmod 0 .. && exec \"$@\"", "sh"};
        const auto tool = place.tool_argv(args);
        argv.insert(argv.end(), tool.begin(), tool.end());
        const auto r = kolu_test::run(argv, o);
        // Permissions are restored after each run so that the next case and the folder's removal
        // can enter it again.
        fs::permissions(place / "closed", fs::perms::owner_all);
        // All three commands must exit with status 1, not a signal, and print the same path and
        // permission error.
        EXPECT_EQ(r.status, 1) << args[0] << ", signal " << r.signal << "\n" << r.err;
        EXPECT_EQ(r.err, expected) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
    }
}

TEST(VizCommand, StartUpFailuresEndWithTheirStatus) {
    struct Case {
        const char* what;
        void (*edit)(Course&);
        std::vector<std::string> args;
        int status;
        std::string err_start;
    };
    const Case cases[] = {
        {"malformed manifest", [](Course& c) { c.dir.write("kolu/parts.json", "[1]"); }, {}, 2, "error: "},
        {"no weights", [](Course& c) { fs::remove(c.dir / "model.q4"); }, {}, 1, "error: "},
        {"weights that do not load",
         [](Course& c) {
             const std::string bytes = kolu_test::read_file(c.dir / "model.q4");
             c.dir.write("model.q4", bytes.substr(0, bytes.size() / 2));
         },
         {}, 1, "error: "},
        {"no golden folder", [](Course&) {}, {"--dir", "nowhere"}, 1, "error: "},
        {"failing build",
         [](Course& c) {
             c.dir.write("kolu/parts.json", "{\"build\": [\"sh\", \"-c\", \"echo compiling; echo broken >&2; exit 4\"]}");
         },
         {}, 3, "build FAIL \u2014 "},
    };
    for (const Case& c : cases) {
        // Each case edits its own fresh Course, so no edit carries over to the next case.
        Course course;
        c.edit(course);
        std::vector<std::string> args = {"viz", "--port", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = kolu_test::run_tool(args, course.options());
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << c.what << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.what;  // no banner, no address
    }
}

TEST(VizCommand, AFailedBuildShowsItsLinesAndLoadsNoKernel) {
    Course course;
    // The weights are broken too: a kernel load would fail with status 1 instead.
    course.dir.write("model.q4", kolu_test::read_file(course.dir / "model.q4").substr(0, 100));
    course.dir.write("kolu/parts.json", "{\"build\": [\"sh\", \"-c\", \"echo one; echo two; exit 1\"]}");
    const auto r = kolu_test::run_tool({"viz", "--port", "0"}, course.options());
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("build FAIL \u2014 "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n  one\n  two\n"), std::string::npos) << r.err;
}

TEST(VizCommand, APortInUseIsNamed) {
    auto held = server::bind(0);
    ASSERT_TRUE(held.ok());
    auto srv = server::Server::create(std::move(*held), [](server::Socket, uint16_t) {});
    Course course;
    const std::string port = std::to_string(srv->port());
    const auto r = kolu_test::run_tool({"viz", "--port", port}, course.options());
    EXPECT_EQ(r.status, 1);
    // With the port held, viz exits 1 and names the port.
    EXPECT_EQ(r.err, "error: port " + port + " is in use\n");
}

TEST(VizCommand, WithoutSecureRandomBytesItRefusesToStart) {
    // The address token is the page's only access control: it is never drawn from a known key.
    Course course;
    // no_random runs the tool under a seccomp filter so that drawing random bytes fails. Status
    // 125 means the filter could not be set up, and the test is skipped.
    const auto r = kolu_test::run({std::string(KOLU_TEST_BIN_DIR) + "/no_random",
                                   kolu_test::tool_path(), "viz", "--port", "0"},
                                  course.options());
    if (r.status == 125) GTEST_SKIP() << "no seccomp here: " << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: cannot draw secure random bytes for the address token: " +
                         qent_core::text::os_error_text(ENOSYS) + "\n");
    EXPECT_EQ(r.out, "");
}

TEST(VizCommand, ServesTheCourseAndPicksUpAnEditedRegion) {
    Course course;
    auto viz = kolu_test::start_viz(course.dir.path(), {"viz", "--port", "0", "--lang", "ja"},
                                    course.options().env);
    // On stdout there is a banner with 11 manifest entries and 1 of 15 functions marked. Five
    // missing names are shown and the other 9 are counted (15 - 1 - 5). The address line follows,
    // with a loopback host, the port and a 32-hex-digit token.
    ASSERT_EQ(viz.lines.size(), 2u) << viz.stderr_so_far();
    EXPECT_EQ(viz.lines[0], "transformer-kolu viz \u2014 kolu/parts.json: 11 entries (" +
                                kolu_test::fast_part_path().string() +
                                ") \u00b7 1/15 functions marked (missing: constants, tokenize, embed, rmsnorm, rope, 9 more)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(viz.lines[1], m, std::regex(
        "  (http://127\\.0\\.0\\.1:(\\d+)/([0-9a-f]{32})/)   \\(open it in your browser \u2014 Ctrl-C to stop\\)")))
        << viz.lines[1];
    const uint16_t port = static_cast<uint16_t>(std::stoi(m[2]));
    const std::string token = m[3];
    const std::string host = "127.0.0.1:" + std::to_string(port);
    auto get = [&](const std::string& path) {
        // Every request puts the token first in the path and sends a Host header naming the
        // loopback address.
        return kolu_test::exchange(port, "GET /" + token + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    };
    const auto page = get("/");
    ASSERT_EQ(page.status, 200);
    // --lang ja gives the page a Japanese title. The session starts at version 1, and a warning
    // reports that there is no story.json.
    EXPECT_NE(page.body.find("<title>Kolu ビジュアライザー</title>"), std::string::npos);
    EXPECT_NE(get("/api/session").body.find("\"version\":1"), std::string::npos);
    EXPECT_NE(viz.stderr_so_far().find("warning: "), std::string::npos);  // no story.json

    // An edit inside the marked region, after the first second: the next page request rebuilds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::string edited = kMarkedSoftmax;
    edited.replace(edited.find("m = max(x)"), 10, "m = max(x)  # the largest");
    course.dir.write("kolu/model.py", edited);
    const auto rebuilt = get("/");
    EXPECT_EQ(rebuilt.status, 200);
    EXPECT_NE(rebuilt.body.find("# the largest"), std::string::npos);
    EXPECT_NE(get("/api/session").body.find("\"version\":2"), std::string::npos);
    // A rerun posted with the old version 1 after the rebuild is refused with 409, a reload flag
    // and the current version 2. The server also prints the "your code changed" line.
    const std::string body = "{\"prompt\": \"a\", \"version\": 1}";
    const auto stale = kolu_test::exchange(port, "POST /" + token + "/api/rerun HTTP/1.1\r\nHost: " + host +
                                                     "\r\nOrigin: http://" + host +
                                                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                                                     std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.body, "{\"ok\":false,\"reload\":true,\"version\":2}");
    EXPECT_NE(viz.stderr_so_far().find("  your code changed: the page reloads, and runs it anew\n"),
              std::string::npos);

    // An edit outside every region and script changes nothing.
    course.dir.write("kolu/notes.txt", "not code");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    get("/");
    EXPECT_NE(get("/api/session").body.find("\"version\":2"), std::string::npos);
    // The child is killed and then waited on so that it is reaped.
    viz.child.kill();
    (void)viz.child.wait();
}

TEST(VizWorkspace, BannerNamesHowPartsRunAndWhatIsMissing) {
    struct Case {
        runner::Manifest manifest;
        const char* how;
    };
    // The same program with the same argument shape collapses to a wildcard. Differing argument
    // counts leave only the program. Distinct programs are listed, including the build entry. Past
    // three names the rest are counted: a to e are five programs, and f has none, so "2 more".
    const Case cases[] = {
        {{{"a", {"python3", "parts/a.py"}}, {"b", {"python3", "parts/b.py"}}}, "python3 parts/*.py"},
        {{{"a", {"node", "a.js"}}, {"b", {"node", "b.js"}}}, "node *.js"},
        {{{"a", {"python3", "parts/a.py", "-v"}}, {"b", {"python3", "parts/b.py"}}}, "python3"},
        {{{"a", {"python3", "parts/a.py"}}, {"build", {"make"}}}, "make, python3"},
        {{{"a", {"d"}}, {"b", {"c"}}, {"c", {"b"}}, {"d", {"a"}}, {"e", {"e"}}, {"f", {}}}, "a, b, c, 2 more"},
    };
    for (const Case& c : cases) EXPECT_EQ(how_they_run(c.manifest), c.how);

    marks::Scan none;
    // With an empty manifest the banner shows no "how" part, only 0 entries and 0/15.
    EXPECT_EQ(banner({}, none), "transformer-kolu viz \u2014 kolu/parts.json: 0 entries \u00b7 0/15 functions marked");
    marks::Scan seven_missing;
    // The regions from index 7 to the end are marked, which makes 8 of 15. The seven missing ones
    // show five names and "2 more".
    for (size_t i = 7; i < marks::REGION_NAMES.size(); ++i) {
        const std::string name(marks::REGION_NAMES[i]);
        seven_missing.regions[name] = marks::make_region(name, "x.py", 1, {"x"}, "#", marks::Kind::Marked);
    }
    EXPECT_EQ(banner({{"a", {"python3", "parts/a.py"}}}, seven_missing),
              "transformer-kolu viz \u2014 kolu/parts.json: 1 entries (python3 parts/*.py) \u00b7 8/15 functions "
              "marked (missing: constants, tokenize, embed, rmsnorm, rope, 2 more)");
}

TEST(VizWorkspace, DefaultJobsAreHalfTheProcessorsWithinOneToFour) {
    // Jobs are half the processors, rounded down, then clamped to between 1 and 4: 5 gives 2, and
    // 12 gives 4 rather than 6.
    const std::pair<size_t, size_t> cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {8, 4}, {12, 4}};
    for (auto [cpus, jobs] : cases) EXPECT_EQ(jobs_for(cpus), jobs) << cpus;
    EXPECT_GE(default_jobs(), 1u);
}

TEST(VizWorkspace, SessionLanguageIsTheNewestInitThatNamesOne) {
    struct Case {
        const char* events;
        const char* lang;
    };
    // The newest init event with a non-empty session_lang wins, after trimming and lowercasing ("
    // JA " gives "ja"). An empty value is skipped, and non-init events are ignored even when they
    // name a language. Without a log the answer is "en".
    const Case cases[] = {
        {nullptr, "en"},
        {"{\"cmd\":\"test\"}\n", "en"},
        {"{\"cmd\":\"init\",\"session_lang\":\"ja\"}\n{\"cmd\":\"init\",\"session_lang\":\"\"}\n", "ja"},
        {"{\"cmd\":\"init\",\"session_lang\":\"ja\"}\n{\"cmd\":\"init\",\"session_lang\":\"en\"}\n", "en"},
        {"{\"cmd\":\"init\",\"session_lang\":\" JA \"}\n{\"cmd\":\"test\",\"session_lang\":\"en\"}\n", "ja"},
    };
    for (const Case& c : cases) {
        kolu_test::TempDir root;
        if (c.events) root.write(".kolu/events.jsonl", c.events);
        EXPECT_EQ(session_lang(root.path()), c.lang) << (c.events ? c.events : "(no log)");
    }
}

}  // namespace
}  // namespace transformer_kolu::viz
