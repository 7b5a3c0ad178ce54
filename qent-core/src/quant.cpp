// The weights file: reading it, checking its header and sizes, and laying out its sections; the
// loader that turns it into a checkpoint of 4-bit matrices and f32 norms.
#include "qent_core/quant.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "checked.hpp"
#include "qent_core/fd.hpp"
#include "qent_core/pages.hpp"
#include "qent_core/text.hpp"
#include "quant_internal.hpp"

namespace qent_core::quant {

using checkpoint::Checkpoint;
using config::Config;
using detail::add;
using detail::mul;
using weights::LayerKind;
using weights::WeightName;

namespace {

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

Result<Fd, Error> open_read(const std::string& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return err(Error::os(errno));
    return Fd(fd);
}

// read() until `want` bytes or end of file: the count read, or the error.
Result<size_t, SysError> read_full(const Fd& fd, uint8_t* buf, size_t want) {
    size_t got = 0;
    while (got < want) {
        auto n = fd.read(reinterpret_cast<char*>(buf + got), want - got);
        if (!n) return err(n.error());
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

// Magic, version and group size of a 45-byte header.
Result<uint32_t, Error> parse_header_prefix(const uint8_t* b) {
    if (std::memcmp(b + header::kMagic, "elq4", 4) != 0) {
        std::string shown = "[";
        for (size_t i = 0; i < 4; ++i) {
            if (i) shown += ", ";
            text::append_hex_byte(shown, b[header::kMagic + i]);
        }
        shown += "]";
        return err(invalid_data("not an elq4 file: expected magic \"elq4\", got " + shown));
    }
    uint32_t version = u32_at(b + header::kVersion);
    if (version != 2)
        return err(invalid_data("unsupported elq4 version: expected 2, got " + std::to_string(version)));
    uint32_t g = u32_at(b + header::kGroupSize);
    if (g < 2 || g % 2 != 0)
        return err(invalid_data("invalid elq4 header: group_size must be an even number of at least 2, got " +
                                std::to_string(g)));
    return g;
}

// The configuration from the rest of the header, every rule checked in the file's order.
Result<Config, Error> parse_config(const uint8_t* b) {
    static const char* names[header::kSizeCount] = {"dim",     "hidden_dim", "n_layers", "n_heads",
                                                    "n_kv_heads", "vocab_size", "seq_len"};
    int32_t sizes[header::kSizeCount];
    for (size_t i = 0; i < header::kSizeCount; ++i) {
        sizes[i] = i32_at(b + header::kSizes + 4 * i);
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
    const uint8_t shared = b[header::kSharedClassifier];
    if (shared != 1)
        return err(invalid_data(
            "invalid elq4 header: expected shared_classifier = 1 (v2 stores no separate classifier), got " +
            std::to_string(shared)));
    float theta = f32_at(b + header::kRopeTheta);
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
    return c;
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

// The file's expected shape from its header: the configuration, the size the file must have,
// and (once that size has been checked) its quantized sections.
struct Parts {
    Config config;
    std::vector<Section> sections;
    size_t total = 0;  // the full layout's length in f32 values, frequency halves included

    std::vector<q4::Matrix::Shape> shapes() const {
        std::vector<q4::Matrix::Shape> out;
        out.reserve(sections.size());
        for (const auto& s : sections) out.push_back({s.rows, s.cols, s.group});
        return out;
    }
    Error out_of_memory() const {
        return Error::out_of_memory("cannot allocate " + std::to_string(total) +
                                    " f32 values for this elq4 config: " + config.debug());
    }
};

struct FileLayout {
    // Sections back to back from the end of the norms; a run's sections all have the same size.
    struct RunLayout {
        Section first;
        size_t bytes, count;
    };
    Config config;
    size_t f32_count = 0, quant_count = 0;
    std::vector<RunLayout> runs;
    size_t size = 0;  // of the whole file

    Error overflow() const {
        return invalid_data("invalid elq4 header: tensor sizes overflow for this config: " + config.debug());
    }

    // The sections and the full length. Only for a file of `size` bytes: every section holds at
    // least one byte, so the list is bounded by the file's length.
    Result<Parts, Error> parts() const {
        Parts p;
        p.config = config;
        for (const auto& rl : runs)
            for (size_t i = 0; i < rl.count; ++i) {
                Section s = rl.first;
                s.offset += i * rl.bytes;
                p.sections.push_back(s);
            }
        size_t freq = 0;
        if (!mul(config.seq_len, config.head_size() / 2, freq) || !mul(freq, 2, freq) ||
            !add(f32_count, quant_count, p.total) || !add(p.total, freq, p.total))
            return err(overflow());
        return p;
    }
};

// The header's checks in the file's order, then the size the file must have.
Result<FileLayout, Error> file_layout(const uint8_t* b) {
    auto group = parse_header_prefix(b);
    if (!group) return err(std::move(group).error());
    const size_t group_size = *group;
    auto parsed = parse_config(b);
    if (!parsed) return err(std::move(parsed).error());
    FileLayout l;
    l.config = *parsed;
    const Config& c = l.config;

    auto f32_count = element_count(fp32_tensors(c), c);
    size_t cursor = 0;
    if (!f32_count || !mul(*f32_count, 4, cursor) || !add(cursor, header::kLen, cursor)) return err(l.overflow());
    l.f32_count = *f32_count;
    auto quant_runs = quant_tensors(c);
    auto quant_count = element_count(quant_runs, c);
    if (!quant_count) return err(l.overflow());
    l.quant_count = *quant_count;
    for (const auto& run : quant_runs) {
        auto [rows, cols] = run.first.shape(c);
        Section s{cursor, rows, cols, effective_group_size(cols, group_size)};
        size_t scale_bytes = 0, packed = 0, bytes = 0, all = 0;
        if (!mul(rows, cols / s.group, scale_bytes) || !mul(scale_bytes, 2, scale_bytes) ||
            !mul(rows, cols / 2, packed) || !add(scale_bytes, packed, bytes) || !mul(bytes, run.count, all) ||
            !add(cursor, all, cursor))
            return err(l.overflow());
        l.runs.push_back({s, bytes, run.count});
    }
    l.size = cursor;
    return l;
}

// The buffer a file is read into, uninitialised: large ones on huge pages.
std::shared_ptr<uint8_t[]> file_buffer(size_t cap) {
    constexpr size_t kHugeAtLeast = size_t(1) << 20;
    if (cap < kHugeAtLeast) return std::shared_ptr<uint8_t[]>(new uint8_t[cap]);
    return std::shared_ptr<uint8_t[]>(static_cast<uint8_t*>(pages::allocate_huge(cap)),
                                      [](uint8_t* p) { std::free(p); });
}

}  // namespace

Result<uint32_t, Error> read_q4_group_size(const std::string& path) {
    auto opened = open_read(path);
    if (!opened) return err(std::move(opened).error());
    uint8_t head[header::kLen];
    auto n = read_full(*opened, head, header::kLen);
    if (!n || *n < header::kLen) {
        std::string why = !n ? n.error().message() : std::string("failed to fill whole buffer");
        return err(invalid_data("invalid elq4 file: expected at least 45 header bytes (" + why + ")"));
    }
    return parse_header_prefix(head);
}

namespace {

bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// One reading of the file: its bytes, and whether they can be taken as they are: not a regular
// file, or one that stayed as it was (size and times) from before the first read to after the last.
Result<std::pair<FileBytes, bool>, Error> read_once(const std::string& path) {
    auto opened = open_read(path);
    if (!opened) return err(std::move(opened).error());
    const Fd& fd = *opened;
    struct stat st{};
    size_t cap = 64 * 1024;
    const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    if (regular && st.st_size > 0)
        cap = size_t(st.st_size) + 1;  // one byte over, so that end of file is seen without growing the buffer
    FileBytes f;
    try {
        f.data = file_buffer(cap);
        for (;;) {
            if (f.len == cap) {
                // A file that is not regular, or grew since fstat.
                size_t bigger = cap * 2;
                std::shared_ptr<uint8_t[]> grown = file_buffer(bigger);
                std::memcpy(grown.get(), f.data.get(), f.len);
                f.data = std::move(grown);
                cap = bigger;
            }
            auto n = read_full(fd, f.data.get() + f.len, cap - f.len);
            if (!n) return err(Error::os(n.error().code));
            if (*n == 0) break;  // end of file
            f.len += *n;
        }
    } catch (const std::bad_alloc&) {
        return err(Error::os(ENOMEM));
    }
    struct stat after{};
    const bool settled = !regular || (::fstat(fd.get(), &after) == 0 && same_file_state(st, after));
    return std::pair<FileBytes, bool>{std::move(f), settled};
}

}  // namespace

Result<FileBytes, Error> read_file(const std::string& path) {
    // A file that changes while it is read is read again: a read racing a truncation can return
    // the old length with part of it zeroed, and a rewrite can mix old and new bytes. Other files
    // (pipes and the like) are read once.
    constexpr int kAttempts = 8;
    for (int attempt = 1;; ++attempt) {
        auto once = read_once(path);
        if (!once) return err(std::move(once).error());
        auto& [bytes, settled] = *once;
        if (settled || attempt == kAttempts) return std::move(bytes);
    }
}

namespace {

// Fills a loaded checkpoint's matrices on first use, each from the bytes read (whose every scale
// was checked by the load): a process that asks for a few matrices unpacks only those.
class Unpacked final : public checkpoint::MatrixFiller {
public:
    Unpacked(std::shared_ptr<const uint8_t[]> file, std::vector<Section> sections)
        : file_(std::move(file)), sections_(std::move(sections)), once_(sections_.size()) {}

    void fill(q4::Matrix* matrices, size_t index) const override {
        std::call_once(once_[index].flag, [&] {
            unpack_section(file_.get(), sections_[index], matrices[index]);
            // Once every matrix is made, the bytes read are let go (the digest may still hold
            // them): every other fill has ended before the count reached its end.
            if (filled_.fetch_add(1, std::memory_order_acq_rel) + 1 == sections_.size()) file_.reset();
        });
    }

private:
    struct Once {
        std::once_flag flag;
    };
    mutable std::shared_ptr<const uint8_t[]> file_;
    std::vector<Section> sections_;
    mutable std::vector<Once> once_;
    mutable std::atomic<size_t> filled_{0};
};

// What the loader makes of a whole file's bytes: the checks in the file's order, the norms, and the
// matrices to be unpacked on first use.
Result<Loaded, Error> assemble(const std::shared_ptr<const uint8_t[]>& data, size_t len) {
    const uint8_t* b = data.get();
    if (len < header::kLen)
        return err(invalid_data("invalid elq4 file: expected at least 45 header bytes, got " + std::to_string(len)));
    auto layout = file_layout(b);
    if (!layout) return err(std::move(layout).error());
    if (len != layout->size)
        return err(invalid_data("elq4 size mismatch: expected " + std::to_string(layout->size) +
                                " bytes for this config, got " + std::to_string(len)));
    auto parts = layout->parts();
    if (!parts) return err(std::move(parts).error());

    checkpoint::FloatBuffer norms;
    std::vector<q4::Matrix> matrices;
    std::shared_ptr<const checkpoint::MatrixFiller> filler;
    try {
        matrices = q4::Matrix::in_one_allocation(parts->shapes());
        norms = checkpoint::FloatBuffer::uninitialized(layout->f32_count);
        filler = std::make_shared<Unpacked>(data, parts->sections);
    } catch (const std::bad_alloc&) {
        return err(parts->out_of_memory());
    }
    for (size_t i = 0; i < layout->f32_count; ++i) norms[i] = f32_at(b + header::kLen + 4 * i);
    if (auto s = check_scales(b, parts->sections); !s) return err(std::move(s).error());

    auto cp = Checkpoint::from_quantized(layout->config, std::move(norms), std::move(matrices), parts->total,
                                         std::move(filler));
    if (!cp) return err(std::move(cp).error());
    return Loaded{std::move(cp).value(), PendingDigest::of(data, len)};
}

}  // namespace

Result<Loaded, Error> load_q4(const std::string& path) {
    auto read = read_file(path);
    if (!read) return err(std::move(read).error());
    return assemble(read->data, read->len);
}

}  // namespace qent_core::quant
