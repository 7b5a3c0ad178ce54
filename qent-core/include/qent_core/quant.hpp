#pragma once
// The 4-bit group-quantized weights file model.q4: loader, header check and digests.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qent_core/checkpoint.hpp"
#include "qent_core/quant_error.hpp"
#include "qent_core/result.hpp"

namespace qent_core::quant {

using Digest = std::array<uint8_t, 32>;

// The SHA-256 of a loaded file, computed on a thread of its own while the file is still being
// read and while the loader and its caller go on: get() waits for it (the first caller that needs
// it pays what is left). Dropped unasked, the computation stops at its next slice.
class PendingDigest {
public:
    PendingDigest();
    // A digest of bytes still to come: the reader offer()s them as they arrive, then seal()s.
    // Hashed inline by offer() and seal() when no thread can start.
    static PendingDigest streaming();
    // A digest of bytes all at hand, hashed by a thread of its own (inline when none can start). The
    // thread is given them as it starts: nothing to hand over afterwards, which would make the
    // caller wait on the thread's lock or wake it.
    static PendingDigest of(std::shared_ptr<const uint8_t[]> bytes, size_t len);
    static PendingDigest ready(const Digest& d);
    PendingDigest(PendingDigest&&) noexcept;
    PendingDigest& operator=(PendingDigest&&) noexcept;
    ~PendingDigest();

    // The first `len` bytes of `bytes` are final. Each offer extends the last; `bytes` may be a
    // new buffer that begins with the same bytes.
    void offer(std::shared_ptr<const uint8_t[]> bytes, size_t len);
    // Nothing more comes: the digest is of the bytes offered.
    void seal();

    // Waits for the digest of a sealed stream (or a ready one).
    const Digest& get() const;

private:
    struct Job;
    std::unique_ptr<Job> job_;
};

struct Loaded {
    checkpoint::Checkpoint checkpoint;
    PendingDigest digest;
};

// A regular file is read through a read-only mapping of its cached pages (nothing copied), every
// byte there at once; anything else, or a file that changes under the mapping, through read_file.
// The digest goes on computing after the load has returned.
Result<Loaded, Error> load_q4(const std::string& path);
Result<uint32_t, Error> read_q4_group_size(const std::string& path);

Digest sha256(const uint8_t* data, size_t len);
Digest sha256(std::string_view bytes);
std::string sha256_hex(const Digest& d);
std::string f32s_le(const float* values, size_t n);  // 4 little-endian bytes per value

// Building blocks, exposed for tests and benchmarks.
struct Section {
    size_t offset = 0, rows = 0, cols = 0, group = 0;
    size_t scales_bytes() const { return rows * (cols / group) * 2; }
};
size_t effective_group_size(size_t cols, size_t group_size);
float half_to_f32(uint16_t h);
void dequantize_row(const float* scales, const uint8_t* packed, size_t cols, size_t group, float* out);
// Block b (rows 16b on) of section s of `file` into its interleaved place in m, padding rows as
// zeros, when every scale of the block is valid; false, with nothing to be trusted stored, when one
// is not (the loader then names the first from the rows one by one).
bool unpack_block(const uint8_t* file, const Section& s, size_t b, q4::Matrix& m);

// The loader's reading of a whole file: into one buffer sized from the file's metadata (on huge
// pages when large), in slices; after each, `arrived` sees the buffer and the length read so far,
// and the size the metadata gave (0 when it gave none). A file that outgrows that size moves to a
// larger buffer beginning with the same bytes.
struct FileBytes {
    std::shared_ptr<uint8_t[]> data;
    size_t len = 0;
};
using Arrived = std::function<void(const std::shared_ptr<uint8_t[]>& data, size_t len, size_t size)>;
Result<FileBytes, Error> read_file(const std::string& path, const Arrived& arrived);
// load_q4 through read_file alone: what it falls back to when a file is not regular, cannot be
// mapped, or changes under the mapping.
Result<Loaded, Error> load_q4_read(const std::string& path);

// A regular file mapped read-only. A page that vanishes under the mapping (the file was cut short)
// reads as zeros instead of raising SIGBUS, and the mapping is then torn: whatever was made from it
// is not to be trusted.
class MappedFile {
public:
    // The first `size` bytes (at least one) of the file open on `fd`; nullptr when they cannot be
    // mapped.
    static std::shared_ptr<MappedFile> map(int fd, size_t size);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool torn() const;

private:
    MappedFile() = default;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    void* slot_ = nullptr;
};

}  // namespace qent_core::quant
