#include "qent_core/b64.hpp"

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace b64 = qent_core::b64;

namespace {
std::string decoded(std::string_view text) {
    auto r = b64::decode(text);
    if (!r) return "error: " + r.error();
    return std::string(r->begin(), r->end());
}

// The same text through the plain decoder, and through decode_to into a buffer of exactly the
// room it asks for (so a write past it shows under the sanitizers).
std::string decoded_plain(std::string_view text) {
    auto r = b64::decode_plain(text);
    if (!r) return "error: " + r.error();
    return std::string(r->begin(), r->end());
}
std::string decoded_to(std::string_view text) {
    auto buf = std::make_unique<uint8_t[]>(b64::decoded_bound(text.size()) + 1);
    auto n = b64::decode_to(text, buf.get());
    if (!n) return "error: " + n.error();
    return std::string(reinterpret_cast<const char*>(buf.get()), *n);
}

std::string random_bytes(size_t n, std::mt19937& rng) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// Every decoder gives what the plain one gives, bytes or message.
void expect_same_decoding(const std::string& text) {
    const std::string want = decoded_plain(text);
    ASSERT_EQ(decoded(text), want) << text;
    ASSERT_EQ(decoded_to(text), want) << text;
}
}  // namespace

TEST(Base64, RoundTripsEveryTailLength) {
    const std::string data("\x00\xff\x10\x80\x7f\xfe\x01", 7);
    const char* want[] = {"", "AA==", "AP8=", "AP8Q", "AP8QgA==", "AP8QgH8=", "AP8QgH/+",
                          "AP8QgH/+AQ=="};
    for (size_t n = 0; n <= data.size(); ++n) {
        const std::string enc = b64::encode(data.substr(0, n));
        EXPECT_EQ(enc, want[n]);
        EXPECT_EQ(decoded(enc), data.substr(0, n));
    }
    EXPECT_EQ(b64::encode("Man"), "TWFu");
}

TEST(Base64, RefusesNonCanonicalInput) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"QUJD!EFG", "error: Invalid symbol 33, offset 4."},
        {"QU=D", "error: Invalid symbol 61, offset 2."},          // padding before the end
        {"QQ==QUJD", "error: Invalid symbol 61, offset 2."},      // padding in an inner quad
        {"=QUJ", "error: Invalid symbol 61, offset 0."},
        {"Q===", "error: Invalid symbol 61, offset 1."},
        {"QUJD=", "error: Invalid symbol 61, offset 4."},
        {"QUJ\n", "error: Invalid symbol 10, offset 3."},
        {"QUJDQ\n", "error: Invalid symbol 10, offset 5."},
        {"!UJD\n", "error: Invalid symbol 10, offset 4."},         // a stray last byte first
        {"QUJDQ", "error: Invalid input length: 5"},
        {"Q", "error: Invalid input length: 1"},
        {"QUI", "error: Invalid padding"},                        // unpadded
        {"QQ", "error: Invalid padding"},
        {"QQ=", "error: Invalid padding"},
        {"QUI==", "error: Invalid symbol 61, offset 3."},
        {"QR==", "error: Invalid last symbol 82, offset 1."},     // non-zero trailing bits
        {"QUJ=", "error: Invalid last symbol 74, offset 2."},
        {"QUJDQUK=", "error: Invalid last symbol 75, offset 6."},
    };
    for (const auto& c : cases) EXPECT_EQ(decoded(c.in), c.want) << c.in;
    EXPECT_EQ(decoded("QUI="), "AB");
    EXPECT_EQ(decoded("QQ=="), "A");
}

// Lengths around the 24-byte steps of the vector encoder and its 28-byte stop, and long inputs.
TEST(Base64, EncodeEqualsThePlainEncoder) {
    std::mt19937 rng(7);
    for (size_t n = 0; n <= 200; ++n) {
        const std::string data = random_bytes(n, rng);
        const auto* p = reinterpret_cast<const uint8_t*>(data.data());
        ASSERT_EQ(b64::encode(data), b64::encode_plain(p, n)) << n;
    }
    for (size_t n : {4095u, 4096u, 100000u, 1152u * 4000u}) {
        const std::string data = random_bytes(n, rng);
        const std::string enc = b64::encode(data);
        ASSERT_EQ(enc, b64::encode_plain(reinterpret_cast<const uint8_t*>(data.data()), n)) << n;
        ASSERT_EQ(decoded(enc), data) << n;
    }
    // Every byte value in every position of a 3-byte group, inside the vector path's range.
    std::string all(768, '\0');
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<char>(i * 7 + i / 256);
    EXPECT_EQ(b64::encode(all), b64::encode_plain(reinterpret_cast<const uint8_t*>(all.data()), all.size()));
}

// Texts long enough for the 32-symbol vector steps, spoiled one byte at a time with every byte
// value (whitespace, "=", "-", "_", bytes above 127, NUL) at every position, and cut to every
// length: the same bytes or the same message as the plain decoder, always.
TEST(Base64, DecodeAcceptsAndRefusesWhatThePlainDecoderDoes) {
    std::mt19937 rng(3);
    for (size_t n : {94u, 95u, 96u}) {  // the three padding forms
        const std::string good = b64::encode(random_bytes(n, rng));
        for (size_t pos = 0; pos < good.size(); ++pos) {
            for (int b = 0; b < 256; ++b) {
                std::string bad = good;
                bad[pos] = static_cast<char>(b);
                expect_same_decoding(bad);
            }
        }
        for (size_t cut = 0; cut <= good.size(); ++cut) expect_same_decoding(good.substr(0, cut));
        expect_same_decoding(good + "\n");
        expect_same_decoding(good + "====");
        expect_same_decoding(good.substr(0, 64) + " " + good.substr(64));
    }
    // Trailing bits: every last symbol of "xy==" and "xyz=" after a long valid body.
    const std::string body = b64::encode(random_bytes(96, rng));
    for (char c : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")) {
        expect_same_decoding(body + "Q" + c + "==");
        expect_same_decoding(body + "QU" + c + "=");
    }
}

TEST(Base64, LongRandomTextsRoundTrip) {
    std::mt19937 rng(11);
    for (int k = 0; k < 200; ++k) {
        const std::string data = random_bytes(rng() % 3000, rng);
        const std::string enc = b64::encode(data);
        ASSERT_EQ(decoded(enc), data);
        ASSERT_EQ(decoded_to(enc), data);
    }
}
