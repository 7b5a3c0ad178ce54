#pragma once
// Test-only writer of model.q4 weights files.
//
// Usage:
//   kolu_test::ModelSpec shape;                      // a tiny model by default (see below)
//   shape.config = {288, 768, 6, 6, 6, 32000, 256, true};
//   shape.group_size = 64; shape.seed = 7; shape.scale = 1.0f;
//   std::string bytes = kolu_test::write_q4(shape);  // the whole file image, deterministic per seed
//   kolu_test::write_q4_file(dir / "model.q4", shape);
//
// For finer control build the model first, edit it, then serialise:
//   kolu_test::Q4Model m = kolu_test::make_q4_model(shape);
//   m.section(WeightName::of_layer(0, LayerKind::Wq)).scales[0] = kolu_test::f32_to_f16(-1.0f);
//   m.norms[0] = 2.5f;  std::string bytes = m.bytes();
//
// Broken files: patch the image with the put_* helpers at the q4off:: header offsets or at
// q4_scale_offset(...) (absolute byte of one scale), or use one of the break_* helpers:
//   auto b = write_q4(shape); put_u32(b, q4off::version, 3);
//   put_f16(b, q4_scale_offset(shape, WeightName::tok_embeddings(), 2, 1), 0x7e00);  // NaN scale
//   b.push_back('\0');                 // one trailing byte;  b.resize(100) truncates
//   std::string h = q4_header_bytes(Q4Header::from(shape)); // a 45-byte header alone
// Q4Header holds every header field as written (signed sizes, any magic), so odd values are easy.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qent_core/checkpoint.hpp"
#include "qent_core/config.hpp"
#include "qent_core/weights.hpp"

namespace kolu_test {

// The SplitMix64 generator the writers draw from.
struct SplitMix64 {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1), 24 bits.
    float unit() { return float(next() >> 40) * (1.0f / 16777216.0f); }
};

// Half precision from f32, rounding to nearest even (subnormals, inf and NaN kept).
uint16_t f32_to_f16(float x);

struct ModelSpec {
    // Default: dim 4, hidden 8, 1 layer, 2 heads, 1 kv head, vocab 6, seq 3 (a 261-byte file with
    // group_size 4).
    qent_core::config::Config config{4, 8, 1, 2, 1, 6, 3, true};
    uint32_t group_size = 4;
    uint64_t seed = 1;
    // Multiplies every quantization scale (drawn near 0.02) and the spread of the norm weights
    // around 1 (drawn within +-0.1).
    float scale = 1.0f;
};

// Byte offsets of the header fields.
namespace q4off {
constexpr size_t magic = 0, version = 4, dim = 8, hidden_dim = 12, n_layers = 16, n_heads = 20,
                 n_kv_heads = 24, vocab_size = 28, seq_len = 32, shared_classifier = 36,
                 rope_theta = 37, group_size = 41, header_len = 45;
}

struct Q4Header {
    std::string magic = "elq4";  // first 4 bytes used (padded with NULs)
    uint32_t version = 2;
    int32_t dim = 4, hidden_dim = 8, n_layers = 1, n_heads = 2, n_kv_heads = 1, vocab_size = 6,
            seq_len = 3;
    uint8_t shared_classifier = 1;
    float rope_theta = 10000.0f;
    uint32_t group_size = 4;
    static Q4Header from(const ModelSpec& shape);
};
std::string q4_header_bytes(const Q4Header& h);

struct Q4Section {
    qent_core::weights::WeightName name;
    size_t rows = 0, cols = 0, group = 0;  // group: the effective group size
    std::vector<uint16_t> scales;          // rows * (cols / group) halves, row-major
    std::vector<uint8_t> packed;           // rows * cols / 2 bytes, low nibble = even column
    size_t bytes() const { return scales.size() * 2 + packed.size(); }
};

struct Q4Model {
    Q4Header header;
    std::vector<float> norms;  // rms_att x L, rms_ffn x L, rms_final, as stored
    std::vector<Q4Section> sections;  // in file order
    Q4Section& section(const qent_core::weights::WeightName& name);
    // The file image.
    std::string bytes() const;
};

Q4Model make_q4_model(const ModelSpec& shape);
std::string write_q4(const ModelSpec& shape);
std::filesystem::path write_q4_file(const std::filesystem::path& path, const ModelSpec& shape);

// The largest even g <= min(cols, group_size) dividing cols (the file's rule).
size_t q4_group_for(size_t cols, size_t group_size);
// Absolute file offset of the first byte of one section's scale (row, group index in the row);
// name is tok_embeddings or a layer matrix (wq..w3). Also: where the section starts (row 0 group 0).
size_t q4_scale_offset(const ModelSpec& shape, const qent_core::weights::WeightName& name,
                       size_t row = 0, size_t group = 0);
// Absolute offset of one section's first packed byte.
size_t q4_packed_offset(const ModelSpec& shape, const qent_core::weights::WeightName& name);
// Expected file length for a configuration.
size_t q4_file_len(const ModelSpec& shape);

// The same model with every tensor as f32 in one flat buffer (Checkpoint::from_parts): the form
// the products used before the matrices stayed 4-bit, kept as their oracle and baseline.
qent_core::checkpoint::Checkpoint f32_checkpoint(const qent_core::checkpoint::Checkpoint& c);

// Little-endian patching of an image (the image grows when the field runs past its end).
void put_u8(std::string& bytes, size_t off, uint8_t v);
void put_u16(std::string& bytes, size_t off, uint16_t v);
void put_u32(std::string& bytes, size_t off, uint32_t v);
void put_i32(std::string& bytes, size_t off, int32_t v);
void put_f32(std::string& bytes, size_t off, float v);
inline void put_f16(std::string& bytes, size_t off, uint16_t half) { put_u16(bytes, off, half); }

}  // namespace kolu_test
