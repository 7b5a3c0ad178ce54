// SHA-256 (one-shot, and of a loaded file on first need) and the little-endian f32 packer.
#include <cstring>
#include <mutex>
#include <tuple>

// The plain SHA-256 interface: the same hardware-accelerated code as EVP's, without EVP's first-use
// set-up (providers, the system's OpenSSL configuration, error strings: about 2 ms and a few hundred
// kilobytes). Only the Init/Update/Final calls stay out of EVP: libcrypto 3's one-shot SHA256()
// goes through it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "qent_core/fatal.hpp"
#include "qent_core/quant.hpp"
#include "qent_core/text.hpp"

namespace qent_core::quant {

Digest sha256(const uint8_t* data, size_t len) {
    static_assert(std::tuple_size_v<Digest> == SHA256_DIGEST_LENGTH);
    Digest d{};
    SHA256_CTX ctx;
    if (!SHA256_Init(&ctx) || !SHA256_Update(&ctx, data, len) || !SHA256_Final(d.data(), &ctx))
        fatal("SHA-256 failed in libcrypto");
    return d;
}

Digest sha256(std::string_view bytes) {
    return sha256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string sha256_hex(const Digest& d) {
    std::string s;
    s.reserve(64);
    for (uint8_t b : d) text::append_hex_byte(s, b);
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

// Hashing a course-sized file takes a few milliseconds, and most loads (every reference part)
// never report the digest: it is computed by whoever first asks for it. The bytes are kept until
// then, and let go once it is known.
struct PendingDigest::Job {
    std::mutex lock;
    std::shared_ptr<const uint8_t[]> bytes;  // under lock, until hashed
    size_t len = 0;
    bool known = false;  // under lock
    Digest digest{};
};

PendingDigest PendingDigest::of(std::shared_ptr<const uint8_t[]> bytes, size_t len) {
    PendingDigest p;
    p.job_ = std::make_unique<Job>();
    p.job_->bytes = std::move(bytes);
    p.job_->len = len;
    return p;
}

PendingDigest PendingDigest::ready(const Digest& d) {
    PendingDigest p;
    p.job_ = std::make_unique<Job>();
    p.job_->digest = d;
    p.job_->known = true;
    return p;
}

PendingDigest::PendingDigest() = default;
PendingDigest::PendingDigest(PendingDigest&&) noexcept = default;
PendingDigest& PendingDigest::operator=(PendingDigest&&) noexcept = default;
PendingDigest::~PendingDigest() = default;

const Digest& PendingDigest::get() const {
    if (!job_) fatal("no digest: this PendingDigest was moved from or never made");
    Job& job = *job_;
    std::shared_ptr<const uint8_t[]> done;  // let go outside the lock
    std::lock_guard<std::mutex> held(job.lock);
    if (!job.known) {
        job.digest = sha256(job.bytes.get(), job.len);
        job.known = true;
        done = std::move(job.bytes);
    }
    return job.digest;
}

}  // namespace qent_core::quant
