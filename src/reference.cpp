// The `reference-part` command: arguments, one request in, one answer out.
#include "reference.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>

#include "cli.hpp"
#include "model_file.hpp"
#include "qent_core/quant.hpp"
#include "qent_core/text.hpp"

namespace transformer_kolu::reference {

namespace json = qent_core::json;
using qent_core::err;
using qent_core::text::debug_quoted;

namespace {

// The order here fixes the codes: from_name maps entry i to code i + 1, and name() maps code c
// back to entry c - 1, leaving code 0 for None. Reordering the entries renumbers every mutation.
constexpr const char* kMutationNames[] = {"no-max-subtraction", "no-eps",
                                          "no-attention-scale", "rotate-half",
                                          "no-ffn-residual",    "causal-leak",
                                          "relu-not-silu",      "softmax-all"};

// Words separated by single spaces, with no leading or trailing space; an empty list gives "".
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

std::string str(size_t n) { return std::to_string(n); }

// ---- Answers -------------------------------------------------------------------------------------

void put_f32s(json::Writer& w, std::span<const float> xs) {
    w.begin_array();
    for (float x : xs) w.f32(x);
    w.end_array();
}

// A one-key object such as {"y":[0.5,0.25]}, with each value written as f32.
std::string list_answer(std::string_view key, std::span<const float> xs) {
    json::Writer w;
    w.begin_object().key(key);
    put_f32s(w, xs);
    w.end_object();
    return w.take();
}

// {"key":[[...],[...]]}, one inner array per row in the same order.
std::string rows_answer(std::string_view key, const Rows& rs) {
    json::Writer w;
    w.begin_object().key(key).begin_array();
    for (const auto& r : rs) put_f32s(w, r);
    w.end_array().end_object();
    return w.take();
}

std::string ids_answer(std::string_view key, std::span<const uint32_t> ids) {
    json::Writer w;
    w.begin_object().key(key).begin_array();
    for (uint32_t id : ids) w.u64(id);
    w.end_array().end_object();
    return w.take();
}

// Gives a pointer into `req`, so it is valid only while the request lives; null when the key is
// absent.
const json::Value* find(const json::Value& req, std::string_view key) {
    auto it = req.find(std::string(key));
    return it == req.end() ? nullptr : &*it;
}

std::string missing(std::string_view key) { return "the input has no \"" + std::string(key) + "\""; }

// A number that rounds to a finite f32.
std::optional<float> finite_f32(const json::Value& v) {
    auto d = json::as_f64(v);
    if (!d) return std::nullopt;
    const float f = static_cast<float>(*d);
    if (!std::isfinite(f)) return std::nullopt;
    return f;
}

std::string not_finite(std::string_view where, const json::Value& v) {
    return std::string(where) + " must be a number (a finite f32), got " + json::to_string(v);
}

// Elements of an array as finite f32s; `where` names the array for element messages.
Result<std::vector<float>> numbers(const json::Value& arr, const std::string& where) {
    // Stops at the first bad element, naming it by index, for example "x[2] must be a number ...".
    std::vector<float> out;
    out.reserve(arr.size());
    for (size_t i = 0; i < arr.size(); ++i) {
        auto f = finite_f32(arr[i]);
        if (!f) return err(not_finite(where + "[" + str(i) + "]", arr[i]));
        out.push_back(*f);
    }
    return out;
}

// Absent means 1.0. Because finite_f32 has already ruled out NaN and infinity, the check below
// only has to refuse zero and negatives.
Result<float> optional_temperature(const json::Value& req) {
    const auto* v = find(req, "temperature");
    if (!v) return 1.0f;
    auto f = finite_f32(*v);
    if (!f) return err(not_finite("temperature", *v));
    if (!(*f > 0.0f))
        return err("\"temperature\" must be a number > 0, got " + qent_core::text::display_f32(*f));
    return *f;
}

// `u` is required and must lie in [0, 1), the same range that Rng::draw produces.
Result<float> required_u(const json::Value& req) {
    const auto* v = find(req, "u");
    if (!v) return err(missing("u"));
    auto f = finite_f32(*v);
    if (!f) return err(not_finite("u", *v));
    if (!(*f >= 0.0f && *f < 1.0f))
        return err("\"u\" must be in [0, 1), got " + qent_core::text::display_f32(*f));
    return *f;
}

// The correct rope turns pairs (i, i+1) of the keys for every even i below kv_dim; an odd kv_dim
// (or dim) leaves a pair without its second value.
std::optional<std::string> rope_unfit(const qent_core::config::Config& cfg, Mutation m) {
    // RotateHalf is exempt from the pairing rule, so that mutation is answered even for odd sizes.
    if (m.code == Mutation::RotateHalf) return std::nullopt;
    // For example dim 6 with kv_dim 3 is refused, because the key's last pair would lack its
    // second value.
    if (cfg.dim % 2 != 0 || cfg.kv_dim() % 2 != 0)
        return "rope turns pairs of values, but this model has dim " + str(cfg.dim) +
               " and kv_dim " + str(cfg.kv_dim()) + " (both must be even)";
    return std::nullopt;
}

// Evaluates `expr` once and returns its error at once; otherwise moves the value into `var`. It
// declares `var_r` alongside `var`, so each name can be used only once per scope.
#define KOLU_TRY(var, expr)                                        \
    auto var##_r = (expr);                                         \
    if (!var##_r) return err(std::move(var##_r).error());          \
    auto var = std::move(var##_r).value()

Result<std::string> softmax_answer(Mutation m, const json::Value& req) {
    KOLU_TRY(x, vector(req, "x", Length::AtLeastOne));
    F32Math{m}.softmax(x);
    return list_answer("y", x);
}

// Parts that need no model (softmax, rmsnorm, attention_head, sample, tokenize) are answered
// before the checkpoint is touched, so a missing or broken model file cannot make them fail.
// Within each part, the request's fields are checked in the order they are read, and the first
// problem is the error returned.
Result<std::string> compute(std::string_view part, Mutation m, const json::Value& req,
                            Weights& weights) {
    const F32Math f{m};
    if (part == "softmax") return softmax_answer(m, req);
    if (part == "rmsnorm") {
        KOLU_TRY(x, vector(req, "x", Length::AtLeastOne));
        KOLU_TRY(g, vector(req, "g", Length::AtLeastOne));
        if (x.size() != g.size())
            return err("x is " + str(x.size()) + " long but g is " + str(g.size()));
        return list_answer("y", f.rmsnorm(x, g));
    }
    if (part == "attention_head") {
        KOLU_TRY(q, vector(req, "q", Length::AtLeastOne));
        // Each key and value row must be as long as q, and there must be one value row for each
        // key row.
        KOLU_TRY(ks, rows(req, "ks", q.size()));
        KOLU_TRY(vs, rows(req, "vs", q.size()));
        if (ks.size() != vs.size())
            return err("ks has " + str(ks.size()) + " rows but vs has " + str(vs.size()));
        return list_answer("y", f.attention_head(q, ks, vs));
    }
    if (part == "sample") {
        KOLU_TRY(logits, vector(req, "logits", Length::AtLeastOne));
        KOLU_TRY(top_k, integer(req, "top_k"));
        // A top_k of 0 would leave nothing to draw from, so it is refused here before temperature
        // and u are read.
        if (top_k == 0) return err("\"top_k\" must be at least 1");
        KOLU_TRY(temperature, optional_temperature(req));
        KOLU_TRY(u, required_u(req));
        // top_k is read as 64 bits; where size_t is narrower, a larger request is clamped to
        // SIZE_MAX rather than wrapped.
        const size_t k = top_k > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(top_k);
        KOLU_TRY(id, f.sample(logits, k, temperature, u));
        json::Writer w;
        w.begin_object().key("id").u64(id).end_object();
        return w.take();
    }
    if (part == "tokenize") {
        const auto* text = find(req, "text");
        if (!text) return err(missing("text"));
        if (!text->is_string()) return err("\"text\" must be a string");
        // The tokenizer is loaded on the first tokenize request; a load failure is returned on
        // this and every later call.
        KOLU_TRY(enc, weights.encoder());
        // Ids and pieces are written as two parallel arrays in that order.
        auto [ids, pieces] = enc->tokens(text->get_ref<const std::string&>());
        json::Writer w;
        w.begin_object().key("ids").begin_array();
        for (uint32_t id : ids) w.u64(id);
        w.end_array().key("pieces").begin_array();
        for (const auto& p : pieces) w.str(p);
        w.end_array().end_object();
        return w.take();
    }

    // The parts below read the model.
    KOLU_TRY(ck, weights.checkpoint());
    const auto& cfg = ck->config();
    if (part == "rope") {
        // The lengths of q and k are checked before the pairing rule, so a wrong length is
        // reported ahead of an odd size.
        KOLU_TRY(q, vector(req, "q", Length::Exactly, cfg.dim));
        KOLU_TRY(k, vector(req, "k", Length::Exactly, cfg.kv_dim()));
        KOLU_TRY(pos, integer(req, "pos"));
        if (auto e = rope_unfit(cfg, m)) return err(*e);
        f.rope(q, k, pos, cfg.head_size(), cfg.kv_dim());
        json::Writer w;
        // Both vectors are rotated in place and written back, "k" first.
        w.begin_object().key("k");
        put_f32s(w, k);
        w.key("q");
        put_f32s(w, q);
        w.end_object();
        return w.take();
    }
    if (part == "mha" || part == "block") {
        KOLU_TRY(l, layer(req, cfg.n_layers));
        KOLU_TRY(xs, rows(req, "xs", cfg.dim));
        // Each of xs's rows takes one position, so more rows than seq_len cannot fit the context.
        if (xs.size() > cfg.seq_len)
            return err(str(xs.size()) + " positions do not fit the " + str(cfg.seq_len) +
                       "-position context");
        if (auto e = rope_unfit(cfg, m)) return err(*e);
        // The layer, the rows and the context check are shared; only the final computation differs
        // between the two parts.
        return rows_answer("ys", part == "mha" ? f.mha(*ck, l, xs) : f.block(*ck, l, xs));
    }
    if (part == "ffn") {
        KOLU_TRY(l, layer(req, cfg.n_layers));
        KOLU_TRY(x, vector(req, "x", Length::Exactly, cfg.dim));
        return list_answer("y", f.ffn(*ck, l, x));
    }
    if (part == "forward") {
        // sequence has already checked the ids against the vocabulary and the context.
        KOLU_TRY(ids, sequence(req, cfg.vocab_size, cfg.seq_len));
        if (auto e = rope_unfit(cfg, m)) return err(*e);
        return list_answer("logits", f.forward(*ck, ids));
    }
    if (part == "generate") {
        KOLU_TRY(ids, sequence(req, cfg.vocab_size, cfg.seq_len));
        KOLU_TRY(max_new, integer(req, "max_new"));
        KOLU_TRY(rng, Rng::from_env());
        if (auto e = rope_unfit(cfg, m)) return err(*e);
        // Randomness comes only from `rng` draws, and the callback given for each uint32_t token
        // does nothing.
        KOLU_TRY(gen, f.generate(*ck, ids, max_new, 1, [&rng] { return rng.draw(); },
                                 [](uint32_t) {}));
        return ids_answer("tokens", gen.ids);
    }
    return err("unknown part " + debug_quoted(part));
}

// ---- Command -------------------------------------------------------------------------------------

int part_mode(const std::string& part, Mutation m) {
    // Nothing is loaded yet: the model and tokenizer are read only if the part asks for them,
    // after stdin has been parsed.
    Weights weights = Weights::from_env();
    auto text = qent_core::text::read_text_fd(0);
    if (!text) {
        cli::print_error("stdin: " + text.error().text());
        return 1;
    }
    // Any JSON value parses here; anything other than an object is refused just below, with exit
    // status 1.
    auto value = json::parse(*text);
    if (!value) {
        cli::print_error("the input is not JSON: " + value.error());
        return 1;
    }
    if (!value->is_object()) {
        cli::print_error("the input must be one JSON object, got " + json::to_string(*value));
        return 1;
    }
    // Errors of the computation are prefixed with the part's name, for example "rmsnorm: x is 3
    // long but g is 4", and exit with 1.
    auto ans = answer(part, m, *value, weights);
    if (!ans) {
        cli::print_error(part + ": " + ans.error());
        return 1;
    }
    const int st = cli::write_stdout(*ans + "\n");
    return st < 0 ? 0 : st;
}

// Runs a part or the story; memory that cannot be had (a request or a model too large for this
// machine) ends it as any other failure of its computation, never with an abort.
template <class F>
int answering_out_of_memory(const std::string& what, F run) {
    // Only std::bad_alloc is caught; any other exception still propagates out of the command.
    try {
        return run();
    } catch (const std::bad_alloc&) {
        cli::print_error(what + ": out of memory");
        return 1;
    }
}

}  // namespace

// ---- Mutation ------------------------------------------------------------------------------------

std::optional<Mutation> Mutation::from_name(std::string_view name) {
    // Exact, case-sensitive match against the eight names; "Causal-Leak" is unknown.
    for (uint8_t i = 0; i < 8; ++i)
        if (name == kMutationNames[i]) return Mutation(static_cast<Code>(i + 1));
    return std::nullopt;
}

std::string Mutation::names() {
    std::string out;
    for (const char* n : kMutationNames) {
        if (!out.empty()) out += ' ';
        out += n;
    }
    return out;
}

std::string_view Mutation::name() const {
    // None has no name and gives an empty view, so callers can test emptiness.
    return code == None ? std::string_view() : std::string_view(kMutationNames[code - 1]);
}

// ---- Rng -----------------------------------------------------------------------------------------

std::optional<uint64_t> parse_u64(std::string_view s) {
    // A single leading '+' is allowed; "+" on its own, "", "-1" and " 7" are refused. The overflow
    // check works before multiplying: with v = 1844674407370955161, a last digit of 5 passes (the
    // maximum 18446744073709551615) while a 6 is refused.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(ch - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

Result<Rng> Rng::from_env() {
    // A set KOLU_SEED wins. It is trimmed first, so an empty or blank value is refused rather than
    // ignored, and the error quotes the value untrimmed.
    if (auto seed = qent_core::text::env_text("KOLU_SEED")) {
        auto v = parse_u64(qent_core::text::trim(*seed));
        if (!v) return err("KOLU_SEED must be an unsigned integer, got " + debug_quoted(*seed));
        return Rng{*v};
    }
    // With no seed, the clock's nanoseconds are XORed with the process id shifted into the upper
    // half. A clock reading before the epoch counts as 0.
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    const uint64_t t = ns < 0 ? 0 : static_cast<uint64_t>(ns);
    return Rng{t ^ (static_cast<uint64_t>(::getpid()) << 32)};
}

float Rng::draw() {
    // The state advances by a fixed step on each call, so a given seed always yields the same
    // sequence.
    state = state + 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    // The top 24 bits of the mixed value, divided by 2^24, give a float in [0, 1): at most
    // 16777215/16777216. 24 bits fit an f32 mantissa exactly, so the division never rounds up to
    // 1.
    return static_cast<float>(z >> 40) / 16777216.0f;
}

// ---- Weights -------------------------------------------------------------------------------------

Weights::Weights(std::string model_path, std::optional<std::string> tokenizer_path)
    : Weights(std::move(model_path), [path = std::move(tokenizer_path)] { return path; }) {}

// Stores only the path and the finder; nothing is read until checkpoint() or encoder() is first
// called.
Weights::Weights(std::string model_path, FindTokenizer find_tokenizer)
    : model_path_(std::move(model_path)), find_tokenizer_(std::move(find_tokenizer)) {}

// The tokenizer is looked for when a part first needs it: most parts never do.
Weights Weights::from_env() { return Weights(transformer_kolu::model_path(), tokenizer_here); }

// One load attempt per Weights object, shared by every later call: each returns either the same
// pointer or the same error text, which is prefixed with the model path.
Result<const Checkpoint*> Weights::checkpoint() {
    if (!ckpt_tried_) {
        ckpt_tried_ = true;
        auto loaded = qent_core::quant::load_q4(model_path_);
        if (loaded)
            ckpt_ = std::make_shared<const Checkpoint>(std::move(loaded->checkpoint));
        else
            ckpt_error_ = model_path_ + ": " + loaded.error().display();
    }
    if (!ckpt_) return err(ckpt_error_);
    return ckpt_.get();
}

// Like checkpoint(): the finder is called once, on the first call, and its result or error is kept
// for good.
Result<const qent_core::encode::Encoder*> Weights::encoder() {
    if (!enc_tried_) {
        enc_tried_ = true;
        auto e = load_encoder(find_tokenizer_());
        if (e)
            enc_ = std::make_shared<const qent_core::encode::Encoder>(std::move(e).value());
        else
            enc_error_ = e.error();
    }
    if (!enc_) return err(enc_error_);
    return enc_.get();
}

// ---- Readers -------------------------------------------------------------------------------------

Result<std::vector<float>> vector(const json::Value& req, std::string_view key, Length rule,
                                  size_t n) {
    // `n` matters only for Length::Exactly; with AtLeastOne any non-empty array passes.
    const auto* v = find(req, key);
    if (!v) return err(missing(key));
    const std::string k(key);
    if (!v->is_array()) return err("\"" + k + "\" must be an array of numbers");
    if (rule == Length::AtLeastOne && v->empty())
        return err("\"" + k + "\" must hold at least one number");
    if (rule == Length::Exactly && v->size() != n)
        return err("\"" + k + "\" has " + str(v->size()) + " numbers, expected " + str(n));
    return numbers(*v, k);
}

// Every row must hold exactly `columns` values; an empty outer array is refused, so the result
// always has at least one row.
Result<Rows> rows(const json::Value& req, std::string_view key, size_t columns) {
    const auto* v = find(req, key);
    if (!v) return err(missing(key));
    const std::string k(key);
    if (!v->is_array() || v->empty()) return err("\"" + k + "\" must be a non-empty array of rows");
    Rows out;
    out.reserve(v->size());
    for (size_t i = 0; i < v->size(); ++i) {
        const auto& row = (*v)[i];
        const std::string where = k + "[" + str(i) + "]";
        if (!row.is_array()) return err(where + " must be an array of numbers");
        if (row.size() != columns)
            return err(where + " has " + str(row.size()) + " numbers, expected " + str(columns));
        KOLU_TRY(r, numbers(row, where));
        out.push_back(std::move(r));
    }
    return out;
}

// The value must pass both is_uint and as_u64; anything else, including a missing key, gives an
// error naming the key.
Result<uint64_t> integer(const json::Value& req, std::string_view key) {
    const auto* v = find(req, key);
    if (!v) return err(missing(key));
    auto u = json::as_u64(*v);
    if (!json::is_uint(*v) || !u) return err("\"" + std::string(key) + "\" must be a non-negative integer");
    return *u;
}

Result<uint64_t> layer(const json::Value& req, size_t n_layers) {
    KOLU_TRY(l, integer(req, "layer"));
    if (l >= n_layers)
        return err("\"layer\" is " + std::to_string(l) + ", but the model's layers are 0 ..= " +
                   str(n_layers - 1));
    return l;
}

// Checks run in a fixed order: element types first, then emptiness, then the context length, then
// the vocabulary range. So 300 valid ids against a 256-position context fail on length, even when
// one id is also out of range.
Result<std::vector<uint32_t>> sequence(const json::Value& req, size_t vocab_size, size_t seq_len) {
    const auto* v = find(req, "tokens");
    if (!v) return err(missing("tokens"));
    if (!v->is_array()) return err("\"tokens\" must be an array of token ids");
    std::vector<uint32_t> ids;
    ids.reserve(v->size());
    for (size_t i = 0; i < v->size(); ++i) {
        const auto& e = (*v)[i];
        auto u = json::as_u64(e);
        // Ids above UINT32_MAX are refused here, before any comparison with the vocabulary.
        if (!json::is_uint(e) || !u || *u > UINT32_MAX)
            return err("tokens[" + str(i) + "] must be a token id, got " + json::to_string(e));
        ids.push_back(static_cast<uint32_t>(*u));
    }
    if (ids.empty()) return err("\"tokens\" must hold at least one token id");
    if (ids.size() > seq_len)
        return err(str(ids.size()) + " positions do not fit the " + str(seq_len) +
                   "-position context");
    for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i] >= vocab_size)
            return err("tokens[" + str(i) + "] is " + str(ids[i]) + ", outside the vocabulary (0 ..= " +
                       str(vocab_size - 1) + ")");
    return ids;
}

// ---- Entry points --------------------------------------------------------------------------------

const std::vector<std::string>& part_names() {
    // The one list of parts: answer() and the argument loop both check names against it, and the
    // usage text is held to it by the tests.
    static const std::vector<std::string> names = {"tokenize", "softmax",        "rmsnorm", "rope",
                                                   "attention_head", "mha",      "ffn",     "block",
                                                   "forward",  "sample",         "generate"};
    return names;
}

// The part and mutation lists are written out; the tests hold them to part_names() and
// Mutation::names().
const char* const kReferencePartUsage =
    "usage: transformer-kolu reference-part [--mutate NAME] <part>\n"
    "       transformer-kolu reference-part [--mutate NAME] story <prompt> [max_new] [k]\n"
    "\n"
    "Internal tooling: an all-f32 implementation of every part of docs/test-contract.md, reading "
    "one\n"
    "JSON object on stdin and writing one on stdout, and of the story script, which prints the "
    "prompt\n"
    "and its continuation as it is decoded. It is what `transformer-kolu test --reference` runs in "
    "order\n"
    "to test itself; participants have no reason to run it, and it refuses to run under "
    "KOLU_CHILD.\n"
    "\n"
    "  part           one of: tokenize softmax rmsnorm rope attention_head mha ffn block forward "
    "sample generate\n"
    "  story          the story script: max_new defaults to 64, k (sample's top_k) to 1; k > 1 "
    "draws\n"
    "                 from KOLU_SEED when it is set, else from the clock\n"
    "  --mutate NAME  answer with one known-wrong variant instead, for the mutation audit:\n"
    "                 no-max-subtraction no-eps no-attention-scale rotate-half no-ffn-residual "
    "causal-leak relu-not-silu softmax-all";

// Unknown names are refused before compute() runs, so no model or tokenizer is loaded for them.
Result<std::string> answer(std::string_view part, Mutation mutation, const json::Value& request,
                           Weights& weights) {
    bool known = false;
    for (const auto& p : part_names()) known = known || p == part;
    if (!known) return err("unknown part " + debug_quoted(part));
    return compute(part, mutation, request, weights);
}

int reference_part(const Args& args) {
    // Any setting of KOLU_CHILD, even an empty one, refuses the command with status 2 before the
    // arguments are looked at.
    if (std::getenv("KOLU_CHILD")) {
        std::string msg =
            "error: reference-part refuses to run under KOLU_CHILD: a program that transformer-kolu "
            "started is calling it, and the reference is not a way to answer a case \xE2\x80\x94 "
            "write the part. (`transformer-kolu test --reference` is the organizer's check, from a "
            "terminal.)\n";
        cli::write_all(2, msg);
        return 2;
    }
    Mutation m;
    std::optional<std::string> part;
    // --mutate may come before or after the part name, and the last one given wins. After "story",
    // the remaining arguments belong to the story and are not scanned here.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") return cli::print_usage(kReferencePartUsage);
        if (a == "--mutate") {
            if (i + 1 == args.size())
                return cli::usage_error("--mutate expects a name", kReferencePartUsage);
            auto mm = Mutation::from_name(args[i + 1]);
            if (!mm)
                return cli::usage_error("unknown mutation " + debug_quoted(args[i + 1]) +
                                            "\n  expected one of: " + Mutation::names(),
                                        kReferencePartUsage);
            m = *mm;
            ++i;
            continue;
        }
        // Checked after --mutate, so any other dash-led argument is an unknown option rather than
        // a part name.
        if (!a.empty() && a[0] == '-')
            return cli::usage_error("unknown option " + debug_quoted(a), kReferencePartUsage);
        if (part)
            return cli::usage_error(
                "reference-part takes one part, got an extra " + debug_quoted(a),
                kReferencePartUsage);
        if (a == "story") {
            // Everything after "story", the prompt and optional counts included, goes to
            // Story::parse, and the story then runs at once.
            std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
            auto story = Story::parse(rest, m);
            if (!story) return cli::usage_error(story.error(), kReferencePartUsage);
            Weights weights = Weights::from_env();
            return answering_out_of_memory("story", [&] { return story->tell(weights); });
        }
        bool known = false;
        for (const auto& p : part_names()) known = known || p == a;
        if (!known)
            return cli::usage_error("unknown part " + debug_quoted(a) +
                                        "\n  expected one of: " + joined(part_names()) + " story",
                                    kReferencePartUsage);
        part = a;
    }
    // Reached when the loop ends with no part, for example with only "--mutate no-eps".
    if (!part) return cli::usage_error("reference-part needs a part name", kReferencePartUsage);
    // Out-of-memory while reading, parsing or computing is reported under the part's name.
    return answering_out_of_memory(*part, [&] { return part_mode(*part, m); });
}

}  // namespace transformer_kolu::reference
