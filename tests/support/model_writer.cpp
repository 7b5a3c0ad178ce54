/*
 * Builds model.q4 images for tests. An image is a header, then the f32 norm weights, then one
 * quantized section per matrix in a fixed order, each holding its half-precision scales followed
 * by packed 4-bit values. make_q4_model draws every value from one SplitMix64 stream in that
 * order, so a seed fixes the bytes, and Q4Model::bytes serialises the result. The offset helpers
 * recompute the same layout from the spec alone, so tests can patch single fields. f32_checkpoint
 * lays a loaded checkpoint out again as one flat f32 buffer.
 */
#include "support/model_writer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace kolu_test {

using qent_core::weights::LayerKind;
using qent_core::weights::WeightName;

namespace {

// Rows by columns of each quantized matrix. wk and wv have kv rows: dim 4, 2 heads and 1 kv head
// give (4/2)*1 = 2 rows of 4.
std::pair<size_t, size_t> shape_of(const WeightName& n, const qent_core::config::Config& c) {
    size_t kv = (c.dim / c.n_heads) * c.n_kv_heads;
    if (n.kind == WeightName::Kind::TokEmbeddings) return {c.vocab_size, c.dim};
    if (n.kind != WeightName::Kind::Layer) throw std::invalid_argument("not a quantized section");
    switch (n.layer_kind) {
        case LayerKind::Wq: return {c.dim, c.dim};
        case LayerKind::Wk: return {kv, c.dim};
        case LayerKind::Wv: return {kv, c.dim};
        case LayerKind::Wo: return {c.dim, c.dim};
        case LayerKind::W1: return {c.hidden_dim, c.dim};
        case LayerKind::W2: return {c.dim, c.hidden_dim};
        case LayerKind::W3: return {c.hidden_dim, c.dim};
        default: throw std::invalid_argument("not a quantized section");
    }
}

// Quantized section names in file order.
std::vector<WeightName> section_names(const qent_core::config::Config& c) {
    std::vector<WeightName> names{WeightName::tok_embeddings()};
    // Sections are ordered by kind, then by layer: every wq across all layers, then every wk, and
    // so on. With 2 layers the order is tok_embeddings, wq0, wq1, wk0, wk1, and onward.
    for (LayerKind k : {LayerKind::Wq, LayerKind::Wk, LayerKind::Wv, LayerKind::Wo, LayerKind::W1,
                        LayerKind::W2, LayerKind::W3})
        for (size_t l = 0; l < c.n_layers; ++l) names.push_back(WeightName::of_layer(l, k));
    return names;
}

// Writes the low width bytes of v, least significant byte first.
void append_le(std::string& out, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

void put_le(std::string& bytes, size_t off, uint64_t v, int width) {
    // Grows the image with zero bytes when the field runs past its end, so a patch can also
    // lengthen a truncated image.
    if (bytes.size() < off + width) bytes.resize(off + width, '\0');
    for (int i = 0; i < width; ++i) bytes[off + i] = char((v >> (8 * i)) & 0xff);
}

}  // namespace

uint16_t f32_to_f16(float x) {
    uint32_t f = std::bit_cast<uint32_t>(x);
    uint16_t sign = uint16_t((f >> 16) & 0x8000);
    uint32_t exp = (f >> 23) & 0xff;
    uint32_t man = f & 0x7fffff;
    // An exponent of all ones is kept as infinity. A NaN keeps its top mantissa bits and gets the
    // quiet bit 0x200 set, so it cannot collapse into infinity.
    if (exp == 0xff) return uint16_t(sign | 0x7c00 | (man ? 0x200 | (man >> 13) : 0));
    // Rebiases the exponent from f32's 127 to half's 15; 1.0f has exponent 127, giving e = 15.
    int e = int(exp) - 127 + 15;
    if (e >= 0x1f) return uint16_t(sign | 0x7c00);
    if (e <= 0) {
        if (e < -10) return sign;  // rounds to zero
        // Restores the implicit leading 1 before the significand is shifted down into the
        // subnormal range.
        uint32_t m = man | 0x800000;
        int shift = 14 - e;  // 24-bit significand down to the subnormal's 10 bits
        uint32_t half = m >> shift;
        uint32_t rem = m & ((1u << shift) - 1);
        uint32_t mid = 1u << (shift - 1);
        // Rounds half to even: bits above the midpoint round up, and bits exactly at it round up
        // only when the kept value is odd.
        if (rem > mid || (rem == mid && (half & 1))) ++half;
        return uint16_t(sign | half);
    }
    uint32_t half = (uint32_t(e) << 10) | (man >> 13);
    // These are the 13 dropped mantissa bits; 0x1000 is exactly half a unit of the last kept bit.
    uint32_t rem = man & 0x1fff;
    if (rem > 0x1000 || (rem == 0x1000 && (half & 1))) ++half;  // may carry into the exponent
    return uint16_t(sign | half);
}

Q4Header Q4Header::from(const ModelSpec& s) {
    Q4Header h;
    const auto& c = s.config;
    h.dim = int32_t(c.dim);
    h.hidden_dim = int32_t(c.hidden_dim);
    h.n_layers = int32_t(c.n_layers);
    h.n_heads = int32_t(c.n_heads);
    h.n_kv_heads = int32_t(c.n_kv_heads);
    h.vocab_size = int32_t(c.vocab_size);
    h.seq_len = int32_t(c.seq_len);
    h.group_size = s.group_size;
    return h;
}

// Lays out 45 bytes at the q4off offsets: 4 magic bytes, version, seven sizes, one classifier
// byte, the raw bits of rope_theta, then group_size.
std::string q4_header_bytes(const Q4Header& h) {
    std::string out;
    out.reserve(q4off::header_len);
    // A magic shorter than 4 bytes is padded with NULs, and a longer one is cut to 4.
    for (size_t i = 0; i < 4; ++i) out.push_back(i < h.magic.size() ? h.magic[i] : '\0');
    append_le(out, h.version, 4);
    for (int32_t v : {h.dim, h.hidden_dim, h.n_layers, h.n_heads, h.n_kv_heads, h.vocab_size, h.seq_len})
        append_le(out, uint32_t(v), 4);
    out.push_back(char(h.shared_classifier));
    append_le(out, std::bit_cast<uint32_t>(h.rope_theta), 4);
    append_le(out, h.group_size, 4);
    return out;
}

size_t q4_group_for(size_t cols, size_t group_size) {
    // Starts from the even part of min(cols, group_size) and steps down by 2 until the value
    // divides cols. With cols 288 and group 64 it tries 64, 62 and so on down to 48.
    size_t g = std::min(cols, group_size) & ~size_t(1);
    while (g > 2 && cols % g != 0) g -= 2;
    return g;
}

Q4Section& Q4Model::section(const WeightName& name) {
    for (auto& s : sections)
        if (s.name == name) return s;
    throw std::invalid_argument("no such section: " + name.text());
}

std::string Q4Model::bytes() const {
    // Sums header, norms and every section first, so the single reserve covers the whole image.
    size_t total = q4off::header_len + norms.size() * 4;
    for (const auto& s : sections) total += s.bytes();
    std::string out = q4_header_bytes(header);
    out.reserve(total);
    // The norms follow the header directly as little-endian f32 bits, in the rms_att, rms_ffn,
    // rms_final order of norms.
    for (float v : norms) append_le(out, std::bit_cast<uint32_t>(v), 4);
    for (const auto& s : sections) {
        size_t at = out.size();
        out.resize(at + s.scales.size() * 2);
        // Each scale is written as two little-endian bytes. All scales of a section come before
        // that section's packed nibbles.
        for (size_t i = 0; i < s.scales.size(); ++i) {
            out[at + 2 * i] = char(s.scales[i] & 0xff);
            out[at + 2 * i + 1] = char(s.scales[i] >> 8);
        }
        out.append(reinterpret_cast<const char*>(s.packed.data()), s.packed.size());
    }
    return out;
}

Q4Model make_q4_model(const ModelSpec& shape) {
    const auto& c = shape.config;
    // One generator serves the whole model: norms draw first, then each section's scales and
    // packed bytes in file order. Changing one shape therefore shifts the draws of every later
    // section.
    SplitMix64 rng{shape.seed};
    Q4Model m;
    m.header = Q4Header::from(shape);
    // One dim-sized vector per attention norm and per FFN norm of each layer, plus the final one:
    // (2L+1)*dim floats.
    m.norms.resize((2 * c.n_layers + 1) * c.dim);
    // unit() - 0.5 lies in [-0.5, 0.5), so each norm weight lies within 1 ± 0.1*scale.
    for (float& v : m.norms) v = 1.0f + (rng.unit() - 0.5f) * 0.2f * shape.scale;
    for (const WeightName& name : section_names(c)) {
        auto [rows, cols] = shape_of(name, c);
        Q4Section s;
        s.name = name;
        s.rows = rows;
        s.cols = cols;
        s.group = q4_group_for(cols, shape.group_size);
        s.scales.resize(rows * (cols / s.group));
        // Scales are drawn in [0.01, 0.03)*scale and stored as half precision.
        for (auto& h : s.scales) h = f32_to_f16(0.02f * (0.5f + rng.unit()) * shape.scale);
        s.packed.resize(rows * cols / 2);
        size_t i = 0;
        // Each draw fills eight bytes in host byte order. A tail shorter than 8 bytes takes the
        // first bytes of one more draw.
        for (; i + 8 <= s.packed.size(); i += 8) {
            uint64_t r = rng.next();
            std::memcpy(s.packed.data() + i, &r, 8);
        }
        if (i < s.packed.size()) {
            uint64_t r = rng.next();
            std::memcpy(s.packed.data() + i, &r, s.packed.size() - i);
        }
        m.sections.push_back(std::move(s));
    }
    return m;
}

std::string write_q4(const ModelSpec& shape) { return make_q4_model(shape).bytes(); }

std::filesystem::path write_q4_file(const std::filesystem::path& path, const ModelSpec& shape) {
    std::string bytes = write_q4(shape);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path.string());
    return path;
}

// Walks the same section order and sizes as bytes(), adding up each section's bytes until it
// reaches name. The out-pointers are set only on a match.
static size_t section_start(const ModelSpec& shape, const WeightName& name, size_t* group_out,
                            size_t* rows_out, size_t* cols_out) {
    const auto& c = shape.config;
    // Sections start after the header and the (2L+1)*dim four-byte norms: the default spec gives
    // 45 + 4*12 = 93.
    size_t cursor = q4off::header_len + 4 * (2 * c.n_layers + 1) * c.dim;
    for (const WeightName& n : section_names(c)) {
        auto [rows, cols] = shape_of(n, c);
        size_t g = q4_group_for(cols, shape.group_size);
        if (n == name) {
            if (group_out) *group_out = g;
            if (rows_out) *rows_out = rows;
            if (cols_out) *cols_out = cols;
            return cursor;
        }
        // A section takes 2 bytes per scale plus half a byte per value. The default tok_embeddings
        // (6 by 4, group 4) takes 6*1*2 + 12 = 24 bytes.
        cursor += rows * (cols / g) * 2 + rows * cols / 2;
    }
    // A layer index past n_layers is rejected. Any other unmatched name gets the end-of-file
    // offset, with the outputs left untouched.
    if (name.kind == WeightName::Kind::Layer && name.layer >= c.n_layers)
        throw std::invalid_argument("layer out of range: " + name.text());
    return cursor;  // the end of the file, for a name past the last section
}

size_t q4_scale_offset(const ModelSpec& shape, const WeightName& name, size_t row, size_t group) {
    size_t g = 0, rows = 0, cols = 0;
    size_t start = section_start(shape, name, &g, &rows, &cols);
    // g stays 0 only when section_start found no matching section, so an unknown name throws here.
    if (g == 0) throw std::invalid_argument("not a quantized section: " + name.text());
    // Scales are row-major with cols/g per row. For an 8-column row with group 4, row 1 group 1 is
    // scale 1*2+1 = 3, which sits 6 bytes past start.
    return start + (row * (cols / g) + group) * 2;
}

size_t q4_packed_offset(const ModelSpec& shape, const WeightName& name) {
    size_t g = 0, rows = 0, cols = 0;
    size_t start = section_start(shape, name, &g, &rows, &cols);
    if (g == 0) throw std::invalid_argument("not a quantized section: " + name.text());
    // The packed bytes follow all of the section's scales.
    return start + rows * (cols / g) * 2;
}

// The default spec gives 93 bytes before the sections plus 168 bytes of sections, 261 in all.
size_t q4_file_len(const ModelSpec& shape) {
    const auto& c = shape.config;
    size_t cursor = q4off::header_len + 4 * (2 * c.n_layers + 1) * c.dim;
    for (const WeightName& n : section_names(c)) {
        auto [rows, cols] = shape_of(n, c);
        size_t g = q4_group_for(cols, shape.group_size);
        cursor += rows * (cols / g) * 2 + rows * cols / 2;
    }
    return cursor;
}

// Each put_* writes little-endian at an absolute offset. put_i32 stores the two's-complement bits,
// so -1 becomes ff ff ff ff.
void put_u8(std::string& b, size_t off, uint8_t v) { put_le(b, off, v, 1); }
void put_u16(std::string& b, size_t off, uint16_t v) { put_le(b, off, v, 2); }
void put_u32(std::string& b, size_t off, uint32_t v) { put_le(b, off, v, 4); }
void put_i32(std::string& b, size_t off, int32_t v) { put_le(b, off, uint32_t(v), 4); }
void put_f32(std::string& b, size_t off, float v) { put_le(b, off, std::bit_cast<uint32_t>(v), 4); }

}  // namespace kolu_test

namespace kolu_test {

// Copies each tensor of c to its offset in the flat layout that Layout computes for c's config.
// Per-layer tensors go at their base offset plus the layer index times the tensor's size.
qent_core::checkpoint::Checkpoint f32_checkpoint(const qent_core::checkpoint::Checkpoint& c) {
    using qent_core::checkpoint::Layout;
    const auto& cfg = c.config();
    const Layout l = *Layout::try_new(cfg);
    std::vector<float> flat(l.total, 0.0f);
    // put takes the matrices' values() vectors, and put_span takes the norm spans.
    auto put = [&](size_t at, const std::vector<float>& v) { std::copy(v.begin(), v.end(), flat.begin() + at); };
    auto put_span = [&](size_t at, std::span<const float> v) { std::copy(v.begin(), v.end(), flat.begin() + at); };
    put(l.tok_embeddings, c.tok_embeddings().values());
    for (size_t i = 0; i < cfg.n_layers; ++i) {
        put_span(l.rms_att + i * cfg.dim, c.rms_att(i));
        put_span(l.rms_ffn + i * cfg.dim, c.rms_ffn(i));
        put(l.wq + i * cfg.dim * cfg.dim, c.wq(i).values());
        put(l.wk + i * cfg.kv_dim() * cfg.dim, c.wk(i).values());
        put(l.wv + i * cfg.kv_dim() * cfg.dim, c.wv(i).values());
        put(l.wo + i * cfg.dim * cfg.dim, c.wo(i).values());
        put(l.w1 + i * cfg.hidden_dim * cfg.dim, c.w1(i).values());
        put(l.w2 + i * cfg.dim * cfg.hidden_dim, c.w2(i).values());
        put(l.w3 + i * cfg.hidden_dim * cfg.dim, c.w3(i).values());
    }
    put_span(l.rms_final, c.rms_final());
    auto r = qent_core::checkpoint::Checkpoint::from_parts(cfg, std::move(flat));
    // A from_parts failure surfaces as runtime_error carrying the error's display text.
    if (!r) throw std::runtime_error(r.error().display());
    return std::move(r).value();
}

}  // namespace kolu_test
