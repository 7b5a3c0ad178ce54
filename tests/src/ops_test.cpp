/*
 * Exercises the kernel's request handler on a small model written into a temporary directory. Each
 * request line goes through ops::handle_line against a State built from the loaded Q4 checkpoint
 * and its digest, and the answer is checked as text through to_text or as a JSON value through
 * to_value. The tokenizer tests show that State finds and loads the tokenizer only at the first
 * tokenize request, does so once, and shares the outcome, success or failure, across threads and
 * later requests. The last test sends large embed requests in a child process with a memory
 * ceiling, to show that an oversized answer is refused before it is built.
 */
#include "ops.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "kernel_fixture.hpp"
#include "qent_core/quant.hpp"
#include "support/model_writer.hpp"
#include "support/tmpdir.hpp"

namespace ops = transformer_kolu::ops;
namespace fs = std::filesystem;
using kernel_fixture::fail;

namespace {

// A load failure becomes an exception carrying the loader's display text, so a broken fixture
// stops the test with a readable cause. A tokenizer of nullopt builds a State that has no
// tokenizer path.
std::unique_ptr<ops::State> make_state(const fs::path& model,
                                        std::optional<std::string> tokenizer) {
    auto loaded = qent_core::quant::load_q4(model.string());
    if (!loaded) throw std::runtime_error(loaded.error().display());
    return std::make_unique<ops::State>(std::move(loaded->checkpoint), loaded->digest.get(),
                                        std::move(tokenizer));
}

// Members are initialised in declaration order, so dir exists before the model and tokenizer files
// are written into it.
class OpsTest : public ::testing::Test {
protected:
    kolu_test::TempDir dir;
    kernel_fixture::Model model = kernel_fixture::write_model(dir.path());
    fs::path tokenizer = dir.write("tok.json", kernel_fixture::small_tokenizer());
};

TEST_F(OpsTest, AnswersEveryRequestOfTheTable) {
    auto st = make_state(model.path, tokenizer.string());
    for (const auto& c : kernel_fixture::protocol_cases(model.sha)) {
        // The cases are built from the model's digest so that answers quoting weights_sha256 match
        // this model.
        EXPECT_EQ(ops::to_text(ops::handle_line(*st, c.request)), c.response) << c.request;
    }
}

TEST_F(OpsTest, ValueFormSortsKeysAndWidensF32) {
    auto st = make_state(model.path, tokenizer.string());
    auto text = [&](const std::string& req) {
        return qent_core::json::to_string(ops::to_value(ops::handle_line(*st, req)));
    };
    EXPECT_EQ(text(R"({"op":"weight","name":"layers.0.rms_att"})"),
              R"({"ok":true,"y":[null,null,-0.0,0.10000000149011612]})");
    EXPECT_EQ(text(R"({"op":"embed","tokens":[5],"encoding":"b64"})"),
              R"({"cols":4,"ok":true,"rows":1,"y_b64":"AAAAPwAAgL8AAMA/AAAAwA=="})");
    EXPECT_EQ(text(R"({"op":"config"})"),
              R"({"config":{"dim":4,"hidden_dim":8,"n_heads":2,"n_kv_heads":1,"n_layers":1,)"
              R"("rope_theta":10000.0,"seq_len":3,"shared_classifier":true,"vocab_size":6},)"
              R"("format_version":2,"ok":true,"weights_sha256":")" + model.sha + "\"}");
    EXPECT_EQ(text(R"({"op":"tokenize","text":"ab"})"), R"({"ids":[1,263],"ok":true,"pieces":["<s>"," ab"]})");
    EXPECT_EQ(text(R"({"op":"ping"})"), R"({"ok":true})");
    EXPECT_EQ(text(R"({"op":"embed","token":9})"),
              R"({"error":"token 9 out of range: vocab size is 6","ok":false})");
    // Kinds survive: unsigned integers stay integers.
    auto v = ops::to_value(ops::handle_line(*st, R"({"op":"config"})"));
    EXPECT_TRUE(v["config"]["dim"].is_number_unsigned());
    EXPECT_TRUE(v["config"]["rope_theta"].is_number_float());
}

// Once the first tokenize request has loaded the encoder, removing the file does not change the
// answer, because the State keeps the encoder it loaded.
TEST_F(OpsTest, TokenizerLoadsOnceAndKeepsItsEncoder) {
    auto st = make_state(model.path, tokenizer.string());
    const std::string req = R"({"op":"tokenize","text":"ab"})";
    const std::string want = R"({"ok":true,"ids":[1,263],"pieces":["<s>"," ab"]})";
    EXPECT_EQ(ops::to_text(ops::handle_line(*st, req)), want);
    fs::remove(tokenizer);
    EXPECT_EQ(ops::to_text(ops::handle_line(*st, req)), want);
}

// The path does not exist at the first request. Writing the file afterwards leaves the answer
// byte-for-byte equal to the first failure, so the failed load is kept rather than retried.
TEST_F(OpsTest, FailedTokenizerLoadIsRemembered) {
    fs::path later = dir / "later.json";
    auto st = make_state(model.path, later.string());
    const std::string req = R"({"op":"tokenize","text":"ab"})";
    auto first = ops::to_text(ops::handle_line(*st, req));
    EXPECT_NE(first.find("cannot load the tokenizer: " + later.string() + ": "), std::string::npos)
        << first;
    EXPECT_NE(first.find(" (the tokenizer is KOLU_TOKENIZER when that is set, else "
                         "./model/tokenizer.json)\"}"),
              std::string::npos)
        << first;
    kolu_test::write_file(later, kernel_fixture::small_tokenizer());
    EXPECT_EQ(ops::to_text(ops::handle_line(*st, req)), first);
    // Other ops are unaffected.
    EXPECT_EQ(ops::to_text(ops::handle_line(*st, R"({"op":"ping"})")), R"({"ok":true})");
}

// With no tokenizer path at all, the answer is the fixed no-tokenizer message and no load is
// attempted.
TEST_F(OpsTest, NoTokenizerPathAnswersTheNoTokenizerMessage) {
    auto st = make_state(model.path, std::nullopt);
    EXPECT_EQ(ops::to_text(ops::handle_line(*st, R"({"op":"tokenize","text":"ab"})")),
              fail("no tokenizer: KOLU_TOKENIZER is not set and there is no "
                   "./model/tokenizer.json here (run from the repository root, or set "
                   "KOLU_TOKENIZER to the file's path)"));
}

// The kernel looks for tokenizer.json at its first tokenize request, not at start: a file that
// appears after the start is found, and the search is made once whoever asks.
TEST_F(OpsTest, TokenizerIsLookedForOnceAtTheFirstTokenizeRequest) {
    // The State here receives a callback in place of a path; the callback counts its calls in an
    // atomic because it may run on any of the request threads.
    auto loaded = qent_core::quant::load_q4(model.path);
    ASSERT_TRUE(loaded) << loaded.error().display();
    fs::path later = dir / "later.json";
    std::atomic<int> looked{0};
    ops::State st(std::move(loaded->checkpoint), std::move(loaded->digest), [&] {
        ++looked;
        return std::optional<std::string>(later.string());
    });
    EXPECT_EQ(ops::to_text(ops::handle_line(st, R"({"op":"ping"})")), R"({"ok":true})");
    EXPECT_EQ(ops::to_text(ops::handle_line(st, R"({"op":"config"})")).rfind(R"({"ok":true,)", 0), 0u);
    // Neither ping nor config calls the callback.
    EXPECT_EQ(looked, 0);
    // The file appears only after the State exists, yet the four concurrent first requests below
    // still find it, and the callback runs exactly once.
    kolu_test::write_file(later, kernel_fixture::small_tokenizer());
    std::vector<std::thread> threads;
    std::vector<std::string> got(4);
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = ops::to_text(ops::handle_line(st, R"({"op":"tokenize","text":"ab"})")); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(looked, 1);
    for (const auto& g : got) EXPECT_EQ(g, R"({"ok":true,"ids":[1,263],"pieces":["<s>"," ab"]})");
}

// For both a good path and a missing one, eight threads race on the first tokenize request.
// encoder() returns the same object on each call, its ok() matches whether the file exists, and
// every answer equals the first.
TEST_F(OpsTest, ConcurrentFirstTokenizeRequestsShareOneLoad) {
    for (bool good : {true, false}) {
        auto st = make_state(model.path, good ? tokenizer.string() : (dir / "none.json").string());
        std::vector<std::string> got(8);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < got.size(); ++i) {
            threads.emplace_back([&, i] {
                got[i] = ops::to_text(ops::handle_line(*st, R"({"op":"tokenize","text":"ab"})"));
            });
        }
        for (auto& t : threads) t.join();
        const auto* first = &st->encoder();
        EXPECT_EQ(first, &st->encoder());
        EXPECT_EQ(first->ok(), good);
        for (const auto& g : got) EXPECT_EQ(g, got[0]);
    }
}

// An answer whose text could pass 256 MiB is refused before anything is computed, naming how many
// ids fit; the kernel's memory then stays near the request's size. Measured in a child process.
TEST(OpsBound, AnswerAboveTheBoundIsRefusedWithoutBuildingIt) {
    kolu_test::TempDir dir;
    kolu_test::ModelSpec wide;
    wide.config = {1024, 64, 1, 2, 1, 8, 4, true};
    wide.group_size = 64;
    // Token 7's embedding is all zeros, so even an answer right at the bound is small to write.
    std::string image = kolu_test::write_q4(wide);
    // Every one of the 16 groups of 64 values in token 7's embedding row gets a zero scale, giving
    // the zero embedding that the comment above relies on.
    for (size_t g = 0; g < 1024 / 64; ++g)
        kolu_test::put_f16(image,
                           kolu_test::q4_scale_offset(
                               wide, qent_core::weights::WeightName::tok_embeddings(), 7, g),
                           0);
    auto st = make_state(dir.write("model.q4", image), std::nullopt);
    // Builds an embed request that repeats id 7 n times.
    auto embed = [](size_t n, const char* encoding) {
        std::string req = R"({"op":"embed","encoding":")" + std::string(encoding) + R"(","tokens":[)";
        for (size_t i = 0; i < n; ++i) req += i ? ",7" : "7";
        return req + "]}";
    };
    struct Row {
        size_t ids;
        const char* encoding;
        std::string error;  // empty: answered
        // The child's memory ceiling in KiB, 64 MiB unless a row raises it.
        long max_kib = 64 * 1024;
    } rows[] = {
        {20000, "json",
         "answer too large: 20000 rows of 1024 values could take 312 MiB of text, above the "
         "kernel's 256 MiB limit; ask for at most 16382 ids at a time"},
        {50000, "b64",
         "answer too large: 50000 rows of 1024 values could take 260 MiB of text, above the "
         "kernel's 256 MiB limit; ask for at most 49146 ids at a time"},
        {2, "json", ""},
        // Exactly the number the message advises is answered; one more is refused.
        {16382, "json", "", 512 * 1024},
        {16383, "json",
         "answer too large: 16383 rows of 1024 values could take 256 MiB of text, above the "
         "kernel's 256 MiB limit; ask for at most 16382 ids at a time"},
    };
    // At 16382 ids in JSON the estimated text still fits in 256 MiB, while 16383 does not. Base64
    // text per row is smaller, so 49146 ids fit.
    for (const auto& r : rows) {
        const std::string req = embed(r.ids, r.encoding);
        const int code = kolu_test::in_child_within(r.max_kib, [&] {
            const std::string text = ops::to_text(ops::handle_line(*st, req));
            const std::string want = r.error.empty() ? std::string(R"({"ok":true,"y":[[)")
                                                     : kernel_fixture::fail(r.error);
            // Only the start of the answer is compared, which is enough to tell a success from the
            // exact refusal.
            return text.rfind(want, 0) == 0;
        });
        // in_child_within gives 0 when the lambda returned true, 2 for a wrong answer, and 3 when
        // the child went over max_kib.
        EXPECT_EQ(code, 0) << r.ids << " ids: 2 is a wrong answer, 3 more than " << r.max_kib / 1024
                           << " MiB held at once";
    }
}

}  // namespace
