/*
 * Implements the in-process kernel: every request reaches ops::handle_line as one JSON line
 * against the shared ops::State. Generic requests come back as JSON through request, and
 * decode_rows cuts their base64 text into f32 rows. embed, embed_into and matmul instead take the
 * float body straight from the ops::Response through cut_rows, with the same messages. The display
 * table is built once from the encoder's tokenizer pieces and scores.
 */
#include "viz/kernel.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <utility>

#include "qent_core/b64.hpp"
#include "qent_core/quant.hpp"
#include "qent_core/text.hpp"
#include "qent_core/weights.hpp"

namespace transformer_kolu::viz::kernel {

using qent_core::err;
namespace json = qent_core::json;

// decode_rows writes decoded bytes directly into float storage, and matmul sends f32s_le bytes;
// both match the native f32 layout only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "y_b64 holds little-endian f32 values");

Kernel::Kernel(qent_core::checkpoint::Checkpoint checkpoint, const qent_core::quant::Digest& digest,
               std::optional<std::string> tokenizer_path)
    : state_(std::move(checkpoint), digest, std::move(tokenizer_path)) {}

Result<std::shared_ptr<Kernel>> Kernel::load(const std::string& model_path,
                                             const std::optional<std::string>& tokenizer_path) {
    auto loaded = qent_core::quant::load_q4(model_path);
    if (!loaded) return err(model_path + ": " + loaded.error().display());
    auto& l = loaded.value();
    return std::make_shared<Kernel>(std::move(l.checkpoint), l.digest.get(), tokenizer_path);
}

Value Kernel::request(const Value& request) const {
    return ops::to_value(ops::handle_line(state_, json::to_string(request)));
}

// An answer counts as failed unless "ok" is the boolean true, and its "error" string, when
// present, becomes the message. Success needs a string "y_b64" and an unsigned "cols".
Result<Rows> decode_rows(std::string_view op, const Value& answer) {
    std::string name(op);
    auto member = [&](const char* key) { return json::member(answer, key); };
    const Value* ok = member("ok");
    if (!ok || !ok->is_boolean() || !ok->get<bool>()) {
        const Value* e = member("error");
        return err("kernel " + name + ": " +
                   (e && e->is_string() ? e->get<std::string>() : std::string("no error message")));
    }
    const Value* y = member("y_b64");
    const Value* cols_v = member("cols");
    if (!y || !y->is_string() || !cols_v || !json::is_uint(*cols_v))
        return err("kernel " + name + ": not a b64 answer");
    // Decoded straight into f32 storage (bytes are little-endian f32 on every machine we build
    // for), uninitialised, then copied once into the rows.
    const std::string& text = y->get_ref<const std::string&>();
    const size_t bound = qent_core::b64::decoded_bound(text.size());
    // bound/4 + 1 floats hold at least bound bytes, so a bound that is not a multiple of four
    // still fits every decoded byte.
    std::unique_ptr<float[]> values(new float[bound / 4 + 1]);
    auto decoded = qent_core::b64::decode_to(text, reinterpret_cast<uint8_t*>(values.get()));
    if (!decoded) return err("kernel " + name + ": y_b64: " + decoded.error());
    uint64_t cols64 = json::as_u64(*cols_v).value_or(1);
    size_t count = *decoded / 4;
    // cols is clamped to the data: zero becomes 1 and a width above count becomes count. For
    // example, 10 floats with cols 4 give rows of 4, 4 and 2, and the trailing partial row is
    // kept.
    size_t cols = cols64 == 0 ? 1 : (cols64 > count ? count : static_cast<size_t>(cols64));
    // With count 0 and a nonzero cols, the clamp above yields 0; setting 1 keeps the reserve
    // division and the loop step defined and gives no rows.
    if (cols == 0) cols = 1;
    Rows rows;
    rows.reserve((count + cols - 1) / cols);
    const float* v = values.get();
    for (size_t i = 0; i < count; i += cols) rows.emplace_back(v + i, v + i + std::min(cols, count - i));
    return rows;
}

Result<Rows> Kernel::rows(const Value& req) const {
    // A request without a string "op" is named "?" in messages.
    std::string op = "?";
    if (req.is_object()) {
        auto it = req.find("op");
        if (it != req.end() && it->is_string()) op = it->get<std::string>();
    }
    return decode_rows(op, request(req));
}

namespace {

// What decode_rows(op, ops::to_value(r)) gives, read from the response itself: its rows are the
// floats the "y_b64" text would carry, so they are cut into rows without writing and decoding
// that text (megabytes for a table read's answer). Each row goes to row(begin, end) in order; the
// result is the number of rows.
template <class Row>
Result<size_t> cut_rows(const std::string& op, const ops::Response& r, Row&& row) {
    if (!r.ok) return err("kernel " + op + ": " + (r.error ? *r.error : std::string("no error message")));
    if (r.body != ops::Response::Body::Vectors || r.form != ops::Form::B64)
        return err("kernel " + op + ": not a b64 answer");
    const size_t count = r.y.size();
    // The same clamp as decode_rows, with 1 when there are no values, so the loop always advances
    // and a partial last row is kept.
    const size_t cols = std::max<size_t>(1, std::min(r.cols, count));
    size_t n = 0;
    for (size_t i = 0; i < count; i += cols, ++n) row(r.y.data() + i, r.y.data() + std::min(count, i + cols));
    return n;
}

Result<Rows> answer_rows(const std::string& op, const ops::Response& r) {
    Rows rows;
    rows.reserve(r.y.size() / std::max<size_t>(1, r.cols) + 1);
    auto n = cut_rows(op, r, [&](const float* b, const float* e) { rows.emplace_back(b, e); });
    if (!n) return err(std::move(n).error());
    return rows;
}

std::string embed_line(const std::vector<uint32_t>& ids) {
    Value req = Value::object();
    req["op"] = "embed";
    req["tokens"] = ids;
    req["encoding"] = "b64";
    return json::to_string(req);
}

}  // namespace

Result<Rows> Kernel::embed(const std::vector<uint32_t>& ids) const {
    if (ids.empty()) return Rows{};
    return answer_rows("embed", ops::handle_line(state_, embed_line(ids)));
}

qent_core::Status<> Kernel::embed_into(const std::vector<uint32_t>& ids, std::span<std::vector<float>> out) const {
    if (ids.empty()) return qent_core::Unit{};
    const ops::Response r = ops::handle_line(state_, embed_line(ids));
    size_t i = 0;
    // Rows beyond out's size are counted but not written, so the check below reports the true
    // number the answer held.
    auto n = cut_rows("embed", r, [&](const float* b, const float* e) {
        if (i < out.size()) out[i].assign(b, e);
        ++i;
    });
    if (!n) return err(std::move(n).error());
    if (*n != out.size())
        return err("kernel embed: " + std::to_string(*n) + " rows for " + std::to_string(out.size()) + " ids");
    return qent_core::Unit{};
}

Result<Rows> Kernel::matmul(std::string_view name, const Rows& xs) const {
    if (xs.empty()) return Rows{};
    // Only names that WeightName::parse accepts are width-checked: a layer's w2 takes hidden_dim
    // values per row and every other parsed weight takes dim. A name it rejects goes to the
    // handler unchecked.
    if (auto w = qent_core::weights::WeightName::parse(name)) {
        const auto& c = checkpoint().config();
        bool w2 = w->kind == qent_core::weights::WeightName::Kind::Layer &&
                  w->layer_kind == qent_core::weights::LayerKind::W2;
        size_t width = w2 ? c.hidden_dim : c.dim;
        for (size_t i = 0; i < xs.size(); ++i) {
            if (xs[i].size() != width) {
                std::string n(name);
                return err("kernel matmul " + n + ": x[" + std::to_string(i) + "] has " +
                           std::to_string(xs[i].size()) + " values, " + n + " takes " +
                           std::to_string(width));
            }
        }
    }
    std::string bytes;
    // All rows go as one concatenated little-endian f32 byte string, base64-encoded; the request
    // carries no row count or width member.
    for (const auto& row : xs) bytes += qent_core::quant::f32s_le(row.data(), row.size());
    Value req = Value::object();
    req["op"] = "matmul";
    req["name"] = std::string(name);
    req["x_b64"] = qent_core::b64::encode(bytes);
    req["encoding"] = "b64";
    return answer_rows("matmul", ops::handle_line(state_, json::to_string(req)));
}

Value Kernel::config() const {
    Value req = Value::object();
    req["op"] = "config";
    return request(req);
}

const Display& Kernel::display() const {
    // call_once fills display_ exactly once, even with concurrent callers. When the encoder failed
    // to load, the lambda returns normally, so the table stays empty for good and is never
    // retried.
    std::call_once(display_once_, [this] {
        const auto& enc = encoder();
        if (!enc) return;
        const auto& tok = enc->tokenizer();
        display_.pieces.reserve(tok.pieces().size());
        for (const auto& p : tok.pieces()) display_.pieces.push_back(qent_core::text::from_utf8_lossy(p));
        display_.scores = tok.scores();
    });
    return display_;
}

}  // namespace transformer_kolu::viz::kernel
