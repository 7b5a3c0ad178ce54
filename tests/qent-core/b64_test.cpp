#include "qent_core/b64.hpp"

#include <string>

#include <gtest/gtest.h>

namespace b64 = qent_core::b64;

namespace {
std::string decoded(std::string_view text) {
    auto r = b64::decode(text);
    if (!r) return "error: " + r.error();
    return std::string(r->begin(), r->end());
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
