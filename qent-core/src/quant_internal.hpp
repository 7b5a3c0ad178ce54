#pragma once
// What the loader's files share: the header's layout and the unpacking of the quantized sections.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qent_core/q4.hpp"
#include "qent_core/quant.hpp"
#include "qent_core/result.hpp"

namespace qent_core::quant {

// The model.q4 header: 45 bytes, little-endian, no padding (rope_theta and group_size unaligned).
//
//   offset  0       4         8     12          16        20       24          28          32
//           | magic | version | dim | hidden_dim | n_layers | n_heads | n_kv_heads | vocab_size |
//           | "elq4"| u32 = 2 | i32 | i32        | i32      | i32     | i32        | i32        |
//   offset  32        36                  37           41           45
//           | seq_len | shared_classifier | rope_theta | group_size | body ...
//           | i32     | u8 = 1            | f32 = 1e4  | u32, even  |
namespace header {
inline constexpr size_t kMagic = 0;
inline constexpr size_t kVersion = 4;
inline constexpr size_t kSizes = 8;  // seven i32: dim, hidden_dim, n_layers, n_heads, n_kv_heads, vocab_size, seq_len
inline constexpr size_t kSizeCount = 7;
inline constexpr size_t kSharedClassifier = 36;
inline constexpr size_t kRopeTheta = 37;
inline constexpr size_t kGroupSize = 41;
inline constexpr size_t kLen = 45;
}  // namespace header

Error invalid_data(std::string m);

// Every scale of the sections, in file order: the first bad one is the error.
Status<Error> check_scales(const uint8_t* file, const std::vector<Section>& sections);

// Section s of `file` into m, whose shape is the section's, every scale of it already checked
// (a bad one stops the program): on the calling thread and, for a large section, a few threads of
// the pool.
void unpack_section(const uint8_t* file, const Section& s, q4::Matrix& m);

}  // namespace qent_core::quant
