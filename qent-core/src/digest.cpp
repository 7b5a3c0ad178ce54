// SHA-256 (one-shot, and of a loaded file in the background) and the little-endian f32 packer.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <tuple>

// The plain SHA-256 interface: the same hardware-accelerated code as EVP's, without EVP's first-use
// set-up (providers and configuration, nearly a millisecond), which would sit on the kernel's start.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "fatal.hpp"
#include "qent_core/quant.hpp"
#include "qent_core/text.hpp"
#include "qent_core/thread.hpp"

namespace qent_core::quant {

Digest sha256(const uint8_t* data, size_t len) {
    static_assert(std::tuple_size_v<Digest> == SHA256_DIGEST_LENGTH);
    Digest d{};
    if (!SHA256(data, len, d.data())) detail::fatal("SHA-256 failed in libcrypto");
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

// Hashing a course-sized file takes longer than reading it, and the kernel cannot announce itself
// before the digest is known. So the hashing thread follows the reader slice by slice instead of
// starting after the whole read: the read is hidden under the hashing, and what is left of it when
// the read ends overlaps the unpacking.
// Most loads (every reference part) never report the digest; a job nobody asked for is stopped
// between slices instead of being waited out when it is dropped.
//
// Hand-off: the reader publishes (buffer, length of its final prefix) under `lock`; the hasher
// copies both out under the lock and hashes outside it, holding its own reference to the buffer,
// so a reader that moves to a larger buffer never frees bytes still being hashed. Bytes below a
// published length are never written again, in either buffer.
// A finished hash keeps its reference until the first get() (or until the job is dropped): letting
// go of a mapped file takes a fraction of a millisecond, which would otherwise fall on the loader
// whenever the hash ends before the unpacking.
struct PendingDigest::Job {
    std::mutex lock;
    std::condition_variable more;
    std::shared_ptr<const uint8_t[]> bytes;  // under lock
    size_t offered = 0;                      // under lock
    bool sealed = false;                     // under lock
    std::atomic<bool> abandon{false};
    bool on_caller = false;  // no thread could start: offer() and seal() hash themselves

    // The hasher's own: touched by one thread only (the hashing thread, or the caller's).
    SHA256_CTX ctx{};
    size_t hashed = 0;
    Digest digest{};

    std::mutex joining;
    threads::Thread thread;

    bool begun = false;

    void begin() {
        if (!SHA256_Init(&ctx)) detail::fatal("SHA-256 failed in libcrypto");
        begun = true;
    }
    // Hashes bytes [hashed, upto) of `from`; false when abandoned on the way.
    bool hash_to(const uint8_t* from, size_t upto) {
        constexpr size_t kSlice = size_t(256) << 10;
        while (hashed < upto) {
            if (abandon.load(std::memory_order_relaxed)) return false;
            const size_t n = std::min(kSlice, upto - hashed);
            if (!SHA256_Update(&ctx, from + hashed, n)) detail::fatal("SHA-256 failed in libcrypto");
            hashed += n;
        }
        return true;
    }
    void end(bool complete) {
        if (complete && !SHA256_Final(digest.data(), &ctx)) detail::fatal("SHA-256 failed in libcrypto");
        begun = false;
    }

    void run() {
        begin();
        bool complete = false;
        for (;;) {
            std::shared_ptr<const uint8_t[]> from;
            size_t upto = 0;
            bool last = false;
            {
                std::unique_lock<std::mutex> held(lock);
                more.wait(held, [&] { return abandon.load() || offered > hashed || sealed; });
                if (abandon.load()) break;
                from = bytes;
                upto = offered;
                last = sealed;
            }
            if (!hash_to(from.get(), upto)) break;
            if (last) {
                complete = true;
                break;
            }
        }
        end(complete);
        if (complete) return;  // the bytes are let go by the first get()
        std::lock_guard<std::mutex> held(lock);
        bytes.reset();
    }
    void stop() {
        if (on_caller) {
            if (begun) end(false);
            return;
        }
        {
            std::lock_guard<std::mutex> held(lock);
            abandon = true;
        }
        more.notify_one();
        finish();
    }
    void finish() {
        std::lock_guard<std::mutex> held(joining);
        if (thread.joinable()) thread.join();
    }
};

PendingDigest PendingDigest::streaming() {
    PendingDigest p;
    p.job_ = std::make_unique<Job>();
    try {
        p.job_->thread = threads::Thread([job = p.job_.get()] { job->run(); });
    } catch (const std::system_error&) {
        p.job_->on_caller = true;
        p.job_->begin();
    }
    return p;
}

void PendingDigest::offer(std::shared_ptr<const uint8_t[]> bytes, size_t len) {
    if (!job_) detail::fatal("no digest: this PendingDigest was moved from or never started");
    Job& job = *job_;
    if (job.on_caller) {
        job.hash_to(bytes.get(), len);
        return;
    }
    {
        std::lock_guard<std::mutex> held(job.lock);
        job.bytes = std::move(bytes);
        job.offered = len;
    }
    job.more.notify_one();
}

void PendingDigest::seal() {
    if (!job_) detail::fatal("no digest: this PendingDigest was moved from or never started");
    Job& job = *job_;
    if (job.on_caller) {
        job.end(true);
        job.sealed = true;
        return;
    }
    {
        std::lock_guard<std::mutex> held(job.lock);
        job.sealed = true;
    }
    job.more.notify_one();
}

PendingDigest PendingDigest::of(std::shared_ptr<const uint8_t[]> bytes, size_t len) {
    PendingDigest p;
    p.job_ = std::make_unique<Job>();
    Job& job = *p.job_;
    job.bytes = std::move(bytes);
    job.offered = len;
    job.sealed = true;
    try {
        job.thread = threads::Thread([j = &job] { j->run(); });
    } catch (const std::system_error&) {
        job.on_caller = true;
        job.begin();
        job.hash_to(job.bytes.get(), len);
        job.end(true);
        job.bytes.reset();
    }
    return p;
}

PendingDigest PendingDigest::ready(const Digest& d) {
    PendingDigest p;
    p.job_ = std::make_unique<Job>();
    p.job_->digest = d;
    p.job_->sealed = true;
    return p;
}

PendingDigest::PendingDigest() = default;
PendingDigest::PendingDigest(PendingDigest&&) noexcept = default;
PendingDigest& PendingDigest::operator=(PendingDigest&& other) noexcept {
    if (this != &other) {
        if (job_) job_->stop();
        job_ = std::move(other.job_);
    }
    return *this;
}

PendingDigest::~PendingDigest() {
    if (job_) job_->stop();
}

const Digest& PendingDigest::get() const {
    if (!job_) detail::fatal("no digest: this PendingDigest was moved from or never started");
    {
        std::lock_guard<std::mutex> held(job_->lock);
        if (!job_->sealed) detail::fatal("no digest yet: the loader has not sealed its bytes");
    }
    job_->finish();
    std::shared_ptr<const uint8_t[]> done;
    {
        std::lock_guard<std::mutex> held(job_->lock);
        done = std::move(job_->bytes);
    }
    return job_->digest;
}

}  // namespace qent_core::quant
