#pragma once
// The 4-bit group-quantized weights file model.q4: loader, header check and digests.
#include <array>
#include <cstdint>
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

// The SHA-256 of a loaded file, computed on the first get() (by the thread that asks): most loads
// never report it, and none waits for it before it is needed.
class PendingDigest {
public:
    PendingDigest();
    // The digest of the first `len` bytes of `bytes`, which it keeps until then.
    static PendingDigest of(std::shared_ptr<const uint8_t[]> bytes, size_t len);
    static PendingDigest ready(const Digest& d);
    PendingDigest(PendingDigest&&) noexcept;
    PendingDigest& operator=(PendingDigest&&) noexcept;
    ~PendingDigest();

    // Computes the digest on the first call (from any thread; others wait for it).
    const Digest& get() const;

private:
    struct Job;
    std::unique_ptr<Job> job_;
};

struct Loaded {
    checkpoint::Checkpoint checkpoint;
    PendingDigest digest;
};

// The file is read into memory of its own, so that what the checkpoint holds is the file as it was
// read, whatever happens to it afterwards. Every check (header, size, every scale in file order)
// is made before this returns; each matrix is unpacked from the bytes read when it is first asked
// for, and the digest is computed when it is first asked for.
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
// is not (the loader has checked every scale before it unpacks, so there false is a broken
// invariant, not a bad file).
bool unpack_block(const uint8_t* file, const Section& s, size_t b, q4::Matrix& m);

// The loader's reading of a whole file: into one buffer sized from the file's metadata (on huge
// pages when large). A file that outgrows that size (or has none, like a pipe) moves to larger
// buffers on the way; a regular file that changes while it is read is read again.
struct FileBytes {
    std::shared_ptr<uint8_t[]> data;
    size_t len = 0;
};
Result<FileBytes, Error> read_file(const std::string& path);

}  // namespace qent_core::quant
