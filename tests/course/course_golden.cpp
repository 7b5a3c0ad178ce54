#include "course_golden.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "compare.hpp"
#include "course_mistakes.hpp"
#include "course_symptoms.hpp"
#include "qent_core/json.hpp"
#include "qent_core/math.hpp"
#include "qent_core/parts.hpp"
#include "reference.hpp"
#include "runner.hpp"
#include "runner_run.hpp"
#include "support/guides.hpp"
#include "support/model_writer.hpp"
#include "support/tmpdir.hpp"

namespace kolu_test::course {

namespace fs = std::filesystem;
namespace json = qent_core::json;
namespace ref = transformer_kolu::reference;
using json::Value;

namespace {

// A greedy continuation whose smallest top-two logit gap is below this is not kept as a case: an
// implementation that sums in another order (or in double precision) could pick the runner-up.
constexpr double kComfortableMargin = 1e-2;
// Below this even the fixed story case is reported as fragile.
constexpr double kFragileMargin = 1e-3;
// A temperature case's u stays at least this far from every segment boundary, right or wrong.
constexpr double kTellingGap = 0.02;

// Inputs of the cases, drawn from the seed.
struct Draws {
    SplitMix64 rng;
    double unit() { return double(rng.next() >> 11) * 0x1.0p-53; }
    // Near-normal with unit variance (a sum of four uniforms), free of any maths library.
    double normal() { return (unit() + unit() + unit() + unit() - 2.0) * 1.7320508075688772; }
};

// Inputs carry few digits so that the golden files stay readable: the double nearest to x rounded
// to `digits` decimals, which prints as that short decimal.
double round_to(double x, int digits) {
    const double scale = std::pow(10.0, digits);
    return std::round(x * scale) / scale;
}

// A lower bound shown with six decimals (a gap or margin is "at least" this).
double floor_6(double x) { return std::floor(x * 1e6) / 1e6; }

Value array_of(const std::vector<double>& xs) {
    Value a = Value::array();
    for (double x : xs) a.push_back(x);
    return a;
}

std::vector<double> normals(Draws& d, size_t n, double sigma) {
    std::vector<double> out(n);
    for (double& x : out) x = round_to(d.normal() * sigma, 4);
    return out;
}

Value rows_of(Draws& d, size_t rows, size_t cols, double sigma) {
    Value a = Value::array();
    for (size_t r = 0; r < rows; ++r) a.push_back(array_of(normals(d, cols, sigma)));
    return a;
}

Value ids_of(const std::vector<uint32_t>& ids) {
    Value a = Value::array();
    for (uint32_t id : ids) a.push_back(uint64_t(id));
    return a;
}

struct GoldenCase {
    std::string name;
    Value input, expect;
    std::optional<Value> meta;
};

struct StoryCase {
    std::string name, prompt, text;
    uint64_t max_new = 0;
    std::vector<uint32_t> ids;
    double min_margin = 0.0;
};

// A greedy run with the logit gaps that decided it.
struct Greedy {
    std::vector<uint32_t> ids;
    bool ended = false;  // a sampled begin or end mark stopped it before max_new
    double min_margin = INFINITY;
    size_t step = 0;
    uint32_t runner_up = 0;
    std::string text;
};

class Course {
public:
    Course(const fs::path& dir, uint64_t seed)
        : weights_((dir / "model.q4").string(), (dir / "model" / "tokenizer.json").string()),
          draws_{{seed ^ 0x636f75727365ULL}} {
        auto ck = weights_.checkpoint();
        if (!ck) throw std::runtime_error(ck.error());
        ck_ = *ck;
        auto enc = weights_.encoder();
        if (!enc) throw std::runtime_error(enc.error());
        enc_ = *enc;
    }

    const ref::Checkpoint& checkpoint() const { return *ck_; }
    const qent_core::encode::Encoder& encoder() const { return *enc_; }
    std::vector<uint32_t> encode(const std::string& text) const { return enc_->encode(text, true); }

    qent_core::Result<Value> answer(std::string_view part, const Value& input, ref::Mutation m) {
        auto a = ref::answer(part, m, input, weights_);
        if (!a) return qent_core::err(a.error());
        return json::parse(*a);
    }

    void add(std::string_view part, std::string name, Value input, std::optional<Value> meta = {}) {
        auto a = answer(part, input, {});
        if (!a)
            throw std::runtime_error(std::string(part) + " case " + name + ": " + a.error());
        files_[std::string(part)].push_back({std::move(name), std::move(input), std::move(*a), std::move(meta)});
    }
    void add_case(std::string_view part, GoldenCase c) { files_[std::string(part)].push_back(std::move(c)); }

    const std::map<std::string, std::vector<GoldenCase>>& files() const { return files_; }
    Draws& draws() { return draws_; }

    // The text that `ids` add after `previous`, as the reference story prints it.
    std::string continuation(uint32_t previous, const std::vector<uint32_t>& ids) const {
        const auto& tok = enc_->tokenizer();
        ref::Utf8Hold hold;
        std::string out;
        for (uint32_t t : ids) {
            out += hold.push(tok.decode(previous, t));
            previous = t;
        }
        return out + hold.finish();
    }

    // The reference's greedy continuation, with the gap between the best and second-best logit at
    // every step (forward over the whole context, which is what generate's cache shortcuts).
    Greedy greedy(const std::vector<uint32_t>& prompt, uint64_t max_new) const {
        Greedy g;
        auto gen = ref::F32Math{}.generate(*ck_, prompt, max_new, 1, [] { return 0.0f; },
                                           [](uint32_t) {});
        if (!gen) throw std::runtime_error("generate: " + gen.error());
        g.ids = gen->ids;
        g.ended = max_new > 0 && g.ids.size() < max_new && gen->passes < ck_->config().seq_len;
        std::vector<uint32_t> context = prompt;
        const size_t steps = g.ids.size() + (g.ended ? 1 : 0);
        for (size_t s = 0; s < steps; ++s) {
            auto logits = ref::F32Math{}.forward(*ck_, context);
            auto top = qent_core::parts::sample_top_k(logits.data(), logits.size(), 2);
            const uint32_t chosen = s < g.ids.size() ? g.ids[s] : top[0];
            if (top[0] != chosen)
                throw std::runtime_error("forward and generate disagree at step " + std::to_string(s));
            const double margin = double(logits[top[0]]) - double(logits[top[1]]);
            if (margin < g.min_margin) {
                g.min_margin = margin;
                g.step = s;
                g.runner_up = top[1];
            }
            context.push_back(chosen);
        }
        g.text = continuation(prompt.back(), g.ids);
        return g;
    }

private:
    ref::Weights weights_;
    const ref::Checkpoint* ck_ = nullptr;
    const qent_core::encode::Encoder* enc_ = nullptr;
    Draws draws_;
    std::map<std::string, std::vector<GoldenCase>> files_;
};

// ---- Parts -----------------------------------------------------------------------------------------

void tokenize_cases(Course& c) {
    const std::pair<const char*, const char*> texts[] = {
        {"empty", ""},
        {"big_tree", "There was a big tree with"},
        {"once_upon_a_time", "Once upon a time, there was a little girl named Lily."},
        {"dialogue", "\"Can you help me?\" asked Tom. \"Yes!\" said Mia."},
        {"unknown_word", "The zorblax sang quietly."},
        {"accent_alone", "\xC3\xA9"},
        {"accent_in_word", "The caf\xC3\xA9 was warm."},
        {"emoji", "I love cake \xF0\x9F\x8E\x82 and milk."},
        {"newline_and_digits", "Day 2:\nthe end"},
        {"leading_spaces", "  two spaces"},
    };
    for (const auto& [name, text] : texts) c.add("tokenize", name, Value{{"text", text}});
}

void softmax_cases(Course& c) {
    Draws& d = c.draws();
    c.add("softmax", "one_value", Value{{"x", array_of({3.5})}});
    c.add("softmax", "two_equal", Value{{"x", array_of({0.0, 0.0})}});
    c.add("softmax", "eight_values", Value{{"x", array_of(normals(d, 8, 1.5))}});
    c.add("softmax", "sixty_four_values", Value{{"x", array_of(normals(d, 64, 4.0))}});
    // Beyond exp's f32 range unless the maximum is subtracted first.
    c.add("softmax", "large_values", Value{{"x", array_of({1000.0, 999.0, 998.5, 990.0})}});
    c.add("softmax", "very_negative", Value{{"x", array_of({-200.0, -201.0, -203.5})}});
}

void rmsnorm_cases(Course& c) {
    Draws& d = c.draws();
    auto gains = [&](size_t n) {
        auto g = normals(d, n, 0.1);
        for (double& x : g) x = round_to(1.0 + x, 4);
        return g;
    };
    c.add("rmsnorm", "four_ones", Value{{"x", array_of({1, 1, 1, 1})}, {"g", array_of({1, 1, 1, 1})}});
    c.add("rmsnorm", "dim_288", Value{{"x", array_of(normals(d, 288, 2.0))}, {"g", array_of(gains(288))}});
    // Mean square 1e-8, far below eps: eps decides the scale here.
    std::vector<double> tiny = normals(d, 16, 1.0);
    for (double& x : tiny) x = round_to(x * 1e-4, 8);
    c.add("rmsnorm", "tiny_values", Value{{"x", array_of(tiny)}, {"g", array_of(gains(16))}});
    c.add("rmsnorm", "all_zero", Value{{"x", array_of(std::vector<double>(8, 0.0))}, {"g", array_of(gains(8))}});
    auto neg = gains(6);
    neg[1] = -neg[1];
    neg[4] = -0.5;
    c.add("rmsnorm", "negative_gains", Value{{"x", array_of(normals(d, 6, 3.0))}, {"g", array_of(neg)}});
}

void rope_cases(Course& c) {
    Draws& d = c.draws();
    const size_t dim = c.checkpoint().config().dim, kv = c.checkpoint().config().kv_dim();
    for (uint64_t pos : {0, 1, 7, 100, 255}) {
        Value in{{"q", array_of(normals(d, dim, 1.0))}, {"k", array_of(normals(d, kv, 1.0))}, {"pos", pos}};
        c.add("rope", "pos_" + std::to_string(pos), std::move(in));
    }
}

void attention_cases(Course& c) {
    Draws& d = c.draws();
    const size_t hs = c.checkpoint().config().head_size();
    auto add = [&](const std::string& name, size_t len, size_t rows, double sigma) {
        Value in{{"q", array_of(normals(d, len, sigma))},
                 {"ks", rows_of(d, rows, len, sigma)},
                 {"vs", rows_of(d, rows, len, 1.0)}};
        c.add("attention_head", name, std::move(in));
    };
    add("one_row", hs, 1, 1.0);
    add("three_rows", hs, 3, 1.0);
    add("eight_rows", hs, 8, 1.0);
    add("head_4_five_rows", 4, 5, 1.5);
    // Scores of about 100 after scaling: exp overflows unless the maximum is subtracted.
    Value big{{"q", array_of({10, 10, 10, 10})},
              {"ks", Value::array({array_of({5, 5, 5, 5}), array_of({4.5, 5, 5, 4.5}), array_of({5, 5, 5, 4.75})})},
              {"vs", Value::array({array_of({1, 0, 0, 0}), array_of({0, 1, 0, 0}), array_of({0, 0, 1, 0})})}};
    c.add("attention_head", "large_scores", std::move(big));
}

void layer_cases(Course& c) {
    Draws& d = c.draws();
    const auto& cfg = c.checkpoint().config();
    const uint64_t last = cfg.n_layers - 1;
    for (auto [layer, rows] : {std::pair<uint64_t, size_t>{0, 1}, {0, 4}, {last, 1}, {last, 6}}) {
        Value in{{"layer", layer}, {"xs", rows_of(d, rows, cfg.dim, 1.0)}};
        c.add("mha", "layer_" + std::to_string(layer) + "_rows_" + std::to_string(rows), std::move(in));
    }
    for (uint64_t layer : {uint64_t(0), uint64_t(3), last}) {
        Value in{{"layer", layer}, {"x", array_of(normals(d, cfg.dim, 1.0))}};
        c.add("ffn", "layer_" + std::to_string(layer), std::move(in));
    }
    // The first block sees embeddings (small values, where eps still counts); later ones see a
    // grown residual stream.
    Value embedded = Value::array();
    for (uint32_t id : c.encode("There was a big tree")) {
        auto e = ref::embed(c.checkpoint(), id);
        std::vector<double> row(e.begin(), e.end());
        for (double& x : row) x = round_to(x, 6);
        embedded.push_back(array_of(row));
    }
    c.add("block", "layer_0_one_embedding", Value{{"layer", 0}, {"xs", Value::array({embedded[1]})}});
    c.add("block", "layer_0_embeddings", Value{{"layer", 0}, {"xs", embedded}});
    c.add("block", "layer_" + std::to_string(last) + "_rows_1",
          Value{{"layer", last}, {"xs", rows_of(d, 1, cfg.dim, 3.0)}});
    c.add("block", "layer_" + std::to_string(last) + "_rows_5",
          Value{{"layer", last}, {"xs", rows_of(d, 5, cfg.dim, 3.0)}});
}

void forward_cases(Course& c) {
    const size_t vocab = c.checkpoint().config().vocab_size;
    auto add = [&](const std::string& name, const std::vector<uint32_t>& ids) {
        Value in{{"tokens", ids_of(ids)}};
        auto a = c.answer("forward", in, {});
        if (!a) throw std::runtime_error("forward case " + name + ": " + a.error());
        const Value& logits = (*a)["logits"];
        std::vector<float> l;
        for (const auto& v : logits) l.push_back(float(v.get<double>()));
        auto top = qent_core::parts::sample_top_k(l.data(), l.size(), 5);
        // Values as the answer wrote them (an f32's shortest digits), not widened from f32.
        Value top5 = Value::array();
        for (uint32_t id : top) top5.push_back(Value::array({uint64_t(id), logits[id]}));
        Value probe = Value::array();
        for (uint32_t id : {0u, 1u, 2u, 3u, 100u, 259u, 260u, 1000u, 4321u, 12345u, 20000u, uint32_t(vocab - 1)})
            probe.push_back(Value::array({uint64_t(id), logits[id]}));
        Value expect{{"len", uint64_t(l.size())}, {"argmax", uint64_t(top[0])}, {"top5", top5}, {"probe", probe}};
        c.add_case("forward", {name, std::move(in), std::move(expect), std::nullopt});
    };
    add("bos_only", {1});
    add("big_tree", c.encode("There was a big tree with"));
    add("once_upon_a_time", c.encode("Once upon a time"));
}

// How a sample turns the temperature into the kept ids' probabilities: rightly (the logits divided
// once, before the top-k softmax), and three ways participants get it wrong.
enum class Temper { Right, Ignored, Twice, AfterSoftmax };

// The kept ids' probabilities as the draw explanation computes them (for `Right`).
std::vector<float> kept_probabilities(const std::vector<double>& logits, uint64_t top_k, float t,
                                      Temper how = Temper::Right) {
    std::vector<float> scaled;
    for (double x : logits) {
        float s = float(x);
        if (how == Temper::Right || how == Temper::Twice) s = s / t;
        if (how == Temper::Twice) s = s / t;
        scaled.push_back(s);
    }
    auto kept = qent_core::parts::sample_top_k(scaled.data(), scaled.size(), top_k);
    std::vector<float> p;
    for (uint32_t id : kept) p.push_back(scaled[id]);
    qent_core::math::softmax(p.data(), p.size());
    if (how == Temper::AfterSoftmax)
        for (float& x : p) x = x / t;
    return p;
}

// The kept position whose segment of the running sum holds u (the last one when none does).
size_t position_of(const std::vector<float>& p, double u) {
    float s = 0.0f;
    for (size_t j = 0; j < p.size(); ++j) {
        s = p[j] + s;
        if (double(s) > u) return j;
    }
    return p.size() - 1;
}

// The gap between u and the nearest end of a kept id's segment of the running sum.
double boundary_gap(const std::vector<float>& p, double u) {
    float s = 0.0f;
    double gap = INFINITY;
    for (float x : p) {
        s = x + s;
        gap = std::min(gap, std::fabs(double(s) - u));
    }
    return gap;
}

double boundary_gap(const std::vector<double>& logits, uint64_t top_k, float t, float u) {
    return boundary_gap(kept_probabilities(logits, top_k, t), double(u));
}

// The u in the middle of kept position j's segment.
double middle_of(const std::vector<double>& logits, uint64_t top_k, float t, size_t j) {
    const auto p = kept_probabilities(logits, top_k, t);
    float s = 0.0f;
    for (size_t i = 0; i < j; ++i) s = p[i] + s;
    return round_to(double(s) + double(p[j]) / 2.0, 4);
}

// A u (four decimals) at which every mishandled temperature picks another id than the right one,
// as far as it can be from every segment boundary of all four ways; 0 gap when there is none.
std::pair<double, double> telling_u(const std::vector<double>& logits, uint64_t top_k, float t) {
    const auto right = kept_probabilities(logits, top_k, t);
    const std::vector<float> wrong[] = {kept_probabilities(logits, top_k, t, Temper::Ignored),
                                        kept_probabilities(logits, top_k, t, Temper::Twice),
                                        kept_probabilities(logits, top_k, t, Temper::AfterSoftmax)};
    double best_u = 0.0, best_gap = 0.0;
    for (int i = 1; i < 10000; ++i) {
        const double u = i * 1e-4;
        const size_t pos = position_of(right, u);
        double gap = boundary_gap(right, u);
        for (const auto& w : wrong) {
            if (position_of(w, u) == pos) gap = 0.0;
            gap = std::min(gap, boundary_gap(w, u));
        }
        if (gap > best_gap) {
            best_gap = gap;
            best_u = round_to(u, 4);
        }
    }
    return {best_u, best_gap};
}

void sample_cases(Course& c) {
    Draws& d = c.draws();
    auto add = [&](const std::string& name, const std::vector<double>& logits, uint64_t top_k,
                   std::optional<double> temperature, double u) {
        Value in{{"logits", array_of(logits)}, {"top_k", top_k}, {"u", u}};
        if (temperature) in["temperature"] = *temperature;
        const float t = float(temperature.value_or(1.0));
        c.add("sample", name, std::move(in),
              Value{{"min_boundary_gap", floor_6(boundary_gap(logits, top_k, t, float(u)))}});
    };
    auto at = [&](const std::string& name, const std::vector<double>& logits, uint64_t top_k,
                  std::optional<double> temperature, size_t position) {
        add(name, logits, top_k, temperature,
            middle_of(logits, top_k, float(temperature.value_or(1.0)), position));
    };
    add("greedy_top_k_1", normals(d, 12, 2.0), 1, std::nullopt, 0.7);
    add("tie_top_k_1", {0.25, 1.5, 1.5, -0.5, 1.0}, 1, std::nullopt, 0.5);
    const std::vector<double> tied{1.0, 3.0, 3.0, 0.0};
    add("tie_first_of_two", tied, 2, std::nullopt, 0.25);
    add("tie_second_of_two", tied, 2, std::nullopt, 0.75);
    // Ignoring the temperature, dividing by it twice, or dividing the kept probabilities by it
    // each pick another id here; logits are drawn until u can sit well inside every segment.
    auto telling = [&](const std::string& name, uint64_t top_k, double temperature) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto logits = normals(d, 20, 1.5);
            const auto [u, gap] = telling_u(logits, top_k, float(temperature));
            if (gap >= kTellingGap) return add(name, logits, top_k, temperature, u);
        }
        throw std::runtime_error("sample case " + name + ": no logits tell the temperature mistakes apart");
    };
    telling("top_k_3_temperature_0.7", 3, 0.7);
    telling("top_k_5_temperature_1.5", 5, 1.5);
    at("top_k_40_of_64", normals(d, 64, 1.0), 40, 1.0, 17);
    at("top_k_above_count", normals(d, 6, 1.0), 50, std::nullopt, 5);
    add("u_zero", normals(d, 10, 1.0), 4, std::nullopt, 0.0);
    // exp(100) overflows unless the maximum is subtracted.
    add("large_logits", {100.0, 99.5, 98.0, 90.0, 60.0}, 3, std::nullopt, 0.3);
    // Kept probabilities 0.55 and 0.45 once renormalised over the two kept ids; about 0.24 and 0.20
    // as shares of all eight.
    add("cut_off_mass", {2.0, 1.8, 1.5, 1.4, 1.2, 1.0, 0.5, 0.0}, 2, std::nullopt, 0.4);
}

Value greedy_meta(const Greedy& g) {
    Value meta{{"text", g.text}};
    if (std::isfinite(g.min_margin)) {
        meta["min_margin"] = floor_6(g.min_margin);
        meta["margin_step"] = uint64_t(g.step);
        meta["margin_runner_up"] = uint64_t(g.runner_up);
    }
    if (g.ended) meta["stopped_on"] = "</s>";
    return meta;
}

struct Prompt {
    const char* name;
    const char* text;
    uint64_t max_new;
};

// Keeps the first candidates whose greedy margins are comfortable and that stop the way asked
// (on max_new, or on their own at the end mark), at most `want` of them.
void greedy_cases(Course& c, std::span<const Prompt> candidates, bool ends, size_t want,
                  std::ostream& out) {
    size_t kept = 0;
    for (const auto& p : candidates) {
        if (kept == want) break;
        const auto ids = c.encode(p.text);
        Greedy g = c.greedy(ids, p.max_new);
        if (g.min_margin < kComfortableMargin || g.ended != ends) {
            out << "  generate: skipped " << p.name << " (min margin " << g.min_margin
                << (g.ended ? ", ends on its own" : ", runs to max_new") << ")\n";
            continue;
        }
        Value in{{"tokens", ids_of(ids)}, {"max_new", p.max_new}};
        Value expect{{"tokens", ids_of(g.ids)}};
        c.add_case("generate", {p.name, std::move(in), std::move(expect), greedy_meta(g)});
        ++kept;
    }
    if (kept < want)
        out << "  generate: " << kept << " of " << want << " cases"
            << (ends ? " that end on their own" : "") << " found\n";
}

void generate_cases(Course& c, std::ostream& out) {
    {
        const auto ids = c.encode("Once upon a time");
        Value in{{"tokens", ids_of(ids)}, {"max_new", 0}};
        c.add("generate", "max_new_0", std::move(in), Value{{"text", ""}});
    }
    const Prompt to_max_new[] = {
        {"bos_only_5", "", 5},
        {"one_new_token", "The little cat", 1},
        {"big_tree_12", "There was a big tree with", 12},
        {"lily_park_10", "Lily went to the park", 10},
        {"dog_ball_8", "The dog found a red ball", 8},
        {"sun_sky_8", "The sun was bright in the sky", 8},
    };
    greedy_cases(c, to_max_new, false, 4, out);
    // The end mark is sampled but not kept: the answer stops short of max_new.
    const Prompt to_end[] = {
        {"once_upon_ends", "Once upon a time", 24},
        {"tom_ends", "Tom and Sue went home", 24},
        {"bird_ends", "A little bird sang a song", 24},
        {"king_ends", "The king had a big castle", 24},
        {"rain_ends", "It was a cold day and the rain", 24},
    };
    greedy_cases(c, to_end, true, 1, out);
}

std::vector<StoryCase> story_cases(Course& c, std::ostream& out) {
    std::vector<StoryCase> cases;
    auto make = [&](const Prompt& p) {
        Greedy g = c.greedy(c.encode(p.text), p.max_new);
        return StoryCase{p.name, p.text, g.text, p.max_new, g.ids, g.min_margin};
    };
    cases.push_back(make({"big_tree_24", "There was a big tree with", 24}));
    if (cases[0].min_margin < kFragileMargin)
        out << "  warning: big_tree_24 has a min margin of " << cases[0].min_margin
            << "; another seed gives a sturdier story\n";
    const Prompt more[] = {
        {"once_upon_16", "Once upon a time", 16},
        {"lily_happy_12", "Lily was very happy because", 12},
        {"dog_park_12", "The dog ran to the park", 12},
        {"cake_10", "Mom made a big cake", 10},
    };
    for (const auto& p : more) {
        if (cases.size() == 3) break;
        StoryCase s = make(p);
        if (s.min_margin < kComfortableMargin) {
            out << "  story: skipped " << p.name << " (min margin " << s.min_margin << ")\n";
            continue;
        }
        cases.push_back(std::move(s));
    }
    return cases;
}

// ---- Files -----------------------------------------------------------------------------------------

Value case_value(const GoldenCase& c) {
    Value v{{"name", c.name}, {"input", c.input}, {"expect", c.expect}};
    if (c.meta) v["meta"] = *c.meta;
    return v;
}

// One case a line, so that the files read and diff well.
std::string golden_text(std::string_view part, const std::vector<GoldenCase>& cases) {
    std::string s = "{\"part\":";
    json::write_string(s, part);
    s += ",\"cases\":[\n";
    for (size_t i = 0; i < cases.size(); ++i) {
        s += json::to_string(case_value(cases[i]));
        s += i + 1 < cases.size() ? ",\n" : "\n";
    }
    return s + "]}\n";
}

std::string story_text(const std::vector<StoryCase>& cases) {
    std::string s = "{\"cases\":[\n";
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        Value v{{"name", c.name},
                {"input", {{"prompt", c.prompt}, {"max_new", c.max_new}}},
                {"expect", {{"text", c.text}}},
                {"meta", {{"expect_ids", ids_of(c.ids)}, {"min_margin", floor_6(c.min_margin)}}}};
        s += json::to_string(v);
        s += i + 1 < cases.size() ? ",\n" : "\n";
    }
    return s + "]}\n";
}

// ---- Documents -------------------------------------------------------------------------------------

// The participant's documents, kept beside this generator in the same layout as in a course.
const fs::path kDocuments = fs::path(KOLU_TEST_SOURCE_DIR) / "course" / "documents";

std::vector<std::string> words_of(std::string_view s) {
    std::vector<std::string> out;
    std::string w;
    for (char ch : s) {
        if (ch == ' ') {
            if (!w.empty()) out.push_back(std::move(w));
            w.clear();
        } else {
            w += ch;
        }
    }
    if (!w.empty()) out.push_back(std::move(w));
    return out;
}

// The value of one placeholder, taken from the cases just written:
//   input PART CASE [KEY [N]] the case's request (CASE: a name, or @N for the N-th from 0), one
//                             key of it, or the first N values of a key (of its first row)
//   expect PART CASE [KEY [N]] likewise for the expected answer
//   meta PART CASE KEY        one fact of the case's meta
//   story CASE prompt|text    a story case's prompt or expected continuation
//   model KEY                 a size of the course's model (dim, head_size, kv_dim, ...)
std::string placeholder(const Value& model, const std::map<std::string, std::vector<GoldenCase>>& files,
                        const std::vector<StoryCase>& stories, std::string_view what) {
    const auto w = words_of(what);
    auto fail = [&]() -> std::string {
        throw std::runtime_error("documents: bad placeholder {{" + std::string(what) + "}}");
    };
    if (w.size() == 2 && w[0] == "model" && model.contains(w[1])) return json::to_string(model[w[1]]);
    if (w.size() == 3 && w[0] == "story") {
        for (const auto& s : stories)
            if (s.name == w[1]) {
                if (w[2] == "prompt") return s.prompt;
                if (w[2] == "text") return s.text;
            }
        return fail();
    }
    if (w.size() < 3) return fail();
    auto part = files.find(w[1]);
    if (part == files.end()) return fail();
    // A case by name, or by position as @N (counted from 0) where names depend on the seed.
    const GoldenCase* gc = nullptr;
    if (w[2].size() > 1 && w[2][0] == '@') {
        const size_t n = std::stoul(w[2].substr(1));
        if (n < part->second.size()) gc = &part->second[n];
    }
    for (const auto& c : part->second)
        if (c.name == w[2]) gc = &c;
    if (!gc) return fail();
    if (w[0] == "meta" && w.size() == 4 && gc->meta && gc->meta->contains(w[3]))
        return json::to_string((*gc->meta)[w[3]]);
    if (w[0] != "input" && w[0] != "expect") return fail();
    const Value& v = w[0] == "input" ? gc->input : gc->expect;
    if (w.size() == 3) return json::to_string(v);
    if (w.size() < 4 || w.size() > 5 || !v.contains(w[3])) return fail();
    if (w.size() == 4) return json::to_string(v[w[3]]);
    const Value* list = &v[w[3]];
    if (list->is_array() && !list->empty() && (*list)[0].is_array()) list = &(*list)[0];
    if (!list->is_array()) return fail();
    Value head = Value::array();
    const size_t n = std::stoul(w[4]);
    for (size_t i = 0; i < n && i < list->size(); ++i) head.push_back((*list)[i]);
    return json::to_string(head);
}

// Copies every document into the course, each {{placeholder}} replaced by its value.
void write_documents(const fs::path& dir, const ref::Checkpoint& ck,
                     const std::map<std::string, std::vector<GoldenCase>>& files,
                     const std::vector<StoryCase>& stories, std::ostream& out) {
    const auto& cfg = ck.config();
    const Value model{{"dim", cfg.dim},           {"hidden_dim", cfg.hidden_dim}, {"n_layers", cfg.n_layers},
                      {"last_layer", cfg.n_layers - 1}, {"n_heads", cfg.n_heads}, {"n_kv_heads", cfg.n_kv_heads},
                      {"vocab_size", cfg.vocab_size}, {"last_id", cfg.vocab_size - 1}, {"seq_len", cfg.seq_len},
                      {"head_size", cfg.head_size()}, {"kv_dim", cfg.kv_dim()}};
    size_t count = 0;
    for (const auto& e : fs::recursive_directory_iterator(kDocuments)) {
        if (!e.is_regular_file()) continue;
        const std::string text = read_file(e.path());
        std::string doc;
        size_t at = 0;
        for (size_t open; (open = text.find("{{", at)) != std::string::npos;) {
            const size_t close = text.find("}}", open);
            if (close == std::string::npos)
                throw std::runtime_error("documents: unclosed {{ in " + e.path().string());
            doc += text.substr(at, open - at);
            doc += placeholder(model, files, stories, std::string_view(text).substr(open + 2, close - open - 2));
            at = close + 2;
        }
        doc += text.substr(at);
        const fs::path target = dir / fs::relative(e.path(), kDocuments);
        fs::create_directories(target.parent_path());
        write_file(target, doc);
        ++count;
    }
    out << "  documents: " << count << " files\n";
}

// ---- Audit -----------------------------------------------------------------------------------------

// Judges every case against each variant; returns how many variants no case notices.
int audit(Course& c, std::ostream& out) {
    int unnoticed = 0;
    for (uint8_t code = 1; code <= 8; ++code) {
        const ref::Mutation m{ref::Mutation::Code(code)};
        std::string line;
        for (const auto& part : transformer_kolu::runner::PARTS) {
            auto it = c.files().find(std::string(part.name));
            if (it == c.files().end()) continue;
            size_t failed = 0;
            for (const auto& gc : it->second) {
                auto a = c.answer(part.name, gc.input, m);
                if (!a || transformer_kolu::compare::compare_case(part.tolerance, gc.input, gc.expect,
                                                                  gc.meta, *a))
                    ++failed;
            }
            if (failed)
                line += " " + std::string(part.name) + " " + std::to_string(failed) + "/" +
                        std::to_string(it->second.size());
        }
        if (line.empty()) {
            line = " nothing";
            ++unnoticed;
        }
        out << "  " << m.name() << ":" << line << "\n";
    }
    return unnoticed;
}

// The headline symptom (a row's first quote) of the part's guide that shows the NEXT line's account
// or the headline of a failing case's report (report_texts), if any.
std::optional<std::string> symptom_shown(const fs::path& dir,
                                         const transformer_kolu::runner::Part& part,
                                         const std::vector<std::string>& report) {
    using transformer_kolu::runner::PartOutcome;
    const std::string read = PartOutcome::hint(part, PartOutcome::NotDeclared);  // "read PATH"
    for (const auto& row : quoted_symptoms(read_file(dir / read.substr(5))))
        for (size_t i = 0; i < report.size() && i < 2; ++i)
            if (shows(report[i], row.front())) return row.front();
    return std::nullopt;
}

// Runs every common mistake over its part's cases; returns how many go unnoticed, whose control
// (the same code without the mistake) fails a case, or whose report (of its first failing case)
// shows none of the symptoms its part's guide quotes under "Common failures".
// The texts of every failing case go to `texts`, by part.
int audit_mistakes(Course& c, const fs::path& dir,
                   std::map<std::string, std::vector<std::string>>& texts, std::ostream& out) {
    const MistakeContext ctx{c.checkpoint(), c.encoder(),
                             [&c](std::string_view part, const Value& input) {
                                 return c.answer(part, input, {});
                             }};
    const auto row = [](std::string_view name) {
        for (const auto& p : transformer_kolu::runner::PARTS)
            if (p.name == name) return &p;
        throw std::logic_error("no part " + std::string(name));
    };
    // The report of the case's failure; an answer that could not be made fails with its error.
    auto report = [&](const Mistake& m, const GoldenCase& gc,
                      bool wrong) -> std::optional<std::vector<std::string>> {
        auto a = m.answer(ctx, gc.input, wrong);
        if (!a) return std::vector<std::string>{a.error()};
        auto f = transformer_kolu::compare::compare_case(row(m.part)->tolerance, gc.input,
                                                         gc.expect, gc.meta, *a);
        if (!f) return std::nullopt;
        return report_texts(gc.name, *f);
    };
    int bad = 0;
    for (const Mistake& m : common_mistakes()) {
        const auto& cases = c.files().at(std::string(m.part));
        size_t failed = 0;
        std::string control, which;
        std::optional<std::vector<std::string>> first;
        for (const auto& gc : cases) {
            if (report(m, gc, false)) control += " " + gc.name;
            if (auto r = report(m, gc, true)) {
                ++failed;
                which += (which.empty() ? "" : " ") + gc.name;
                auto& part_texts = texts[std::string(m.part)];
                part_texts.insert(part_texts.end(), r->begin(), r->end());
                if (!first) first = std::move(r);
            }
        }
        out << "  " << m.name << ": ";
        if (failed)
            out << m.part << " " << failed << "/" << cases.size() << " (" << which << ")";
        else
            out << "nothing";
        if (!control.empty()) out << " (but its control fails" << control << ")";
        std::optional<std::string> quoted;
        if (first) {
            quoted = symptom_shown(dir, *row(m.part), *first);
            if (quoted)
                out << ", quoted as `" << *quoted << "`";
            else
                out << ", but its guide quotes no symptom of \"" << first->front() << "\"";
        }
        out << "\n";
        bad += (failed == 0 || !control.empty() || !quoted) ? 1 : 0;
    }
    return bad;
}

// Holds every symptom the guides quote under "Common failures" to the tool's texts: what the
// report shows of small changes to each case's right answer, of the common mistakes (`texts`), of
// a program that fails to run, and the kernel's and the story stage's own; returns how many
// symptoms none of them shows.
int audit_symptoms(Course& c, const fs::path& dir, const std::vector<StoryCase>& stories,
                   std::map<std::string, std::vector<std::string>> texts, std::ostream& out) {
    using transformer_kolu::runner::PartOutcome;
    const auto kernel = kernel_texts(dir);
    int unshown = 0;
    for (const auto& part : transformer_kolu::runner::PARTS) {
        const auto& found = texts[std::string(part.name)];
        std::set<std::string> t(found.begin(), found.end());
        std::vector<std::string> names;
        for (const auto& gc : c.files().at(std::string(part.name))) {
            names.push_back(gc.name);
            auto right = c.answer(part.name, gc.input, {});
            if (!right) continue;
            wrong_answers(*right, [&](const Value& wrong) {
                if (auto f = transformer_kolu::compare::compare_case(part.tolerance, gc.input,
                                                                     gc.expect, gc.meta, wrong)) {
                    auto r = report_texts(gc.name, *f);
                    t.insert(r.begin(), r.end());
                }
            });
        }
        for (auto& p : process_texts(part, dir)) t.insert(std::move(p));
        t.insert(kernel.begin(), kernel.end());
        if (part.name == "generate")
            for (const auto& s : stories) {
                names.push_back(s.name);
                for (auto& st : story_texts(s.prompt, s.text)) t.insert(std::move(st));
            }
        const std::string guide =
            PartOutcome::hint(part, PartOutcome::NotDeclared).substr(5);  // "read PATH"
        for (const auto& symptom : unshown_symptoms(read_file(dir / guide), t, names)) {
            out << "  " << guide << ": `" << symptom << "` is no text the tool writes\n";
            ++unshown;
        }
    }
    const std::string protocol = "docs/redevor-protocol.md";
    for (const auto& error :
         unshown_symptoms(read_file(dir / protocol), {kernel.begin(), kernel.end()}, {})) {
        out << "  " << protocol << ": `" << error << "` is no text the tool writes\n";
        ++unshown;
    }
    if (!unshown) out << "  every quoted symptom is the tool's text\n";
    return unshown;
}

// Residual size after each layer and the spread of the logits, for the story prompt.
void describe_model(Course& c, std::ostream& out) {
    const auto& ck = c.checkpoint();
    const auto ids = c.encode("There was a big tree with");
    ref::Rows xs;
    for (uint32_t id : ids) xs.push_back(ref::embed(ck, id));
    out << "  residual rms of the last position by layer:";
    for (size_t l = 0; l < ck.config().n_layers; ++l) {
        xs = ref::F32Math{}.block(ck, l, xs);
        double ss = 0;
        for (float x : xs.back()) ss += double(x) * x;
        out << " " << std::sqrt(ss / double(xs.back().size()));
    }
    auto logits = ref::F32Math{}.forward(ck, ids);
    double mean = 0, ss = 0;
    for (float x : logits) mean += x;
    mean /= double(logits.size());
    for (float x : logits) ss += (x - mean) * (x - mean);
    auto top = qent_core::parts::sample_top_k(logits.data(), logits.size(), 2);
    out << "\n  logits: mean " << mean << ", sd " << std::sqrt(ss / double(logits.size())) << ", top "
        << logits[top[0]] << " (id " << top[0] << "), margin " << logits[top[0]] - logits[top[1]] << "\n";
}

}  // namespace

int write_golden(const fs::path& dir, uint64_t seed, bool run_audit, std::ostream& out) {
    const auto t0 = std::chrono::steady_clock::now();
    Course c(dir, seed);
    describe_model(c, out);
    tokenize_cases(c);
    softmax_cases(c);
    rmsnorm_cases(c);
    rope_cases(c);
    attention_cases(c);
    layer_cases(c);
    forward_cases(c);
    sample_cases(c);
    generate_cases(c, out);
    const auto stories = story_cases(c, out);

    const fs::path golden = dir / "tests" / "golden";
    fs::create_directories(golden);
    for (const auto& part : transformer_kolu::runner::PARTS) {
        auto it = c.files().find(std::string(part.name));
        if (it == c.files().end()) throw std::logic_error("no cases for " + std::string(part.name));
        write_file(golden / (std::string(part.name) + ".json"), golden_text(part.name, it->second));
        out << "  " << part.name << ": " << it->second.size() << " cases\n";
    }
    write_file(golden / "story.json", story_text(stories));
    write_documents(dir, c.checkpoint(), c.files(), stories, out);
    for (const auto& s : stories)
        out << "  story " << s.name << ": min margin " << s.min_margin << ", \"" << s.prompt << s.text
            << "\"\n";
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    out << "golden files written in " << secs << " s\n";
    if (!run_audit) return 0;
    out << "known-wrong variants, cases failed per part:\n";
    const int unnoticed = audit(c, out);
    out << "common mistakes, cases failed:\n";
    std::map<std::string, std::vector<std::string>> texts;
    const int missed = audit_mistakes(c, dir, texts, out);
    out << "the guides' common failures:\n";
    return unnoticed + missed + audit_symptoms(c, dir, stories, std::move(texts), out) == 0 ? 0 : 1;
}

}  // namespace kolu_test::course
