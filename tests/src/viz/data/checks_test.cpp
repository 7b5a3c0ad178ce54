/*
 * Exercises the verification helpers and the check block that combines them. The pure helpers come
 * first: aim turns logits into a draw u and an id, forward_vs_chain compares a participant's
 * logits with chained ones, story_picks and picks_text turn generated ids into story text, and
 * joined turns a finished thread into a result. The block tests build a fixture model whose
 * participant parts can be edited call by call. They then run checks_block over three story cases
 * and the greedy picks. Finally they read the verify verdicts, the sample probes, the recorded
 * call count and which error ends the block.
 */
#include "viz/data/checks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "blocks_fixture.hpp"
#include "viz/data/steps.hpp"

namespace shared = transformer_kolu::viz::data::shared;
namespace story = transformer_kolu::story;
using blocks_fixture::IDS;
using blocks_fixture::Model;
using qent_core::json::Value;
using CallError = transformer_kolu::viz::parts::CallError;

// Each case's want is the u at the middle of the r-th ranked id's probability segment, rounded to
// six decimals. Six equal logits with k = 5 give five segments of 0.2, so r = 1 covers [0.2, 0.4)
// and u = 0.3. When r is past the ranked ids, the last one is used, so two ids with k = 1 leave
// one segment [0, 1) and u = 0.5. Empty logits or k = 0 give {0.0, 0}.
TEST(Aim, PointsAtTheMiddleOfTheRankedIdsSegment) {
    struct Case {
        std::vector<double> logits;
        size_t k, r;
        shared::Aimed want;
    } cases[] = {
        {{1, 1, 1, 1, 1, 1}, 5, 1, {0.3, 1}},  // five segments of 0.2
        {{0, 3, 1}, 5, 0, {0.0, 1}},           // k beyond n: all three ranked
        {{0, 0}, 1, 7, {0.5, 0}},              // r beyond the ranked ids: the last
        {{0, -100}, 2, 1, {0.999999, 1}},      // rounds to 1, kept below it
        {{}, 5, 1, {0.0, 0}},
        {{2, 1}, 0, 0, {0.0, 0}},
    };
    // Logits {0, 3, 1} put id 1 first with probability 1 / (1 + e^-2 + e^-3), about 0.8438. The
    // middle of its segment is half of that, about 0.4219, computed here and rounded to six
    // decimals in the same way.
    cases[1].want.u = std::round(1e6 * (1.0 / (1 + std::exp(-2.0) + std::exp(-3.0))) * 0.5) / 1e6;
    for (const auto& c : cases) {
        const auto got = shared::aim(c.logits, c.k, c.r);
        EXPECT_EQ(got.id, c.want.id) << c.k << " " << c.r;
        // EXPECT_DOUBLE_EQ allows a few units in the last place, enough for the computed
        // expectation above.
        EXPECT_DOUBLE_EQ(got.u, c.want.u) << c.k << " " << c.r;
    }
}

// The bound for each logit is 0.0002 + 0.01 * |chained|. For chained 0.01 that is 0.0003, so a
// difference of 0.0005 fails; for chained 1.0 it is 0.0102, so the same difference passes. Lengths
// that differ fail, two empty vectors pass, and any NaN or infinite value fails, even -inf against
// -inf.
TEST(ForwardVsChain, BoundIsTwoTenThousandthsPlusOnePercentOfTheChainedLogit) {
    const double inf = std::numeric_limits<double>::infinity();
    const float finf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<double> theirs;
        std::vector<float> chained;
        bool want;
    } cases[] = {
        {{0.0105}, {0.01f}, false},             // 0.0005 over a bound of 0.0003
        {{1.0005}, {1.0f}, true},               // 0.0005 under a bound of 0.0102
        {{-2.0, 5.0401}, {-2.0f, 5.0f}, true},  // 0.0401 under 0.0502
        {{-2.0, 5.06}, {-2.0f, 5.0f}, false},
        {{1.0, 1e39}, {1.0f, 3.0e38f}, false},  // beyond f32: infinite in their f32 copy
        {{1.0}, {1.0f, 2.0f}, false},
        {{}, {}, true},
        {{1.0}, {nan}, false},  // a chain that broke matches nothing
        {{1.0}, {finf}, false},
        {{-inf}, {-finf}, false},
    };
    for (const auto& c : cases) {
        // The streamed value is the case's last expected logit, to tell failing cases apart.
        EXPECT_EQ(shared::forward_vs_chain(c.theirs, c.chained), c.want)
            << (c.theirs.empty() ? 0.0 : c.theirs.back());
    }
}

// Ids 1 and 2 are the begin and end markers in this vocabulary; an id dropped from the end leaves
// inner ids alone, and {2} becomes empty.
TEST(StoryPicks, DropOnlyAFinalBosOrEos) {
    const std::vector<std::vector<uint32_t>> in = {{5, 6, 2}, {5, 6, 1}, {5, 6}, {2}, {}};
    const std::vector<std::vector<uint32_t>> want = {{5, 6}, {5, 6}, {5, 6}, {}, {}};
    for (size_t i = 0; i < in.size(); ++i) {
        auto got = shared::story_picks(in[i]);
        // story_picks returns a range, copied into a vector so it can be compared.
        EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.end()), want[i]) << i;
    }
}

// Pieces are indexed by id: 1 is <s> and 3 is " big". After prev = 1 the first piece loses its
// leading space; after any other prev it keeps it. A piece spelled <0xHH>, with hex digits in
// either case, becomes that raw byte, so ids 5 and 6 join into one UTF-8 character. A piece
// without hex digits stays literal, and id 100 lies past the table and adds nothing.
TEST(PicksText, DecodesBytePiecesAndDropsTheSpaceAfterBos) {
    const std::vector<std::string> pieces = {"<unk>",  "<s>",    "</s>",   " big",   "<0x0A>",
                                             "<0xC3>", "<0xA9>", "<0xZZ>", "<0x0a>", "tree"};
    struct Case {
        uint32_t prev;
        std::vector<uint32_t> picks;
        std::string want;
    } cases[] = {
        {1, {3, 3}, "big big"},          {9, {3}, " big"},
        {1, {4, 3}, "\n big"},           {9, {5, 6}, "\xC3\xA9"},
        {9, {5, 9}, "\xEF\xBF\xBDtree"},  // a lone lead byte becomes U+FFFD
        {9, {7, 8}, "<0xZZ>\n"},         {9, {3, 100, 9}, " bigtree"},  // past the table: nothing
    };
    for (const auto& c : cases) EXPECT_EQ(shared::picks_text(pieces, c.prev, c.picks), c.want);
}

// joined waits on a future. A plain value becomes a success, and an error Result passes through
// with its part. An exception becomes an "app" error whose status puts "the block stopped: "
// before the exception's message.
TEST(Joined, AThreadThatThrowsStopsTheBlock) {
    auto ok = std::async(std::launch::async, [] { return 7; });
    EXPECT_EQ(*shared::joined(ok), 7);
    auto passed = std::async(std::launch::async, [] {
        return qent_core::Result<int, CallError>(qent_core::err(CallError{"forward", {}, "x", {}}));
    });
    EXPECT_EQ(shared::joined(passed).error().part, "forward");
    auto thrown =
        std::async(std::launch::async, []() -> int { throw std::runtime_error("index 9"); });
    EXPECT_EQ(shared::joined(thrown).error(),
              (CallError{"app", {}, "the block stopped: index 9", {}}));
}

namespace {

// Fixture for checks_block: a small model, its recorded parts limited to the declared set, the
// model's 24 greedy picks after IDS, and three story cases.
struct Checked {
    Model m;
    std::unique_ptr<kolu_test::RefParts> parts;
    std::vector<uint32_t> picks;
    std::vector<story::StoryCase> cases;

    explicit Checked(std::set<std::string, std::less<>> declared = kolu_test::RefParts::all_parts())
        : parts(m.parts(std::move(declared))) {
        // The picks keep any final marker; checks_block receives them whole, while the story cases
        // use the trimmed story.
        picks = m.greedy(IDS, 24);
        auto s = shared::story_picks(picks);
        std::vector<uint32_t> story(s.begin(), s.end());
        // Case "other" has a different prompt. "this" is the first case with prompt "p" and
        // expects exactly the text and ids the greedy picks give, so story_text holds. "again"
        // shares that prompt but has a wrong text, and the first test shows it does not count.
        cases = {{"other", "q", "x", {}, 24},
                 {"this", "p", shared::picks_text(m.kernel->display().pieces, IDS.back(), story),
                  story, 24},
                 {"again", "p", "wrong", story, 24}};
    }
    // run always asks about prompt "p" and reads the fixture's current cases, so a test may change
    // cases or parts->edit before calling it.
    shared::Outcome run() { return shared::checks_block(m.ctx(*parts, "p"), cases, IDS, picks); }
};

}  // namespace

// With the unedited reference participant every verdict is true. Each sample probe's answered id
// equals its expected id, and the temperature is written as the JSON text "1.0" rather than 1.
TEST(ChecksBlock, EveryVerdictHoldsForTheReferenceParticipant) {
    Checked c;
    auto out = c.run();
    ASSERT_TRUE(out.ok()) << out.error().status;
    EXPECT_EQ((*out)["verify"], (Value{{"forward_vs_chain", true},
                                       {"generate_agrees", true},
                                       {"sample_probe", true},
                                       {"story_text", true}}));
    const Value& probes = (*out)["sample_probe"];
    // Two probes, with top_k 5 and 40, in that order.
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(probes[0]["top_k"], 5);
    EXPECT_EQ(probes[1]["top_k"], 40);
    for (const auto& p : probes) {
        EXPECT_EQ(p["id"], p["expect"]);
        EXPECT_EQ(p["ok"], true);
        EXPECT_EQ(qent_core::json::to_string(p["temperature"]), "1.0");
    }
    // forward, generate, 6 blocks, one rmsnorm, two samples.
    EXPECT_EQ(c.parts->calls().size(), 11u);
}

// Each case breaks one part's answer while the call itself still succeeds. The block must still
// finish with all four verdicts, and only the matching one false. "forward one logit short" erases
// index 263, the last of the fixture's 264 logits.
TEST(ChecksBlock, EachBrokenPartTurnsOnlyItsOwnVerdictFalse) {
    struct Case {
        const char* what;
        std::string part;
        std::function<void(const Value&, Value&)> breaks;
        const char* verdict;
    } cases[] = {
        // A sample that ignores u: always the largest logit.
        {"sample ignores u", "sample",
         [](const Value& req, Value& a) {
             const auto& l = req["logits"];
             // Takes the index of the largest logit, the first one on ties, whatever u the request
             // carries.
             size_t best = 0;
             for (size_t i = 1; i < l.size(); ++i)
                 if (l[i].get<double>() > l[best].get<double>()) best = i;
             a["id"] = best;
         },
         "sample_probe"},
        {"generate stops short", "generate",
         [](const Value&, Value& a) { a["tokens"].erase(a["tokens"].size() - 1); },
         "generate_agrees"},
        {"generate answers no tokens", "generate",
         [](const Value&, Value& a) { a.erase("tokens"); }, "generate_agrees"},
        {"forward off by a little", "forward",
         [](const Value&, Value& a) {
             // Adding 0.001 + 0.02 * |v| always goes past the bound 0.0002 + 0.01 * |v|, whatever
             // v is.
             const double v = a["logits"][7].get<double>();
             a["logits"][7] = v + 0.001 + 0.02 * std::fabs(v);
         },
         "forward_vs_chain"},
        {"forward one logit short", "forward",
         [](const Value&, Value& a) { a["logits"].erase(263); }, "forward_vs_chain"},
    };
    for (const auto& k : cases) {
        // A fresh fixture for each case keeps one case's edit and recorded calls out of the next.
        Checked c;
        c.parts->edit = [&](std::string_view part, const Value& req,
                            Value& a) -> std::optional<CallError> {
            // The edit runs on every recorded call; returning nullopt keeps the call a success, so
            // only the answer's content is wrong.
            if (part == k.part) k.breaks(req, a);
            return std::nullopt;
        };
        auto out = c.run();
        ASSERT_TRUE(out.ok()) << k.what << ": " << out.error().status;
        // A verdict must be true exactly when its name differs from the broken case's verdict.
        for (const auto& [name, v] : (*out)["verify"].items())
            EXPECT_EQ(v, name != k.verdict) << k.what << ": " << name;
        // Breaking a part never removes a verdict; sample_probe stays present even when it is
        // false.
        EXPECT_EQ((*out)["verify"].size(), 4u) << k.what;
    }
}

// Only the first case with the run's prompt decides story_text: making it expect one more id turns
// story_text false. generate_agrees stays true, so the case's expected ids do not feed that
// verdict.
TEST(ChecksBlock, StoryVerdictFollowsTheFirstCaseWithThisPrompt) {
    Checked c;
    c.cases[1].expect_ids.push_back(9);  // the first case of prompt "p" now expects one id more
    auto out = c.run();
    ASSERT_TRUE(out.ok());
    EXPECT_EQ((*out)["verify"]["story_text"], false);
    EXPECT_EQ((*out)["verify"]["generate_agrees"], true);

    Checked other;
    // Only the case with prompt "q" remains, so no case matches, and the verdict is left out
    // rather than written as false.
    other.cases.erase(other.cases.begin() + 1, other.cases.end());
    auto none = other.run();
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE((*none)["verify"].contains("story_text"));
}

TEST(ChecksBlock, UndeclaredOptionalPartsWriteNoVerdict) {
    // Without generate and sample declared, neither part is called and their verdicts and the
    // sample_probe list are absent. Eight calls remain: one forward, six blocks and one rmsnorm.
    // story_text is still judged, from the picks passed in.
    Checked c({"forward", "block", "rmsnorm", "softmax"});
    auto out = c.run();
    ASSERT_TRUE(out.ok()) << out.error().status;
    EXPECT_EQ(*out, (Value{{"verify", {{"forward_vs_chain", true}, {"story_text", true}}}}));
    EXPECT_EQ(c.parts->calls().size(), 8u);
}

// The top_k 40 probe fails outright, and the top_k 5 probe answers 2^32, one past the largest
// uint32 id. Both become a null id with ok false, and the verdict is false, yet the block itself
// still succeeds.
TEST(ChecksBlock, AFailedProbeIsNullAndFalse) {
    Checked c;
    c.parts->edit = [&](std::string_view part, const Value& req,
                        Value& a) -> std::optional<CallError> {
        if (part == "sample" && req["top_k"] == 40) return CallError{"sample", {}, "died", {}};
        if (part == "sample") a["id"] = 4294967296ull;
        return std::nullopt;
    };
    auto out = c.run();
    ASSERT_TRUE(out.ok());
    EXPECT_EQ((*out)["verify"]["sample_probe"], false);
    for (const auto& p : (*out)["sample_probe"]) {
        EXPECT_TRUE(p["id"].is_null());
        EXPECT_EQ(p["ok"], false);
    }
}

// When both the chain's block calls and the forward fail, the block error is the one returned. A
// forward failure alone ends the block naming forward. A generate failure does not end the block;
// it only turns generate_agrees false.
TEST(ChecksBlock, FailuresGoChainFirstThenForward) {
    struct Case {
        const char* what;
        std::vector<std::string> failing;
        std::string want_part;
    } cases[] = {
        {"block and forward fail", {"block", "forward"}, "block"},
        {"forward fails", {"forward"}, "forward"},
        {"generate fails", {"generate"}, ""},
    };
    for (const auto& k : cases) {
        Checked c;
        c.parts->edit = [&](std::string_view part, const Value&,
                            Value&) -> std::optional<CallError> {
            for (const auto& f : k.failing)
                if (part == f) return CallError{f, {}, "no", {}};
            return std::nullopt;
        };
        auto out = c.run();
        if (k.want_part.empty()) {
            ASSERT_TRUE(out.ok()) << k.what;
            EXPECT_EQ((*out)["verify"]["generate_agrees"], false);
        } else {
            ASSERT_FALSE(out.ok()) << k.what;
            EXPECT_EQ(out.error().part, k.want_part) << k.what;
        }
    }
}

// Dropping the first row leaves ys with 3 rows against 4 rows of xs, one per id of IDS. The size
// check then ends the block with part "block" and the status below.
TEST(ChecksBlock, ABlockAnswerShortOfRowsEndsTheBlockNamingBlock) {
    Checked c;
    c.parts->edit = [&](std::string_view part, const Value&, Value& a) -> std::optional<CallError> {
        if (part == "block") a["ys"].erase(0);
        return std::nullopt;
    };
    auto out = c.run();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().part, "block");
    EXPECT_EQ(out.error().status,
              "the answer does not fit: \"ys\" has 3 rows, expected 4 (one per row of xs)");
}
