// The "ch4" builder: the participant's block chained to reach every layer's input, their rmsnorm,
// rope, mha and attention_head in three parallel batches, the kernel's products, then the layer
// tables, the rope section, the checks and the verify flags.
#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "runner.hpp"
#include "viz/data/ch4/checks.hpp"
#include "viz/data/ch4/layer.hpp"
#include "viz/data/ch4/mod.hpp"
#include "viz/data/ch4/records.hpp"
#include "viz/data/ch4/rope.hpp"

namespace transformer_kolu::viz::data::ch4 {

using qent_core::err;
namespace json = qent_core::json;

namespace {

constexpr uint64_t kLastPosition = 254;  // the far pair (254, 253)
constexpr double kPackBound = 5e-4;

using qent_core::json::member;

Value member_or_null(const Value& v, const char* key) {
    const Value* m = member(v, key);
    return m ? *m : Value();
}

Result<uint64_t, CallError> config_count(const Value& config, const char* key) {
    const Value* v = member(config, key);
    if (!v || !json::is_uint(*v)) return err(kernel_error(std::string("kernel config: no ") + key));
    return *json::as_u64(*v);
}

// The answer checks of the part runner, applied here too: a row of the wrong width must not reach
// the kernel's products or the tables, whatever layer the answers came through.
std::optional<CallError> misfit(const Call& call, const Called& answer) {
    auto m = parts::check_answer(call.first, call.second, answer.value());
    if (!m) return std::nullopt;
    return CallError{call.first, {}, *m, {}};
}

// The kernel's rows must be `n` rows of `width` values.
std::optional<CallError> short_product(std::string_view what, const Rows& rows, size_t n,
                                       size_t width) {
    bool ok = rows.size() == n;
    for (const auto& r : rows) ok = ok && r.size() == width;
    if (ok) return std::nullopt;
    return kernel_error("kernel " + std::string(what) + ": " + std::to_string(rows.size()) +
                        " rows came back, expected " + std::to_string(n) + " of " +
                        std::to_string(width) + " values");
}

Rows64 widen(const Rows& rows) {
    Rows64 out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.emplace_back(r.begin(), r.end());
    return out;
}

Call rope_call(const std::vector<float>& q, const std::vector<float>& k, uint64_t pos) {
    Value args = Value::object();
    args["k"] = floats_json(k);
    args["pos"] = pos;
    args["q"] = floats_json(q);
    return {"rope", std::move(args)};
}

std::string weight(uint64_t layer, const char* kind) {
    return "layers." + std::to_string(layer) + "." + kind;
}

Result<Shape, CallError> read_shape(const kernel::Kernel& kernel, size_t n_tokens) {
    const Value answer = kernel.config();
    const Value config = member_or_null(answer, "config");
    Shape s;
    uint64_t n_kv = 0;
    for (auto [key, field] : {std::pair{"dim", &s.dim}, std::pair{"n_layers", &s.n_layers},
                              std::pair{"n_heads", &s.n_heads}, std::pair{"n_kv_heads", &n_kv},
                              std::pair{"seq_len", &s.seq_len}}) {
        auto v = config_count(config, key);
        if (!v) return err(std::move(v).error());
        *field = *v;
    }
    const Value* theta = member(config, "rope_theta");
    if (!theta || !theta->is_number()) return err(kernel_error("kernel config: no rope_theta"));
    s.rope_theta = *json::as_f64(*theta);
    s.head_size = s.n_heads == 0 ? 0 : s.dim / s.n_heads;
    // What the drawing assumes, refused up front rather than met as a short row half-way: a key
    // head per query head (no grouped keys), the head the rope section follows, whole pairs in a
    // head for the rotation, and positions out to the far pair.
    if (s.n_layers < 1 || s.n_heads <= kRopeHead || n_kv != s.n_heads || s.dim % s.n_heads != 0 ||
        s.head_size % 2 != 0 || s.seq_len <= kLastPosition)
        return err(app_error("chapter 4 draws one key per head, head " + std::to_string(kRopeHead) +
                             " and positions up to " + std::to_string(kLastPosition) +
                             ": this model has " + std::to_string(s.n_layers) + " layers, dim " +
                             std::to_string(s.dim) + ", " + std::to_string(s.n_heads) + " heads, " +
                             std::to_string(n_kv) + " key heads and " + std::to_string(s.seq_len) +
                             " positions"));
    if (n_tokens < 2)
        return err(
            app_error("chapter 4 follows a token's q against the k of the one before it: "
                      "the prompt has " +
                      std::to_string(n_tokens) + " token"));
    // The probe's one-hot value rows give each key a column of its own, so there must be a column
    // for every token.
    if (s.head_size < n_tokens)
        return err(app_error("chapter 4 probes a head's weights with one-hot values " +
                             std::to_string(s.head_size) + " wide: the prompt has " +
                             std::to_string(n_tokens) + " tokens"));
    s.n_tokens = n_tokens;
    return s;
}

}  // namespace

Result<Value, CallError> band(const Value& row, uint64_t head, uint64_t width) {
    // (head + 1) * width <= size, asked without a product that could wrap.
    const bool fits = row.is_array() && (width == 0 || head < row.size() / width);
    if (!fits)
        return err(app_error("a row has no head " + std::to_string(head) + " of " +
                             std::to_string(width) + " numbers"));
    Value out = Value::array();
    for (uint64_t i = head * width; i < head * width + width; ++i) out.push_back(row[i]);
    return out;
}

Result<Rows64, CallError> spelled_rows(const Value& answer) {
    const Value* ys = member(answer, "ys");
    Rows64 out;
    bool ok = ys && ys->is_array();
    if (ok) {
        for (const auto& row : *ys) {
            std::optional<std::vector<double>> r;
            if (row.is_array()) r = as_f64s(row.get_ref<const Value::array_t&>());
            if (!r) {
                ok = false;
                break;
            }
            out.push_back(std::move(*r));
        }
    }
    if (!ok) return err(app_error("an answer has no rows under \"ys\""));
    return out;
}

std::vector<double> app_rope(const std::vector<double>& row, uint64_t position, uint64_t head_size,
                             double rope_theta) {
    if (head_size == 0 && row.size() >= 2)
        throw std::invalid_argument("a rotation of pairs needs a head size of at least 1");
    std::vector<double> out = row;
    for (size_t i = 0; i + 1 < row.size(); i += 2) {
        const double e = static_cast<double>(i % head_size) / static_cast<double>(head_size);
        const double angle = static_cast<double>(position) * (1.0 / std::pow(rope_theta, e));
        const double c = std::cos(angle), s = std::sin(angle);
        out[i] = row[i] * c - row[i + 1] * s;
        out[i + 1] = row[i] * s + row[i + 1] * c;
    }
    return out;
}

Result<Rows, CallError> Counted::matmul(std::string_view name, const Rows& rows) {
    ++count;
    auto r = kernel.matmul(name, rows);
    if (!r) return err(kernel_error(std::move(r).error()));
    return std::move(r).value();
}

Outcome build(const Ctx& ctx, const Shared& shared) {
    auto shape_r = read_shape(ctx.kernel, shared.ids.size());
    if (!shape_r) return err(std::move(shape_r).error());
    const Shape shape = *shape_r;
    const size_t L = shape.n_layers, H = shape.n_heads, hs = shape.head_size, dim = shape.dim,
                 n = shape.n_tokens, S = shape.seq_len;

    // Layer inputs: the embedding rows, then their block's answer for each layer but the last (the
    // last layer's output is no layer's input). Each answer goes on as the JSON it came in, so
    // their digits reach the next layer unrounded.
    auto embedded = ctx.kernel.embed(shared.ids);
    if (!embedded) return err(kernel_error(std::move(embedded).error()));
    if (auto e = short_product("embed", *embedded, n, dim)) return err(std::move(*e));
    uint64_t kernel_requests = 1;
    std::vector<Layer> layers(L);
    std::vector<std::vector<Value>> inputs(L);
    Value xs = rows_json(*embedded);
    for (size_t l = 0; l < L; ++l) {
        inputs[l] = xs.get<std::vector<Value>>();
        if (l + 1 == L) break;
        Call call{"block", Value::object()};
        call.second["layer"] = static_cast<uint64_t>(l);
        call.second["xs"] = std::move(xs);
        auto answer = ctx.call(call.first, call.second);
        if (!answer) return err(std::move(answer).error());
        if (auto e = misfit(call, *answer)) return err(std::move(*e));
        xs = answer->value().at("ys");
    }

    std::vector<Value> norm_weights;
    for (size_t l = 0; l < L; ++l) {
        const std::string name = weight(l, "rms_att");
        const size_t row0[] = {0};
        auto g = kernel_weight_rows(ctx.kernel, name, row0);
        ++kernel_requests;
        if (!g) return err(kernel_error(std::move(g).error()));
        if (g->empty()) return err(kernel_error("kernel weight " + name + ": no row"));
        norm_weights.push_back(floats_json(g->back()));
    }

    // Batch 1: rmsnorm of every layer's input rows.
    std::vector<Call> norm_calls;
    for (size_t l = 0; l < L; ++l)
        for (const auto& x : inputs[l]) {
            Value args = Value::object();
            args["g"] = norm_weights[l];
            args["x"] = x;
            norm_calls.emplace_back("rmsnorm", std::move(args));
        }
    auto normed = ctx.par(norm_calls);
    if (!normed) return err(std::move(normed).error());
    for (size_t l = 0; l < L; ++l) {
        Layer& layer = layers[l];
        std::vector<Called> run(normed->begin() + l * n, normed->begin() + (l + 1) * n);
        for (const auto& a : run) layer.xs.push_back(member_or_null(a.value(), "y"));
        auto rows = spelled_y_rows(run);
        if (!rows) return err(std::move(rows).error());
        for (size_t i = 0; i < n; ++i)
            if (auto e = misfit(norm_calls[l * n + i], run[i])) return err(std::move(*e));
        layer.normed = std::move(*rows);
        // The kernel takes f32 rows: narrow() rounds, where a cast of an out-of-range double is
        // undefined.
        Rows narrowed;
        for (const auto& r : layer.normed) narrowed.push_back(narrow(r));
        for (auto [kind, dest] :
             {std::pair{"wq", &layer.q}, std::pair{"wk", &layer.k}, std::pair{"wv", &layer.v}}) {
            const std::string name = weight(l, kind);
            auto product = ctx.kernel.matmul(name, narrowed);
            ++kernel_requests;
            if (!product) return err(kernel_error(std::move(product).error()));
            if (auto e = short_product("matmul " + name, *product, n, dim))
                return err(std::move(*e));
            *dest = std::move(*product);
        }
    }
    Counted counted{ctx.kernel, kernel_requests};

    // Batch 2: their rope at every layer and position, their mha of every layer, and the rope
    // probes of layer 0: unit pairs at every position, every word at every prompt position, and
    // one pair of words at every position. A unit pair (1, 0) turned by their rope is the cosine
    // and sine of its angle, so the first probe reads their angle table without knowing their
    // formula. Token `row`'s q and the k before it, turned to every position, give their q·k for
    // any two positions of the same two words. The probes share the batch: one wait, not four.
    const size_t row = std::min<size_t>(n - 1, 4);
    std::vector<Call> calls2;
    for (size_t l = 0; l < L; ++l)
        for (size_t p = 0; p < n; ++p)
            calls2.push_back(rope_call(layers[l].q[p], layers[l].k[p], p));
    const size_t mha_at = calls2.size();
    for (size_t l = 0; l < L; ++l) {
        Value args = Value::object();
        args["layer"] = static_cast<uint64_t>(l);
        args["xs"] = Value(layers[l].xs);
        calls2.emplace_back("mha", std::move(args));
    }
    const size_t table_at = calls2.size();
    {
        Value zeros = Value::array(), units = Value::array();
        for (size_t i = 0; i < dim; ++i) {
            zeros.push_back(0.0);
            units.push_back(i % 2 == 0 ? 1.0 : 0.0);
        }
        for (size_t t = 0; t < S; ++t) {
            Value args = Value::object();
            args["k"] = zeros;
            args["pos"] = static_cast<uint64_t>(t);
            args["q"] = units;
            calls2.emplace_back("rope", std::move(args));
        }
    }
    const Layer& first = layers[0];
    const size_t words_at = calls2.size();
    for (size_t p = 0; p < n; ++p)
        for (size_t j = 0; j < n; ++j) calls2.push_back(rope_call(first.q[p], first.k[p], j));
    const size_t pairs_at = calls2.size();
    for (size_t t = 0; t < S; ++t) calls2.push_back(rope_call(first.q[row], first.k[row - 1], t));
    auto answers2 = ctx.par(calls2);
    if (!answers2) return err(std::move(answers2).error());

    for (size_t l = 0; l < L; ++l) {
        Layer& layer = layers[l];
        for (size_t p = 0; p < n; ++p) {
            const Value& a = (*answers2)[l * n + p].value();
            layer.q_json.push_back(member_or_null(a, "q"));
            layer.k_json.push_back(member_or_null(a, "k"));
        }
        for (size_t p = 0; p < n; ++p) {
            const Called& a = (*answers2)[l * n + p];
            auto q = spelled(a.value(), "q");
            if (!q) return err(std::move(q).error());
            auto k = spelled(a.value(), "k");
            if (!k) return err(std::move(k).error());
            if (auto e = misfit(calls2[l * n + p], a)) return err(std::move(*e));
            layer.q_turned.push_back(std::move(*q));
            layer.k_turned.push_back(std::move(*k));
        }
        const Called& mha = (*answers2)[mha_at + l];
        auto out = spelled_rows(mha.value());
        if (!out) return err(std::move(out).error());
        if (auto e = misfit(calls2[mha_at + l], mha)) return err(std::move(*e));
        layer.out = std::move(*out);
    }

    // Batch 3: their attention_head of every layer, position and head, first on the real value
    // rows, then on one-hot value rows, which make its output the weights it gives each key.
    std::vector<Value> one_hot(n);
    for (size_t p = 0; p < n; ++p) {
        one_hot[p] = Value::array();
        for (size_t t = 0; t <= p; ++t) {
            Value r = Value::array();
            for (size_t c = 0; c < hs; ++c) r.push_back(c == t ? 1.0 : 0.0);
            one_hot[p].push_back(std::move(r));
        }
    }
    std::vector<Call> real, probes;
    for (size_t l = 0; l < L; ++l) {
        const Layer& layer = layers[l];
        for (size_t p = 0; p < n; ++p)
            for (size_t h = 0; h < H; ++h) {
                auto qb = band(layer.q_json[p], h, hs);
                if (!qb) return err(std::move(qb).error());
                Value ks = Value::array(), vs = Value::array();
                for (size_t t = 0; t <= p; ++t) {
                    auto kb = band(layer.k_json[t], h, hs);
                    if (!kb) return err(std::move(kb).error());
                    ks.push_back(std::move(*kb));
                    vs.push_back(
                        floats_json(std::span<const float>(layer.v[t]).subspan(h * hs, hs)));
                }
                Value args = Value::object();
                args["ks"] = ks;
                args["q"] = *qb;
                args["vs"] = std::move(vs);
                real.emplace_back("attention_head", std::move(args));
                Value probe = Value::object();
                probe["ks"] = std::move(ks);
                probe["q"] = std::move(*qb);
                probe["vs"] = one_hot[p];
                probes.emplace_back("attention_head", std::move(probe));
            }
    }
    const size_t n_real = real.size();
    real.insert(real.end(), std::make_move_iterator(probes.begin()),
                std::make_move_iterator(probes.end()));
    auto answers3 = ctx.par(real);
    if (!answers3) return err(std::move(answers3).error());

    Checks checks;
    const auto [rel, abs] = runner::tolerance_of("attention_head").value();
    for (size_t l = 0; l < L; ++l) {
        Layer& layer = layers[l];
        const size_t base = l * n * H;
        layer.y.assign(n, Rows64(H));
        for (size_t i = 0; i < n * H; ++i) {
            const Called& a = (*answers3)[base + i];
            auto y = spelled(a.value(), "y");
            if (!y) return err(std::move(y).error());
            if (auto e = misfit(real[base + i], a)) return err(std::move(*e));
            layer.y[i / H][i % H] = std::move(*y);
        }
        layer.w.assign(H, Rows64(n));
        for (size_t i = 0; i < n * H; ++i) {
            const size_t p = i / H, h = i % H;
            auto y = spelled((*answers3)[n_real + base + i].value(), "y");
            if (!y) return err(std::move(y).error());
            // Position p has keys 0..p only, so the one-hot columns past p carry no value: they
            // must come back 0, or their arithmetic took something that is not a value.
            const size_t keep = std::min(p + 1, y->size());
            std::vector<double> tail(y->begin() + keep, y->end());
            checks.compare("probe_tail", std::vector<double>(tail.size(), 0.0), tail, rel, abs);
            y->resize(keep);
            layer.w[h][p] = std::move(*y);
        }
    }
    for (size_t l = 0; l < L; ++l) {
        Layer& layer = layers[l];
        Rows xb, shares;
        for (size_t p = 0; p < n; ++p) {
            std::vector<double> joined;
            for (const auto& y : layer.y[p]) joined.insert(joined.end(), y.begin(), y.end());
            xb.push_back(narrow(joined));
            layer.xb.push_back(std::move(joined));
        }
        // Each head's band of xb alone in a row of zeros: wo times it is that head's share of the
        // layer's output, and the shares must add up to their mha, as wo times all of xb must.
        for (size_t p = 0; p < n; ++p)
            for (size_t h = 0; h < H; ++h) {
                std::vector<float> masked(dim, 0.0f);
                std::copy(xb[p].begin() + h * hs, xb[p].begin() + (h + 1) * hs,
                          masked.begin() + h * hs);
                shares.push_back(std::move(masked));
            }
        const std::string wo = weight(l, "wo");
        auto wo_xb = counted.matmul(wo, xb);
        if (!wo_xb) return err(std::move(wo_xb).error());
        if (auto e = short_product("matmul " + wo, *wo_xb, n, dim)) return err(std::move(*e));
        auto wo_share = counted.matmul(wo, shares);
        if (!wo_share) return err(std::move(wo_share).error());
        if (auto e = short_product("matmul " + wo, *wo_share, n * H, dim))
            return err(std::move(*e));
        layer.wo_xb = widen(*wo_xb);
        layer.wo_share = widen(*wo_share);
    }

    double pack_error = 0.0;
    Value layers_json = Value::array();
    for (const auto& layer : layers) {
        auto j = layer_json(shape, layer, pack_error, checks);
        if (!j) return err(std::move(j).error());
        layers_json.push_back(std::move(*j));
    }
    for (const auto& layer : layers)
        for (size_t p = 0; p < n; ++p) {
            for (auto [plain, turned] :
                 {std::pair{&layer.q, &layer.q_turned}, std::pair{&layer.k, &layer.k_turned}}) {
                std::vector<double> x((*plain)[p].begin(), (*plain)[p].end());
                checks.compare("app_rotation_vs_rope", app_rope(x, p, hs, shape.rope_theta),
                               (*turned)[p], 6e-4, 1e-4);
            }
        }
    const std::span<const Called> answers(*answers2);
    auto rope =
        rope_json(shape, first, answers.subspan(table_at, S), answers.subspan(words_at, n * n),
                  answers.subspan(pairs_at, S), pack_error, checks);
    if (!rope) return err(std::move(rope).error());
    checks.note("pack_max_err", pack_error <= kPackBound, pack_error);

    Value ch4 = Value::object();
    ch4["tokens"] = shared.pieces;
    ch4["ids"] = shared.ids;
    ch4["layers"] = std::move(layers_json);
    ch4["rope"] = std::move(*rope);
    ch4["checks"] = checks.json();
    ch4["calls"] = calls_json(ctx.parts);
    ch4["kernel_requests"] = counted.count;
    ch4["source"] =
        "your parts through parts.json, one process per request: rmsnorm, rope, attention_head, "
        "mha and block; the kernel in process";
    Value verify = Value::object();
    verify["mha_merge"] = checks.ok({"mha_vs_wo_xb", "shares_sum_vs_mha"});
    verify["attention_probe"] = checks.ok({"softmax_scores_vs_w", "sum_wv_vs_y", "probe_tail"});
    verify["ch4_checks"] = checks.failed().empty();
    Value data = Value::object();
    data["ch4"] = std::move(ch4);
    data["verify"] = std::move(verify);
    return data;
}

}  // namespace transformer_kolu::viz::data::ch4
