/*
 * A minimal HTTP/1.1 client for tests, built on raw POSIX sockets. exchange connects to the
 * loopback address, sends the request bytes unchanged, and reads until the peer closes, the
 * deadline passes or a read fails. parse_answer then splits out the status line, headers and body
 * without interpreting any header. Failures are not reported separately: a refused connection
 * gives a default RawAnswer with status 0, and a partial read parses whatever arrived.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kolu_test {

// Names were lowercased when parsed, so lower_name must be lowercase too. When a header repeats,
// the first one wins.
std::optional<std::string> RawAnswer::header(const std::string& lower_name) const {
    for (const auto& [name, value] : headers) {
        if (name == lower_name) return value;
    }
    return std::nullopt;
}

RawAnswer parse_answer(std::string raw) {
    RawAnswer a;
    a.raw = std::move(raw);
    const size_t end = a.raw.find("\r\n\r\n");
    // Without the blank line that ends the headers, only raw is filled and status stays 0.
    if (end == std::string::npos) return a;
    a.body = a.raw.substr(end + 4);
    size_t pos = 0;
    bool first = true;
    while (pos < end) {
        size_t nl = a.raw.find("\r\n", pos);
        // The last header line ends at the blank line itself.
        if (nl == std::string::npos || nl > end) nl = end;
        const std::string line = a.raw.substr(pos, nl - pos);
        pos = nl + 2;
        if (first) {
            first = false;
            // The line must start with "HTTP/1.1 " and hold a three-digit status. "HTTP/1.1 200
            // OK" gives status 200 and the reason "OK", which starts at offset 13.
            if (line.rfind("HTTP/1.1 ", 0) != 0 || line.size() < 12) return a;
            a.status = std::stoi(line.substr(9, 3));
            a.reason = line.size() > 13 ? line.substr(13) : "";
            continue;
        }
        const size_t colon = line.find(": ");
        // Lines without ": " are skipped, so a header written "Name:value" is dropped.
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        a.headers.emplace_back(name, line.substr(colon + 2));
    }
    return a;
}

int connect_loopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE in the test
        // process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // An interrupted send is retried. A zero-byte or failed send gives up and returns false.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string read_all(int fd, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string out;
    char buf[65536];
    for (;;) {
        // The remaining time is recomputed on each pass, so limit bounds the whole read rather
        // than each wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // recv returning 0 means the server closed the connection, which ends the answer.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

RawAnswer exchange(uint16_t port, const std::string& request, std::chrono::milliseconds limit) {
    const int fd = connect_loopback(port);
    if (fd < 0) return {};
    send_all(fd, request);
    std::string raw = read_all(fd, limit);
    ::close(fd);
    return parse_answer(std::move(raw));
}

}  // namespace kolu_test
