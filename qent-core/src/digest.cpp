// SHA-256 (one-shot, and of a loaded file in the background) and the little-endian f32 packer.
#include <atomic>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <openssl/evp.h>

#include "fatal.hpp"
#include "qent_core/quant.hpp"

namespace qent_core::quant {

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

// Hashing a course-sized file takes several times as long as reading and unpacking it, and most
// loads (every reference part) never report the digest. So it runs beside the load, and a job
// nobody asked for is stopped between chunks instead of being waited out when it is dropped.
struct PendingDigest::Job {
    std::shared_ptr<const uint8_t[]> bytes;
    size_t len = 0;
    Digest digest{};
    std::atomic<bool> abandon{false};
    std::mutex joining;
    std::thread thread;

    void run() {
        constexpr size_t kChunk = size_t(256) << 10;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        if (!ctx || !EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr)) detail::fatal("SHA-256 failed in libcrypto");
        for (size_t at = 0; at < len; at += kChunk) {
            if (abandon.load(std::memory_order_relaxed)) break;
            if (!EVP_DigestUpdate(ctx, bytes.get() + at, std::min(kChunk, len - at)))
                detail::fatal("SHA-256 failed in libcrypto");
        }
        unsigned int n = 0;
        if (!abandon.load(std::memory_order_relaxed) && (!EVP_DigestFinal_ex(ctx, digest.data(), &n) || n != 32))
            detail::fatal("SHA-256 failed in libcrypto");
        EVP_MD_CTX_free(ctx);
        bytes.reset();
    }
    void finish() {
        std::lock_guard<std::mutex> lock(joining);
        if (thread.joinable()) thread.join();
    }
};

PendingDigest PendingDigest::start(std::shared_ptr<const uint8_t[]> bytes, size_t len) {
    PendingDigest p;
    p.job_ = std::make_unique<Job>();
    p.job_->bytes = std::move(bytes);
    p.job_->len = len;
    try {
        p.job_->thread = std::thread([job = p.job_.get()] { job->run(); });
    } catch (const std::system_error&) {
        p.job_->run();
    }
    return p;
}

PendingDigest PendingDigest::ready(const Digest& d) {
    PendingDigest p;
    p.job_ = std::make_unique<Job>();
    p.job_->digest = d;
    return p;
}

PendingDigest::PendingDigest(PendingDigest&&) noexcept = default;
PendingDigest& PendingDigest::operator=(PendingDigest&& other) noexcept {
    if (this != &other) {
        if (job_) {
            job_->abandon = true;
            job_->finish();
        }
        job_ = std::move(other.job_);
    }
    return *this;
}

PendingDigest::~PendingDigest() {
    if (!job_) return;
    job_->abandon = true;
    job_->finish();
}

const Digest& PendingDigest::get() const {
    if (!job_) detail::fatal("no digest: this PendingDigest was moved from or never started");
    job_->finish();
    return job_->digest;
}

}  // namespace qent_core::quant
