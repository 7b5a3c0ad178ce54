#pragma once
// What the loader's files share: the header's layout and the unpacking of the quantized sections.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "qent_core/q4.hpp"
#include "qent_core/quant.hpp"
#include "qent_core/result.hpp"
#include "qent_core/thread.hpp"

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

// Unpacks the blocks of quantized sections into their matrices, every scale checked, on the
// calling thread and a few helpers. Of several bad scales, the first in file order is the one
// reported, whatever the threads' timing.
class Unpacker {
public:
    // `matrices` holds one matrix per section, shaped for it.
    Unpacker(std::shared_ptr<const uint8_t[]> file, std::vector<Section> sections, std::vector<q4::Matrix*> matrices);
    ~Unpacker();
    Unpacker(const Unpacker&) = delete;
    Unpacker& operator=(const Unpacker&) = delete;

    // Puts `threads` helpers from the thread pool to work; finish() does what none has taken up.
    void start(size_t threads);
    // The calling thread works until every block is done.
    Status<Error> finish();

private:
    // A block of rows: block `block` of section `section`.
    struct Place {
        size_t section, block;
    };
    void work();
    void populate(size_t chunk);
    size_t chunk_to_help();
    void unpack_chunk(size_t chunk, std::vector<float>& scratch);

    std::shared_ptr<const uint8_t[]> file_;
    std::vector<Section> sections_;
    std::vector<q4::Matrix*> matrices_;
    std::vector<size_t> first_;   // the file-order number of each section's first block, then their count
    std::vector<Place> chunks_;   // where each chunk starts, then the end: {sections_.size(), 0}
    std::vector<size_t> chunk_first_;  // the file-order number of each chunk's first block, then their count
    std::unique_ptr<std::atomic<size_t>[]> taken_;    // per chunk: blocks taken so far (may overshoot)
    std::unique_ptr<std::atomic<bool>[]> populated_;  // per chunk: its storage is faulted in
    std::atomic<size_t> next_{0};  // the next chunk to take
    std::atomic<bool> abandoned_{false};
    std::mutex failed_lock_;
    std::atomic<size_t> first_bad_{SIZE_MAX};  // the earliest block known to hold a bad scale
    std::optional<Error> failed_;              // its error (under failed_lock_)
    std::unique_ptr<threads::Team> helpers_;
};

// How many threads (the caller's included) are worth unpacking these sections.
size_t unpack_workers(const std::vector<Section>& sections);

}  // namespace qent_core::quant
