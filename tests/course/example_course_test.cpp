// The generated example course end to end: the organizer's reference run, the mutation audit, the
// Python participant, and a participant whose softmax forgets to subtract the maximum.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qent_core/json.hpp"
#include "support/course_writer.hpp"
#include "support/tmpdir.hpp"

namespace fs = std::filesystem;
using qent_core::json::Value;

namespace {

// Written once per test run by the course generator (a ctest fixture).
const fs::path COURSE = KOLU_EXAMPLE_COURSE;
const fs::path PARTICIPANT = fs::path(KOLU_TEST_SOURCE_DIR) / "course/participant/kolu";
// Part limits five times the usual for the Python participant: a part call can pass its 10 s on a
// loaded machine, and what is checked here is what the parts compute.
const char* const kTimeoutScale = "5";

bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

kolu_test::RunResult tool_in(const fs::path& dir, const std::vector<std::string>& args) {
    kolu_test::RunOptions o;
    o.cwd = dir;
    for (const char* v : {"KOLU_MODEL", "KOLU_TESTS", "KOLU_TOKENIZER", "KOLU_CHILD", "KOLU_SEED"})
        o.env[v] = std::nullopt;
    return kolu_test::run_tool(args, o);
}

// The last line of standard output, read as the JSON summary.
Value summary(const kolu_test::RunResult& r) {
    const auto lines = kolu_test::lines_of(r.out);
    auto v = qent_core::json::parse(lines.empty() ? "" : lines.back());
    return v ? *v : Value();
}

std::set<std::string> parts_with_status(const Value& s, const std::string& status) {
    std::set<std::string> names;
    for (const auto& p : s["parts"])
        if (p["status"] == status) names.insert(p["part"].get<std::string>());
    return names;
}

// A participant's clone of the course: the course's files linked in, the participant's kolu/
// copied so that one test may break a part without touching the others.
struct Clone {
    kolu_test::TempDir dir;
    Clone() {
        kolu_test::course::link_clone(COURSE, dir.path());
        fs::copy(PARTICIPANT, dir / "kolu", fs::copy_options::recursive);
    }
    kolu_test::RunResult tool(const std::vector<std::string>& args) const {
        return tool_in(dir.path(), args);
    }
};

}  // namespace

TEST(ExampleCourse, ReferenceLadderAndStoryAreGreen) {
    auto r = tool_in(COURSE, {"test", "--reference", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "11/11 \u00b7 story ok \u00b7 reference (src/reference)")) << r.out;
    Value s = summary(r);
    EXPECT_EQ(s["mode"], "reference");
    EXPECT_EQ(s["ladder"]["green"], 11);
    EXPECT_EQ(s["story"]["status"], "ok");
    EXPECT_EQ(s["totals"]["failed"], 0);
    // The organizer's run leaves no trace in the course.
    EXPECT_FALSE(fs::exists(COURSE / ".kolu"));
}

// Each known-wrong variant must be caught, and only by parts whose answer it can change.
struct Variant {
    const char* name;
    std::set<std::string> changes;
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

class MutationAudit : public testing::TestWithParam<Variant> {};

TEST_P(MutationAudit, VariantIsCaughtByAPartItChanges) {
    const Variant& v = GetParam();
    auto r = tool_in(COURSE, {"test", "--reference", "--mutate", v.name, "--json"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    Value s = summary(r);
    ASSERT_TRUE(s.is_object()) << r.out;
    EXPECT_EQ(s["mutation"], v.name);
    auto failed = parts_with_status(s, "fail");
    EXPECT_FALSE(failed.empty()) << v.name << " passes every golden case\n" << r.out;
    for (const auto& p : failed)
        EXPECT_TRUE(v.changes.count(p)) << v.name << " cannot change " << p << "\n" << r.out;
    ASSERT_TRUE(s["next"].is_object()) << r.out;
    EXPECT_TRUE(v.changes.count(s["next"]["part"].get<std::string>())) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    EightVariants, MutationAudit,
    testing::Values(
        Variant{"no-max-subtraction",
                {"softmax", "attention_head", "mha", "block", "forward", "sample", "generate"}},
        Variant{"no-eps", {"rmsnorm", "block", "forward", "generate"}},
        Variant{"no-attention-scale", {"attention_head", "mha", "block", "forward", "generate"}},
        Variant{"rotate-half", {"rope", "mha", "block", "forward", "generate"}},
        Variant{"no-ffn-residual", {"block", "forward", "generate"}},
        Variant{"causal-leak", {"mha", "block", "forward"}},
        Variant{"relu-not-silu", {"ffn", "block", "forward", "generate"}},
        Variant{"softmax-all", {"sample"}}),
    [](const testing::TestParamInfo<Variant>& info) {
        std::string n = info.param.name;
        for (auto& ch : n)
            if (ch == '-') ch = '_';
        return n;
    });

TEST(ExampleCourse, PythonParticipantIsGreen) {
    Clone c;
    auto r = c.tool({"test", "--json", "--timeout-scale", kTimeoutScale});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Value s = summary(r);
    EXPECT_EQ(s["mode"], "yours");
    EXPECT_EQ(s["ladder"]["green"], 11);
    EXPECT_EQ(s["story"]["status"], "ok");
    EXPECT_TRUE(s["next"].is_null());
    // The participant marked its code: the scan finds regions and measures readability.
    ASSERT_TRUE(s["marks"].is_object()) << r.out;
    EXPECT_GE(s["marks"]["regions"].size(), 11u) << s["marks"].dump();
    EXPECT_TRUE(s["marks"]["warnings"].empty()) << s["marks"]["warnings"].dump();
    ASSERT_TRUE(s["readability"].is_object()) << r.out;

    auto st = c.tool({"status"});
    ASSERT_EQ(st.status, 0) << st.err;
    // One row per ladder part and the story, each "ok" in the status column (after 19 columns).
    const auto lines = kolu_test::lines_of(st.out);
    const char* parts[] = {"tokenize", "softmax", "rmsnorm", "rope", "attention_head", "mha",
                           "ffn",      "block",   "forward", "sample", "generate"};
    std::vector<std::string> rows;
    for (int i = 0; i < 11; ++i) rows.push_back((i < 10 ? "0" : "") + std::to_string(i) + " " + parts[i]);
    rows.push_back("story");
    for (const auto& name : rows) {
        auto it = std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.rfind(name + " ", 0) == 0; });
        ASSERT_NE(it, lines.end()) << name << " has no status row\n" << st.out;
        EXPECT_EQ(it->substr(19, 3), "ok ") << *it;
    }
}

TEST(ExampleCourse, BrokenSoftmaxIsTheNextPart) {
    Clone c;
    // Softmax as first written by many: exponentials of the raw values, no maximum subtracted.
    kolu_test::write_file(c.dir / "kolu/parts/softmax.py",
                          "import json, math, sys\n"
                          "x = json.loads(sys.stdin.readline())['x']\n"
                          "e = [math.exp(v) for v in x]\n"
                          "total = sum(e)\n"
                          "print(json.dumps({'y': [v / total for v in e]}))\n");
    auto r = c.tool({"test", "--timeout-scale", kTimeoutScale});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "01 softmax ")) << r.out;
    EXPECT_TRUE(contains(r.out, "  FAIL  ")) << r.out;
    EXPECT_TRUE(contains(r.out, "\nNEXT 01 softmax \u2014 ")) << r.out;
}
