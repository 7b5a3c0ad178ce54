// Listener, random strings, response writing and the accept loop.
#include "viz/server/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "qent_core/quant.hpp"
#include "qent_core/text.hpp"
#include "viz/siphash.hpp"

namespace transformer_kolu::viz::server {
using qent_core::err;
using qent_core::Result;

namespace {

constexpr uint16_t kFirstPort = 8716;
constexpr uint16_t kLastPort = 8735;

// errno of a failed bind, or 0 with the socket listening.
int try_bind(uint16_t port, Socket& out) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return errno;
    // A viz started again at once finds its port free, though the last run's connections still
    // sit in TIME_WAIT.
    int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errno;
    if (::listen(s.get(), 128) != 0) return errno;
    out = std::move(s);
    return 0;
}

void append_le(std::string& out, uint64_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(x >> (8 * i)));
}

void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// Releases a connection's place in a count when the connection's thread ends (or never starts).
struct Slot {
    std::shared_ptr<std::atomic<size_t>> count;
    Slot(std::shared_ptr<std::atomic<size_t>> c) : count(std::move(c)) {}
    Slot(Slot&& o) noexcept : count(std::move(o.count)) {}
    Slot(const Slot&) = delete;
    ~Slot() {
        if (count) count->fetch_sub(1);
    }
};

template <class F>
void start_thread(F&& body) {
    try {
        std::thread(std::forward<F>(body)).detach();
    } catch (const std::system_error&) {
        // The task is dropped unrun: its guard releases the slot and closes the stream.
    }
}

}  // namespace

Result<Socket> bind(std::optional<uint16_t> port) {
    Socket s;
    if (port) {
        const int e = try_bind(*port, s);
        if (e == 0) return s;
        if (e == EADDRINUSE) return err("port " + std::to_string(*port) + " is in use");
        return err("cannot listen on 127.0.0.1:" + std::to_string(*port) + ": " + qent_core::text::os_error_text(e));
    }
    // A port of the fixed range first, so the address usually stays the same from one run to the
    // next (the token still changes); the system's choice only when all twenty are taken.
    for (uint32_t p = kFirstPort; p <= kLastPort; ++p) {
        if (try_bind(static_cast<uint16_t>(p), s) == 0) return s;
    }
    if (try_bind(0, s) == 0) return s;
    return err("cannot listen on any port of 127.0.0.1");
}

namespace {

// Fills `out` from the system's random source; the error number when it cannot.
int system_random(void* out, size_t size) {
    size_t got = 0;
    char* p = static_cast<char*>(out);
    while (got < size) {
        const ssize_t n = ::getrandom(p + got, size - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0) {
            return EIO;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// The process's secret key, drawn once. A thread whose own draw fails derives its keys from it, so
// no key is ever predictable; without it the token would be, so start-up refuses to go on.
struct ProcessKey {
    uint64_t k[2] = {0, 0};
    int error = 0;
};

const ProcessKey& process_key() {
    static const ProcessKey key = [] {
        ProcessKey k;
        k.error = system_random(k.k, sizeof k.k);
        return k;
    }();
    return key;
}

}  // namespace

qent_core::Status<std::string> random_ready() {
    const ProcessKey& key = process_key();
    if (key.error == 0) return qent_core::Unit{};
    return err("cannot draw secure random bytes for the address token: " +
               qent_core::text::os_error_text(key.error));
}

std::string random_hex() {
    static std::atomic<uint64_t> counter{0};
    static std::atomic<uint64_t> threads{0};
    // Each thread draws its key pair once from the system; its first half moves on after every
    // use, so no two draws share a key.
    thread_local uint64_t keys[2] = {0, 0};
    thread_local bool keyed = false;
    if (!keyed) {
        if (system_random(keys, sizeof keys) != 0) {
            const ProcessKey& key = process_key();
            if (key.error != 0) {
                // Never a token or nonce from a known key: start-up checked random_ready().
                std::fputs("viz: no secure random bytes\n", stderr);
                std::abort();
            }
            const uint64_t n = threads.fetch_add(1);
            std::string word;
            append_le(word, n, 8);
            keys[0] = siphash13(key.k[0], key.k[1], word + "0");
            keys[1] = siphash13(key.k[0], key.k[1], word + "1");
        }
        keyed = true;
    }
    // The hash input also holds the time, the process id and a process-wide counter, so no two
    // draws hash the same input: the counter keeps two threads, or two draws in one clock tick,
    // apart.
    const uint64_t c = counter.fetch_add(1);
    std::string buf;
    buf.reserve(60);
    for (uint64_t i = 0; i < 4; ++i) {
        std::string word;
        append_le(word, c ^ (i << 56), 8);
        append_le(buf, siphash13(keys[0], keys[1], word), 8);
        ++keys[0];
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const unsigned __int128 nanos =
        now.tv_sec < 0 ? 0 : static_cast<unsigned __int128>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    append_le(buf, static_cast<uint64_t>(nanos), 8);
    append_le(buf, static_cast<uint64_t>(nanos >> 64), 8);
    append_le(buf, static_cast<uint32_t>(::getpid()), 4);
    append_le(buf, c, 8);
    return qent_core::quant::sha256_hex(qent_core::quant::sha256(buf)).substr(0, 32);
}

const char* reason(uint16_t status) {
    switch (status) {
        case 200: return "OK";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 415: return "Unsupported Media Type";
        case 421: return "Misdirected Request";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        default: return "";
    }
}

Response Response::empty(uint16_t status) {
    Response r;
    r.status = status;
    r.body = std::to_string(status) + " " + reason(status) + "\n";
    r.nonce = random_hex();
    return r;
}

Response Response::json(uint16_t status, const qent_core::json::Value& value) {
    Response r = empty(status);
    r.body = qent_core::json::to_string(value);
    r.content_type = "application/json; charset=utf-8";
    r.no_store = true;
    return r;
}

Response Response::busy() {
    Response r = empty(503);
    r.headers.emplace_back("Retry-After", "1");
    return r;
}

std::string Response::head(bool with_length, size_t body_length) const {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    h += "Content-Type: " + std::string(content_type) + "\r\n";
    if (with_length) h += "Content-Length: " + std::to_string(body_length) + "\r\n";
    // One request per connection: the connection limit then bounds the requests in flight.
    h += "Connection: close\r\n";
    // Only scripts carrying this answer's nonce run, so text from a participant (a piece, an
    // error) that reached the page unescaped still cannot run as script; no other site may frame
    // the page. The page's styles are inline (a <style> element): 'unsafe-inline' for styles only.
    h += "Content-Security-Policy: default-src 'self'; script-src 'nonce-" + nonce +
         "'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'self'; "
         "frame-ancestors 'none'; base-uri 'none'\r\n";
    h += "X-Content-Type-Options: nosniff\r\n";
    h += "Referrer-Policy: no-referrer\r\n";
    if (no_store) h += "Cache-Control: no-store\r\n";
    for (const auto& [name, value] : headers) h += std::string(name) + ": " + value + "\r\n";
    h += "\r\n";
    return h;
}

void set_timeouts(const Socket& s, std::optional<std::chrono::milliseconds> read,
                  std::optional<std::chrono::milliseconds> write) {
    auto set = [&](int option, std::chrono::milliseconds d) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(d.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
        ::setsockopt(s.get(), SOL_SOCKET, option, &tv, sizeof tv);
    };
    if (read) set(SO_RCVTIMEO, *read);
    if (write) set(SO_SNDTIMEO, *write);
}

void finish(Socket stream, const Response& response) {
    std::string bytes = response.head(true, response.body.size());
    bytes += response.body;
    (void)stream.write_all(bytes);
    ::shutdown(stream.get(), SHUT_WR);
    // Drain what the client still sends so closing does not reset the answer away: 250 ms of
    // silence ends it, and so do 1 MiB or two seconds in all, so a trickling client cannot hold it.
    set_timeouts(stream, std::chrono::milliseconds(250), std::nullopt);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    char buf[4096];
    size_t total = 0;
    while (total < 1048576 && std::chrono::steady_clock::now() < until) {
        const ssize_t n = ::recv(stream.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
}

void busy(Socket stream) {
    set_timeouts(stream, std::nullopt, std::chrono::seconds(1));
    finish(std::move(stream), Response::busy());
}

Server::Server(Socket listener, uint16_t port, Handler handler)
    : listener_(std::move(listener)),
      port_(port),
      handler_(std::make_shared<const Handler>(std::move(handler))),
      active_(std::make_shared<std::atomic<size_t>>(0)),
      busy_(std::make_shared<std::atomic<size_t>>(0)) {}

Result<Server> Server::create(Socket listener, Handler handler) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return err("cannot read the bound address: " + qent_core::text::os_error_text(errno));
    }
    return Server(std::move(listener), ntohs(addr.sin_port), std::move(handler));
}

void Server::run() {
    for (;;) {
        Socket stream(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!stream) {
            // Out of descriptors (EMFILE) accept fails at once, again and again: a short sleep
            // keeps the loop from spinning a core until connections close.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // Only this thread increments, so the check and the increment need no lock.
        if (active_->load() < kMaxConnections) {
            active_->fetch_add(1);
            start_thread([slot = Slot(active_), handler = handler_, port = port_, s = std::move(stream)]() mutable {
                name_thread("viz-connection");
                try {
                    (*handler)(std::move(s), port);
                } catch (const std::exception& e) {
                    // A fault ends this connection only; the server keeps serving.
                    std::fprintf(stderr, "  viz-connection failed: %s\n", e.what());
                }
            });
        } else if (busy_->load() < kMaxBusyAnswers) {
            busy_->fetch_add(1);
            start_thread([slot = Slot(busy_), s = std::move(stream)]() mutable {
                name_thread("viz-busy");
                busy(std::move(s));
            });
        }
        // Otherwise the stream closes here, unanswered.
    }
}

}  // namespace transformer_kolu::viz::server
