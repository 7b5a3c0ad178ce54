/*
 * Builds the table of common mistakes that the audit judges cases against. Each entry pairs a
 * description and a part name with a function that computes that part's answer from a case's JSON
 * input. Every function takes a `wrong` flag: false gives the control, which the audit expects to
 * pass every case, and true reproduces the mistake. Some functions edit the input or output around
 * the context's reference for the part. Others recompute the part by hand so the mistake can sit
 * mid-computation.
 */
#include "course_mistakes.hpp"

#include <cmath>
#include <string>
#include <unordered_map>

#include "qent_core/parts.hpp"

namespace kolu_test::course {

namespace {

namespace ref = transformer_kolu::reference;
using qent_core::Result;
using qent_core::json::Value;

// Reads each element as a double and narrows it to float. An empty array gives an empty vector.
std::vector<float> floats(const Value& a) {
    std::vector<float> out;
    for (const auto& v : a) out.push_back(float(v.get<double>()));
    return out;
}

ref::Rows float_rows(const Value& a) {
    ref::Rows out;
    for (const auto& row : a) out.push_back(floats(row));
    return out;
}

// Widens each float back to double, so values round-trip through floats() unchanged.
Value array_of(const std::vector<float>& xs) {
    Value a = Value::array();
    for (float x : xs) a.push_back(double(x));
    return a;
}

// ---- sample ----------------------------------------------------------------------------------

Result<Value> sample_without_temperature(const MistakeContext& c, const Value& input, bool wrong) {
    Value in = input;
    // With the key erased, the reference runs as if no temperature had been given, so a case
    // without a temperature cannot tell this mistake from its control.
    if (wrong) in.erase("temperature");
    return c.reference("sample", in);
}

Result<Value> sample_without_top_k(const MistakeContext& c, const Value& input, bool wrong) {
    Value in = input;
    // A top_k equal to the number of logits keeps every id. For example, 5 logits give top_k 5.
    if (wrong) in["top_k"] = uint64_t(in["logits"].size());
    return c.reference("sample", in);
}

Result<Value> sample_temperature_twice(const MistakeContext& c, const Value& input, bool wrong) {
    Value in = input;
    // Squaring only happens when a temperature is present. t=2 becomes 4 and t=0.5 becomes 0.25,
    // while t=1 stays 1, so a case with t=1 cannot catch this mistake.
    if (wrong && in.contains("temperature")) {
        const double t = in["temperature"].get<double>();
        in["temperature"] = t * t;
    }
    return c.reference("sample", in);
}

// Keeps the top_k ids of the raw logits and softmaxes them; the mistake then divides those
// probabilities by the temperature, where the temperature belongs on the logits before the softmax.
Result<Value> sample_temperature_after_softmax(const MistakeContext&, const Value& input, bool wrong) {
    const std::vector<float> logits = floats(input["logits"]);
    // A missing temperature is taken as 1, and then the control and the mistake agree.
    const float t = input.contains("temperature") ? float(input["temperature"].get<double>()) : 1.0f;
    std::vector<float> scaled = logits;
    // For a positive t, dividing keeps the logits' order, so both paths keep the same ids and
    // differ only in the probabilities.
    if (!wrong)
        for (float& x : scaled) x = x / t;
    const auto ids =
        qent_core::parts::sample_top_k(scaled.data(), scaled.size(), input["top_k"].get<size_t>());
    std::vector<float> p;
    // The softmax runs over the kept ids' values only.
    for (uint32_t id : ids) p.push_back(scaled[id]);
    ref::F32Math{}.softmax(p);
    // After this division the kept probabilities sum to 1/t, for example 0.5 when t=2, and
    // sample_walk gets them with u unchanged.
    if (wrong)
        for (float& x : p) x = x / t;
    return Value{{"id", uint64_t(qent_core::parts::sample_walk(ids, p, float(input["u"].get<double>())))}};
}

// ---- rmsnorm, rope, attention ------------------------------------------------------------------

Result<Value> rmsnorm_small_eps(const MistakeContext&, const Value& input, bool wrong) {
    const auto x = floats(input["x"]), g = floats(input["g"]);
    const float eps = wrong ? 1e-6f : 1e-5f;
    float ss = 0.0f;
    for (float v : x) ss = ss + v * v;
    // A small mean square shows the difference. For x=[0.001,0.001], the mean square is 1e-6, so
    // inv is about 301.5 with 1e-5 and about 707.1 with 1e-6.
    const float inv = 1.0f / std::sqrt(eps + ss / float(x.size()));
    std::vector<float> y;
    // Stops at the shorter of x and g.
    for (size_t i = 0; i < x.size() && i < g.size(); ++i) y.push_back(g[i] * (inv * x[i]));
    return Value{{"y", array_of(y)}};
}

// Pair m of a head turns at 10000^(-2m/head_size) per position; the mistake drops the 2.
Result<Value> rope_wrong_exponent(const MistakeContext& c, const Value& input, bool wrong) {
    auto q = floats(input["q"]), k = floats(input["k"]);
    const auto& cfg = c.checkpoint.config();
    const size_t hs = cfg.head_size(), kv = cfg.kv_dim();
    const float pos = float(input["pos"].get<uint64_t>());
    for (size_t i = 0; i + 1 < q.size(); i += 2) {
        // Because j restarts at each head, every head turns its pairs alike.
        const size_t j = i % hs;
        // With hs=4 and i=2, the control uses e=0.5 (freq 0.01) and the mistake uses e=0.25 (freq
        // 0.1). Pair 0 has freq 1 in both, so only later pairs reveal the mistake.
        const float e = float(wrong ? j / 2 : j) / float(hs);
        const float freq = 1.0f / std::pow(10000.0f, e);
        const float angle = freq * pos, cs = std::cos(angle), sn = std::sin(angle);
        auto turn = [&](std::vector<float>& v) {
            const float a = v[i], b = v[i + 1];
            v[i] = a * cs - b * sn;
            v[i + 1] = b * cs + a * sn;
        };
        turn(q);
        // k holds kv_dim values, which can be fewer than q's, so pairs past that point turn only
        // q.
        if (i < kv && i + 1 < k.size()) turn(k);
    }
    return Value{{"k", array_of(k)}, {"q", array_of(q)}};
}

// Scores divided by head_size instead of its square root: the same as the right scale applied to
// a query shrunk by sqrt(head_size) once more.
Result<Value> attention_scaled_by_head_size(const MistakeContext& c, const Value& input, bool wrong) {
    Value in = input;
    if (wrong) {
        auto q = floats(input["q"]);
        // q's length is taken as the head size. With 16 values, q shrinks by 4, so scores are
        // scaled by 1/16 instead of 1/4.
        const float s = std::sqrt(float(q.size()));
        for (float& v : q) v = v / s;
        in["q"] = array_of(q);
    }
    return c.reference("attention_head", in);
}

// ---- mha, ffn, generate, tokenize --------------------------------------------------------------

Result<Value> mha_with_residual(const MistakeContext& c, const Value& input, bool wrong) {
    auto a = c.reference("mha", input);
    // A failed reference call and the control both return the reference's answer unchanged.
    if (!a || !wrong) return a;
    ref::Rows ys = float_rows((*a)["ys"]);
    const ref::Rows xs = float_rows(input["xs"]);
    Value out = Value::array();
    for (size_t p = 0; p < ys.size(); ++p) {
        // Adds input row p element by element to the output row p.
        for (size_t i = 0; i < ys[p].size(); ++i) ys[p][i] = xs[p][i] + ys[p][i];
        out.push_back(array_of(ys[p]));
    }
    return Value{{"ys", out}};
}

Result<Value> ffn_with_norm(const MistakeContext& c, const Value& input, bool wrong) {
    const size_t layer = input["layer"].get<size_t>();
    std::vector<float> x = floats(input["x"]);
    // The mistake normalises with this layer's rms_ffn weights before the feed-forward.
    if (wrong) x = ref::F32Math{}.rmsnorm(x, c.checkpoint.rms_ffn(layer));
    return Value{{"y", array_of(ref::F32Math{}.ffn(c.checkpoint, layer, x))}};
}

// Greedy continuation by whole forward passes; the mistake keeps the end mark and goes on.
Result<Value> generate_past_end_mark(const MistakeContext& c, const Value& input, bool wrong) {
    std::vector<uint32_t> context;
    for (const auto& v : input["tokens"]) context.push_back(v.get<uint32_t>());
    const uint64_t max_new = input["max_new"].get<uint64_t>();
    Value out = Value::array();
    // Stops at max_new new tokens or when the context reaches seq_len, whichever comes first.
    for (uint64_t n = 0; n < max_new && context.size() < c.checkpoint.config().seq_len; ++n) {
        // Each step reruns the forward pass over the whole context.
        const auto logits = ref::F32Math{}.forward(c.checkpoint, context);
        // Keeping only the top 1 id picks the highest logit, making this greedy decoding.
        const uint32_t id = qent_core::parts::sample_top_k(logits.data(), logits.size(), 1)[0];
        // The control stops on id 1 or 2 without emitting it. The mistake emits that id and keeps
        // going.
        if (!wrong && (id == 1 || id == 2)) break;
        out.push_back(uint64_t(id));
        context.push_back(id);
    }
    return Value{{"tokens", out}};
}

Result<Value> tokenize_without_begin_mark(const MistakeContext& c, const Value& input, bool wrong) {
    auto a = c.reference("tokenize", input);
    if (!a || !wrong) return a;
    // Drops the first entry of both lists, so ids and pieces stay aligned.
    for (const char* key : {"ids", "pieces"}) (*a)[key].erase(0);
    return a;
}

// Characters to pieces, then the best-scoring neighbour merges; the mistake leaves out the " "
// piece that goes in front of the text.
Result<Value> tokenize_without_leading_space(const MistakeContext& c, const Value& input, bool wrong) {
    const auto& tok = c.encoder.tokenizer();
    std::unordered_map<std::string, uint32_t> ids_of;
    // emplace keeps the first id when two ids share a piece.
    for (uint32_t id = 0; id < tok.size(); ++id) ids_of.emplace(tok.pieces()[id], id);
    const std::string text = input["text"].get<std::string>();
    // Starts with id 1. Empty text yields just [1], with no space piece in either variant.
    std::vector<uint32_t> ids{1};
    if (!text.empty() && !wrong) ids.push_back(c.encoder.space_id());
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // The lead byte sets the UTF-8 length: below 0x80 gives 1 byte, below 0xE0 gives 2, below
        // 0xF0 gives 3, and otherwise 4. substr clips a sequence cut short at the end.
        const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::string ch = text.substr(i, len);
        if (auto it = ids_of.find(ch); it != ids_of.end()) {
            ids.push_back(it->second);
        } else {
            // A character with no piece falls back to one id per byte, shifted by 3. For example,
            // byte 0xE2 becomes id 229.
            for (unsigned char b : ch) ids.push_back(uint32_t(b) + 3);
        }
        i += len;
    }
    // Each pass merges the single best adjacent pair. Every merge removes one id, so the loop
    // ends.
    for (;;) {
        size_t best = ids.size();
        uint32_t merged = 0;
        for (size_t i = 0; i + 1 < ids.size(); ++i) {
            auto it = ids_of.find(tok.pieces()[ids[i]] + tok.pieces()[ids[i + 1]]);
            if (it == ids_of.end()) continue;
            // The strict > keeps the leftmost pair among equal scores. merged is only read after
            // best has been set.
            if (best == ids.size() || tok.scores()[it->second] > tok.scores()[merged]) {
                best = i;
                merged = it->second;
            }
        }
        if (best == ids.size()) break;
        ids[best] = merged;
        // Erases the right partner, which is now folded into ids[best].
        ids.erase(ids.begin() + long(best) + 1);
    }
    Value id_list = Value::array(), pieces = Value::array();
    for (uint32_t id : ids) {
        id_list.push_back(uint64_t(id));
        pieces.push_back(tok.display_piece(id));
    }
    return Value{{"ids", id_list}, {"pieces", pieces}};
}

}  // namespace

const std::vector<Mistake>& common_mistakes() {
    // The table is built once, on the first call, and each later call returns the same vector.
    static const std::vector<Mistake> table{
        {"tokenize without the leading space piece", "tokenize", tokenize_without_leading_space},
        {"tokenize without the begin mark", "tokenize", tokenize_without_begin_mark},
        {"rmsnorm with epsilon 1e-6", "rmsnorm", rmsnorm_small_eps},
        {"rope angle with exponent m/head_size", "rope", rope_wrong_exponent},
        {"attention scaled by 1/head_size", "attention_head", attention_scaled_by_head_size},
        {"mha adds the residual", "mha", mha_with_residual},
        {"ffn normalises its input", "ffn", ffn_with_norm},
        {"sample ignores temperature", "sample", sample_without_temperature},
        {"sample applies temperature twice", "sample", sample_temperature_twice},
        {"sample divides the kept probabilities by temperature", "sample",
         sample_temperature_after_softmax},
        {"sample ignores top_k", "sample", sample_without_top_k},
        {"generate does not stop on the end mark", "generate", generate_past_end_mark},
    };
    return table;
}

}  // namespace kolu_test::course
