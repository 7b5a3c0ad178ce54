// The story mode end to end: prompt line, streamed text, seeds, failures and a closed pipe.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>

#include "qent_core/encode.hpp"
#include "qent_core/quant.hpp"
#include "qent_core/text.hpp"
#include "reference.hpp"
#include "support/model_writer.hpp"
#include "support/tmpdir.hpp"
#include "support/tokenizer_writer.hpp"

namespace {

using namespace transformer_kolu::reference;
using Env = std::map<std::string, std::optional<std::string>>;

// status stays -1 when the child did not exit normally, for example when it was killed by a
// signal.
struct Ran {
    int status = -1;
    std::string out, err;
};

// The story in a forked child; with `closed_stdout` its standard output is a pipe nobody reads;
// with `address_space` its memory is capped at that many bytes.
Ran story(const std::vector<std::string>& args, const std::filesystem::path& dir, const Env& env = {},
          bool closed_stdout = false, const std::vector<std::string>& options = {},
          rlim_t address_space = RLIM_INFINITY) {
    kolu_test::TempDir io;
    const auto out = io / "out", err = io / "err";
    int p[2];
    // The pipe is used only with closed_stdout: its read end is closed in both processes, so
    // writes to it find no reader.
    if (pipe(p) != 0) std::abort();
    pid_t pid = fork();
    if (pid == 0) {
        // With SIGPIPE ignored, writing to the unread pipe fails with an error instead of killing
        // the child.
        signal(SIGPIPE, SIG_IGN);
        // Clears the variables that could carry the parent's settings, then points KOLU_MODEL at
        // the directory's model.
        for (const char* k : {"KOLU_CHILD", "KOLU_SEED", "KOLU_TOKENIZER"}) unsetenv(k);
        setenv("KOLU_MODEL", (dir / "model.q4").c_str(), 1);
        // A null value in env unsets the variable; any other value sets it.
        for (const auto& [k, v] : env) v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
        // Exit codes 99 and 98 mark setup failures in the child, before reference_part runs.
        if (chdir(dir.c_str()) != 0) _exit(99);
        const rlimit cap{address_space, address_space};
        // RLIMIT_AS caps the child's total address space, so a large allocation fails inside the
        // child and cannot reach the test process.
        if (address_space != RLIM_INFINITY && setrlimit(RLIMIT_AS, &cap) != 0) _exit(98);
        int fo = closed_stdout ? p[1] : open(out.c_str(), O_WRONLY | O_CREAT, 0600);
        int fe = open(err.c_str(), O_WRONLY | O_CREAT, 0600);
        close(p[0]);
        dup2(fo, 1);
        dup2(fe, 2);
        // Options go before the "story" word and the story arguments go after it.
        std::vector<std::string> all = options;
        all.push_back("story");
        all.insert(all.end(), args.begin(), args.end());
        // _exit ends the child without running the exit handlers of its copy of the test process.
        _exit(reference_part(all));
    }
    // The parent closes both pipe ends, so no process can read what the child writes.
    close(p[0]);
    close(p[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    Ran r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // With the pipe as stdout nothing is saved, so out stays empty.
    if (!closed_stdout) r.out = kolu_test::read_file(out);
    r.err = kolu_test::read_file(err);
    return r;
}

// A model over the writer's tokenizer (ids 0-258, " " at 259, then "a", "b", "ab"); `edit` may
// change the model before it is written.
struct StoryDir {
    kolu_test::TempDir dir;
    kolu_test::TokenizerSpec table;
    StoryDir(size_t vocab = 263, size_t seq = 24, float scale = 0.3f, uint64_t seed = 4,
             qent_core::config::Config shape = {16, 24, 2, 4, 2, 0, 0, true},
             const std::function<void(kolu_test::Q4Model&)>& edit = {}) {
        // Adds "a", "b" and "ab" after the writer's byte pieces and " ", so the pieces number 263
        // and "ab" has id 262.
        table.merges = {{"a", -1.0f}, {"b", -2.0f}, {"ab", 3.0f}};
        std::filesystem::create_directories(dir / "model");
        kolu_test::write_tokenizer_file(dir / "model/tokenizer.json", table);
        kolu_test::ModelSpec model;
        model.config = shape;
        // The vocabulary and context come from the constructor arguments and replace the zeros in
        // the shape.
        model.config.vocab_size = vocab;
        model.config.seq_len = seq;
        model.scale = scale;
        model.seed = seed;
        auto m = kolu_test::make_q4_model(model);
        // The edit runs before the bytes are written, so the story reads the edited model.
        if (edit) edit(m);
        kolu_test::write_file(dir / "model.q4", m.bytes());
    }
    const std::filesystem::path& path() const { return dir.path(); }
};

// What the story must print after the prompt: the decoded bytes of the ids generate keeps.
std::string expected_text(const StoryDir& d, const std::string& prompt, uint64_t max_new, size_t k,
                          uint64_t seed, uint64_t* passes = nullptr) {
    // Rebuilds the story's output in-process from the same model, tokenizer, seed and top-k.
    auto ck = qent_core::quant::load_q4((d.dir / "model.q4").string());
    auto enc = qent_core::encode::Encoder::load((d.dir / "model/tokenizer.json").string());
    auto ids = enc->tokens(prompt).first;
    Rng rng{seed};
    auto g = F32Math{}.generate(ck->checkpoint, ids, max_new, k, [&] { return rng.draw(); },
                                [](uint32_t) {});
    std::string bytes;
    // decode receives the previous id, starting with the prompt's last one.
    uint32_t prev = ids.back();
    for (uint32_t t : g->ids) {
        bytes += enc->tokenizer().decode(prev, t);
        prev = t;
    }
    if (passes) *passes = g->passes;
    return qent_core::text::from_utf8_lossy(bytes);
}

TEST(StoryMode, PrintsPromptThenTheDecodedContinuation) {
    StoryDir d;
    for (uint64_t seed : {1u, 2u, 3u}) {
        uint64_t passes = 0;
        // Top-k 263 covers the whole vocabulary, so every id can be drawn.
        const auto want = expected_text(d, "ab a", 20, 263, seed, &passes);
        auto r = story({"ab a", "20", "263"}, d.path(), {{"KOLU_SEED", std::to_string(seed)}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "ab a" + want + "\n");
        // "ab a" encodes as 5 tokens: <s>, a leading " ", "ab", " " and "a".
        EXPECT_EQ(r.err, "prompt: 5 tokens [\"<s>\",\" \",\"ab\",\" \",\"a\"]\npasses: " + std::to_string(passes) + "\n")
            << r.err;
    }
}

TEST(StoryMode, SeedsAndGreedy) {
    StoryDir d;
    // The seed " 42 " must act like "42", so spaces around the number are accepted.
    const auto a = story({"a", "12", "50"}, d.path(), {{"KOLU_SEED", " 42 "}});
    const auto b = story({"a", "12", "50"}, d.path(), {{"KOLU_SEED", "42"}});
    const auto c = story({"a", "12", "50"}, d.path(), {{"KOLU_SEED", "43"}});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.out, b.out);
    EXPECT_NE(a.out, c.out);
    // With no top-k argument the story is greedy, so different seeds print the same text.
    const auto g1 = story({"a", "12"}, d.path(), {{"KOLU_SEED", "1"}});
    const auto g2 = story({"a", "12"}, d.path(), {{"KOLU_SEED", "99"}});
    EXPECT_EQ(g1.out, g2.out);
    EXPECT_EQ(g1.out, "a" + expected_text(d, "a", 12, 1, 0) + "\n");
}

TEST(StoryMode, EdgesAndFailures) {
    StoryDir d;
    // An empty prompt still holds the <s> token, and asking for 0 new tokens prints only the
    // newline.
    auto empty = story({"", "0"}, d.path());
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "\n");
    EXPECT_EQ(empty.err, "prompt: 1 tokens [\"<s>\"]\npasses: 0\n");

    auto zero = story({"ba", "0"}, d.path());
    EXPECT_EQ(zero.out, "ba\n");
    EXPECT_EQ(zero.err.substr(zero.err.size() - 10), "passes: 0\n");

    auto seed = story({"a"}, d.path(), {{"KOLU_SEED", "abc"}});
    EXPECT_EQ(seed.status, 1);
    EXPECT_EQ(seed.out, "");
    EXPECT_EQ(seed.err, "error: story: KOLU_SEED must be an unsigned integer, got \"abc\"\n");
    EXPECT_EQ(story({"a"}, d.path(), {{"KOLU_SEED", ""}}).status, 1);

    // Thirty q's plus <s> and the leading space make 1 + 1 + 30 = 32 positions, more than the
    // 24-position context.
    auto longp = story({std::string(30, 'q')}, d.path());
    EXPECT_EQ(longp.status, 1);
    EXPECT_EQ(longp.out, "");
    EXPECT_EQ(longp.err, "error: story: 32 positions do not fit the 24-position context\n");

    kolu_test::TempDir nothing;
    // The empty directory has no tokenizer, so the story fails before reading a prompt.
    auto none = story({"a"}, nothing.path());
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err.rfind("error: story: no tokenizer: ", 0), 0u);

    // With stdout unread, the run still exits 0, and stderr stops after the prompt line with no
    // passes line.
    auto closed = story({"a", "5"}, d.path(), {}, true);
    EXPECT_EQ(closed.status, 0);
    EXPECT_EQ(closed.err, "prompt: 3 tokens [\"<s>\",\" \",\"a\"]\n");
}

TEST(StoryMode, SampledIdBeyondTheTokenizerIsAnError) {
    // The model's vocabulary (300) is larger than the tokenizer's 263 pieces.
    StoryDir d(300, 64, 0.1f);
    bool seen = false;
    // Tries up to four seeds until one samples an id the tokenizer cannot decode; a seed that
    // finishes cleanly is skipped.
    for (uint64_t seed = 1; seed <= 4 && !seen; ++seed) {
        auto r = story({"a", "60", "300"}, d.path(), {{"KOLU_SEED", std::to_string(seed)}});
        if (r.status == 0) continue;
        seen = true;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("prompt: 3 tokens", 0), 0u);
        EXPECT_NE(r.err.find("error: story: the model sampled token "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(", but the tokenizer has 263 pieces (0 ..= 262)\n"), std::string::npos);
    }
    EXPECT_TRUE(seen);
}

TEST(StoryMode, NanLogitsEndTheStoryWithAnError) {
    // BOS embeds as all zeros: harmless with eps, NaN through every later position without it.
    StoryDir d(263, 24, 0.3f, 4, {16, 24, 2, 4, 2, 0, 0, true}, [](kolu_test::Q4Model& m) {
        auto& emb = m.section(qent_core::weights::WeightName::tok_embeddings());
        // Row 1 is <s>; zeroing its scales makes its embedding all zeros, as in rigged().
        const size_t groups = 16 / emb.group;
        for (size_t g = 0; g < groups; ++g) emb.scales[1 * groups + g] = 0;
    });
    auto ok = story({"a", "4"}, d.path());
    EXPECT_EQ(ok.status, 0) << ok.err;
    // The mutation is passed as an option before the story arguments.
    auto r = story({"a", "4"}, d.path(), {}, false, {"--mutate", "no-eps"});
    EXPECT_EQ(r.status, 1);
    // The prompt text is printed before any sampling, so it reaches stdout even though the first
    // sample fails at position 2, the prompt's last position.
    EXPECT_EQ(r.out, "a");
    EXPECT_EQ(r.err,
              "prompt: 3 tokens [\"<s>\",\" \",\"a\"]\n"
              "error: story: the logits at position 2 cannot be sampled: logit 0 is NaN, so the "
              "logits cannot be ranked\n");
}

// Each token's text reaches the pipe as soon as it is decoded, not in one piece at the end.
TEST(StoryMode, TextArrivesTokenByToken) {
    // Large enough that a pass takes a noticeable time (about a millisecond).
    StoryDir d(263, 96, 0.3f, 4, {256, 512, 8, 8, 8, 0, 0, true});
    const std::string prompt = "ab";
    uint64_t seed = 0;
    std::string want;
    // Looks for a seed, among 1 to 20, whose run keeps at least 40 ids, so the story makes many
    // separate writes.
    for (uint64_t s = 1; s <= 20 && !seed; ++s) {
        auto ck = qent_core::quant::load_q4((d.dir / "model.q4").string());
        auto enc = qent_core::encode::Encoder::load((d.dir / "model/tokenizer.json").string());
        Rng rng{s};
        auto g = F32Math{}.generate(ck->checkpoint, enc->tokens(prompt).first, 60, 263,
                                    [&] { return rng.draw(); }, [](uint32_t) {});
        if (g->ids.size() < 40) continue;  // a sampled end mark came early
        seed = s;
        want = prompt + expected_text(d, prompt, 60, 263, s) + "\n";
    }
    ASSERT_NE(seed, 0u);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_IGN);
        // KOLU_SEED is set here rather than cleared, and stderr goes to /dev/null, so the pipe
        // carries only the story text.
        for (const char* k : {"KOLU_CHILD", "KOLU_TOKENIZER"}) unsetenv(k);
        setenv("KOLU_MODEL", (d.dir / "model.q4").c_str(), 1);
        setenv("KOLU_SEED", std::to_string(seed).c_str(), 1);
        if (chdir(d.path().c_str()) != 0) _exit(99);
        close(p[0]);
        dup2(p[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        _exit(reference_part({"story", prompt, "60", "263"}));
    }
    close(p[1]);
    std::vector<std::string> chunks;
    char buf[4096];
    // Each read returns what has been written so far and stops at end of file or on an error, so
    // text written in separate pieces usually arrives as separate chunks.
    for (;;) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        chunks.emplace_back(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    std::string all;
    for (const auto& c : chunks) all += c;
    EXPECT_EQ(all, want);
    // Some forty writes a millisecond or more apart: a reader sees many of them separately.
    EXPECT_GE(chunks.size(), 5u) << "the story came in " << chunks.size() << " piece(s)";
}

TEST(StoryMode, TokenizeAnswer) {
    StoryDir d;
    Weights w((d.dir / "model.q4").string(), (d.dir / "model/tokenizer.json").string());
    // "ab" encodes as <s> (1), " " (259) and "ab" (262).
    auto a = answer("tokenize", Mutation{}, *qent_core::json::parse(R"({"text":"ab"})"), w);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, "{\"ids\":[1,259,262],\"pieces\":[\"<s>\",\" \",\"ab\"]}");
}

// A header's seq_len of 2^30 passes the size check. The caches follow what a request can reach
// (prompt + max_new, capped by seq_len), so a short story runs in 1 GiB; a story that could reach
// the whole context asks for more than that and ends with an error, not an abort.
TEST(StoryMode, CachesAreSizedByTheRequestNotTheContext) {
    // A context of 2^30 positions; the 1 GiB address-space cap below is what either run must live
    // within.
    StoryDir d(263, size_t(1) << 30);
    const rlim_t gib = rlim_t(1) << 30;
    const auto short_story = story({"a", "5"}, d.path(), {}, false, {}, gib);
    EXPECT_EQ(short_story.status, 0) << short_story.err;
    EXPECT_EQ(short_story.out, "a" + expected_text(d, "a", 5, 1, 0) + "\n");
    // max_new at 2^64 − 1 lets the request reach the whole context; caches for 2^30 positions × 2
    // layers × 8 values need at least 16 GiB even at one byte per value, far over the 1 GiB cap.
    const auto whole = story({"a", "18446744073709551615"}, d.path(), {}, false, {}, gib);
    EXPECT_EQ(whole.status, 1);
    EXPECT_EQ(whole.out, "a");
    EXPECT_EQ(whole.err,
              "prompt: 3 tokens [\"<s>\",\" \",\"a\"]\n"
              "error: story: cannot allocate the key and value caches for 1073741824 positions of this "
              "model (2 layers of 8 values each)\n");
}

}  // namespace
