/*
 * Tests the runner layer that drives part checks: the ladder table of parts, timeout scaling,
 * reading kolu/parts.json, loading golden case files, finding the golden directory and model
 * weights, running the build step, and parsing test options and targets. Each test sets up a
 * scratch tree with the kolu_test helpers, calls one runner function, and compares exact error
 * codes and message text, so any change to wording breaks these tests on purpose. The process
 * environment and working directory are shared by every test. EnvGuard scopes the variable
 * changes, and tests that move the working directory put it back before asserting.
 */
#include "runner.hpp"

#include "launch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/model_writer.hpp"
#include "support/tmpdir.hpp"

namespace {

using namespace transformer_kolu;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sets or clears an environment variable for one test and restores it afterwards.
class EnvGuard {
public:
    // The previous value is copied into a std::string before setenv runs, because a later setenv
    // may overwrite the buffer getenv points at. A null value unsets the variable instead of
    // setting it to an empty string.
    EnvGuard(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // If the variable was absent before, it is removed again rather than left set to an empty
    // string. Nested guards undo their changes in reverse scope order, so an inner guard restores
    // whatever the outer guard left.
    ~EnvGuard() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the caller's pointer is kept, so the name must outlive the guard. Every use here passes
    // a string literal.
    const char* name_;
    // Empty when the variable was unset at construction.
    std::optional<std::string> old_;
};

// Walks PARTS row by row against the expected ladder: levels run 0 through 4 and never decrease.
// Each row's index, and the lookup of its name, must point back at that exact row.
TEST(PartTable, RowsInLadderOrder) {
    // One expected row. Bounds are zero for every kind except Close.
    struct Want {
        const char* name;
        unsigned level;
        runner::ToleranceKind kind;
        double rel, abs, timeout;
        std::vector<std::string_view> needs;
    };
    using K = runner::ToleranceKind;
    // forward is listed with zero rel and abs even though tolerance_of reports 0.01 and 0.0002 for
    // it. Its Logits bounds therefore do not come from these fields.
    const std::vector<Want> want = {
        {"tokenize", 0, K::Exact, 0, 0, 10, {}},
        {"softmax", 1, K::Close, 1e-4, 2e-5, 10, {}},
        {"rmsnorm", 1, K::Close, 1e-4, 2e-5, 10, {}},
        {"rope", 2, K::Close, 6e-4, 1e-4, 10, {}},
        {"attention_head", 2, K::Close, 1e-4, 2e-5, 10, {}},
        {"mha", 3, K::Close, 1e-4, 1e-4, 10, {"rope", "attention_head"}},
        {"ffn", 3, K::Close, 1e-4, 1e-4, 10, {}},
        {"block", 3, K::Close, 1e-4, 1e-4, 10, {"rmsnorm", "mha", "ffn"}},
        {"forward", 4, K::Logits, 0, 0, 120, {"block"}},
        {"sample", 4, K::Exact, 0, 0, 10, {"softmax"}},
        {"generate", 4, K::Generate, 0, 0, 600, {"forward", "sample"}},
    };
    // ASSERT stops here on a size mismatch, so PARTS[i] below is never read past its end.
    ASSERT_EQ(runner::PARTS.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const runner::Part& p = runner::PARTS[i];
        // Tags every failure inside this iteration with the part name.
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(p.name, want[i].name);
        EXPECT_EQ(p.level, want[i].level);
        EXPECT_EQ(p.tolerance.kind, want[i].kind);
        EXPECT_EQ(p.tolerance.rel, want[i].rel);
        EXPECT_EQ(p.tolerance.abs, want[i].abs);
        EXPECT_EQ(p.timeout, want[i].timeout);
        // needs is copied into a vector so it can be compared with the expected list, whatever
        // container it is stored in.
        EXPECT_EQ(std::vector<std::string_view>(p.needs.begin(), p.needs.end()), want[i].needs);
        EXPECT_EQ(p.index(), i);
        // part() returns the address of the row inside PARTS, not a copy, so pointer equality
        // holds.
        EXPECT_EQ(runner::part(want[i].name), &p);
        // Every prerequisite is an earlier row.
        for (auto need : p.needs) EXPECT_LT(runner::part(need)->index(), i);
    }
}

// part() matches names case-sensitively: "Softmax" fails, although resolve_target lowercases its
// input. The empty name fails, and so does "story", which is a target but not a part.
TEST(PartTable, LookupAndNumbers) {
    EXPECT_EQ(runner::part("Softmax"), nullptr);
    EXPECT_EQ(runner::part(""), nullptr);
    EXPECT_EQ(runner::part("story"), nullptr);
    // part_number pads to two digits: 0 becomes "00", 7 becomes "07", and 10 stays "10".
    EXPECT_EQ(runner::part_number(0), "00");
    EXPECT_EQ(runner::part_number(7), "07");
    EXPECT_EQ(runner::part_number(10), "10");
}

// tolerance_of yields a (rel, abs) pair for Close parts and for the Logits part, and nothing for
// Exact and Generate parts.
TEST(PartTable, ToleranceOf) {
    using Pair = std::optional<std::pair<double, double>>;
    EXPECT_EQ(runner::tolerance_of("rope"), Pair(std::make_pair(6e-4, 1e-4)));
    EXPECT_EQ(runner::tolerance_of("softmax"), Pair(std::make_pair(1e-4, 2e-5)));
    // These bounds differ from the zeros stored on forward's row in the table.
    EXPECT_EQ(runner::tolerance_of("forward"), Pair(std::make_pair(0.01, 0.0002)));
    EXPECT_EQ(runner::tolerance_of("tokenize"), Pair());
    EXPECT_EQ(runner::tolerance_of("sample"), Pair());
    EXPECT_EQ(runner::tolerance_of("generate"), Pair());
}

// An unknown name aborts instead of returning empty. index() aborts for a Part that lives outside
// PARTS, even if its fields equal a real row.
TEST(PartTableDeathTest, OutsideTheTableIsFatal) {
    EXPECT_DEATH(runner::tolerance_of("story"), "unknown part story");
    // Aggregate order is tolerance, name, needs, timeout, level. This builds a field-for-field
    // copy of rope apart from its prerequisites.
    runner::Part copy{runner::PARTS[3].tolerance, "rope", {}, 10.0, 2};
    EXPECT_DEATH((void)copy.index(), "a part of the table");
}

TEST(ScaledTimeout, ScalesAndCaps) {
    const auto day = std::chrono::nanoseconds(86400s);
    EXPECT_EQ(runner::scaled_timeout(120, 0.5), std::chrono::nanoseconds(60s));
    EXPECT_EQ(runner::scaled_timeout(600, 1), std::chrono::nanoseconds(600s));
    EXPECT_EQ(runner::scaled_timeout(10, 0.025), std::chrono::nanoseconds(250ms));
    // 120 × 1e6 = 1.2e8 s, which is over 86400 s, so the cap applies.
    EXPECT_EQ(runner::scaled_timeout(120, 1e6), day);
    // A negative or NaN scale is clamped to the one-day cap, not to zero.
    EXPECT_EQ(runner::scaled_timeout(10, -1), day);
    EXPECT_EQ(runner::scaled_timeout(10, std::nan("")), day);
    EXPECT_EQ(runner::scaled_timeout(10, INFINITY), day);
    EXPECT_EQ(runner::scaled_timeout(10, 1e300), day);
    // 10 × 1e-12 s = 1e-11 s, or 0.01 ns, which rounds down to zero nanoseconds.
    EXPECT_EQ(runner::scaled_timeout(10, 1e-12), std::chrono::nanoseconds(0));
    EXPECT_EQ(runner::scaled_timeout(10, 0), std::chrono::nanoseconds(0));
}

// Help text appended after "no kolu/parts.json in <root>" when the manifest is absent. It begins
// with a blank line.
const char* const LONG_MISSING =
    "\n"
    "\n"
    "  kolu/parts.json maps each part name to the argv array that starts it:\n"
    "\n"
    "    {\n"
    "      \"softmax\": [\"python3\", \"bin/softmax.py\"],\n"
    "      \"rmsnorm\": [\"./target/release/rmsnorm\"]\n"
    "    }\n"
    "\n"
    "  Its paths are relative to kolu/, which holds everything your parts are made of;\n"
    "  transformer-kolu test is run from the clone root (docs/test-contract.md\n"
    "  section 2). The organizer's floor, with no kolu/parts.json:\n"
    "  transformer-kolu test --reference";

// manifest_at reads <root>/kolu/parts.json into a part-name-to-argv map. Names outside the part
// table (build, zz) and empty argv elements ("") are kept. The expected map lists the keys in
// sorted order even though the file has them in a different order.
TEST(Manifest, ReadsArgvMapInKeyOrder) {
    kolu_test::TempDir root;
    root.write("kolu/parts.json", R"({"softmax":["python3","bin/softmax.py"],"build":["make",""],"zz":["x"]})");
    auto m = runner::manifest_at(root.path());
    ASSERT_TRUE(m.ok()) << m.error().message;
    runner::Manifest want{{"build", {"make", ""}}, {"softmax", {"python3", "bin/softmax.py"}}, {"zz", {"x"}}};
    EXPECT_EQ(*m, want);

    // An empty object is a valid manifest with no entries, not an error.
    root.write("kolu/parts.json", "{}");
    auto empty = runner::manifest_at(root.path());
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

// Every content or absence problem exits with code 2. The missing-file message names the root
// directory, while the others name the file path. The sample argv in each message is built from
// the offending key, so key b gives "bin/b.py".
TEST(Manifest, Errors) {
    kolu_test::TempDir root;
    const std::string path = (root.path() / "kolu/parts.json").string();
    struct Row {
        const char* name;
        std::optional<std::string> text;  // none: no file
        int code;
        std::string message;
    };
    // In the NUL row, the element index counts from zero, so "element 1" is the second string of
    // b. argv strings are NUL-terminated C strings, so an embedded NUL would cut the argument
    // short.
    const std::vector<Row> rows = {
        {"missing", std::nullopt, 2, "no kolu/parts.json in " + root.path().string() + LONG_MISSING},
        {"array", "[1]", 2, path + ": must be a JSON object mapping part names to argv arrays"},
        {"empty argv", R"({"softmax":[]})", 2,
         path + ": \"softmax\" must be a non-empty array of strings, for example [\"python3\", \"bin/softmax.py\"]"},
        {"a read before b", R"({"b":5,"a":["ok"]})", 2,
         path + ": \"b\" must be a non-empty array of strings, for example [\"python3\", \"bin/b.py\"]"},
        {"a non-string element", R"({"a":["ok",1]})", 2,
         path + ": \"a\" must be a non-empty array of strings, for example [\"python3\", \"bin/a.py\"]"},
        {"not an array", R"({"a":"python3 a.py"})", 2,
         path + ": \"a\" must be a non-empty array of strings, for example [\"python3\", \"bin/a.py\"]"},
        {"a NUL inside an element", R"({"a":["ok"],"b":["python3","b.py\u0000 --evil"]})", 2,
         path + ": \"b\" element 1 holds a NUL character (\\u0000), which a program's arguments "
                "cannot carry"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Clears the previous row's file so that the "missing" row really starts with no file.
        fs::remove_all(root.path() / "kolu");
        if (r.text) root.write("kolu/parts.json", *r.text);
        auto m = runner::manifest_at(root.path());
        ASSERT_FALSE(m.ok());
        EXPECT_EQ(m.error().code, r.code);
        EXPECT_EQ(m.error().message, r.message);
    }
}

// Malformed JSON yields code 2 with a fixed "invalid JSON: " prefix, and the parser's own text
// after it is not pinned. A directory in the file's place yields code 1 with the OS error text.
TEST(Manifest, InvalidJsonAndUnreadable) {
    kolu_test::TempDir root;
    const std::string path = (root.path() / "kolu/parts.json").string();
    root.write("kolu/parts.json", "{\"a\":");
    auto bad = runner::manifest_at(root.path());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code, 2);
    // rfind(prefix, 0) == 0 is a starts-with check.
    EXPECT_EQ(bad.error().message.rfind(path + ": invalid JSON: ", 0), 0u) << bad.error().message;

    fs::remove(path);
    fs::create_directories(path);
    auto dir = runner::manifest_at(root.path());
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().code, 1);
    // Read failures are worded as "<path>: <system message> (os error <errno>)".
    EXPECT_EQ(dir.error().message, path + ": Is a directory (os error 21)");
}

// load_golden reads <dir>/<part>.json and keeps cases in file order (b, a, c). Unknown keys such
// as note and other are ignored. An absent meta gives an empty optional, while "meta": null gives
// a present optional that holds null.
TEST(Golden, LoadsCasesInFileOrder) {
    kolu_test::TempDir dir;
    dir.write("rope.json", R"({"part":"rope","note":1,"cases":[
        {"name":"b","input":{"x":[1]},"expect":{"y":[2]},"meta":null,"other":1},
        {"name":"a","input":{},"expect":{},"meta":{"k":[1]}},
        {"name":"c","input":{},"expect":{}}]})");
    auto cases = runner::load_golden(dir.path(), "rope");
    ASSERT_TRUE(cases.ok()) << cases.error();
    ASSERT_EQ(cases->size(), 3u);
    EXPECT_EQ((*cases)[0].name, "b");
    EXPECT_EQ((*cases)[0].input, qent_core::json::Value::parse(R"({"x":[1]})"));
    EXPECT_EQ((*cases)[0].expect, qent_core::json::Value::parse(R"({"y":[2]})"));
    ASSERT_TRUE((*cases)[0].meta.has_value());  // a null meta is present
    EXPECT_TRUE((*cases)[0].meta->is_null());
    EXPECT_EQ((*cases)[1].name, "a");
    EXPECT_EQ((*cases)[1].meta, qent_core::json::Value::parse(R"({"k":[1]})"));
    EXPECT_FALSE((*cases)[2].meta.has_value());

    // An empty cases array is valid and yields no cases.
    dir.write("ffn.json", R"({"part":"ffn","cases":[]})");
    auto none = runner::load_golden(dir.path(), "ffn");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

// Every message is "<path>: " followed by the row's text. A wrong part, a missing part, and a
// non-object top level all share one message. Case numbers count from zero and name the first bad
// case.
TEST(Golden, Errors) {
    kolu_test::TempDir dir;
    const std::string path = (dir.path() / "rope.json").string();
    struct Row {
        const char* name;
        std::optional<std::string> text;
        std::string message;  // after "<path>: "
    };
    const std::vector<Row> rows = {
        {"missing", std::nullopt, "No such file or directory (os error 2)"},
        {"another part", R"({"part":"mha","cases":[]})", "does not declare \"part\": \"rope\""},
        {"no part", R"({"cases":[]})", "does not declare \"part\": \"rope\""},
        {"not an object", R"(["rope"])", "does not declare \"part\": \"rope\""},
        {"no cases", R"({"part":"rope"})", "has no \"cases\" array"},
        {"cases not an array", R"({"part":"rope","cases":{}})", "has no \"cases\" array"},
        {"first case without expect", R"({"part":"rope","cases":[{"name":"a","input":{}}]})",
         "case 0 needs a name and an input and expect object"},
        {"second case with an array input",
         R"({"part":"rope","cases":[{"name":"a","input":{},"expect":{}},{"name":"b","input":[],"expect":{}}]})",
         "case 1 needs a name and an input and expect object"},
        {"a case that is no object", R"({"part":"rope","cases":[7]})",
         "case 0 needs a name and an input and expect object"},
        {"a name that is no string", R"({"part":"rope","cases":[{"name":1,"input":{},"expect":{}}]})",
         "case 0 needs a name and an input and expect object"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Removing a file that does not exist is harmless. This clears the previous row's file.
        fs::remove(path);
        if (r.text) dir.write("rope.json", *r.text);
        auto cases = runner::load_golden(dir.path(), "rope");
        ASSERT_FALSE(cases.ok());
        EXPECT_EQ(cases.error(), path + ": " + r.message);
    }
    // Truncated JSON is reported with the fixed prefix, like in the manifest.
    dir.write("rope.json", "{\"part\":");
    auto bad = runner::load_golden(dir.path(), "rope");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().rfind(path + ": invalid JSON: ", 0), 0u) << bad.error();
}

// Precedence is the explicit argument, then $KOLU_TESTS, then tests/golden, and relative values
// are joined to the root. The working directory is moved to elsewhere, which also has a g
// directory, so a lookup relative to the working directory would return a different path and fail
// the check. Absolute arguments are returned as given.
TEST(GoldenDir, RelativeToTheRootNotTheWorkingDirectory) {
    kolu_test::TempDir root, elsewhere;
    fs::create_directories(root.path() / "tests/golden");
    fs::create_directories(root.path() / "g");
    fs::create_directories(root.path() / "env");
    fs::create_directories(elsewhere.path() / "g");
    // Every call runs before the working directory is restored, and the restore happens before any
    // ASSERT. An early ASSERT return therefore cannot leave the process inside the temporary tree.
    const fs::path cwd = fs::current_path();
    fs::current_path(elsewhere.path());
    // Clears the caller's own KOLU_TESTS so the default path is what gets tested.
    EnvGuard no_tests("KOLU_TESTS", nullptr);

    auto rel = runner::resolve_golden_dir(root.path(), std::string("g"));
    auto dflt = runner::resolve_golden_dir(root.path(), std::nullopt);
    auto abs = runner::resolve_golden_dir(root.path(), (elsewhere.path() / "g").string());
    // Kept in an optional so the result outlives the inner scope that sets KOLU_TESTS.
    std::optional<runner::Result<fs::path>> env;
    {
        EnvGuard tests("KOLU_TESTS", "env");
        env = runner::resolve_golden_dir(root.path(), std::nullopt);
    }
    // A relative name that does not exist fails with the joined path and a reminder of the
    // precedence.
    auto missing = runner::resolve_golden_dir(root.path(), std::string("nope"));
    fs::current_path(cwd);

    ASSERT_TRUE(rel.ok()) << rel.error();
    EXPECT_EQ(*rel, root.path() / "g");
    ASSERT_TRUE(dflt.ok()) << dflt.error();
    EXPECT_EQ(*dflt, root.path() / "tests/golden");
    ASSERT_TRUE(abs.ok());
    EXPECT_EQ(*abs, elsewhere.path() / "g");
    ASSERT_TRUE(env->ok());
    EXPECT_EQ(**env, root.path() / "env");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), (root.path() / "nope").string() +
                                   ": no such directory\n  the golden files come from --dir, else $KOLU_TESTS, else "
                                   "./tests/golden");
}

// A regular file at tests/golden is rejected the same way as a missing directory. The reported
// path keeps the literal "./tests/golden" joined to the root, without normalising it.
TEST(GoldenDir, AFileIsNoDirectory) {
    kolu_test::TempDir root;
    root.write("tests/golden", "not a directory");
    EnvGuard no_tests("KOLU_TESTS", nullptr);
    auto r = runner::resolve_golden_dir(root.path(), std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (root.path() / "./tests/golden").string() +
                             ": no such directory\n  the golden files come from --dir, else $KOLU_TESTS, else "
                             "./tests/golden");
}

// Precedence is the flag, then KOLU_MODEL, then ./model.q4. A missing file reports the root-joined
// path, the OS text, and a hint to run check.
TEST(Model, MissingWeightsNameThePathAndTheCheckCommand) {
    kolu_test::TempDir root;
    EnvGuard no_model("KOLU_MODEL", nullptr);
    auto r = runner::resolve_model(root.path(), std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (root.path() / "./model.q4").string() +
                             ": No such file or directory (os error 2)\n  every part is handed this file as "
                             "KOLU_MODEL. Run `transformer-kolu check` to check it on its own.");
    // A relative KOLU_MODEL is joined to the root.
    EnvGuard model("KOLU_MODEL", "w/x.q4");
    auto env = runner::resolve_model(root.path(), std::nullopt);
    ASSERT_FALSE(env.ok());
    EXPECT_EQ(env.error().rfind((root.path() / "w/x.q4").string() + ": ", 0), 0u) << env.error();
    // An absolute flag path is reported unchanged.
    auto flag = runner::resolve_model(root.path(), std::string("/nonexistent/m.q4"));
    ASSERT_FALSE(flag.ok());
    EXPECT_EQ(flag.error().rfind("/nonexistent/m.q4: ", 0), 0u) << flag.error();
}

// A found model comes back canonical, with symlinks and ".." segments resolved. For example,
// sub/../sub/link.q4 resolves to root/model.q4. write_q4_file provides a file whose header loads.
TEST(Model, FoundWeightsComeBackCanonical) {
    kolu_test::TempDir root;
    kolu_test::write_q4_file(root / "model.q4", kolu_test::ModelSpec{});
    fs::create_directories(root / "sub");
    fs::create_symlink(root / "model.q4", root / "sub/link.q4");
    {
        EnvGuard no_model("KOLU_MODEL", nullptr);
        auto dflt = runner::resolve_model(root.path(), std::nullopt);
        ASSERT_TRUE(dflt.ok()) << dflt.error();
        EXPECT_EQ(*dflt, root / "model.q4");
        auto flag = runner::resolve_model(root.path(), std::string("sub/../sub/link.q4"));
        ASSERT_TRUE(flag.ok()) << flag.error();
        EXPECT_EQ(*flag, root / "model.q4");
    }
    EnvGuard model("KOLU_MODEL", "sub/link.q4");
    auto env = runner::resolve_model(root.path(), std::nullopt);
    ASSERT_TRUE(env.ok()) << env.error();
    EXPECT_EQ(*env, root / "model.q4");
    // The flag wins over the environment.
    auto flag = runner::resolve_model(root.path(), std::string("missing.q4"));
    EXPECT_FALSE(flag.ok());
}

// The header loader's own message replaces the OS error text. The path prefix and the KOLU_MODEL
// hint are still present.
TEST(Model, BrokenHeaderCarriesTheLoadersText) {
    kolu_test::TempDir root;
    root.write("model.q4", "elq4");
    auto r = runner::resolve_model(root.path(), std::string("model.q4"));
    ASSERT_FALSE(r.ok());
    const std::string path = (root / "model.q4").string();
    EXPECT_EQ(r.error().rfind(path + ": ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("\n  every part is handed this file as KOLU_MODEL."), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("(os error"), std::string::npos) << r.error();
}

}  // namespace

namespace {

using transformer_kolu::runner::Build;

// Environment handed to the build child. The build scripts below test KOLU_CHILD and KOLU_MODEL to
// prove these fields reach the child.
launch::ChildEnv child_env() {
    launch::ChildEnv env;
    env.bin = "/bin/true";
    env.model = "/weights/model.q4";
    env.child = true;
    return env;
}

// Closing rule under each captured stream block in Build::lines.
const std::string RULE(24, '-');

// The arguments to run_build are the timeout scale, argv, the working directory and the child
// environment. A passing build keeps none of its output, so lines is empty although the script
// wrote to both streams. The "where" file shows the child ran in base. The event keys are sorted,
// cause is null, and target is taken from the argument.
TEST(BuildEntry, PassingBuildPrintsOnlyItsTime) {
    kolu_test::TempDir base;
    auto b = runner::run_build(1.0, {"/bin/sh", "-c", "echo compiling; echo warn >&2; pwd > where; "
                                                      "test \"$KOLU_CHILD\" = 1 && test \"$KOLU_MODEL\" = /weights/model.q4"},
                               base.path(), child_env());
    EXPECT_EQ(b.status, Build::Ok);
    EXPECT_FALSE(b.cause.has_value());
    EXPECT_TRUE(b.lines.empty());
    // A loose upper bound, just to show ms is filled from a real measurement.
    EXPECT_LT(b.ms, 10000u);
    EXPECT_EQ(runner::build_text(b), "build ... ok (" + std::to_string(b.ms) + " ms)\n");
    // It ran in the base directory with the child environment.
    EXPECT_EQ(kolu_test::read_file(base / "where"), base.path().string() + "\n");
    EXPECT_EQ(b.event("all"), qent_core::json::Value::parse(
                                  R"({"cause":null,"cmd":"test","part":"build","result":"pass","target":"all"})"));
}

// Each non-empty stream gets a header with its line count, singular or plural ("1 line", "2
// lines"), then its lines, then RULE. Trailing "\r" is stripped, so "e1\r\n" becomes "e1".
// build_text indents each kept line by two spaces.
TEST(BuildEntry, FailingBuildShowsBothStreams) {
    kolu_test::TempDir base;
    auto b = runner::run_build(1.0, {"/bin/sh", "-c", "echo 'cc: error'; printf 'e1\\r\\ne2\\n' >&2; exit 2"},
                               base.path(), child_env());
    EXPECT_EQ(b.status, Build::Failed);
    EXPECT_EQ(b.cause, "exited with status 2");
    const std::vector<std::string> lines = {"--- stdout (1 line) ---", "cc: error", RULE,
                                            "--- stderr (2 lines) ---", "e1", "e2", RULE};
    EXPECT_EQ(b.lines, lines);
    std::string text = "build FAIL — exited with status 2\n";
    for (auto& l : lines) text += "  " + l + "\n";
    EXPECT_EQ(runner::build_text(b), text);
    EXPECT_EQ(b.event("lv1"), qent_core::json::Value::parse(
                                  R"({"cause":"exited with status 2","cmd":"test","part":"build","result":"fail",)"
                                  R"("target":"lv1"})"));
}

// Empty streams produce no block, so the text is only the FAIL line.
TEST(BuildEntry, SilentFailureHasNoLines) {
    kolu_test::TempDir base;
    auto b = runner::run_build(1.0, {"/bin/sh", "-c", "exit 7"}, base.path(), child_env());
    EXPECT_EQ(b.status, Build::Failed);
    EXPECT_EQ(runner::build_text(b), "build FAIL — exited with status 7\n");
}

// Death by signal is worded with the signal number and its name.
TEST(BuildEntry, KilledBySignal) {
    kolu_test::TempDir base;
    auto b = runner::run_build(1.0, {"/bin/sh", "-c", "kill -9 $$"}, base.path(), child_env());
    EXPECT_EQ(b.status, Build::Failed);
    EXPECT_EQ(b.cause, "exited abnormally (signal: 9 (SIGKILL))");
}

// argv[0] contains a separator, so it is resolved against base. The cause quotes argv as a list
// plus the OS error, and lines carry three help lines instead of stream blocks.
TEST(BuildEntry, ProgramThatCannotStart) {
    kolu_test::TempDir base;
    auto b = runner::run_build(1.0, {"bin/build", "--all"}, base.path(), child_env());
    EXPECT_EQ(b.status, Build::Failed);
    EXPECT_EQ(b.cause, "could not start [\"bin/build\", \"--all\"]: No such file or directory (os error 2)");
    const std::vector<std::string> help = {
        "argv[0] resolved to " + (base.path() / "bin/build").string(),
        "working directory " + base.path().string(),
        "an argv[0] with a path separator is resolved against kolu/parts.json's directory; one without is "
        "looked up in PATH"};
    EXPECT_EQ(b.lines, help);
    EXPECT_EQ(runner::build_text(b), "build FAIL — " + *b.cause + "\n  " + help[0] + "\n  " + help[1] + "\n  " +
                                         help[2] + "\n");
}

TEST(BuildEntry, TimeOutUnderTheScaledLimit) {
    kolu_test::TempDir base;
    // 600 s x 1/256 = 2.34375 s: room for the build to print its first line on a loaded machine.
    auto start = std::chrono::steady_clock::now();
    auto b = runner::run_build(1.0 / 256, {"/bin/sh", "-c", "echo started; sleep 30"}, base.path(),
                               child_env());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(b.status, Build::Failed);
    EXPECT_EQ(b.cause, "TIMEOUT after 2.3 s");
    EXPECT_LT(took, 15s);
    // 2343.75 ms truncated to whole milliseconds is 2343.
    EXPECT_GE(b.ms, 2343u);
    EXPECT_EQ(b.lines, (std::vector<std::string>{"--- stdout (1 line) ---", "started", RULE}));
}

// A default Build counts as not declared and prints nothing. A failure with no cause falls back to
// the word "failed".
TEST(BuildEntry, NotDeclaredPrintsNothingAndFailedWithoutCauseSaysFailed) {
    Build none;
    EXPECT_EQ(runner::build_text(none), "");
    Build failed;
    failed.status = Build::Failed;
    EXPECT_EQ(runner::build_text(failed), "build FAIL — failed\n");
}

// log_build appends to .kolu/events.jsonl relative to the working directory. The test moves into
// root so the line lands in the temporary tree, and restores the directory before asserting.
TEST(BuildEntry, RecordLandsInTheEventsLogWithSortedKeys) {
    kolu_test::TempDir root;
    const fs::path cwd = fs::current_path();
    fs::current_path(root.path());
    Build b;
    b.status = Build::Failed;
    b.cause = "exited with status 1";
    runner::log_build(b, "all");
    fs::current_path(cwd);
    const std::string line = kolu_test::read_file(root / ".kolu/events.jsonl");
    // run_id and ts vary between runs, so only the fixed prefix and the text around target are
    // checked. Together they show the keys are written in sorted order.
    const std::string head = R"({"cause":"exited with status 1","cmd":"test","part":"build","result":"fail","run_id":")";
    EXPECT_EQ(line.rfind(head, 0), 0u) << line;
    EXPECT_NE(line.find(R"(","target":"all","ts":)"), std::string::npos) << line;
}

}  // namespace

namespace {

// Defaults are target "all", scale 1.0, and every flag off. Arguments are read left to right: a
// repeated option replaces the earlier value, an option's value may start with "-", and the target
// may appear between options.
TEST(TestOptions, Parsing) {
    auto none = runner::parse_options({});
    ASSERT_TRUE(none.ok() && none->has_value());
    EXPECT_EQ((*none)->target, "all");
    EXPECT_EQ((*none)->timeout_scale, 1.0);
    EXPECT_FALSE((*none)->json || (*none)->reference || (*none)->dir || (*none)->model || (*none)->mutate);

    auto full = runner::parse_options({"--dir", "a", "LV1", "--dir", "-b", "--timeout-scale", "2.5", "--model", "m",
                                       "--json", "--reference", "--mutate", "x"});
    ASSERT_TRUE(full.ok() && full->has_value()) << (full.ok() ? "" : full.error());
    const runner::Options& o = **full;
    EXPECT_EQ(o.target, "LV1");
    EXPECT_EQ(o.dir, "-b");  // a repeated option replaces, and a value may begin with "-"
    EXPECT_EQ(o.timeout_scale, 2.5);
    EXPECT_EQ(o.model, "m");
    EXPECT_EQ(o.mutate, "x");
    EXPECT_TRUE(o.json && o.reference);

    // --help or -h anywhere returns success with an empty optional. It returns before "--bogus" is
    // examined here, whereas "--bogus" placed first is an error.
    auto help = runner::parse_options({"--help", "--bogus"});
    ASSERT_TRUE(help.ok());
    EXPECT_FALSE(help->has_value());
    EXPECT_FALSE(runner::parse_options({"x", "-h"})->has_value());
    // An empty target is accepted at this stage and only rejected by resolve_target.
    auto empty_target = runner::parse_options({""});
    ASSERT_TRUE(empty_target.ok());
    EXPECT_EQ((*empty_target)->target, "");
    // Exponent and leading-dot forms both parse.
    EXPECT_EQ((*runner::parse_options({"--timeout-scale", "1e-3"}))->timeout_scale, 1e-3);
    EXPECT_EQ((*runner::parse_options({"--timeout-scale", ".5"}))->timeout_scale, 0.5);
}

// Zero, negatives, inf and NaN parse as numbers but fail the positivity check. A leading space,
// hex, and an incomplete exponent fail as non-numbers. A lone "-" is treated as an unknown option.
// --mutate without --reference is rejected after all arguments are read.
TEST(TestOptions, UsageErrors) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{"softmax", "rmsnorm"}, "test takes one target, got an extra \"rmsnorm\""},
        {{"--timeout-scale", "0"}, "--timeout-scale must be a positive number, got \"0\""},
        {{"--timeout-scale", "-2"}, "--timeout-scale must be a positive number, got \"-2\""},
        {{"--timeout-scale", "inf"}, "--timeout-scale must be a positive number, got \"inf\""},
        {{"--timeout-scale", "NaN"}, "--timeout-scale must be a positive number, got \"NaN\""},
        {{"--timeout-scale", "x"}, "--timeout-scale expects a number, got \"x\""},
        {{"--timeout-scale", " 1"}, "--timeout-scale expects a number, got \" 1\""},
        {{"--timeout-scale", "0x10"}, "--timeout-scale expects a number, got \"0x10\""},
        {{"--timeout-scale", "1e"}, "--timeout-scale expects a number, got \"1e\""},
        {{"--timeout-scale"}, "--timeout-scale expects a value"},
        {{"all", "--dir"}, "--dir expects a value"},
        {{"--bogus", "--help"}, "unknown option \"--bogus\""},
        {{"-"}, "unknown option \"-\""},
        {{"--mutate", "flip"}, "--mutate plants a mistake in the reference implementation, so it needs --reference"},
    };
    for (auto& [args, message] : rows) {
        auto r = runner::parse_options(args);
        ASSERT_FALSE(r.ok()) << message;
        EXPECT_EQ(r.error(), message);
    }
}

// resolve_target lowercases its input. A level is "lv" plus a number, parsed so that "lv+2" and
// "lv04" both work, and the text keeps the lowercased spelling rather than a normalised one. Level
// rows follow table order. story has no rows, and all lists every part.
TEST(TestTarget, Kinds) {
    using K = runner::TargetKind;
    struct Row {
        const char* raw;
        K kind;
        std::string text;
        std::vector<std::string_view> rows;
    };
    const std::vector<Row> rows = {
        {"TOKENIZE", K::Single, "tokenize", {"tokenize"}},
        {"LV1", K::Level, "lv1", {"softmax", "rmsnorm"}},
        {"lv+2", K::Level, "lv+2", {"rope", "attention_head"}},
        {"lv04", K::Level, "lv04", {"forward", "sample", "generate"}},
        {"Story", K::Story, "story", {}},
        {"all", K::All, "all", {"tokenize", "softmax", "rmsnorm", "rope", "attention_head", "mha", "ffn", "block",
                                "forward", "sample", "generate"}},
    };
    for (const Row& r : rows) {
        auto t = runner::resolve_target(r.raw);
        ASSERT_TRUE(t.ok()) << r.raw << ": " << t.error();
        EXPECT_EQ(t->kind, r.kind) << r.raw;
        EXPECT_EQ(t->text, r.text);
        std::vector<std::string_view> names;
        for (auto* p : t->rows) names.push_back(p->name);
        EXPECT_EQ(names, r.rows) << r.raw;
    }
}

// The quoted name is the lowercased input. A suggestion appears only for a near name: "lv5" is one
// edit from "lv4" yet gets none, so levels are never offered. The tail lists the parts in table
// order.
TEST(TestTarget, UnknownWithAndWithoutSuggestion) {
    const std::string tail =
        "  expected a part name (tokenize softmax rmsnorm rope attention_head mha ffn block forward sample "
        "generate),\n  a level (lv0 lv1 lv2 lv3 lv4), story, or all";
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"Sofmax", "unknown target \"sofmax\"\n  did you mean \"softmax\"?\n" + tail},
        {"stroy", "unknown target \"stroy\"\n  did you mean \"story\"?\n" + tail},
        {"lv5", "unknown target \"lv5\"\n" + tail},
        {"lv", "unknown target \"lv\"\n" + tail},
        {"lv-1", "unknown target \"lv-1\"\n" + tail},
        {"lv256", "unknown target \"lv256\"\n" + tail},
        {"", "unknown target \"\"\n" + tail},
        {"xyzzy", "unknown target \"xyzzy\"\n" + tail},
        // Equal distances go to the earlier candidate: "mhb" is 1 from mha (and 3+ from the rest).
        {"mhb", "unknown target \"mhb\"\n  did you mean \"mha\"?\n" + tail},
    };
    for (auto& [raw, message] : rows) {
        auto t = runner::resolve_target(raw);
        ASSERT_FALSE(t.ok()) << raw;
        EXPECT_EQ(t.error(), message);
    }
}

// Distance counts characters, not bytes: "ropé" differs from "rope" by one substitution even
// though é takes two bytes in UTF-8. From an empty string, the distance equals the other string's
// length.
TEST(TestTarget, EditDistanceCountsCharacters) {
    EXPECT_EQ(runner::edit_distance("", ""), 0u);
    EXPECT_EQ(runner::edit_distance("kitten", "sitting"), 3u);
    EXPECT_EQ(runner::edit_distance("sofmax", "softmax"), 1u);
    EXPECT_EQ(runner::edit_distance("ropé", "rope"), 1u);  // one character, two bytes
    EXPECT_EQ(runner::edit_distance("", "mha"), 3u);
}

}  // namespace
