// The documents of the generated example course: every document, section and guide that the
// tool's messages send a participant to exists, and the guides' worked examples are the golden
// cases themselves.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "runner_run.hpp"
#include "support/tmpdir.hpp"

namespace fs = std::filesystem;
namespace runner = transformer_kolu::runner;

namespace {

const fs::path COURSE = KOLU_EXAMPLE_COURSE;
const fs::path SOURCES = fs::path(KOLU_TEST_SOURCE_DIR) / ".." / "src";

// Where the tool's messages point, as they cite it ("contract section 3.3" is the test contract).
struct Citation {
    const char* file;
    const char* section;  // empty: the document as a whole
};

const Citation CITATIONS[] = {
    {"docs/redevor-protocol.md", ""},     // redevor --help
    {"docs/redevor-protocol.md", "3.6"},  // tokenize refused under KOLU_CHILD
    {"docs/test-contract.md", "2"},       // no kolu/parts.json
    {"docs/test-contract.md", "3.3"},     // a child holds the part's pipes
    {"docs/test-contract.md", "5.9"},     // forward's length
    {"docs/test-contract.md", "5.11"},    // generate's stop rule
    {"docs/test-contract.md", "6.1"},     // NaN in an answer
    {"docs/test-contract.md", "8.3"},     // test --help
};

bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

// The section numbers of a document's headings ("## 3.6 tokenize" gives 3.6).
std::set<std::string> sections_of(const fs::path& doc) {
    std::set<std::string> out;
    static const std::regex heading(R"(^#+ (\d+(?:\.\d+)*) )");
    for (const auto& line : kolu_test::lines_of(kolu_test::read_file(doc))) {
        std::smatch m;
        if (std::regex_search(line, m, heading)) out.insert(m[1]);
    }
    return out;
}

std::vector<std::string> headings_of(const fs::path& doc) {
    std::vector<std::string> out;
    for (const auto& line : kolu_test::lines_of(kolu_test::read_file(doc)))
        if (line.rfind("#", 0) == 0) out.push_back(line);
    return out;
}

// The tool's source texts with adjacent string literals joined, so that a citation split over
// two literals reads whole.
std::string source_text() {
    std::string all;
    for (const auto& e : fs::directory_iterator(SOURCES)) {
        const auto ext = e.path().extension();
        if (ext == ".cpp" || ext == ".hpp") all += kolu_test::read_file(e.path()) + "\n";
    }
    return std::regex_replace(all, std::regex(R"("\s*\n\s*")"), "");
}

// The guide a failing part's NEXT line names by its two-digit number: references/parts/NN-*.md.
fs::path guide_numbered(const std::string& number) {
    for (const auto& e : fs::directory_iterator(COURSE / "references/parts"))
        if (e.path().filename().string().rfind(number + "-", 0) == 0) return e.path();
    return {};
}

}  // namespace

TEST(CourseDocuments, EveryCitedDocumentAndSectionExists) {
    for (const auto& c : CITATIONS) {
        const fs::path doc = COURSE / c.file;
        ASSERT_TRUE(fs::is_regular_file(doc)) << c.file;
        if (*c.section) {
            EXPECT_TRUE(sections_of(doc).count(c.section)) << c.file << " has no section " << c.section;
        }
    }
}

TEST(CourseDocuments, TheTableHoldsEveryCitationOfTheSources) {
    const std::string src = source_text();
    std::set<std::string> files, sections;
    for (const auto& c : CITATIONS) {
        files.insert(c.file);
        sections.insert(c.section);
    }
    const std::regex doc(R"(docs/[a-z-]+\.md)"), section(R"(section (\d+(?:\.\d+)*))");
    size_t found = 0;
    for (std::sregex_iterator it(src.begin(), src.end(), doc), end; it != end; ++it, ++found)
        EXPECT_TRUE(files.count(it->str())) << it->str() << " is cited but not checked";
    for (std::sregex_iterator it(src.begin(), src.end(), section), end; it != end; ++it, ++found)
        EXPECT_TRUE(sections.count((*it)[1])) << "section " << (*it)[1] << " is cited but not checked";
    EXPECT_GE(found, 8u) << "the source scan finds no citations";
}

TEST(CourseDocuments, EveryPartHasItsGuideWithCommonFailures) {
    for (const auto& row : runner::PARTS) {
        // Not declared: "read references/parts/NN-name.md".
        const std::string undeclared = runner::PartOutcome::hint(row, runner::PartOutcome::NotDeclared);
        ASSERT_EQ(undeclared.rfind("read ", 0), 0u) << undeclared;
        const fs::path named = COURSE / undeclared.substr(5);
        ASSERT_TRUE(fs::is_regular_file(named)) << undeclared;

        // Failing: the same guide by number, headed with that number, and the heading the hint
        // quotes with a symptom table under it.
        const std::string failing = runner::PartOutcome::hint(row, runner::PartOutcome::Fail);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(failing, m, std::regex(R"re(read spec (\d+) "([^"]+)")re"))) << failing;
        EXPECT_EQ(guide_numbered(m[1]), named) << failing;
        const auto headings = headings_of(named);
        ASSERT_FALSE(headings.empty()) << named;
        EXPECT_TRUE(contains(headings[0], "spec " + m[1].str())) << headings[0];
        EXPECT_TRUE(contains(headings[0], std::string(row.name))) << headings[0];
        const std::string text = kolu_test::read_file(named);
        const size_t at = text.find("## " + m[2].str());
        ASSERT_NE(at, std::string::npos) << named << " has no heading " << m[2];
        EXPECT_TRUE(contains(text.substr(at), "| Symptom")) << named << ": no symptom table";
    }
}

TEST(CourseDocuments, TheStoryHintNamesAHeadingOfItsGuide) {
    const std::string src = source_text();
    const std::regex hint(R"re(read spec (\d+) \\"([^"\\]+)\\")re");
    size_t found = 0;
    for (std::sregex_iterator it(src.begin(), src.end(), hint), end; it != end; ++it, ++found) {
        const fs::path guide = guide_numbered((*it)[1]);
        ASSERT_FALSE(guide.empty()) << it->str();
        bool headed = false;
        for (const auto& h : headings_of(guide)) headed = headed || contains(h, (*it)[2]);
        EXPECT_TRUE(headed) << guide << " has no heading " << (*it)[2];
    }
    EXPECT_GE(found, 1u);
}

// A guide's "request" and "answer" lines are a golden case's input and expect, byte for byte.
TEST(CourseDocuments, WorkedExamplesAreTheGoldenCases) {
    size_t examples = 0;
    for (const auto& row : runner::PARTS) {
        const std::string hint = runner::PartOutcome::hint(row, runner::PartOutcome::NotDeclared);
        const std::string guide = kolu_test::read_file(COURSE / hint.substr(5));
        const std::string golden =
            kolu_test::read_file(COURSE / "tests/golden" / (std::string(row.name) + ".json"));
        EXPECT_FALSE(contains(guide, "{{")) << hint;
        for (const auto& line : kolu_test::lines_of(guide)) {
            for (const char* label : {"    request  ", "    answer   "}) {
                if (line.rfind(label, 0) != 0) continue;
                ++examples;
                const std::string json = line.substr(std::string(label).size());
                const std::string key = std::string(label) == "    request  " ? "\"input\":" : "\"expect\":";
                EXPECT_TRUE(contains(golden, key + json)) << hint << ": " << line;
            }
        }
    }
    EXPECT_GE(examples, 10u);
}

// The kernel's config answer as the protocol document shows it, up to the weights' digest.
TEST(CourseDocuments, TheDocumentedConfigIsTheKernels) {
    const std::string doc = kolu_test::read_file(COURSE / "docs/redevor-protocol.md");
    const size_t at = doc.find("{\"ok\":true,\"config\":");
    ASSERT_NE(at, std::string::npos);
    const std::string shown = doc.substr(at, doc.find("\"weights_sha256\":", at) - at);
    kolu_test::RunOptions o;
    o.cwd = COURSE;
    o.stdin_data = "{\"op\":\"config\"}\n";
    for (const char* v : {"KOLU_MODEL", "KOLU_TOKENIZER", "KOLU_CHILD"}) o.env[v] = std::nullopt;
    auto r = kolu_test::run_tool({"redevor"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(shown, 0), 0u) << "documented: " << shown << "\nkernel:     " << r.out;
}
