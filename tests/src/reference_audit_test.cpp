// The organizer's self-test end to end: `test --reference` runs the ladder against the tool's own
// reference-part, and `--mutate NAME` makes exactly the cases that the planted mistake touches fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qent_core/json.hpp"
#include "reference.hpp"
#include "support/model_writer.hpp"
#include "support/tmpdir.hpp"

namespace {

namespace ref = transformer_kolu::reference;
using qent_core::json::Value;

// A working copy with a small model (head_size 4, so rotate-half differs from rope) and golden
// cases whose expectations are the reference's own answers.
struct Course {
    // The tool runs with this directory as its working directory, so the model, parts.json and
    // golden files below sit where the run looks for them.
    kolu_test::TempDir dir;
    Course() {
        kolu_test::ModelSpec shape;
        // Width 8 split into two heads of size 4 with one key head (kv_dim 4), a 30-token
        // vocabulary and a 4-position context; rope's q of 8 and k of 4 below match these widths.
        shape.config = {8, 12, 1, 2, 1, 30, 4, true};
        kolu_test::write_q4_file(dir / "model.q4", shape);
        dir.write("kolu/parts.json", "{}");
        ref::Weights w((dir / "model.q4").string(), std::nullopt);
        // The second softmax case [100,0] is the one no-max-subtraction breaks, and the all-zero
        // rmsnorm case is the one no-eps breaks, so those mutations fail 1 of 2 below.
        const std::vector<std::pair<std::string, std::vector<std::string>>> parts = {
            {"softmax", {R"({"x":[1,2,3]})", R"({"x":[100,0]})"}},
            {"rmsnorm", {R"({"x":[0.5,-1,2],"g":[1,2,3]})", R"({"x":[0,0],"g":[1,1]})"}},
            {"rope", {R"({"q":[1,2,3,4,5,6,7,8],"k":[1,0,-1,2],"pos":3})"}},
            {"attention_head", {R"({"q":[4,-2],"ks":[[1,2],[3,-1]],"vs":[[1,0],[0,1]]})"}},
        };
        for (const auto& [part, inputs] : parts) {
            Value cases = Value::array();
            for (size_t i = 0; i < inputs.size(); ++i) {
                Value input = *qent_core::json::parse(inputs[i]);
                // Expectations are the unmutated reference's answers, so the plain ladder passes
                // and a mutation fails exactly the cases whose answers it changes.
                auto answer = ref::answer(part, ref::Mutation{}, input, w);
                EXPECT_TRUE(answer) << part << ": " << answer.error();
                Value c = Value::object();
                c["name"] = part + "_" + std::to_string(i + 1);
                c["input"] = input;
                c["expect"] = *qent_core::json::parse(*answer);
                cases.push_back(c);
            }
            dir.write("tests/golden/" + part + ".json", Value{{"part", part}, {"cases", cases}}.dump());
        }
    }
    // Removing these variables keeps the outer environment from pointing the run at another model,
    // tests, tokenizer or seed, or setting KOLU_CHILD, under which reference-part refuses to run.
    kolu_test::RunResult test(std::vector<std::string> args) const {
        kolu_test::RunOptions o;
        o.cwd = dir.path();
        for (const char* v : {"KOLU_MODEL", "KOLU_TESTS", "KOLU_TOKENIZER", "KOLU_CHILD", "KOLU_SEED"})
            o.env[v] = std::nullopt;
        args.insert(args.begin(), "test");
        return kolu_test::run_tool(args, o);
    }
};

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

TEST(ReferenceAudit, LadderIsGreenAndEachMutationFailsTheCasesItTouches) {
    Course c;
    // Unmutated, both levels must exit 0.
    for (const char* level : {"lv1", "lv2"}) {
        auto r = c.test({"--reference", level});
        EXPECT_EQ(r.status, 0) << level << "\n" << r.out << r.err;
    }
    struct Case {
        const char* mutation;
        const char* level;
        std::vector<std::string> lines;  // every part line of the run, in order
    } cases[] = {
        {"no-eps", "lv1", {"01 softmax ... ok (2/2)", "02 rmsnorm ... FAIL (1/2)"}},
        {"no-max-subtraction", "lv1", {"01 softmax ... FAIL (1/2)", "02 rmsnorm ... ok (2/2)"}},
        {"rotate-half", "lv2", {"03 rope ... FAIL (0/1)", "04 attention_head ... ok (1/1)"}},
        {"no-attention-scale", "lv2", {"03 rope ... ok (1/1)", "04 attention_head ... FAIL (0/1)"}},
        {"softmax-all", "lv2", {"03 rope ... ok (1/1)", "04 attention_head ... ok (1/1)"}},
    };
    for (const auto& k : cases) {
        auto r = c.test({"--reference", "--mutate", k.mutation, k.level});
        // softmax-all touches only sample, which neither level checks, so its run stays green;
        // every other mutation must exit 3.
        const bool green = std::string(k.mutation) == "softmax-all";
        EXPECT_EQ(r.status, green ? 0 : 3) << k.mutation << "\n" << r.out << r.err;
        // The trailing newline pins the end of the line, so extra text after the count would not
        // match.
        for (const auto& line : k.lines) EXPECT_TRUE(has(r.out, line + "\n")) << k.mutation << ": " << line << "\n" << r.out;
    }
    // An underscore instead of a hyphen is not a known name: a usage error with status 2.
    auto bad = c.test({"--reference", "--mutate", "no_eps", "lv1"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(has(bad.err, "unknown mutation \"no_eps\"")) << bad.err;
}

}  // namespace
