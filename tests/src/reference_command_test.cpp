// The reference-part command: argument walk, request reading, every reader message, lazy loading.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "qent_core/json.hpp"
#include "reference.hpp"
#include "support/model_writer.hpp"
#include "support/tmpdir.hpp"

namespace {

using namespace transformer_kolu::reference;
using Env = std::map<std::string, std::optional<std::string>>;

// status stays -1 when the child did not exit normally, for example when a signal ended it.
struct Ran {
    int status = -1;
    std::string out, err;
};

// Runs the command in a forked child with the given input, environment changes and directory,
// its memory capped at `address_space` bytes.
Ran call(const std::vector<std::string>& args, const std::string& input, const Env& env = {},
         const std::optional<std::filesystem::path>& cwd = std::nullopt, rlim_t address_space = RLIM_INFINITY) {
    // A fresh directory per call holds the child's stdin file and receives its stdout and stderr,
    // so runs never see each other's output.
    kolu_test::TempDir io;
    const auto in = io.write("in", input), out = io / "out", err = io / "err";
    // Forking keeps the command's environment changes, chdir, memory cap and exit confined to the
    // child, away from the test process.
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_IGN);
        // The variables the command reads are cleared first, so only the test's own settings
        // apply; an entry holding nullopt in env unsets a variable instead of setting it.
        unsetenv("KOLU_CHILD");
        unsetenv("KOLU_SEED");
        unsetenv("KOLU_MODEL");
        unsetenv("KOLU_TOKENIZER");
        for (const auto& [k, v] : env) {
            if (v)
                setenv(k.c_str(), v->c_str(), 1);
            else
                unsetenv(k.c_str());
        }
        // Exit codes 99 and 98 mark a failed setup, apart from the command's own statuses 0 to 3.
        if (cwd && chdir(cwd->c_str()) != 0) _exit(99);
        const rlimit cap{address_space, address_space};
        // The address-space cap is set only when the caller asks for a finite one; soft and hard
        // limits are the same.
        if (address_space != RLIM_INFINITY && setrlimit(RLIMIT_AS, &cap) != 0) _exit(98);
        int fi = open(in.c_str(), O_RDONLY), fo = open(out.c_str(), O_WRONLY | O_CREAT, 0600),
            fe = open(err.c_str(), O_WRONLY | O_CREAT, 0600);
        dup2(fi, 0);
        dup2(fo, 1);
        dup2(fe, 2);
        // The command's return value becomes the child's exit status, and _exit skips atexit
        // handlers in the forked copy of the test process.
        _exit(transformer_kolu::reference::reference_part(args));
    }
    int st = 0;
    waitpid(pid, &st, 0);
    Ran r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = kolu_test::read_file(out);
    r.err = kolu_test::read_file(err);
    return r;
}

// Same order as Mutation::names(), which UsageText asserts.
const std::string kNames =
    "no-max-subtraction no-eps no-attention-scale rotate-half no-ffn-residual causal-leak "
    "relu-not-silu softmax-all";

TEST(ReferenceArgs, WalkTable) {
    const std::string u = std::string(kReferencePartUsage) + "\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err_first;  // the first line of standard error ("" for none)
    };
    // The walk is left to right: --help stops it with status 0 once reached, but a bad --mutate
    // name read before it is already an error ("bogus" after -h passes, before --help fails).
    // "none" is not a mutation name, parts are case-sensitive, a lone "-" counts as an option, and
    // after story the words are positional, so "--help" there is read as max_new.
    const Case cases[] = {
        {{"--help"}, 0, ""},
        {{"-h", "--mutate", "bogus"}, 0, ""},
        {{"--mutate", "rotate-half", "--help"}, 0, ""},
        {{"--mutate", "none", "--help"}, 2, "error: unknown mutation \"none\""},
        {{"--mutate", "bogus", "--help"}, 2, "error: unknown mutation \"bogus\""},
        {{"--mutate"}, 2, "error: --mutate expects a name"},
        {{}, 2, "error: reference-part needs a part name"},
        {{"--mutate", "no-eps"}, 2, "error: reference-part needs a part name"},
        {{"softmax", "rmsnorm"}, 2, "error: reference-part takes one part, got an extra \"rmsnorm\""},
        {{"softmax", "story"}, 2, "error: reference-part takes one part, got an extra \"story\""},
        {{"-x"}, 2, "error: unknown option \"-x\""},
        {{"softmax", "-"}, 2, "error: unknown option \"-\""},
        {{"Softmax"}, 2, "error: unknown part \"Softmax\""},
        {{"story"}, 2, "error: story needs a prompt (it may be empty: \"\")"},
        {{"story", "a", "5", "0"}, 2, "error: story's k must be at least 1, got \"0\""},
        {{"story", "a", "--help"}, 2,
         "error: story's max_new must be a whole number of tokens, got \"--help\""},
    };
    for (const auto& c : cases) {
        // Stdin is empty; every case ends in help or an argument error before any input is read.
        auto r = call(c.args, "");
        EXPECT_EQ(r.status, c.status) << c.err_first;
        if (c.status == 0) {
            EXPECT_EQ(r.out, u);
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.out, "");
            // Only the first line is fixed here, because some messages carry a second "expected
            // one of" line.
            EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err_first);
            // Message, blank line, usage.
            EXPECT_NE(r.err.find("\n\n" + u), std::string::npos) << c.err_first;
            // Every status-2 error ends with the full usage text.
            EXPECT_EQ(r.err.substr(r.err.size() - u.size()), u);
        }
    }
    // The whole message: error line, an indented list of every mutation name, a blank line, then
    // the usage.
    auto none = call({"--mutate", "none", "--help"}, "");
    EXPECT_EQ(none.err, "error: unknown mutation \"none\"\n  expected one of: " + kNames + "\n\n" + u);
    // The accepted list ends with story, which the usage's part line (checked below) leaves out.
    auto cap = call({"Softmax"}, "");
    EXPECT_EQ(cap.err.substr(0, cap.err.find("\n\n")),
              "error: unknown part \"Softmax\"\n  expected one of: tokenize softmax rmsnorm rope "
              "attention_head mha ffn block forward sample generate story");
}

TEST(ReferenceArgs, UsageText) {
    const std::string u = kReferencePartUsage;
    // Twelve newlines and none at the end: thirteen lines, the last of which holds the mutation
    // names.
    EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 12);
    EXPECT_EQ(u.substr(0, u.find('\n')), "usage: transformer-kolu reference-part [--mutate NAME] <part>");
    EXPECT_NE(u.find("\n  part           one of: tokenize softmax rmsnorm rope attention_head mha ffn "
                     "block forward sample generate\n"),
              std::string::npos);
    // The last line is the mutation names, indented 17 spaces to line up under the option text.
    EXPECT_EQ(u.substr(u.rfind('\n') + 1), "                 " + kNames);
    // The written-out lists are the lists the command accepts.
    std::string parts;
    // part_names() joined with single spaces must appear verbatim as the usage's part line.
    for (const auto& p : part_names()) parts += (parts.empty() ? "" : " ") + p;
    EXPECT_NE(u.find("\n  part           one of: " + parts + "\n"), std::string::npos);
    // Keeps the hand-written kNames above in step with the command's own list.
    EXPECT_EQ(kNames, Mutation::names());
}

// KOLU_CHILD set even to the empty string counts; the refusal comes before --help is handled,
// exits 2, and prints the message alone, with no usage after it.
TEST(ReferenceArgs, RefusesUnderKoluChildEvenForHelp) {
    for (auto args : {std::vector<std::string>{"--help"}, std::vector<std::string>{"softmax"}}) {
        auto r = call(args, "{\"x\":[1]}", {{"KOLU_CHILD", ""}});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "error: reference-part refuses to run under KOLU_CHILD: a program that "
                  "transformer-kolu started is calling it, and the reference is not a way to answer "
                  "a case \xE2\x80\x94 write the part. (`transformer-kolu test --reference` is the "
                  "organizer's check, from a terminal.)\n");
    }
}

// empty_dir has no model or tokenizer; softmax needs neither, so only input reading is exercised.
TEST(ReferenceInput, StdinJsonAndObject) {
    kolu_test::TempDir empty_dir;
    struct Case {
        std::string input;
        int status;
        std::string out, err_prefix;
    };
    // Whitespace around the object is accepted, a second value after it is not JSON, a non-object
    // is echoed in the message, and a bad UTF-8 byte is refused with a stdin message before
    // parsing.
    const Case cases[] = {
        {"{\"x\": [0, 0]}", 0, "{\"y\":[0.5,0.5]}\n", ""},
        {"  \n{\"x\":[0,0]}\n\n", 0, "{\"y\":[0.5,0.5]}\n", ""},
        {"[1]", 1, "", "error: the input must be one JSON object, got [1]\n"},
        {"", 1, "", "error: the input is not JSON: "},
        {"{\"x\":[1]} {}", 1, "", "error: the input is not JSON: "},
        {"{\"x\":[1]}\xFF", 1, "", "error: stdin: stream did not contain valid UTF-8\n"},
        {"{\"x\": []}", 1, "", "error: softmax: \"x\" must hold at least one number\n"},
    };
    for (const auto& c : cases) {
        auto r = call({"softmax"}, c.input, {}, empty_dir.path());
        EXPECT_EQ(r.status, c.status) << c.input;
        EXPECT_EQ(r.out, c.out) << c.input;
        // Only the prefix is fixed; the parser's detail after "not JSON: " is not checked.
        EXPECT_EQ(r.err.substr(0, c.err_prefix.size()), c.err_prefix) << c.input;
        // Status-1 errors are exactly one line, with no usage after them.
        if (c.status == 1) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
        }
    }
}

TEST(ReferenceInput, PartsWithoutFilesAnswerAndOthersNameTheMissingFile) {
    kolu_test::TempDir dir;  // no model.q4, no tokenizer
    // These four parts answer without model.q4 or a tokenizer in the directory.
    const std::pair<std::string, std::string> free[] = {
        {"softmax", R"({"x":[1,2]})"},
        {"rmsnorm", R"({"x":[1,2],"g":[1,1]})"},
        {"attention_head", R"({"q":[1,0],"ks":[[1,0]],"vs":[[2,3]]})"},
        {"sample", R"({"logits":[1,2],"top_k":1,"u":0.5})"},
    };
    for (const auto& [part, req] : free) {
        auto r = call({part}, req, {}, dir.path());
        EXPECT_EQ(r.status, 0) << part << r.err;
    }
    // With one key row the weight is exactly 1, so y is the value row [2,3], written with a
    // decimal point.
    EXPECT_EQ(call({"attention_head"}, R"({"q":[1,0],"ks":[[1,0]],"vs":[[2,3]]})", {}, dir.path()).out,
              "{\"y\":[2.0,3.0]}\n");
    // top_k 1 keeps only the larger logit, id 1, whatever u is.
    EXPECT_EQ(call({"sample"}, R"({"logits":[1,2],"top_k":1,"u":0.5})", {}, dir.path()).out,
              "{\"id\":1}\n");
    // Each of these needs the model and reports the default ./model.q4, which call() leaves in
    // force by unsetting KOLU_MODEL.
    for (const char* part : {"rope", "mha", "ffn", "block", "forward", "generate"}) {
        auto r = call({part}, "{}", {}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("error: ") + part +
                             ": ./model.q4: No such file or directory (os error 2)\n");
    }
    auto tok = call({"tokenize"}, R"({"text":"hi"})", {}, dir.path());
    EXPECT_EQ(tok.status, 1);
    EXPECT_EQ(tok.err,
              "error: tokenize: no tokenizer: KOLU_TOKENIZER is not set and there is no "
              "./model/tokenizer.json here (run from the repository root, or set KOLU_TOKENIZER to "
              "the file's path)\n");
    // An empty KOLU_MODEL is used as an empty path, not replaced by the default, so nothing stands
    // between "rope: " and the next colon.
    auto empty_model = call({"rope"}, "{}", {{"KOLU_MODEL", ""}}, dir.path());
    EXPECT_EQ(empty_model.err.substr(0, 14), "error: rope: :");
    // A set but missing KOLU_TOKENIZER gives a load failure naming the path, not the "no
    // tokenizer" message above.
    auto missing_tok = call({"tokenize"}, R"({"text":"hi"})", {{"KOLU_TOKENIZER", "nope.json"}}, dir.path());
    EXPECT_EQ(missing_tok.status, 1);
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(missing_tok.err.rfind("error: tokenize: cannot load the tokenizer: ", 0), 0u) << missing_tok.err;
    EXPECT_NE(missing_tok.err.find("nope.json: No such file or directory (os error 2) (the tokenizer is "
                                   "KOLU_TOKENIZER when that is set, else ./model/tokenizer.json)\n"),
              std::string::npos)
        << missing_tok.err;
}

// ---- Readers -------------------------------------------------------------------------------------

struct ModelDir {
    kolu_test::TempDir dir;
    qent_core::config::Config cfg{8, 12, 2, 2, 1, 30, 4, true};  // head_size 4, kv_dim 4
    // Writes a model file of the cfg shape into the temporary directory so Weights can load it.
    ModelDir() {
        kolu_test::ModelSpec shape;
        shape.config = cfg;
        kolu_test::write_q4_file(dir / "model.q4", shape);
    }
    // Each call builds a fresh Weights with no tokenizer finder, so nothing loaded is shared
    // between tests.
    Weights weights() const { return Weights((dir / "model.q4").string(), std::nullopt); }
};

// Calls answer() in process; success comes back as "ok " plus the JSON text, failure as the bare
// message without the "error: part: " prefix the command adds.
std::string ask(const std::string& part, const std::string& req, Weights& w,
                Mutation m = Mutation{}) {
    auto v = qent_core::json::parse(req);
    EXPECT_TRUE(v) << req;
    auto a = answer(part, m, *v, w);
    return a ? "ok " + *a : a.error();
}

TEST(ReferenceReaders, EveryMessage) {
    ModelDir md;
    auto w = md.weights();
    struct Case {
        const char* part;
        const char* req;
        const char* want;
    };
    // Widths are checked against the model: 8 for q, rows and x, 4 for k. q is read before k's
    // length is checked, so q[7]="x" is reported although k has only one number. 1e39 and -3.5e38
    // lie beyond the f32 range. pos 1.0 and 1e2 are refused even though their values are whole.
    // 2^32 is not a token id, and the first out-of-range id (30, not 99) is named. u 0.99999999
    // rounds to 1 in f32, so "got 1". layer 2^64-1 is read, then refused by range.
    const Case cases[] = {
        {"softmax", R"({})", "the input has no \"x\""},
        {"softmax", R"({"x":null})", "\"x\" must be an array of numbers"},
        {"softmax", R"({"x":{"a":1}})", "\"x\" must be an array of numbers"},
        {"softmax", R"({"x":[]})", "\"x\" must hold at least one number"},
        {"softmax", R"({"x":[1e39]})", "x[0] must be a number (a finite f32), got 1e39"},
        {"softmax", R"({"x":[1,"a",null]})", "x[1] must be a number (a finite f32), got \"a\""},
        {"softmax", R"({"x":[1,[2]]})", "x[1] must be a number (a finite f32), got [2]"},
        {"softmax", R"({"x":[-3.5e38]})", "x[0] must be a number (a finite f32), got -3.5e38"},
        {"rmsnorm", R"({"x":[1,2],"g":[1]})", "x is 2 long but g is 1"},
        {"rmsnorm", R"({"x":[1]})", "the input has no \"g\""},
        {"rope", R"({"q":[1,2],"k":[1,2,3,4],"pos":0})", "\"q\" has 2 numbers, expected 8"},
        {"rope", R"({"q":[1,2,3,4,5,6,7,8],"k":[1,2,3],"pos":0})", "\"k\" has 3 numbers, expected 4"},
        {"rope", R"({"q":[1,2,3,4,5,6,7,"x"],"k":[1],"pos":0})",
         "q[7] must be a number (a finite f32), got \"x\""},
        {"rope", R"({"q":[1,2,3,4,5,6,7,8],"k":[1,2,3,4],"pos":-1})", "\"pos\" must be a non-negative integer"},
        {"rope", R"({"q":[1,2,3,4,5,6,7,8],"k":[1,2,3,4],"pos":1.0})", "\"pos\" must be a non-negative integer"},
        {"rope", R"({"q":[1,2,3,4,5,6,7,8],"k":[1,2,3,4],"pos":1e2})", "\"pos\" must be a non-negative integer"},
        {"rope", R"({"q":[1,2,3,4,5,6,7,8],"k":[1,2,3,4]})", "the input has no \"pos\""},
        {"attention_head", R"({"q":[1,2],"ks":[],"vs":[]})", "\"ks\" must be a non-empty array of rows"},
        {"attention_head", R"({"q":[1,2],"ks":7,"vs":[]})", "\"ks\" must be a non-empty array of rows"},
        {"attention_head", R"({"q":[1,2],"ks":[[1,2],3],"vs":[]})", "ks[1] must be an array of numbers"},
        {"attention_head", R"({"q":[1,2],"ks":[[1,2],[3]],"vs":[]})", "ks[1] has 1 numbers, expected 2"},
        {"attention_head", R"({"q":[1,2],"ks":[[1,2],[true,1]],"vs":[]})",
         "ks[1][0] must be a number (a finite f32), got true"},
        {"attention_head", R"({"q":[1,2],"ks":[[1,2]],"vs":[[1,2],[3,4]]})", "ks has 1 rows but vs has 2"},
        {"mha", R"({"layer":2,"xs":[]})", "\"layer\" is 2, but the model's layers are 0 ..= 1"},
        {"mha", R"({"layer":"0","xs":[]})", "\"layer\" must be a non-negative integer"},
        {"mha", R"({"layer":0,"xs":[[1,2,3,4,5,6,7,8],[1,2,3,4,5,6,7,8],[1,2,3,4,5,6,7,8],[1,2,3,4,5,6,7,8],[1,2,3,4,5,6,7,8]]})",
         "5 positions do not fit the 4-position context"},
        {"block", R"({"layer":0,"xs":[[1,2,3]]})", "xs[0] has 3 numbers, expected 8"},
        {"ffn", R"({"layer":18446744073709551615,"x":[]})",
         "\"layer\" is 18446744073709551615, but the model's layers are 0 ..= 1"},
        {"ffn", R"({"layer":1,"x":[1]})", "\"x\" has 1 numbers, expected 8"},
        {"forward", R"({"tokens":5})", "\"tokens\" must be an array of token ids"},
        {"forward", R"({"tokens":[1,-1]})", "tokens[1] must be a token id, got -1"},
        {"forward", R"({"tokens":[1,2.0]})", "tokens[1] must be a token id, got 2.0"},
        {"forward", R"({"tokens":[4294967296]})", "tokens[0] must be a token id, got 4294967296"},
        {"forward", R"({"tokens":[]})", "\"tokens\" must hold at least one token id"},
        {"forward", R"({"tokens":[1,1,1,1,1]})", "5 positions do not fit the 4-position context"},
        {"forward", R"({"tokens":[1,30,99]})", "tokens[1] is 30, outside the vocabulary (0 ..= 29)"},
        {"generate", R"({"tokens":[1]})", "the input has no \"max_new\""},
        {"generate", R"({"tokens":[1],"max_new":-2})", "\"max_new\" must be a non-negative integer"},
        {"sample", R"({"logits":[1],"top_k":0,"u":0})", "\"top_k\" must be at least 1"},
        {"sample", R"({"logits":[1],"top_k":1.0,"u":0})", "\"top_k\" must be a non-negative integer"},
        {"sample", R"({"logits":[1],"top_k":1})", "the input has no \"u\""},
        {"sample", R"({"logits":[1],"top_k":1,"u":0.99999999})", "\"u\" must be in [0, 1), got 1"},
        {"sample", R"({"logits":[1],"top_k":1,"u":-0.5})", "\"u\" must be in [0, 1), got -0.5"},
        {"sample", R"({"logits":[1],"top_k":1,"u":"a"})", "u must be a number (a finite f32), got \"a\""},
        {"sample", R"({"logits":[1],"top_k":1,"u":0,"temperature":null})",
         "temperature must be a number (a finite f32), got null"},
        {"sample", R"({"logits":[1],"top_k":1,"u":0,"temperature":0})", "\"temperature\" must be a number > 0, got 0"},
        {"sample", R"({"logits":[1],"top_k":1,"u":0,"temperature":-1e-3})",
         "\"temperature\" must be a number > 0, got -0.001"},
        {"tokenize", R"({"text":5})", "\"text\" must be a string"},
        {"tokenize", R"({})", "the input has no \"text\""},
        {"nonsense", R"({})", "unknown part \"nonsense\""},
    };
    // The case's part and request label any mismatch.
    for (const auto& c : cases) EXPECT_EQ(ask(c.part, c.req, w), c.want) << c.part << " " << c.req;
}

TEST(ReferenceReaders, AnswersAndTheirForm) {
    ModelDir md;
    auto w = md.weights();
    // rope: "k" before "q"; position 0 changes nothing; any 64-bit position is accepted.
    EXPECT_EQ(ask("rope", R"({"q":[1,2,3,4,5,6,7,8],"k":[1,2,3,4],"pos":0})", w),
              "ok {\"k\":[1.0,2.0,3.0,4.0],\"q\":[1.0,2.0,3.0,4.0,5.0,6.0,7.0,8.0]}");
    // pos 2^64-1 is accepted as an integer; only the start of the answer is checked.
    EXPECT_EQ(ask("rope", R"({"q":[1,2,3,4,5,6,7,8],"k":[1,2,3,4],"pos":18446744073709551615})", w).substr(0, 8),
              "ok {\"k\":");
    // top_k 5 keeps all three logits; the walk goes from the largest down with ties in index
    // order, and id 1's probability (about 0.468) already exceeds u 0.4.
    EXPECT_EQ(ask("sample", R"({"logits":[1,3,3],"top_k":5,"u":0.4})", w), "ok {\"id\":1}");
    // At temperature 100 the logits become 0.05 and 0.01, so p(0) is about 0.51 and u 0.9 walks
    // past it to id 1.
    EXPECT_EQ(ask("sample", R"({"logits":[5,1],"top_k":2,"u":0.9,"temperature":100})", w), "ok {\"id\":1}");
    // Without "temperature" the logits are divided by 1: p(1) = 0.731 here, 0.622 at temperature 2.
    EXPECT_EQ(ask("sample", R"({"logits":[0,1],"top_k":2,"u":0.7})", w), "ok {\"id\":1}");
    EXPECT_EQ(ask("sample", R"({"logits":[0,1],"top_k":2,"u":0.7,"temperature":1})", w), "ok {\"id\":1}");
    // At temperature 2 p(1) is 0.622, below u 0.7, so the walk passes it and ends at id 0.
    EXPECT_EQ(ask("sample", R"({"logits":[0,1],"top_k":2,"u":0.7,"temperature":2})", w), "ok {\"id\":0}");
    // max_new 0 gives an empty list; the prompt tokens are not echoed.
    EXPECT_EQ(ask("generate", R"({"tokens":[1,2],"max_new":0})", w), "ok {\"tokens\":[]}");
    const auto fwd = ask("forward", R"({"tokens":[1,2,3]})", w);
    // substr(3) drops the "ok " prefix that ask() adds.
    auto logits = qent_core::json::parse(fwd.substr(3));
    ASSERT_TRUE(logits) << fwd;
    // One logit per vocabulary id: 30.
    EXPECT_EQ((*logits)["logits"].size(), 30u);
    const auto mha = ask("mha", R"({"layer":1,"xs":[[1,2,3,4,5,6,7,8],[0,0,0,0,0,0,0,1]]})", w);
    EXPECT_EQ(mha.substr(0, 11), "ok {\"ys\":[[");
    // A non-finite result is written as null.
    EXPECT_EQ(ask("rmsnorm", R"({"x":[0,0],"g":[1,1]})", w, Mutation::NoEps), "ok {\"y\":[null,null]}");
    // Without the maximum, exp(100) overflows: inf/inf is NaN, written as null, and 1/inf is 0.
    EXPECT_EQ(ask("softmax", R"({"x":[100,0]})", w, Mutation::NoMaxSubtraction), "ok {\"y\":[null,0.0]}");
}

// Which part answers each variant may change, and which it must leave bit for bit alone. The
// inputs make every listed change show (large scores overflow exp without the maximum, tiny x make
// eps matter, head_size 4 makes rotate-half differ, two layers let causal-leak reach forward);
// generate's greedy ids may or may not move, so only its "must not" side is checked.
TEST(ReferenceReaders, EachVariantChangesOnlyItsParts) {
    ModelDir md;
    auto w = md.weights();
    // Three and four rows of width 8; xs4 fills the whole 4-position context.
    const std::string row = "[0.5,-1,0.25,2,-0.75,1.5,0.1,-0.3]", row2 = "[1,0.5,-2,0.25,0.3,-0.1,1.5,-1]";
    const std::string xs = "[" + row + "," + row2 + "," + row + "]";
    const std::string xs4 = "[" + row2 + "," + row + "," + row2 + "," + row + "]";
    const std::vector<std::pair<std::string, std::vector<std::string>>> requests = {
        {"softmax", {R"({"x":[100,0,1]})"}},
        {"rmsnorm", {R"({"x":[0.001,-0.002,0.0005],"g":[1,2,3]})"}},
        {"rope", {R"({"q":[1,2,3,4,5,6,7,8],"k":[1,0,-1,2],"pos":3})"}},
        {"attention_head",
         {R"({"q":[100,0],"ks":[[1,0],[2,0]],"vs":[[1,2],[3,4]]})", R"({"q":[1,0.5],"ks":[[1,0],[2,0]],"vs":[[1,2],[3,4]]})"}},
        {"mha", {"{\"layer\":1,\"xs\":" + xs + "}"}},
        {"ffn", {"{\"layer\":0,\"x\":" + row + "}"}},
        {"block", {"{\"layer\":0,\"xs\":" + xs + "}", "{\"layer\":1,\"xs\":" + xs4 + "}"}},
        {"forward", {R"({"tokens":[1,5,9]})"}},
        {"sample", {R"({"logits":[100,0],"top_k":2,"u":0.5})", R"({"logits":[1,3,3,-2],"top_k":2,"u":0.48})"}},
        {"generate", {R"({"tokens":[1,5],"max_new":3})"}},
    };
    // For each variant, the parts whose answers must change; every other part must come out
    // identical. generate is left out of causal-leak's set, so under that variant its output must
    // not change at all.
    const std::map<std::string, std::set<std::string>> reach = {
        {"no-max-subtraction", {"softmax", "attention_head", "mha", "block", "forward", "sample", "generate"}},
        {"no-eps", {"rmsnorm", "block", "forward", "generate"}},
        {"no-attention-scale", {"attention_head", "mha", "block", "forward", "generate"}},
        {"rotate-half", {"rope", "mha", "block", "forward", "generate"}},
        {"no-ffn-residual", {"block", "forward", "generate"}},
        {"causal-leak", {"mha", "block", "forward"}},
        {"relu-not-silu", {"ffn", "block", "forward", "generate"}},
        {"softmax-all", {"sample"}},
    };
    for (const auto& [name, parts] : reach) {
        const Mutation m = *Mutation::from_name(name);
        for (const auto& [part, reqs] : requests) {
            bool changed = false;
            for (const auto& req : reqs) {
                // Base and variant answers share one Weights, so only the mutation differs between
                // them.
                const auto base = ask(part, req, w), got = ask(part, req, w, m);
                ASSERT_EQ(base.substr(0, 3), "ok ") << part << ": " << base;
                ASSERT_EQ(got.substr(0, 3), "ok ") << name << " " << part << ": " << got;
                // A part counts as changed if any one of its requests gives a different answer.
                changed = changed || got != base;
            }
            if (!parts.count(part)) {
                EXPECT_FALSE(changed) << name << " must leave " << part << " alone";
            } else if (part != "generate") {
                EXPECT_TRUE(changed) << name << " should change " << part;
            }
        }
    }
}

TEST(ReferenceReaders, WeightsLoadOnceAndKeepTheirFailure) {
    kolu_test::TempDir dir;
    // No model file exists yet, so the first part that needs one fails.
    Weights w((dir / "model.q4").string(), std::nullopt);
    const auto first = ask("ffn", R"({"layer":0,"x":[1]})", w);
    // The stored message carries the absolute path given to Weights.
    EXPECT_EQ(first, (dir / "model.q4").string() + ": No such file or directory (os error 2)");
    kolu_test::ModelSpec shape;
    kolu_test::write_q4_file(dir / "model.q4", shape);  // appears too late for this run
    // A different part gets the identical message, so the failed load was kept, not retried.
    EXPECT_EQ(ask("forward", R"({"tokens":[1]})", w), first);
}

// A part looks for tokenizer.json only when it first needs the tokenizer, and once.
TEST(ReferenceReaders, WeightsLookForTheTokenizerOnceWhenFirstNeeded) {
    ModelDir md;
    int looked = 0;
    // The finder counts its calls and reports no tokenizer path.
    Weights w((md.dir / "model.q4").string(), [&] {
        ++looked;
        return std::optional<std::string>();
    });
    // softmax does not need the tokenizer, so the finder is not called.
    EXPECT_EQ(ask("softmax", R"({"x":[1,2]})", w).rfind("ok ", 0), 0u);
    EXPECT_EQ(looked, 0);
    const auto first = ask("tokenize", R"({"text":"hi"})", w);
    EXPECT_EQ(first.rfind("no tokenizer: ", 0), 0u) << first;
    // The second tokenize reuses the first failure; the finder still ran only once.
    EXPECT_EQ(ask("tokenize", R"({"text":"hi"})", w), first);
    EXPECT_EQ(looked, 1);
}

TEST(ReferenceReaders, GenerateSeed) {
    ModelDir md;
    const auto run = [&](std::optional<std::string> seed) {
        // KOLU_MODEL points at the written model, and KOLU_SEED is set only when a seed is given.
        Env env{{"KOLU_MODEL", (md.dir / "model.q4").string()}};
        if (seed) env["KOLU_SEED"] = *seed;
        return call({"generate"}, R"({"tokens":[1,5],"max_new":2})", env, md.dir.path());
    };
    auto bad = run("abc");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "error: generate: KOLU_SEED must be an unsigned integer, got \"abc\"\n");
    EXPECT_EQ(run("").err, "error: generate: KOLU_SEED must be an unsigned integer, got \"\"\n");
    // Surrounding whitespace and a leading plus are accepted here, unlike story's max_new, which
    // refuses " 5".
    EXPECT_EQ(run(" 42\t").status, 0);
    EXPECT_EQ(run("+7").status, 0);
    // 2^64 does not fit an unsigned 64-bit seed.
    EXPECT_EQ(run("18446744073709551616").status, 1);
    EXPECT_EQ(run("1").out, run(std::nullopt).out);  // top_k 1: the draw does not matter
}

// seq_len 2^30 in the header: generate's caches follow the request (tokens + max_new, capped by
// seq_len), and a request that could reach the whole context is answered with an error in 1 GiB.
TEST(ReferenceReaders, GenerateCachesFollowTheRequest) {
    kolu_test::TempDir dir;
    kolu_test::ModelSpec shape;
    // seq_len is 2^30; the other fields match ModelDir.
    shape.config = {8, 12, 2, 2, 1, 30, 1 << 30, true};
    kolu_test::write_q4_file(dir / "model.q4", shape);
    const Env env{{"KOLU_MODEL", (dir / "model.q4").string()}};
    const rlim_t gib = rlim_t(1) << 30;
    // Two prompt tokens plus 3 new ones need caches for 5 positions, which fit easily in 1 GiB.
    auto ok = call({"generate"}, R"({"tokens":[1,5],"max_new":3})", env, dir.path(), gib);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out.rfind("{\"tokens\":[", 0), 0u) << ok.out;
    // With max_new 2^64-1 the positions are capped at seq_len 2^30; 2^30 positions x 2 layers x 4
    // values is over 8 billion values per cache, so allocation fails and is reported instead of
    // the process being killed.
    auto whole = call({"generate"}, R"({"tokens":[1,5],"max_new":18446744073709551615})", env, dir.path(), gib);
    EXPECT_EQ(whole.status, 1);
    EXPECT_EQ(whole.err,
              "error: generate: cannot allocate the key and value caches for 1073741824 positions of this "
              "model (2 layers of 4 values each)\n");
}

TEST(ReferenceReaders, NanLogitsAreAnErrorNotACrash) {
    kolu_test::TempDir dir;
    kolu_test::ModelSpec shape;
    shape.config = {8, 12, 1, 2, 1, 30, 4, true};
    auto m = kolu_test::make_q4_model(shape);
    auto& emb = m.section(qent_core::weights::WeightName::tok_embeddings());
    // Zeroing each scale of token 3's row (row 3 starts at group 3 x groups per row) makes its
    // embedding all zeros.
    for (size_t g = 0; g < 8 / emb.group; ++g) emb.scales[3 * (8 / emb.group) + g] = 0;  // token 3: zeros
    kolu_test::write_file(dir / "model.q4", m.bytes());
    Env env{{"KOLU_MODEL", (dir / "model.q4").string()}};
    // With eps, rmsnorm of a zero row stays finite, so generation succeeds.
    auto ok = call({"generate"}, R"({"tokens":[3],"max_new":1})", env, dir.path());
    EXPECT_EQ(ok.status, 0) << ok.err;
    // Under no-eps the zero row normalises to NaN; generate reports that it cannot sample these
    // logits rather than crashing.
    auto r = call({"--mutate", "no-eps", "generate"}, R"({"tokens":[3],"max_new":1})", env, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // 61 is the length of the fixed prefix.
    EXPECT_EQ(r.err.substr(0, 61), "error: generate: the logits at position 0 cannot be sampled: ");
    // forward does not sample: the NaN logits come back as nulls with status 0.
    auto f = call({"--mutate", "no-eps", "forward"}, R"({"tokens":[3]})", env, dir.path());
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.out.substr(0, 21), "{\"logits\":[null,null,");
}

TEST(ReferenceReaders, OddKeyWidthIsRefusedNotOverrun) {
    // head_size 3 with one key head: kv_dim 3 leaves rope's last key pair without its partner.
    kolu_test::TempDir dir;
    kolu_test::ModelSpec shape;
    // Width 6 over two heads is head_size 3; one key head makes kv_dim 3.
    shape.config = {6, 8, 1, 2, 1, 30, 4, true};
    shape.group_size = 2;
    kolu_test::write_q4_file(dir / "model.q4", shape);
    Weights w((dir / "model.q4").string(), std::nullopt);
    const auto msg = "rope turns pairs of values, but this model has dim 6 and kv_dim 3 (both must be even)";
    EXPECT_EQ(ask("rope", R"({"q":[1,2,3,4,5,6],"k":[1,2,3],"pos":1})", w), msg);
    // forward is refused with rope's message, since it goes through rope.
    EXPECT_EQ(ask("forward", R"({"tokens":[1,2]})", w), msg);
    // The rotate-half variant answers this shape instead of refusing it.
    EXPECT_EQ(ask("rope", R"({"q":[1,2,3,4,5,6],"k":[1,2,3],"pos":1})", w, Mutation::RotateHalf).substr(0, 3),
              "ok ");
    // ffn does not use rope, so the odd key width does not stop it.
    EXPECT_EQ(ask("ffn", R"({"layer":0,"x":[1,2,3,4,5,6]})", w).substr(0, 3), "ok ");
}

}  // namespace
