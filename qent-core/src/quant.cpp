#include "qent_core/quant.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <immintrin.h>
#include <openssl/evp.h>

#include "fatal.hpp"
#include "qent_core/cpu.hpp"
#include "qent_core/text.hpp"

namespace qent_core::quant {

using checkpoint::Checkpoint;
using config::Config;
using detail::add;
using detail::mul;
using weights::LayerKind;
using weights::WeightName;

namespace {

constexpr size_t kHeaderLen = 45;

Error invalid_data(std::string m) { return Error::invalid_data(std::move(m)); }

// Large buffers are touched once, front to back: huge pages spare most of the page faults.
void advise_huge_pages(void* data, size_t bytes) {
    constexpr uintptr_t huge = uintptr_t(2) << 20;
    uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + huge - 1) & ~(huge - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(huge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}


uint32_t u32_at(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
int32_t i32_at(const uint8_t* p) { return int32_t(u32_at(p)); }
float f32_at(const uint8_t* p) {
    uint32_t u = u32_at(p);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// SHA-256 of a byte range on a thread of its own (inline if no thread can be started); the range
// must outlive the task, which joins its thread when destroyed.
class DigestTask {
public:
    DigestTask(const uint8_t* data, size_t len) : data_(data), len_(len) {
        try {
            thread_ = std::thread([this] { digest_ = sha256(data_, len_); });
        } catch (const std::system_error&) {
            digest_ = sha256(data_, len_);
        }
    }
    ~DigestTask() {
        if (thread_.joinable()) thread_.join();
    }
    DigestTask(const DigestTask&) = delete;
    DigestTask& operator=(const DigestTask&) = delete;
    const Digest& get() {
        if (thread_.joinable()) thread_.join();
        return digest_;
    }

private:
    const uint8_t* data_;
    size_t len_;
    Digest digest_{};
    std::thread thread_;
};

// A file read whole: an uninitialised buffer grown as needed.
struct FileBytes {
    std::unique_ptr<uint8_t[]> data;
    size_t len = 0;
};

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

Result<int, Error> open_read(const std::string& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return err(Error::os(errno));
    return fd;
}

// read() until `want` bytes or end of file; returns the count read or -errno.
ssize_t read_full(int fd, uint8_t* buf, size_t want) {
    size_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd, buf + got, want - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    return ssize_t(got);
}

Result<FileBytes, Error> read_whole(const std::string& path) {
    auto opened = open_read(path);
    if (!opened) return err(std::move(opened).error());
    Fd fd(*opened);
    struct stat st{};
    size_t cap = 64 * 1024;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) cap = size_t(st.st_size) + 1;
    FileBytes f;
    try {
        f.data.reset(new uint8_t[cap]);
        advise_huge_pages(f.data.get(), cap);
        for (;;) {
            ssize_t n = read_full(fd.get(), f.data.get() + f.len, cap - f.len);
            if (n < 0) return err(Error::os(int(-n)));
            f.len += size_t(n);
            if (f.len < cap) break;  // end of file
            size_t bigger = cap * 2;
            std::unique_ptr<uint8_t[]> grown(new uint8_t[bigger]);
            std::memcpy(grown.get(), f.data.get(), f.len);
            f.data = std::move(grown);
            cap = bigger;
        }
    } catch (const std::bad_alloc&) {
        return err(Error::os(ENOMEM));
    }
    return f;
}

Status<Error> parse_header_prefix_status(const uint8_t* b, uint32_t& group_size) {
    if (std::memcmp(b, "elq4", 4) != 0) {
        static const char* hex = "0123456789abcdef";
        std::string shown = "[";
        for (int i = 0; i < 4; ++i) {
            if (i) shown += ", ";
            shown += hex[b[i] >> 4];
            shown += hex[b[i] & 15];
        }
        shown += "]";
        return err(invalid_data("not an elq4 file: expected magic \"elq4\", got " + shown));
    }
    uint32_t version = u32_at(b + 4);
    if (version != 2)
        return err(invalid_data("unsupported elq4 version: expected 2, got " + std::to_string(version)));
    uint32_t g = u32_at(b + 41);
    if (g < 2 || g % 2 != 0)
        return err(invalid_data("invalid elq4 header: group_size must be an even number of at least 2, got " +
                                std::to_string(g)));
    group_size = g;
    return Unit{};
}

// Magic, version and group size of a 45-byte header.
Result<uint32_t, Error> parse_header_prefix(const uint8_t* b) {
    uint32_t g = 0;
    if (auto s = parse_header_prefix_status(b, g); !s) return err(std::move(s).error());
    return g;
}

// A tensor list as runs of one kind over consecutive layers: the lists are never expanded before
// the file's size has been checked, since n_layers comes from the file.
struct TensorRun {
    WeightName first;
    size_t count;  // layers 0 .. count-1 (1 for a whole-model tensor)
};

std::vector<TensorRun> fp32_tensors(const Config& c) {
    return {{WeightName::of_layer(0, LayerKind::RmsAtt), c.n_layers},
            {WeightName::of_layer(0, LayerKind::RmsFfn), c.n_layers},
            {WeightName::rms_final(), 1}};
}

std::vector<TensorRun> quant_tensors(const Config& c) {
    std::vector<TensorRun> runs{{WeightName::tok_embeddings(), 1}};
    for (LayerKind k : {LayerKind::Wq, LayerKind::Wk, LayerKind::Wv, LayerKind::Wo, LayerKind::W1,
                        LayerKind::W2, LayerKind::W3})
        runs.push_back({WeightName::of_layer(0, k), c.n_layers});
    return runs;
}

std::optional<size_t> element_count(const std::vector<TensorRun>& runs, const Config& c) {
    size_t total = 0;
    for (const auto& run : runs) {
        auto [rows, cols] = run.first.shape(c);
        size_t e = 0;
        if (!mul(rows, cols, e) || !mul(e, run.count, e) || !add(total, e, total)) return std::nullopt;
    }
    return total;
}

// ---- Dequantization ---------------------------------------------------------------------------

int nibble(uint8_t v) { return int(v & 15) - (v & 8 ? 16 : 0); }

void dequantize_group_scalar(float scale, const uint8_t* packed, size_t bytes, float* out) {
    for (size_t i = 0; i < bytes; ++i) {
        out[2 * i] = scale * float(nibble(packed[i] & 15));
        out[2 * i + 1] = scale * float(nibble(packed[i] >> 4));
    }
}

// Eight bytes (sixteen columns) at a time: sign-extended nibbles converted to f32 and multiplied by
// the scale, one product per element as in the scalar form. `Stream` writes with non-temporal
// stores and needs every group to start on a 32-byte boundary.
template <bool Stream>
__attribute__((target("avx2"))) inline void dequantize_avx2(const float* scales, const uint8_t* packed,
                                                            size_t cols, size_t group, float* out) {
    const __m256i shifts = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
    const __m256i fifteen = _mm256_set1_epi32(15);
    const __m256i eight = _mm256_set1_epi32(8);
    size_t groups = cols / group;
    size_t gbytes = group / 2;
    for (size_t j = 0; j < groups; ++j) {
        const float scale = scales[j];
        const __m256 vs = _mm256_set1_ps(scale);
        const uint8_t* p = packed + j * gbytes;
        float* o = out + j * group;
        size_t i = 0;
        for (; i + 8 <= gbytes; i += 8) {
            uint64_t raw;
            std::memcpy(&raw, p + i, 8);
            __m128i bytes = _mm_cvtsi64_si128(int64_t(raw));
            __m128i doubled = _mm_unpacklo_epi8(bytes, bytes);  // b0 b0 b1 b1 ... b7 b7
            for (int half = 0; half < 2; ++half) {
                __m128i part = half ? _mm_srli_si128(doubled, 8) : doubled;
                __m256i v = _mm256_cvtepu8_epi32(part);
                v = _mm256_and_si256(_mm256_srlv_epi32(v, shifts), fifteen);
                v = _mm256_sub_epi32(_mm256_xor_si256(v, eight), eight);
                __m256 f = _mm256_mul_ps(vs, _mm256_cvtepi32_ps(v));
                if constexpr (Stream)
                    _mm256_stream_ps(o + 2 * i + 8 * half, f);
                else
                    _mm256_storeu_ps(o + 2 * i + 8 * half, f);
            }
        }
        dequantize_group_scalar(scale, p + i, gbytes - i, o + 2 * i);
    }
}

__attribute__((target("avx2"))) void dequantize_row_avx2_streaming(const float* scales, const uint8_t* packed,
                                                                    size_t cols, size_t group, float* out) {
    dequantize_avx2<true>(scales, packed, cols, group, out);
}

}  // namespace

// Both row forms have external linkage so tests can compare them.
namespace simd {

__attribute__((target("avx2"))) void dequantize_row_avx2(const float* scales, const uint8_t* packed,
                                                          size_t cols, size_t group, float* out) {
    dequantize_avx2<false>(scales, packed, cols, group, out);
}

void dequantize_row_scalar(const float* scales, const uint8_t* packed, size_t cols, size_t group, float* out) {
    size_t groups = cols / group;
    for (size_t j = 0; j < groups; ++j)
        dequantize_group_scalar(scales[j], packed + j * (group / 2), group / 2, out + j * group);
}

}  // namespace simd

namespace {

using cpu::have_avx2;

// Rows [r0, r1) of one section into `out`, which holds the section's first value; `scratch` holds
// one row's scales. All scales of a row are checked before any value of that row is written.
Status<Error> push_dequantized(float* out, const uint8_t* file, const Section& s, size_t r0, size_t r1,
                               std::vector<float>& scratch) {
    size_t groups = s.cols / s.group;
    scratch.resize(groups);
    const uint8_t* packed_base = file + s.offset + s.rows * groups * 2;
    for (size_t r = r0; r < r1; ++r) {
        for (size_t j = 0; j < groups; ++j) {
            size_t at = s.offset + (r * groups + j) * 2;
            float v = half_to_f32(uint16_t(file[at] | file[at + 1] << 8));
            if (std::isnan(v) || std::isinf(v) || (v < 0.0f))
                return err(invalid_data("invalid elq4 scale at byte " + std::to_string(at) +
                                        ": expected a finite non-negative value, got " + text::display_f32(v)));
            scratch[j] = v;
        }
        const uint8_t* packed = packed_base + r * (s.cols / 2);
        float* row = out + r * s.cols;
        // The output is written once and not read back during the load: rows that start on a
        // 32-byte boundary skip the cache (the writer fences before it hands the buffer on).
        if (s.group >= 16 && s.group % 8 == 0 && (reinterpret_cast<uintptr_t>(row) & 31) == 0 && have_avx2())
            dequantize_row_avx2_streaming(scratch.data(), packed, s.cols, s.group, row);
        else
            dequantize_row(scratch.data(), packed, s.cols, s.group, row);
    }
    return Unit{};
}

// A place in the quantized sections, in file order: row `row` of section `section`.
struct RowAt {
    size_t section = 0, row = 0;
};

// Dequantizes the rows from `from` up to (not including) `to`; `starts[i]` is where section i's
// values go in `out`. Stops at the first bad scale, which is then the first one of the range.
Status<Error> dequantize_span(float* out, const uint8_t* file, const std::vector<Section>& sections,
                              const std::vector<size_t>& starts, RowAt from, RowAt to) {
    std::vector<float> scratch;
    for (size_t i = from.section; i <= to.section && i < sections.size(); ++i) {
        size_t r0 = i == from.section ? from.row : 0;
        size_t r1 = i == to.section ? to.row : sections[i].rows;
        if (r0 < r1)
            if (auto s = push_dequantized(out + starts[i], file, sections[i], r0, r1, scratch); !s) return s;
    }
    _mm_sfence();  // the streamed stores are visible before this writer is joined
    return Unit{};
}

// Below this many values per worker, a load is not split.
constexpr size_t kValuesPerWorker = size_t(1) << 18;
constexpr size_t kMaxWorkers = 4;

size_t worker_count(size_t values) {
    size_t hw = std::max<size_t>(1, std::thread::hardware_concurrency());
    return std::clamp<size_t>(values / kValuesPerWorker, 1, std::min(kMaxWorkers, hw));
}

// Dequantizes every section, split into `workers` runs of whole rows of about the same number of
// values, each on a thread of its own (the first on the calling thread; a run whose thread cannot
// be started runs there too). The runs follow file order, so the first run that meets a bad scale
// holds the first bad scale of the file.
Status<Error> dequantize_all(float* out, const uint8_t* file, const std::vector<Section>& sections,
                             const std::vector<size_t>& starts, size_t total_values, size_t workers) {
    // Run k starts at the first row that begins at or after value k * total / workers.
    std::vector<RowAt> bounds;
    size_t section = 0, seen = 0;  // values before `section`
    for (size_t k = 0; k < workers; ++k) {
        size_t target = total_values / workers * k + total_values % workers * k / workers;
        while (section < sections.size() && seen + sections[section].rows * sections[section].cols <= target) {
            seen += sections[section].rows * sections[section].cols;
            ++section;
        }
        RowAt at{section, 0};
        if (section < sections.size()) {
            size_t cols = sections[section].cols;
            at.row = (target - seen + cols - 1) / cols;
        }
        bounds.push_back(at);
    }
    bounds.push_back(RowAt{sections.size(), 0});

    std::vector<std::optional<Error>> failed(workers);
    auto run = [&](size_t k) {
        if (auto s = dequantize_span(out, file, sections, starts, bounds[k], bounds[k + 1]); !s)
            failed[k] = std::move(s).error();
    };
    std::vector<std::thread> threads;
    threads.reserve(workers);
    std::vector<size_t> inline_runs{0};
    inline_runs.reserve(workers);
    for (size_t k = 1; k < workers; ++k) {
        try {
            threads.emplace_back(run, k);
        } catch (const std::system_error&) {
            inline_runs.push_back(k);
        }
    }
    for (size_t k : inline_runs) run(k);
    for (auto& t : threads) t.join();
    for (auto& f : failed)
        if (f) return err(std::move(*f));
    return Unit{};
}

}  // namespace

float half_to_f32(uint16_t h) {
    uint32_t sign = uint32_t(h & 0x8000) << 16;
    uint32_t exp = (h >> 10) & 0x1f;
    uint32_t man = h & 0x3ff;
    uint32_t bits;
    if (exp == 0x1f) {
        bits = sign | 0x7f800000 | (man << 13);
    } else if (exp != 0) {
        bits = sign | ((exp + 112) << 23) | (man << 13);
    } else if (man == 0) {
        bits = sign;
    } else {
        // Subnormal half: normalise into an f32.
        int e = 113;
        while (!(man & 0x400)) {
            man <<= 1;
            --e;
        }
        bits = sign | (uint32_t(e) << 23) | ((man & 0x3ff) << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

size_t effective_group_size(size_t cols, size_t group_size) {
    if (cols == 0 || cols % 2 != 0) detail::fatal("cols must be a positive even number, got " + std::to_string(cols));
    if (group_size < 2) detail::fatal("group size must be at least 2, got " + std::to_string(group_size));
    size_t g = std::min(cols, group_size) & ~size_t(1);
    while (cols % g != 0) g -= 2;
    return g;
}

// The scale and packed lengths are the caller's (cols / group scales, cols / 2 bytes, cols outputs).
void dequantize_row(const float* scales, const uint8_t* packed, size_t cols, size_t group, float* out) {
    if (group < 2 || group % 2 != 0)
        detail::fatal("group size must be an even number of at least 2, got " + std::to_string(group));
    if (cols % group != 0)
        detail::fatal("quantized rows must be a whole number of groups: " + std::to_string(cols) +
                      " columns, group size " + std::to_string(group));
    if (group >= 16 && have_avx2())
        simd::dequantize_row_avx2(scales, packed, cols, group, out);
    else
        simd::dequantize_row_scalar(scales, packed, cols, group, out);
}

Digest sha256(const uint8_t* data, size_t len) {
    Digest d{};
    unsigned int n = 0;
    if (!EVP_Digest(data, len, d.data(), &n, EVP_sha256(), nullptr) || n != d.size())
        detail::fatal("SHA-256 failed in libcrypto");
    return d;
}

Digest sha256(std::string_view bytes) {
    return sha256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string sha256_hex(const Digest& d) {
    static const char* hex = "0123456789abcdef";
    std::string s;
    s.reserve(64);
    for (uint8_t b : d) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

std::string f32s_le(const float* values, size_t n) {
    std::string out(n * 4, '\0');
    for (size_t i = 0; i < n; ++i) {
        uint32_t u;
        std::memcpy(&u, &values[i], 4);
        for (int k = 0; k < 4; ++k) out[4 * i + k] = char((u >> (8 * k)) & 0xff);
    }
    return out;
}

Result<uint32_t, Error> read_q4_group_size(const std::string& path) {
    auto opened = open_read(path);
    if (!opened) return err(std::move(opened).error());
    Fd fd(*opened);
    uint8_t header[kHeaderLen];
    ssize_t n = read_full(fd.get(), header, kHeaderLen);
    if (n < 0 || size_t(n) < kHeaderLen) {
        std::string why = n < 0 ? text::os_error_text(int(-n)) : std::string("failed to fill whole buffer");
        return err(invalid_data("invalid elq4 file: expected at least 45 header bytes (" + why + ")"));
    }
    return parse_header_prefix(header);
}

Result<Loaded, Error> load_q4(const std::string& path) {
    auto read = read_whole(path);
    if (!read) return err(std::move(read).error());
    const uint8_t* b = read->data.get();
    const size_t len = read->len;
    // The digest of all bytes read, computed beside validation and dequantization.
    DigestTask digest_task(b, len);

    if (len < kHeaderLen)
        return err(invalid_data("invalid elq4 file: expected at least 45 header bytes, got " + std::to_string(len)));
    auto group = parse_header_prefix(b);
    if (!group) return err(std::move(group).error());
    const size_t group_size = *group;

    static const char* names[] = {"dim", "hidden_dim", "n_layers", "n_heads", "n_kv_heads", "vocab_size", "seq_len"};
    int32_t sizes[7];
    for (int i = 0; i < 7; ++i) {
        sizes[i] = i32_at(b + 8 + 4 * i);
        if (sizes[i] < 1)
            return err(invalid_data(std::string("invalid elq4 header: ") + names[i] + " must be positive, got " +
                                    std::to_string(sizes[i])));
    }
    const int32_t dim = sizes[0], hidden = sizes[1], n_heads = sizes[3], n_kv = sizes[4];
    if (dim % n_heads != 0)
        return err(invalid_data("invalid elq4 header: dim " + std::to_string(dim) + " is not divisible by n_heads " +
                                std::to_string(n_heads)));
    if (n_heads % n_kv != 0)
        return err(invalid_data("invalid elq4 header: n_heads " + std::to_string(n_heads) +
                                " is not divisible by n_kv_heads " + std::to_string(n_kv)));
    if (dim % 2 != 0)
        return err(invalid_data("invalid elq4 header: dim must be even to pack nibbles, got " + std::to_string(dim)));
    if (hidden % 2 != 0)
        return err(invalid_data("invalid elq4 header: hidden_dim must be even to pack nibbles, got " +
                                std::to_string(hidden)));
    if (b[36] != 1)
        return err(invalid_data(
            "invalid elq4 header: expected shared_classifier = 1 (v2 stores no separate classifier), got " +
            std::to_string(b[36])));
    float theta = f32_at(b + 37);
    if (!(theta == 10000.0f))
        return err(invalid_data("unsupported elq4 rope_theta: expected 10000, got " + text::display_f32(theta)));

    Config c;
    c.dim = size_t(sizes[0]);
    c.hidden_dim = size_t(sizes[1]);
    c.n_layers = size_t(sizes[2]);
    c.n_heads = size_t(sizes[3]);
    c.n_kv_heads = size_t(sizes[4]);
    c.vocab_size = size_t(sizes[5]);
    c.seq_len = size_t(sizes[6]);
    c.shared_classifier = true;
    const auto overflow = [&] {
        return err(invalid_data("invalid elq4 header: tensor sizes overflow for this config: " + c.debug()));
    };

    auto f32_count = element_count(fp32_tensors(c), c);
    size_t cursor = 0;
    if (!f32_count || !mul(*f32_count, 4, cursor) || !add(cursor, kHeaderLen, cursor)) return overflow();
    auto quant_runs = quant_tensors(c);
    auto quant_count = element_count(quant_runs, c);
    if (!quant_count) return overflow();

    // Sections back to back from the cursor; a run's sections all have the same size.
    struct RunLayout {
        Section first;
        size_t bytes, count;
    };
    std::vector<RunLayout> run_layouts;
    for (const auto& run : quant_runs) {
        auto [rows, cols] = run.first.shape(c);
        Section s{cursor, rows, cols, effective_group_size(cols, group_size)};
        size_t scale_bytes = 0, packed = 0, bytes = 0, all = 0;
        if (!mul(rows, cols / s.group, scale_bytes) || !mul(scale_bytes, 2, scale_bytes) ||
            !mul(rows, cols / 2, packed) || !add(scale_bytes, packed, bytes) || !mul(bytes, run.count, all) ||
            !add(cursor, all, cursor))
            return overflow();
        run_layouts.push_back({s, bytes, run.count});
    }
    if (len != cursor)
        return err(invalid_data("elq4 size mismatch: expected " + std::to_string(cursor) +
                                " bytes for this config, got " + std::to_string(len)));
    // Every section holds at least one byte, so this list is bounded by the file's length.
    std::vector<Section> sections;
    for (const auto& rl : run_layouts)
        for (size_t i = 0; i < rl.count; ++i) {
            Section s = rl.first;
            s.offset += i * rl.bytes;
            sections.push_back(s);
        }

    size_t freq = 0, total = 0;
    if (!mul(c.seq_len, c.head_size() / 2, freq) || !mul(freq, 2, freq) || !add(*f32_count, *quant_count, total) ||
        !add(total, freq, total))
        return overflow();

    // The frequency halves are zeros nobody reads: only what precedes them is stored.
    const size_t stored_count = *f32_count + *quant_count;
    checkpoint::FloatBuffer out;
    try {
        out = checkpoint::FloatBuffer::uninitialized(stored_count);
    } catch (const std::bad_alloc&) {
        return err(Error::out_of_memory("cannot allocate " + std::to_string(total) +
                                        " f32 values for this elq4 config: " + c.debug()));
    }

    // Where each section's values go: the quantized sections in file order, with the norm
    // vectors between them (all rms_att after tok_embeddings, all rms_ffn after the wo sections,
    // rms_final last).
    const size_t L = c.n_layers;
    std::vector<size_t> starts(sections.size());
    size_t pos = 0;
    for (size_t i = 0; i < sections.size(); ++i) {
        if (i == 1) pos += L * c.dim;          // rms_att
        if (i == 1 + 4 * L) pos += L * c.dim;  // rms_ffn
        starts[i] = pos;
        pos += sections[i].rows * sections[i].cols;
    }
    if (auto s = dequantize_all(out.data(), b, sections, starts, *quant_count, worker_count(*quant_count)); !s)
        return err(std::move(s).error());
    const uint8_t* norms = b + kHeaderLen;
    auto copy_norms = [&](size_t at, size_t first, size_t count) {
        for (size_t i = 0; i < count; ++i) out[at + i] = f32_at(norms + 4 * (first + i));
    };
    copy_norms(starts[0] + sections[0].rows * sections[0].cols, 0, L * c.dim);  // rms_att
    copy_norms(starts[1 + 4 * L] - L * c.dim, L * c.dim, L * c.dim);            // rms_ffn
    copy_norms(stored_count - c.dim, 2 * L * c.dim, c.dim);                     // rms_final

    auto cp = Checkpoint::from_stored(c, std::move(out), total);
    if (!cp) return err(std::move(cp).error());
    return Loaded{std::move(cp).value(), digest_task.get()};
}

}  // namespace qent_core::quant
