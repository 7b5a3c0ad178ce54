/*
 * Answers the kernel's JSON requests, one line per call. handle_line parses the line and
 * dispatches on "op" to an op_* function. That function validates its fields against the
 * checkpoint held in State and computes a Response. Request errors travel as Fail inside R<T>
 * until finish() turns them into a failure Response. A Response is then serialized either as text
 * by write_text/to_text or as a JSON tree by to_value, and the two produce the same fields. State
 * computes the weights' SHA-256 and loads the encoder lazily, each once, through call_once. The
 * tokenize command at the end shares the same tokenizer lookup but prints directly.
 */
#include "ops.hpp"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "cli.hpp"
#include "model_file.hpp"
#include "qent_core/b64.hpp"
#include "qent_core/math.hpp"
#include "qent_core/q4.hpp"
#include "qent_core/text.hpp"
#include "qent_core/weights.hpp"

namespace transformer_kolu::ops {

using qent_core::err;
using qent_core::Result;
using qent_core::json::Value;
using qent_core::weights::WeightName;

// b64_of encodes the float buffer's raw bytes, so only on a little-endian host do those bytes
// already equal the little-endian f32 encoding.
static_assert(std::endian::native == std::endian::little,
              "base64 vectors are written straight from memory as little-endian f32");

// The digest is already known and the tokenizer path already fixed here; the lambda just returns
// the captured path when the encoder is first needed.
State::State(qent_core::checkpoint::Checkpoint checkpoint, const qent_core::quant::Digest& digest,
             std::optional<std::string> tokenizer_path)
    : State(std::move(checkpoint), qent_core::quant::PendingDigest::ready(digest),
            [path = std::move(tokenizer_path)] { return path; }) {}

State::State(qent_core::checkpoint::Checkpoint checkpoint, qent_core::quant::PendingDigest digest,
             FindTokenizer find_tokenizer)
    : checkpoint_(std::move(checkpoint)), digest_(std::move(digest)), find_tokenizer_(std::move(find_tokenizer)) {}

// The hex digest is computed on the first call only; concurrent first callers wait inside
// call_once. The flag is stored with release after the string is written, so a reader that loads
// it true with acquire also sees the string.
const std::string& State::weights_sha256() const {
    std::call_once(sha256_once_, [this] {
        weights_sha256_ = qent_core::quant::sha256_hex(digest_.get());
        sha256_known_.store(true, std::memory_order_release);
    });
    return weights_sha256_;
}

const Result<qent_core::encode::Encoder>& State::encoder() const {
    // The Result is cached whether it holds an encoder or an error, so a missing tokenizer is
    // looked up and reported once and never retried.
    std::call_once(encoder_once_, [this] { encoder_.emplace(load_encoder(find_tokenizer_())); });
    return *encoder_;
}

Response Response::failure(std::string message) {
    Response r;
    r.ok = false;
    r.error = std::move(message);
    return r;
}

namespace {

// A request error on its way to the response.
struct Fail {
    std::string message;
};
template <class T>
using R = Result<T, Fail>;

qent_core::Err<Fail> fail(std::string m) { return qent_core::Err<Fail>{Fail{std::move(m)}}; }

std::string compact(const Value& v) { return qent_core::json::to_string(v); }

// A key of the request, treating null as absent.
const Value* field(const Value& req, const char* key) {
    auto it = req.find(key);
    if (it == req.end() || it->is_null()) return nullptr;
    return &*it;
}

// f64 to the nearest f32; out-of-range magnitudes become infinities instead of undefined behaviour.
float to_f32(double d) {
    double a = std::fabs(d);
    if (a >= 0x1.ffffffp127) return d > 0 ? INFINITY : -INFINITY;
    if (a > static_cast<double>(FLT_MAX)) return d > 0 ? FLT_MAX : -FLT_MAX;
    return static_cast<float>(d);
}

// The weight a request's "name" field names, and the name as written.
struct Named {
    std::string name;
    WeightName weight;
};

// For layer weights the index is checked against the config. For example, with n_layers = 6 a
// layer-6 name fails, naming layer 5 as the last allowed.
R<Named> named_weight(const qent_core::config::Config& c, const Value& req) {
    const Value* v = field(req, "name");
    if (!v) return fail("missing field: name");
    if (!v->is_string()) return fail("field name must be a string, got " + compact(*v));
    std::string name = v->get<std::string>();
    auto w = WeightName::parse(name);
    if (!w) return fail("unknown weight: " + name);
    if (w->kind == WeightName::Kind::Layer && w->layer >= c.n_layers) {
        return fail("layer " + std::to_string(w->layer) + " out of range: " + name +
                    " needs a layer below " + std::to_string(c.n_layers));
    }
    return Named{std::move(name), *w};
}

// Appends the n f32 values of a JSON array to `out`.
qent_core::Status<Fail> vector(const Value& v, const std::string& label, size_t n,
                               std::vector<float>& out) {
    if (!v.is_array()) return fail(label + " must be an array of numbers");
    if (v.size() != n) {
        return fail(label + " length mismatch: expected " + std::to_string(n) + ", got " +
                    std::to_string(v.size()));
    }
    out.reserve(out.size() + n);
    for (size_t i = 0; i < n; ++i) {
        const Value& e = v[i];
        auto d = qent_core::json::as_f64(e);
        if (!e.is_number() || !d) {
            return fail(label + "[" + std::to_string(i) + "] must be a number, got " + compact(e));
        }
        float f = to_f32(*d);
        if (std::isinf(f)) {
            return fail(label + "[" + std::to_string(i) + "] is not finite as f32: " +
                        qent_core::text::display_f64(*d) + " (f32 overflows past 3.4e38)");
        }
        out.push_back(f);
    }
    return qent_core::Unit{};
}

R<uint64_t> unsigned_of(const Value& v, const std::string& label) {
    if (qent_core::json::is_uint(v)) {
        if (auto u = qent_core::json::as_u64(v)) return *u;
    }
    return fail(label + " must be a non-negative integer, got " + compact(v));
}

// "json" keeps the op's default JSON shape, except that base64 input asked for as JSON is answered
// as an array of rows. "b64" always selects base64, and any other value, including a non-string,
// is an error.
R<Form> form_of(const Value& req, Form def) {
    const Value* v = field(req, "encoding");
    if (!v) return def;
    if (v->is_string()) {
        const auto& s = v->get_ref<const std::string&>();
        if (s == "json") return def == Form::B64 ? Form::Rows : def;
        if (s == "b64") return Form::B64;
    }
    return fail("unknown encoding: " + compact(*v) + " (expected \"json\" or \"b64\")");
}

Response respond(std::vector<float> y, size_t rows, Form form, size_t cols) {
    Response r;
    r.body = Response::Body::Vectors;
    r.form = form;
    r.y = std::move(y);
    r.rows = rows;
    r.cols = cols;
    return r;
}

// The largest answer the kernel writes. Its text is built whole before it is sent (and the
// visualizer builds a tree of it), so the bound is what keeps one absurd request from taking the
// machine's memory; what a course needs is far below it.
constexpr uint64_t kMaxAnswerBytes = uint64_t{256} << 20;

// Refuses, before anything is computed, an answer of `rows` rows of `cols` values whose text could
// pass kMaxAnswerBytes: a JSON number takes at most 15 characters and its comma, base64 takes 16
// characters for every 3 values. `unit` names what the request counts ("rows", "ids").
qent_core::Status<Fail> within_bound(uint64_t rows, uint64_t cols, Form form, const char* unit) {
    // A JSON row costs 16 characters per value plus its two brackets; base64 needs
    // ceil(16·cols/3). For example, cols = 288 gives 4610 bytes per JSON row, allowing 58228 rows,
    // or 1536 bytes per base64 row, allowing 174762. Base64 with cols = 0 costs nothing, so it has
    // no row limit.
    const uint64_t per_row = form == Form::B64 ? (cols * 16 + 2) / 3 : cols * 16 + 2;
    const uint64_t max_rows = per_row == 0 ? UINT64_MAX : kMaxAnswerBytes / per_row;
    if (rows <= max_rows) return qent_core::Unit{};
    // The estimate saturates at UINT64_MAX instead of wrapping when rows·per_row overflows, so the
    // message never shows a small number for a huge request.
    const uint64_t mib = (rows > UINT64_MAX / per_row ? UINT64_MAX : rows * per_row) >> 20;
    return fail("answer too large: " + std::to_string(rows) + " rows of " + std::to_string(cols) +
                " values could take " + std::to_string(mib) + " MiB of text, above the kernel's " +
                std::to_string(kMaxAnswerBytes >> 20) + " MiB limit; ask for at most " +
                std::to_string(max_rows) + " " + unit + " at a time");
}

// Norm weights are vectors, so matmul refuses them even if their shape reports more than one row.
bool is_norm(const WeightName& w) {
    return w.kind == WeightName::Kind::RmsFinal ||
           (w.kind == WeightName::Kind::Layer &&
            (w.layer_kind == qent_core::weights::LayerKind::RmsAtt ||
             w.layer_kind == qent_core::weights::LayerKind::RmsFfn));
}

// The weight is rows×k: each input row has k values and each output row has rows values. The n
// inputs are stored back to back in xs and the outputs in y, with row i at offset i·k and i·rows.
R<Response> op_matmul(const State& st, const Value& req) {
    const auto& ck = st.checkpoint();
    auto named = named_weight(ck.config(), req);
    if (!named) return err(std::move(named).error());
    const std::string& name = named->name;
    const WeightName& w = named->weight;
    auto [rows, k] = w.shape(ck.config());
    if (is_norm(w) || rows == 1) {
        return fail("not a matrix: " + name + " is a " + std::to_string(k) +
                    "-element vector (use op weight to read it)");
    }
    const Value* x = field(req, "x");
    const Value* xb = field(req, "x_b64");
    if (x && xb) return fail("matmul takes exactly one of x or x_b64, not both");
    if (!x && !xb) return fail("matmul requires x or x_b64");

    std::vector<float> xs;
    size_t n = 0;
    Form def;
    if (x) {
        if (!x->is_array()) {
            return fail("field x must be an array of " + std::to_string(k) +
                        " numbers (or an array of such rows)");
        }
        // Only the first element decides the shape: [1,2,…] is one vector answered flat, while
        // [[…],[…]] is a batch. An empty array takes the single-vector path and fails the length
        // check unless k is 0.
        if (x->empty() || !(*x)[0].is_array()) {
            auto s = vector(*x, "x", k, xs);
            if (!s) return err(std::move(s).error());
            n = 1;
            def = Form::Flat;
        } else {
            n = x->size();
            xs.reserve(n * k);
            for (size_t i = 0; i < n; ++i) {
                auto s = vector((*x)[i], "x[" + std::to_string(i) + "]", k, xs);
                if (!s) return err(std::move(s).error());
            }
            def = Form::Rows;
        }
    } else {
        if (!xb->is_string()) return fail("field x_b64 must be a base64 string, got " + compact(*xb));
        auto bytes = qent_core::b64::decode(xb->get_ref<const std::string&>());
        if (!bytes) return fail("x_b64 is not valid base64: " + bytes.error());
        size_t len = bytes->size(), row_bytes = 4 * k;
        if (len % row_bytes != 0) {
            return fail("x_b64 length mismatch: " + std::to_string(len) +
                        " bytes is not a multiple of " + std::to_string(row_bytes) + " (" +
                        std::to_string(k) + " f32 per row)");
        }
        // A zero-length decode passes the modulo test above, so it needs its own refusal.
        if (len == 0) return fail("x_b64 is empty: expected at least one row");
        n = len / row_bytes;
        xs.resize(n * k);
        std::memcpy(xs.data(), bytes->data(), len);
        def = Form::B64;
    }
    auto form = form_of(req, def);
    if (!form) return err(std::move(form).error());
    // The size bound is checked before the output buffer is allocated or anything is multiplied.
    if (auto b = within_bound(n, rows, *form, "rows"); !b) return err(std::move(b).error());

    const auto wt = ck.tensor(w);
    std::vector<float> y(n * rows);
    // Quantized weights take the whole batch in one call through per-row pointer arrays. Plain f32
    // weights are multiplied one row at a time.
    if (const auto* q = wt.quantized()) {
        std::vector<const float*> in(n);
        std::vector<float*> out(n);
        for (size_t i = 0; i < n; ++i) {
            in[i] = xs.data() + i * k;
            out[i] = y.data() + i * rows;
        }
        qent_core::q4::matmul_f64(*q, in.data(), out.data(), n);
    } else {
        for (size_t i = 0; i < n; ++i)
            qent_core::math::matmul(y.data() + i * rows, xs.data() + i * k, wt.f32().data(), rows, k);
    }
    return respond(std::move(y), n, *form, rows);
}

// A single "token" is answered flat and "tokens" as rows. An empty "tokens" array is accepted and
// yields zero rows.
R<Response> op_embed(const State& st, const Value& req) {
    const auto& c = st.checkpoint().config();
    const Value* tok = field(req, "token");
    const Value* toks = field(req, "tokens");
    if (tok && toks) return fail("embed takes exactly one of token or tokens, not both");
    if (!tok && !toks) return fail("embed requires token or tokens");
    std::vector<uint64_t> ids;
    Form def;
    if (tok) {
        auto id = unsigned_of(*tok, "token");
        if (!id) return err(std::move(id).error());
        ids.push_back(*id);
        def = Form::Flat;
    } else {
        if (!toks->is_array()) {
            return fail("field tokens must be an array of token ids, got " + compact(*toks));
        }
        for (size_t i = 0; i < toks->size(); ++i) {
            auto id = unsigned_of((*toks)[i], "tokens[" + std::to_string(i) + "]");
            if (!id) return err(std::move(id).error());
            ids.push_back(*id);
        }
        def = Form::Rows;
    }
    auto form = form_of(req, def);
    if (!form) return err(std::move(form).error());
    const auto emb = st.checkpoint().tok_embeddings();
    // Every id is range-checked before any embedding is read, so a bad id late in the list fails
    // the request without partial work.
    for (uint64_t id : ids) {
        if (id >= c.vocab_size) {
            return fail("token " + std::to_string(id) + " out of range: vocab size is " +
                        std::to_string(c.vocab_size));
        }
    }
    if (auto b = within_bound(ids.size(), c.dim, *form, "ids"); !b)
        return err(std::move(b).error());
    // Made a piece at a time in a small buffer and appended, so the answer's megabytes are
    // written once (never zero-filled first). A piece is a run of consecutive ids within one
    // block of the matrix's rows (a table read asks for thousands), made at once.
    constexpr size_t kPiece = qent_core::q4::kBlockRows;
    std::vector<float> y;
    y.reserve(ids.size() * c.dim);
    std::vector<float> piece(kPiece * c.dim);
    const qent_core::q4::Matrix* q = emb.quantized();
    for (size_t i = 0; i < ids.size();) {
        size_t j = i + 1;
        // A run stays inside one block. For example, if kBlockRows were 64, ids 62, 63, 64 give
        // block_end = 64, so [62, 63] are read together and 64 starts a new run. A run never
        // exceeds kPiece rows, so it always fits in piece.
        if (q && ids[i] < q->rows()) {
            const uint64_t block_end = std::min<uint64_t>((ids[i] / kPiece + 1) * kPiece, q->rows());
            while (j < ids.size() && ids[j] == ids[j - 1] + 1 && ids[j] < block_end) ++j;
            q->rows(ids[i], j - i, piece.data());
        } else {
            // Ids outside the quantized matrix's rows, or any id when the embeddings are not
            // quantized, are read one row at a time.
            emb.row(ids[i], piece.data());
        }
        y.insert(y.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>((j - i) * c.dim));
        i = j;
    }
    return respond(std::move(y), ids.size(), *form, c.dim);
}

// A one-row tensor can be read without "row", which then defaults to row 0. Any larger tensor must
// name a row. The answer is always a single row of k values, flat by default.
R<Response> op_weight(const State& st, const Value& req) {
    const auto& ck = st.checkpoint();
    auto named = named_weight(ck.config(), req);
    if (!named) return err(std::move(named).error());
    const std::string& name = named->name;
    const WeightName& w = named->weight;
    auto [rows, k] = w.shape(ck.config());
    uint64_t row = 0;
    if (const Value* rv = field(req, "row")) {
        auto r = unsigned_of(*rv, "row");
        if (!r) return err(std::move(r).error());
        if (*r >= rows) {
            return fail("row " + std::to_string(*r) + " out of range: " + name + " has " +
                        std::to_string(rows) + (rows == 1 ? " row" : " rows"));
        }
        row = *r;
    } else if (rows != 1) {
        return fail("field row is required for " + name + ": it is a " + std::to_string(rows) +
                    "x" + std::to_string(k) + " matrix, read one row of " + std::to_string(k) +
                    " values at a time");
    }
    auto form = form_of(req, Form::Flat);
    if (!form) return err(std::move(form).error());
    return respond(ck.tensor(w).row(row), 1, *form, k);
}

R<Response> op_tokenize(const State& st, const Value& req) {
    const Value* t = field(req, "text");
    // A missing text and a non-string text give the same message.
    if (!t || !t->is_string()) return fail("tokenize needs \"text\": a string");
    const auto& enc = st.encoder();
    // The encoder's load failure is passed on verbatim, and it repeats on every tokenize request.
    if (!enc) return fail(enc.error());
    auto [ids, pieces] = enc->tokens(t->get_ref<const std::string&>());
    Response r;
    r.body = Response::Body::Tokens;
    r.ids = std::move(ids);
    r.pieces = std::move(pieces);
    return r;
}

// rope_theta is not read from the config; it is always reported as 10000.
Response op_config(const State& st) {
    const auto& c = st.checkpoint().config();
    Response r;
    r.body = Response::Body::Config;
    r.config = ConfigBody{c.dim,       c.hidden_dim, c.n_layers, c.n_heads, c.n_kv_heads,
                          c.vocab_size, c.seq_len,   10000.0f,   c.shared_classifier};
    r.weights_sha256 = st.weights_sha256();
    return r;
}

Response finish(R<Response> r) {
    if (!r) return Response::failure(std::move(r.error().message));
    return std::move(r).value();
}

}  // namespace

// The checks run in order: parse, object, "op" present, "op" a string. Of the ops shown, only ping
// and config skip finish(), since they have no request fields that can fail.
Response handle_line(const State& state, std::string_view line) {
    auto parsed = qent_core::json::parse(line);
    if (!parsed) return Response::failure("invalid json: " + parsed.error());
    const Value& req = *parsed;
    if (!req.is_object()) return Response::failure("request must be a JSON object");
    auto it = req.find("op");
    if (it == req.end()) return Response::failure("missing field: op");
    if (!it->is_string()) return Response::failure("field op must be a string");
    const auto& op = it->get_ref<const std::string&>();
    if (op == "ping") return Response{};
    if (op == "config") return op_config(state);
    if (op == "matmul") return finish(op_matmul(state, req));
    if (op == "embed") return finish(op_embed(state, req));
    if (op == "weight") return finish(op_weight(state, req));
    if (op == "tokenize") return finish(op_tokenize(state, req));
    return Response::failure("unknown op: " + op);
}

namespace {

void write_row(std::string& out, const float* v, size_t n) {
    out += '[';
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        qent_core::json::write_f32(out, v[i]);
    }
    out += ']';
}

// JSON has no NaN or infinity, so such values become null in the tree form.
Value f32_value(float f) {
    if (!std::isfinite(f)) return Value(nullptr);
    return Value(static_cast<double>(f));
}

Value row_value(const float* v, size_t n) {
    Value a = Value::array();
    a.get_ref<Value::array_t&>().reserve(n);
    for (size_t i = 0; i < n; ++i) a.push_back(f32_value(v[i]));
    return a;
}

// The bytes are the floats' memory as is, rows laid end to end. The rows and cols written beside
// it are what let a reader reshape it.
std::string b64_of(const Response& r) {
    return qent_core::b64::encode(reinterpret_cast<const uint8_t*>(r.y.data()),
                                  r.y.size() * sizeof(float));
}

}  // namespace

// Text is appended directly to out instead of going through a JSON tree, so large vector answers
// are written once. A Flat answer with zero rows is written as [].
void write_text(std::string& out, const Response& r) {
    out += r.ok ? "{\"ok\":true" : "{\"ok\":false";
    if (r.error) {
        out += ",\"error\":";
        qent_core::json::write_string(out, *r.error);
    }
    switch (r.body) {
        case Response::Body::None: break;
        case Response::Body::Config: {
            const auto& c = r.config;
            out += ",\"config\":{\"dim\":" + std::to_string(c.dim) +
                   ",\"hidden_dim\":" + std::to_string(c.hidden_dim) +
                   ",\"n_layers\":" + std::to_string(c.n_layers) +
                   ",\"n_heads\":" + std::to_string(c.n_heads) +
                   ",\"n_kv_heads\":" + std::to_string(c.n_kv_heads) +
                   ",\"vocab_size\":" + std::to_string(c.vocab_size) +
                   ",\"seq_len\":" + std::to_string(c.seq_len) + ",\"rope_theta\":";
            qent_core::json::write_f32(out, c.rope_theta);
            out += c.shared_classifier ? ",\"shared_classifier\":true}" :
                                         ",\"shared_classifier\":false}";
            out += ",\"format_version\":" + std::to_string(r.format_version);
            out += ",\"weights_sha256\":";
            qent_core::json::write_string(out, r.weights_sha256);
            break;
        }
        case Response::Body::Vectors:
            switch (r.form) {
                case Form::Flat:
                    out += ",\"y\":";
                    write_row(out, r.y.data(), r.rows ? r.cols : 0);
                    break;
                case Form::Rows:
                    out += ",\"y\":[";
                    for (size_t i = 0; i < r.rows; ++i) {
                        if (i) out += ',';
                        write_row(out, r.y.data() + i * r.cols, r.cols);
                    }
                    out += ']';
                    break;
                case Form::B64:
                    out += ",\"y_b64\":\"";
                    out += b64_of(r);
                    out += "\",\"rows\":" + std::to_string(r.rows) +
                           ",\"cols\":" + std::to_string(r.cols);
                    break;
            }
            break;
        case Response::Body::Tokens:
            out += ",\"ids\":[";
            for (size_t i = 0; i < r.ids.size(); ++i) {
                if (i) out += ',';
                out += std::to_string(r.ids[i]);
            }
            out += "],\"pieces\":[";
            for (size_t i = 0; i < r.pieces.size(); ++i) {
                if (i) out += ',';
                qent_core::json::write_string(out, r.pieces[i]);
            }
            out += ']';
            break;
    }
    out += '}';
}

std::string to_text(const Response& r) {
    std::string out;
    write_text(out, r);
    return out;
}

// Builds the same fields as write_text, but as a tree; non-finite floats become null here.
Value to_value(const Response& r) {
    Value v = Value::object();
    v["ok"] = r.ok;
    if (r.error) v["error"] = *r.error;
    switch (r.body) {
        case Response::Body::None: break;
        case Response::Body::Config: {
            const auto& c = r.config;
            Value cfg = Value::object();
            cfg["dim"] = c.dim;
            cfg["hidden_dim"] = c.hidden_dim;
            cfg["n_layers"] = c.n_layers;
            cfg["n_heads"] = c.n_heads;
            cfg["n_kv_heads"] = c.n_kv_heads;
            cfg["vocab_size"] = c.vocab_size;
            cfg["seq_len"] = c.seq_len;
            cfg["rope_theta"] = f32_value(c.rope_theta);
            cfg["shared_classifier"] = c.shared_classifier;
            v["config"] = std::move(cfg);
            v["format_version"] = static_cast<uint64_t>(r.format_version);
            v["weights_sha256"] = r.weights_sha256;
            break;
        }
        case Response::Body::Vectors:
            switch (r.form) {
                case Form::Flat: v["y"] = row_value(r.y.data(), r.rows ? r.cols : 0); break;
                case Form::Rows: {
                    Value rows = Value::array();
                    for (size_t i = 0; i < r.rows; ++i) {
                        rows.push_back(row_value(r.y.data() + i * r.cols, r.cols));
                    }
                    v["y"] = std::move(rows);
                    break;
                }
                case Form::B64:
                    v["y_b64"] = b64_of(r);
                    v["rows"] = static_cast<uint64_t>(r.rows);
                    v["cols"] = static_cast<uint64_t>(r.cols);
                    break;
            }
            break;
        case Response::Body::Tokens: {
            Value ids = Value::array();
            for (uint32_t id : r.ids) ids.push_back(static_cast<uint64_t>(id));
            v["ids"] = std::move(ids);
            v["pieces"] = r.pieces;
            break;
        }
    }
    return v;
}

}  // namespace transformer_kolu::ops

// ---- The tokenize command ---------------------------------------------------------------------

namespace transformer_kolu::ops {

// Printed for -h/--help and after every usage error.
const char* const kTokenizeUsage =
    "usage: transformer-kolu tokenize [--json] TEXT\n"
    "\n"
    "Shows how the model's tokenizer splits TEXT: the ids and pieces the kernel's tokenize op "
    "returns,\n"
    "BOS first, one `id  piece` row per token with each space shown as \u2423 \u2014 or, with "
    "--json, the object\n"
    "{\"ids\":\u2026,\"pieces\":\u2026} part 00 prints. TEXT is one argument: quote it (one that "
    "starts with -\n"
    "goes after --). Needs no model. The tokenizer is $KOLU_TOKENIZER, else "
    "./model/tokenizer.json.";

namespace {

std::string dq(std::string_view s) { return qent_core::text::debug_quoted(s); }

}  // namespace

// This refuses to run whenever KOLU_CHILD is set at all, whatever its value, and exits with 2.
// Arguments are options until "--", after which every argument is text. Exactly one TEXT is
// accepted.
int tokenize_command(const Args& args) {
    if (std::getenv("KOLU_CHILD") != nullptr) {
        cli::print_error(
            "tokenize refuses to run under KOLU_CHILD, which marks a participant's program: a "
            "part tokenizes through the kernel's tokenize op (docs/redevor-protocol.md section "
            "3.6)");
        return 2;
    }
    bool json = false, options = true;
    std::optional<std::string> text;
    for (const auto& a : args) {
        if (options && a == "--") {
            options = false;
            continue;
        }
        if (options && !a.empty() && a[0] == '-') {
            if (a == "-h" || a == "--help") return cli::print_usage(kTokenizeUsage);
            if (a == "--json") {
                json = true;
                continue;
            }
            return cli::usage_error("unknown option " + dq(a) +
                                        " (a TEXT that starts with - goes after --: tokenize -- " +
                                        dq(a) + ")",
                                    kTokenizeUsage);
        }
        if (text) {
            return cli::usage_error("tokenize takes one TEXT, got " + dq(*text) + " and " +
                                        dq(a) + ": quote the whole text as one argument",
                                    kTokenizeUsage);
        }
        text = a;
    }
    if (!text) return cli::usage_error("tokenize needs a TEXT to split", kTokenizeUsage);

    // The tokenizer is resolved and loaded directly; no model file is opened.
    auto enc = load_encoder(tokenizer_here());
    if (!enc) {
        cli::print_error(enc.error());
        return 1;
    }
    auto [ids, pieces] = enc->tokens(*text);

    std::string out;
    if (json) {
        qent_core::json::Writer w;
        w.begin_object().key("ids").begin_array();
        for (uint32_t id : ids) w.u64(id);
        w.end_array().key("pieces").begin_array();
        for (const auto& p : pieces) w.str(p);
        w.end_array().end_object();
        out = w.take();
        out += '\n';
    } else {
        // Each row right-aligns the id in five columns, then two spaces, then the piece. For
        // example, id 42 becomes "   42  " followed by the piece, with each space shown as U+2423.
        for (size_t i = 0; i < ids.size(); ++i) {
            std::string id = std::to_string(ids[i]);
            if (id.size() < 5) out.append(5 - id.size(), ' ');
            out += id;
            out += "  ";
            for (char c : pieces[i]) {
                if (c == ' ') out += "\u2423";
                else out += c;
            }
            out += '\n';
        }
    }
    int st = cli::write_stdout(out);
    // A negative status from write_stdout is turned into 0; any other status is returned as is.
    return st < 0 ? 0 : st;
}

}  // namespace transformer_kolu::ops
