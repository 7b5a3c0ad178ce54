#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>

#include "qent_core/cpu.hpp"
#include "qent_core/fd.hpp"
#include "qent_core/q4.hpp"
#include "qent_core/quant.hpp"
#include "support/model_writer.hpp"
#include "support/tmpdir.hpp"

namespace qent_core::quant::simd {
void dequantize_row_avx2(const float* scales, const uint8_t* packed, size_t cols, size_t group, float* out);
void dequantize_row_scalar(const float* scales, const uint8_t* packed, size_t cols, size_t group, float* out);
bool unpack_block_avx2(const uint8_t* file, const Section& s, size_t b, qent_core::q4::Matrix& m);
bool unpack_block_sse2(const uint8_t* file, const Section& s, size_t b, qent_core::q4::Matrix& m);
}  // namespace qent_core::quant::simd

using namespace qent_core::quant;
using namespace kolu_test;
using qent_core::Fd;
using qent_core::weights::LayerKind;
using qent_core::weights::WeightName;

namespace {

// Independent widening: through the compiler's own half type where it has one, else from the
// format's definition (sign, 5-bit exponent biased by 15, 10-bit fraction).
float widen(uint16_t h) {
#if defined(__FLT16_MANT_DIG__)
    return float(std::bit_cast<_Float16>(h));
#else
    const int sign = h >> 15, exp = (h >> 10) & 31, frac = h & 1023;
    float v;
    if (exp == 31) {
        v = frac ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    } else if (exp == 0) {
        v = std::ldexp(float(frac), -24);
    } else {
        v = std::ldexp(float(1024 + frac), exp - 25);
    }
    return sign ? -v : v;
#endif
}

int nibble(int v) { return v >= 8 ? v - 16 : v; }

// The value the file defines for element (r, c) of a section.
float element(const Q4Section& s, size_t r, size_t c) {
    size_t groups = s.cols / s.group;
    float scale = widen(s.scales[r * groups + c / s.group]);
    uint8_t byte = s.packed[r * s.cols / 2 + c / 2];
    int q = nibble(c % 2 ? byte >> 4 : byte & 15);
    return scale * float(q);
}

void expect_tensor(const std::vector<float>& got, const Q4Section& s) {
    ASSERT_EQ(got.size(), s.rows * s.cols) << s.name.text();
    for (size_t r = 0; r < s.rows; ++r)
        for (size_t c = 0; c < s.cols; ++c)
            ASSERT_EQ(std::bit_cast<uint32_t>(got[r * s.cols + c]), std::bit_cast<uint32_t>(element(s, r, c)))
                << s.name.text() << " row " << r << " col " << c;
}

void expect_model(const Loaded& loaded, const Q4Model& m) {
    const auto& cp = loaded.checkpoint;
    for (const auto& s : m.sections) expect_tensor(cp.tensor(s.name).values(), s);
    size_t L = cp.config().n_layers, dim = cp.config().dim;
    for (size_t l = 0; l < L; ++l)
        for (size_t i = 0; i < dim; ++i) {
            EXPECT_EQ(cp.rms_att(l)[i], m.norms[l * dim + i]);
            EXPECT_EQ(cp.rms_ffn(l)[i], m.norms[(L + l) * dim + i]);
        }
    for (size_t i = 0; i < dim; ++i) EXPECT_EQ(cp.rms_final()[i], m.norms[2 * L * dim + i]);
}

// What a load of `bytes` reports.
std::string load_error(const TempDir& dir, const std::string& bytes) {
    auto r = load_q4(dir.write("model.q4", bytes).string());
    return r.ok() ? std::string("(loaded)") : r.error().display();
}

std::string header_with(const std::function<void(Q4Header&)>& edit) {
    Q4Header h = Q4Header::from(ModelSpec{});
    edit(h);
    return q4_header_bytes(h);
}

}  // namespace

TEST(LoadQ4, TinyModelLoadsEveryTensor) {
    TempDir dir;
    ModelSpec shape;
    Q4Model m = make_q4_model(shape);
    std::string bytes = m.bytes();
    ASSERT_EQ(bytes.size(), 261u);
    auto r = load_q4(dir.write("model.q4", bytes).string());
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->checkpoint.config(), (qent_core::config::Config{4, 8, 1, 2, 1, 6, 3, true}));
    EXPECT_EQ(r->checkpoint.logical_len(), 186u);  // the last 6 are the (unstored) frequency halves
    EXPECT_TRUE(r->checkpoint.quantized());
    EXPECT_EQ(r->checkpoint.stored().size(), 12u);  // the norms; the matrices stay 4-bit
    EXPECT_EQ(r->digest.get(), sha256(bytes));
    expect_model(*r, m);
}

TEST(LoadQ4, LargerModelsAreBitIdenticalToOneProductPerElement) {
    TempDir dir;
    const ModelSpec shapes[] = {
        // w2's 172 columns make groups of 4 next to groups of 64
        {{64, 172, 2, 4, 2, 512, 128, true}, 64, 3, 1.0f},
        // groups of 18 columns: vector part and scalar tail
        {{36, 72, 1, 6, 3, 40, 8, true}, 18, 4, 3.0f},
        // groups of 2
        {{8, 6, 1, 2, 2, 5, 2, true}, 2, 5, 1.0f},
    };
    for (const auto& shape : shapes) {
        Q4Model m = make_q4_model(shape);
        auto r = load_q4(dir.write("model.q4", m.bytes()).string());
        ASSERT_TRUE(r.ok()) << r.error().display();
        expect_model(*r, m);
    }
}

// A model of over a million values is dequantized in several runs of rows at once: the result is
// still bit-identical, and of several bad scales the first in file order is the one reported,
// whichever run meets it.
TEST(LoadQ4, SplitLoadIsBitIdenticalAndReportsTheFirstBadScaleInFileOrder) {
    TempDir dir;
    ModelSpec shape{{64, 128, 2, 4, 4, 16384, 8, true}, 32, 9, 1.0f};
    Q4Model m = make_q4_model(shape);
    const std::string good = m.bytes();
    auto r = load_q4(dir.write("model.q4", good).string());
    ASSERT_TRUE(r.ok()) << r.error().display();
    expect_model(*r, m);

    const WeightName tok = WeightName::tok_embeddings();
    const size_t last = q4_scale_offset(shape, WeightName::of_layer(1, LayerKind::W3), 127, 1);
    const size_t row100 = q4_scale_offset(shape, tok, 100, 1), row6000 = q4_scale_offset(shape, tok, 6000, 0),
                 row10000 = q4_scale_offset(shape, tok, 10000, 1);
    struct Case {
        std::vector<size_t> bad;
        size_t reported;
    };
    const Case cases[] = {
        {{last}, last},
        {{row10000, last}, row10000},
        {{row6000, row10000}, row6000},
        {{last, row6000, row100}, row100},
    };
    for (const auto& c : cases) {
        std::string b = good;
        for (size_t at : c.bad) put_f16(b, at, 0xbc00);  // -1.0
        EXPECT_EQ(load_error(dir, b), "invalid elq4 scale at byte " + std::to_string(c.reported) +
                                          ": expected a finite non-negative value, got -1");
    }
}

// A file of several million values, its embedding unpacked by several threads, each taking the
// blocks that land in one huge page of the matrix: the values are bit-identical; of several bad
// scales, the first in file order is reported, and a size mismatch still comes before any scale.
TEST(LoadQ4, ManyHugePagesOfBlocksTheFirstBadScaleInFileOrderWins) {
    TempDir dir;
    // 80003 embedding rows of 128 columns: three huge pages of packed bytes, a padded last block.
    ModelSpec shape{{128, 256, 1, 4, 4, 80003, 8, true}, 32, 13, 1.0f};
    Q4Model m = make_q4_model(shape);
    const std::string good = m.bytes();
    auto r = load_q4(dir.write("model.q4", good).string());
    ASSERT_TRUE(r.ok()) << r.error().display();
    expect_model(*r, m);
    EXPECT_EQ(r->digest.get(), sha256(good));

    const WeightName tok = WeightName::tok_embeddings();
    const size_t first = q4_scale_offset(shape, tok, 0, 0), mid = q4_scale_offset(shape, tok, 40000, 2),
                 late = q4_scale_offset(shape, tok, 70001, 3), last_row = q4_scale_offset(shape, tok, 80002, 1),
                 wq = q4_scale_offset(shape, WeightName::of_layer(0, LayerKind::Wq), 5, 0),
                 w3 = q4_scale_offset(shape, WeightName::of_layer(0, LayerKind::W3), 127, 7),
                 same_block = q4_scale_offset(shape, tok, 40001, 0);
    struct Case {
        std::vector<size_t> bad;
        size_t reported;
    };
    const Case cases[] = {
        {{last_row}, last_row},        {{w3}, w3},
        {{w3, wq, late}, late},        {{last_row, first}, first},
        {{same_block, mid}, mid},      {{w3, late, mid, wq}, mid},
    };
    for (const auto& c : cases) {
        std::string b = good;
        for (size_t at : c.bad) put_f16(b, at, 0xfc00);  // -inf
        EXPECT_EQ(load_error(dir, b), "invalid elq4 scale at byte " + std::to_string(c.reported) +
                                          ": expected a finite non-negative value, got -inf");
        b.pop_back();
        EXPECT_EQ(load_error(dir, b), "elq4 size mismatch: expected " + std::to_string(good.size()) +
                                          " bytes for this config, got " + std::to_string(good.size() - 1));
    }
}

// The digest is of every byte read: from a regular file, and from a pipe through a buffer that grows
// (and is replaced) several times on the way.
TEST(LoadQ4, DigestIsOfEveryByteReadFromAFileOrThroughAGrowingBuffer) {
    TempDir dir;
    const ModelSpec shape{{64, 128, 2, 4, 4, 16384, 8, true}, 32, 9, 1.0f};
    const std::string bytes = make_q4_model(shape).bytes();
    ASSERT_GT(bytes.size(), size_t(1) << 19);  // over two read slices; the pipe's 64 KiB start doubles 4 times
    const Digest want = sha256(bytes);

    const auto path = dir.write("model.q4", bytes).string();
    auto from_file = load_q4(path);
    ASSERT_TRUE(from_file.ok()) << from_file.error().display();
    EXPECT_EQ(from_file->digest.get(), want);

    const std::string fifo = (dir / "model.fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    std::thread writer([&] {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        // Uneven pieces, so reads end in the middle of the loader's slices.
        for (size_t at = 0; at < bytes.size();) {
            size_t n = std::min<size_t>(40000, bytes.size() - at);
            ssize_t w = ::write(fd, bytes.data() + at, n);
            if (w <= 0) break;
            at += size_t(w);
        }
        ::close(fd);
    });
    auto from_pipe = load_q4(fifo);
    writer.join();
    ASSERT_TRUE(from_pipe.ok()) << from_pipe.error().display();
    EXPECT_EQ(from_pipe->digest.get(), want);
}

TEST(LoadQ4, HeaderAndSizeMessages) {
    TempDir dir;
    const std::string good = write_q4(ModelSpec{});
    auto patched = [&](auto edit) {
        std::string b = good;
        edit(b);
        return b;
    };
    struct Case {
        std::string bytes;
        std::string want;
    };
    const Case cases[] = {
        {good.substr(0, 44), "invalid elq4 file: expected at least 45 header bytes, got 44"},
        {"", "invalid elq4 file: expected at least 45 header bytes, got 0"},
        {good.substr(0, 45), "elq4 size mismatch: expected 261 bytes for this config, got 45"},
        {good + "x", "elq4 size mismatch: expected 261 bytes for this config, got 262"},
        {good.substr(0, 260), "elq4 size mismatch: expected 261 bytes for this config, got 260"},
        {patched([](std::string& b) { b.replace(0, 4, "\x7f" "ELF"); }),
         "not an elq4 file: expected magic \"elq4\", got [7f, 45, 4c, 46]"},
        {header_with([](Q4Header& h) { h.version = 3; h.group_size = 5; }), "unsupported elq4 version: expected 2, got 3"},
        {header_with([](Q4Header& h) { h.group_size = 5; }),
         "invalid elq4 header: group_size must be an even number of at least 2, got 5"},
        {header_with([](Q4Header& h) { h.group_size = 0; }),
         "invalid elq4 header: group_size must be an even number of at least 2, got 0"},
        {header_with([](Q4Header& h) { h.dim = 0; h.n_heads = 0; }), "invalid elq4 header: dim must be positive, got 0"},
        {header_with([](Q4Header& h) { h.n_kv_heads = 0; h.dim = 3; }),
         "invalid elq4 header: n_kv_heads must be positive, got 0"},
        {header_with([](Q4Header& h) { h.seq_len = -1; }), "invalid elq4 header: seq_len must be positive, got -1"},
        {header_with([](Q4Header& h) { h.dim = 6; h.n_heads = 4; }),
         "invalid elq4 header: dim 6 is not divisible by n_heads 4"},
        {header_with([](Q4Header& h) { h.n_kv_heads = 3; }),
         "invalid elq4 header: n_heads 2 is not divisible by n_kv_heads 3"},
        {header_with([](Q4Header& h) { h.dim = 3; h.n_heads = 1; h.hidden_dim = 7; }),
         "invalid elq4 header: dim must be even to pack nibbles, got 3"},
        {header_with([](Q4Header& h) { h.hidden_dim = 7; }),
         "invalid elq4 header: hidden_dim must be even to pack nibbles, got 7"},
        {header_with([](Q4Header& h) { h.shared_classifier = 0; }),
         "invalid elq4 header: expected shared_classifier = 1 (v2 stores no separate classifier), got 0"},
        {header_with([](Q4Header& h) { h.rope_theta = 5000.0f; }),
         "unsupported elq4 rope_theta: expected 10000, got 5000"},
        {header_with([](Q4Header& h) { h.rope_theta = 10000.5f; }),
         "unsupported elq4 rope_theta: expected 10000, got 10000.5"},
        {header_with([](Q4Header& h) { h.rope_theta = std::nanf(""); }),
         "unsupported elq4 rope_theta: expected 10000, got NaN"},
        {header_with([](Q4Header& h) { h.dim = 1 << 30; h.n_heads = 1; h.n_kv_heads = 1; h.n_layers = 1 << 30; }),
         "invalid elq4 header: tensor sizes overflow for this config: Config { dim: 1073741824, hidden_dim: 8, "
         "n_layers: 1073741824, n_heads: 1, n_kv_heads: 1, vocab_size: 6, seq_len: 3, shared_classifier: true }"},
    };
    for (const auto& c : cases) EXPECT_EQ(load_error(dir, c.bytes), c.want);
}

TEST(LoadQ4, HugeSeqLenDoesNotMaterialiseTheFrequencyHalves) {
    TempDir dir;
    std::string b = write_q4(ModelSpec{});
    auto small = load_q4(dir.write("small.q4", b).string());
    ASSERT_TRUE(small.ok()) << small.error().display();
    put_i32(b, q4off::seq_len, 2147483647);
    auto r = load_q4(dir.write("model.q4", b).string());
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->checkpoint.config().seq_len, 2147483647u);
    EXPECT_EQ(r->checkpoint.logical_len(), size_t(180) + 2 * size_t(2147483647));
    EXPECT_EQ(r->checkpoint.bytes(), small->checkpoint.bytes());
}

TEST(LoadQ4, HugeLayerCountMeetsTheSizeCheckWithoutExpandingTheLayers) {
    TempDir dir;
    const size_t L = 2147483647;
    std::string h = header_with([](Q4Header& h) { h.n_layers = 2147483647; });
    // f32 section 4 x (2L + 1) x 4; per layer 16 + 8 + 8 + 16 + 32 + 32 + 32 bytes; embeddings 24.
    size_t expected = 45 + 16 * (2 * L + 1) + 24 + 144 * L;
    EXPECT_EQ(load_error(dir, h + std::string(300, '\0')),
              "elq4 size mismatch: expected " + std::to_string(expected) + " bytes for this config, got 345");
}

TEST(LoadQ4, BadScalesNameTheirAbsoluteByte) {
    TempDir dir;
    ModelSpec shape;
    const WeightName w2 = WeightName::of_layer(0, LayerKind::W2);
    const size_t at = q4_scale_offset(shape, w2, 3, 1);  // last row, second group
    EXPECT_EQ(at, 45u + 48 + 24 + 16 + 8 + 8 + 16 + 32 + (3 * 2 + 1) * 2);
    struct Case {
        uint16_t half;
        std::string shown;
    };
    const Case cases[] = {{0xbc00, "-1"}, {0x7c00, "inf"}, {0xfc00, "-inf"}, {0x7e00, "NaN"}, {0x8001, "-0.000000059604645"}};
    for (const auto& c : cases) {
        std::string b = write_q4(shape);
        put_f16(b, at, c.half);
        EXPECT_EQ(load_error(dir, b), "invalid elq4 scale at byte " + std::to_string(at) +
                                          ": expected a finite non-negative value, got " + c.shown);
    }
    // The first bad scale in file order is the one reported.
    std::string b = write_q4(shape);
    put_f16(b, at, 0xbc00);
    size_t earlier = q4_scale_offset(shape, WeightName::of_layer(0, LayerKind::Wk), 1, 0);
    put_f16(b, earlier, 0x7c00);
    EXPECT_EQ(load_error(dir, b), "invalid elq4 scale at byte " + std::to_string(earlier) +
                                      ": expected a finite non-negative value, got inf");
}

TEST(LoadQ4, NegativeZeroScaleAndNibbleSigns) {
    TempDir dir;
    ModelSpec shape;
    Q4Model m = make_q4_model(shape);
    auto& tok = m.section(WeightName::tok_embeddings());
    tok.scales[0] = 0x8000;  // -0.0: accepted
    tok.packed[0] = 0x17;    // q = 7 (col 0), 1 (col 1)
    tok.packed[1] = 0x09;    // q = -7 (col 2), 0 (col 3)
    tok.scales[1] = f32_to_f16(0.5f);
    tok.packed[2] = 0x8F;  // row 1: -1 at the even column, -8 at the odd one
    auto r = load_q4(dir.write("model.q4", m.bytes()).string());
    ASSERT_TRUE(r.ok()) << r.error().display();
    auto t = r->checkpoint.tok_embeddings().values();
    EXPECT_TRUE(t[0] == 0.0f && std::signbit(t[0]));
    EXPECT_TRUE(t[1] == 0.0f && std::signbit(t[1]));
    EXPECT_TRUE(t[2] == 0.0f && !std::signbit(t[2]));
    EXPECT_TRUE(t[3] == 0.0f && std::signbit(t[3]));
    EXPECT_EQ(t[4], -0.5f);
    EXPECT_EQ(t[5], -4.0f);
}

TEST(LoadQ4, OperatingSystemErrorsKeepTheirNumber) {
    TempDir dir;
    auto missing = load_q4((dir / "nope.q4").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, Error::Kind::Os);
    EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
    auto directory = load_q4(dir.path().string());
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().display(), "Is a directory (os error 21)");
}

// Loads racing a writer that cuts the file short: each either has the whole model, bit for bit, or
// reports the size it found; none crashes.
TEST(LoadQ4, AFileCutShortWhileLoadingNeverCrashes) {
    TempDir dir;
    const ModelSpec shape{{128, 256, 1, 4, 4, 20000, 8, true}, 32, 5, 1.0f};
    const Q4Model m = make_q4_model(shape);
    const std::string good = m.bytes();
    const auto path = dir.write("model.q4", good).string();
    size_t loaded = 0, refused = 0;
    for (int i = 0; i < 40; ++i) {
        dir.write("model.q4", good);
        const size_t cut = size_t(i) * good.size() / 40;
        std::thread cutter([&, i] {
            std::this_thread::sleep_for(std::chrono::microseconds(20 * (i % 20)));
            ASSERT_EQ(::truncate(path.c_str(), off_t(cut)), 0);
        });
        auto r = load_q4(path);
        cutter.join();
        if (r.ok()) {
            ++loaded;
            expect_model(*r, m);
            continue;
        }
        ++refused;
        const std::string why = r.error().display();
        if (cut < 45)
            EXPECT_EQ(why, "invalid elq4 file: expected at least 45 header bytes, got " + std::to_string(cut));
        else
            EXPECT_EQ(why, "elq4 size mismatch: expected " + std::to_string(good.size()) + " bytes for this config, got " +
                               std::to_string(cut));
    }
    EXPECT_EQ(loaded + refused, 40u);
}

// Matrices are unpacked as they are first asked for, from the bytes the load read: a file rewritten
// with other weights, or cut short, after the load changes nothing the checkpoint gives, and a
// digest asked for later is still of the bytes read.
TEST(LoadQ4, WhatTheLoadReadIsWhatItGivesWhateverHappensToTheFileAfter) {
    TempDir dir;
    const ModelSpec shape{{64, 128, 2, 4, 4, 16384, 8, true}, 32, 9, 1.0f};
    const Q4Model m = make_q4_model(shape), other = make_q4_model({shape.config, 32, 10, 2.0f});
    const std::string bytes = m.bytes();
    ASSERT_EQ(other.bytes().size(), bytes.size());
    ASSERT_NE(other.bytes(), bytes);
    const auto path = dir.write("model.q4", bytes).string();
    for (bool cut : {false, true}) {
        auto r = load_q4(path);
        ASSERT_TRUE(r.ok()) << r.error().display();
        if (cut)
            ASSERT_EQ(::truncate(path.c_str(), 100), 0);
        else
            dir.write("model.q4", other.bytes());
        expect_model(*r, m);
        EXPECT_EQ(r->digest.get(), sha256(bytes));
        dir.write("model.q4", bytes);
    }
}

// Threads asking for the same matrices of a fresh checkpoint at once: each matrix is unpacked once,
// and every thread sees all of it.
TEST(LoadQ4, MatricesAskedForFromManyThreadsAtOnce) {
    TempDir dir;
    const ModelSpec shape{{64, 128, 2, 4, 4, 40000, 8, true}, 32, 11, 1.0f};
    const Q4Model m = make_q4_model(shape);
    const auto path = dir.write("model.q4", m.bytes()).string();
    auto want = load_q4(path);
    ASSERT_TRUE(want.ok());
    const std::vector<float> last_emb = want->checkpoint.tok_embeddings().row(39999),
                             last_w2 = want->checkpoint.w2(1).row(63);
    for (int round = 0; round < 5; ++round) {
        auto r = load_q4(path);
        ASSERT_TRUE(r.ok());
        std::atomic<int> wrong{0};
        std::vector<std::thread> askers;
        for (int t = 0; t < 8; ++t)
            askers.emplace_back([&, t] {
                const auto& cp = r->checkpoint;
                if ((t % 2 ? cp.wcls() : cp.tok_embeddings()).row(39999) != last_emb) ++wrong;
                if (cp.w2(1).row(63) != last_w2) ++wrong;
            });
        for (auto& a : askers) a.join();
        EXPECT_EQ(wrong.load(), 0);
    }
}

TEST(ReadQ4GroupSize, ReadsOnlyTheHeaderPrefix) {
    TempDir dir;
    auto at = [&](const std::string& bytes) {
        auto r = read_q4_group_size(dir.write("h.q4", bytes).string());
        return r.ok() ? "group " + std::to_string(*r) : r.error().display();
    };
    EXPECT_EQ(at(write_q4(ModelSpec{})), "group 4");
    // Sizes are not looked at, nor the body.
    EXPECT_EQ(at(header_with([](Q4Header& h) { h.dim = -5; h.group_size = 64; })), "group 64");
    EXPECT_EQ(at(header_with([](Q4Header& h) { h.group_size = 7; })),
              "invalid elq4 header: group_size must be an even number of at least 2, got 7");
    EXPECT_EQ(at(header_with([](Q4Header& h) { h.magic = "elq5"; })),
              "not an elq4 file: expected magic \"elq4\", got [65, 6c, 71, 35]");
    EXPECT_EQ(at(write_q4(ModelSpec{}).substr(0, 44)),
              "invalid elq4 file: expected at least 45 header bytes (failed to fill whole buffer)");
    EXPECT_EQ(read_q4_group_size((dir / "none").string()).error().display(), "No such file or directory (os error 2)");
    EXPECT_EQ(read_q4_group_size(dir.path().string()).error().display(),
              "invalid elq4 file: expected at least 45 header bytes (Is a directory (os error 21))");
}

TEST(Quant, EffectiveGroupSize) {
    struct Case { size_t cols, group, want; };
    const Case cases[] = {{172, 64, 4}, {768, 64, 64}, {6, 4, 2}, {288, 64, 48}, {8, 64, 8}, {12, 8, 6}, {2, 2, 2}, {10, 3, 2}};
    for (const auto& c : cases) EXPECT_EQ(effective_group_size(c.cols, c.group), c.want) << c.cols << "/" << c.group;
    // The largest even divisor of cols not above the group: against stepping down from the group.
    for (size_t cols = 2; cols <= 600; cols += 2)
        for (size_t group = 2; group <= cols + 3; ++group) {
            size_t g = std::min(cols, group) & ~size_t(1);
            while (cols % g != 0) g -= 2;
            ASSERT_EQ(effective_group_size(cols, group), g) << cols << "/" << group;
        }
    // A header's cols of twice a large prime with a group just below it: one answer, 2, without a
    // step for every even number on the way down.
    EXPECT_EQ(effective_group_size(2 * size_t(1073741789), 2 * size_t(1073741789) - 2), 2u);
}

TEST(QuantDeathTest, PreconditionsStopTheProgram) {
    float scales[4] = {1, 1, 1, 1};
    uint8_t packed[8] = {};
    float out[16];
    EXPECT_DEATH(effective_group_size(7, 4), "cols must be a positive even number, got 7");
    EXPECT_DEATH(effective_group_size(0, 4), "cols must be a positive even number, got 0");
    EXPECT_DEATH(effective_group_size(8, 1), "group size must be at least 2, got 1");
    EXPECT_DEATH(dequantize_row(scales, packed, 12, 3, out), "group size must be an even number of at least 2, got 3");
    EXPECT_DEATH(dequantize_row(scales, packed, 12, 8, out),
                 "quantized rows must be a whole number of groups: 12 columns, group size 8");
}

TEST(Quant, RowFormsAgree) {
    // Every byte value in several groups, with scales including subnormal, zero and -0.
    const uint16_t halves[] = {0x3c00, 0x0001, 0x8000, 0x2e66, 0x7bff, 0x0000, 0x03ff, 0x1234};
    std::vector<float> scales;
    for (uint16_t h : halves) scales.push_back(widen(h));
    for (size_t group : {2u, 4u, 16u, 18u, 32u, 64u}) {
        size_t cols = group * scales.size();
        std::vector<uint8_t> packed(cols / 2);
        for (size_t i = 0; i < packed.size(); ++i) packed[i] = uint8_t(i * 37 + 11);
        std::vector<float> want(cols), got(cols);
        for (size_t c = 0; c < cols; ++c) {
            uint8_t b = packed[c / 2];
            want[c] = scales[c / group] * float(nibble(c % 2 ? b >> 4 : b & 15));
        }
        std::vector<void (*)(const float*, const uint8_t*, size_t, size_t, float*)> forms{
            dequantize_row, simd::dequantize_row_scalar};
        if (__builtin_cpu_supports("avx2")) forms.push_back(simd::dequantize_row_avx2);
        for (auto f : forms) {
            std::fill(got.begin(), got.end(), 99.0f);
            f(scales.data(), packed.data(), cols, group, got.data());
            for (size_t c = 0; c < cols; ++c)
                ASSERT_EQ(std::bit_cast<uint32_t>(got[c]), std::bit_cast<uint32_t>(want[c])) << group << " " << c;
        }
    }
}

// A whole block at once (16 rows transposed, scales widened and checked) stores exactly what the
// row-by-row filling stores, padding rows included, over a matrix that held other values; a block
// with a bad scale is refused, and only that block.
TEST(Quant, BlockUnpackMatchesTheRowByRowFilling) {
    using qent_core::q4::Matrix;
    // Good scales including the edges: subnormals, -0, the largest finite half.
    const uint16_t good[] = {0x2e66, 0x0001, 0x8000, 0x0000, 0x7bff, 0x03ff, 0x3c00, 0x1234};
    struct Shape {
        size_t rows, cols, group;
    };
    // Column pairs: 1, 17 (a tail), 16, 32, 48, 144 (32-column and 16-column steps and none left),
    // 33; rows: one, under a block, whole blocks, a padded last block.
    const Shape shapes[] = {{1, 2, 2}, {15, 34, 2}, {16, 32, 32}, {17, 64, 64}, {40, 96, 48},
                            {33, 288, 48}, {50, 66, 6}};
    using Form = bool (*)(const uint8_t*, const Section&, size_t, Matrix&);
    std::vector<std::pair<const char*, Form>> forms{{"dispatch", unpack_block}, {"sse2", simd::unpack_block_sse2}};
    if (qent_core::cpu::have_avx2() && qent_core::cpu::have_f16c())
        forms.push_back({"avx2", simd::unpack_block_avx2});
    uint32_t seed = 7;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    // A section at an odd offset: scales, then packed rows.
    auto image = [&](const Section& s) {
        std::vector<uint8_t> file(s.offset + s.scales_bytes() + s.rows * s.cols / 2);
        for (size_t k = 0; k < s.scales_bytes() / 2; ++k) {
            const uint16_t h = good[(next() >> 16) % 8];
            file[s.offset + 2 * k] = uint8_t(h);
            file[s.offset + 2 * k + 1] = uint8_t(h >> 8);
        }
        for (size_t k = s.offset + s.scales_bytes(); k < file.size(); ++k) file[k] = uint8_t(next() >> 24);
        return file;
    };
    auto same = [](const Matrix& a, const Matrix& b) {
        for (size_t k = 0; k < a.blocks(); ++k) {
            const size_t pairs = a.cols() / 2 * 16, scales = a.cols() / a.group() * 16;
            if (std::memcmp(a.block_bytes(k), b.block_bytes(k), pairs) != 0 ||
                std::memcmp(a.block_scales(k), b.block_scales(k), scales * sizeof(float)) != 0)
                return false;
        }
        return true;
    };
    for (const Shape& sh : shapes) {
        const Section s{7, sh.rows, sh.cols, sh.group};
        const size_t groups = sh.cols / sh.group;
        const std::vector<uint8_t> file = image(s), other = image(s);
        Matrix want(sh.rows, sh.cols, sh.group);
        std::vector<float> scales(groups);
        for (size_t r = 0; r < sh.rows; ++r) {
            for (size_t j = 0; j < groups; ++j) {
                const size_t at = s.offset + (r * groups + j) * 2;
                scales[j] = half_to_f32(uint16_t(file[at] | file[at + 1] << 8));
            }
            want.set_row(r, file.data() + s.offset + s.scales_bytes() + r * sh.cols / 2, scales.data());
        }
        for (const auto& [name, form] : forms) {
            Matrix got(sh.rows, sh.cols, sh.group);
            // Padding rows of the second fill still come out zero.
            for (size_t b = 0; b < got.blocks(); ++b) {
                for (size_t k = 0; k < 16 * sh.cols / 2; ++k) got.filling_bytes(b)[k] = 0x5a;
                for (size_t k = 0; k < 16 * groups; ++k) got.filling_scales(b)[k] = 3.0f;
                ASSERT_TRUE(form(other.data(), s, b, got));
                ASSERT_TRUE(form(file.data(), s, b, got)) << name;
            }
            EXPECT_TRUE(same(got, want)) << name << " " << sh.rows << "x" << sh.cols << " group " << sh.group;
        }
        // Bad halves at the first scale, mid-matrix, and the last of the last row.
        const uint16_t bad[] = {0x7c00, 0xfc00, 0x7e01, 0x8001, 0xffff, 0xbc00};
        const size_t places[] = {0, (sh.rows / 2) * groups + groups / 2, sh.rows * groups - 1};
        for (size_t place : places)
            for (uint16_t h : bad) {
                std::vector<uint8_t> f = file;
                f[s.offset + 2 * place] = uint8_t(h);
                f[s.offset + 2 * place + 1] = uint8_t(h >> 8);
                const size_t bad_block = place / groups / 16;
                for (const auto& [name, form] : forms) {
                    Matrix got(sh.rows, sh.cols, sh.group);
                    for (size_t b = 0; b < got.blocks(); ++b)
                        EXPECT_EQ(form(f.data(), s, b, got), b != bad_block)
                            << name << " " << sh.rows << "x" << sh.cols << " scale " << place << " half " << h;
                }
            }
    }
}

TEST(Quant, HalfWidening) {
    for (uint32_t h = 0; h < 0x10000; ++h) {
        float a = half_to_f32(uint16_t(h)), b = widen(uint16_t(h));
        if (std::isnan(b))
            ASSERT_TRUE(std::isnan(a)) << h;
        else
            ASSERT_EQ(std::bit_cast<uint32_t>(a), std::bit_cast<uint32_t>(b)) << h;
    }
}

TEST(Quant, DigestsAndBytes) {
    EXPECT_EQ(sha256_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const float v[] = {1.0f, -2.5f};
    EXPECT_EQ(f32s_le(v, 2), std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0", 8));
    EXPECT_EQ(f32s_le(v, 0), "");
}

// The digest is computed by whoever asks first, of the bytes it was given (kept alive by it), once
// however many threads ask at the same time.
TEST(PendingDigest, OfTheBytesGivenOnceForEveryAsker) {
    std::string bytes(700000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 131) ^ (i >> 9));
    for (size_t len : {size_t(0), size_t(1), size_t(699999)}) {
        std::shared_ptr<uint8_t[]> b(new uint8_t[bytes.size()]);
        std::memcpy(b.get(), bytes.data(), bytes.size());
        PendingDigest d = PendingDigest::of(std::move(b), len);
        const Digest want = sha256(reinterpret_cast<const uint8_t*>(bytes.data()), len);
        std::vector<Digest> got(6);
        std::vector<std::thread> askers;
        for (auto& g : got) askers.emplace_back([&d, &g] { g = d.get(); });
        for (auto& a : askers) a.join();
        for (const auto& g : got) EXPECT_EQ(g, want) << len;
        EXPECT_EQ(d.get(), want);
    }
    PendingDigest ready = PendingDigest::ready(sha256(""));
    EXPECT_EQ(sha256_hex(ready.get()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
