#pragma once
// The socket layer of the visualizer: the loopback listener and its port choice, the random
// 32-hex-digit strings (URL token, script nonces), the accept loop with its connection limit, and
// the writing of one HTTP answer. It knows no route: each accepted connection goes to a handler.
//
//   auto listener = server::bind(std::nullopt);      // 8716..8735, else any port
//   auto srv = server::Server::create(std::move(*listener), [site](Socket s, uint16_t port) {...});
//   srv->run();                                       // never returns
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launch.hpp"
#include "qent_core/json.hpp"
#include "qent_core/result.hpp"

namespace transformer_kolu::viz::server {

using Socket = launch::Fd;

// At most this many connections are served at once; beyond that a connection is told 503.
inline constexpr size_t kMaxConnections = 16;
// At most this many 503 answers are written at once; beyond that a connection is closed unanswered,
// so a flood of connections costs neither threads nor memory.
inline constexpr size_t kMaxBusyAnswers = 4;

inline constexpr std::chrono::seconds kReadTimeout{10};

// Listens on 127.0.0.1: exactly `port` when given (0 lets the system choose), else the first
// free of 8716..8735, else a system-chosen port.
qent_core::Result<Socket> bind(std::optional<uint16_t> port);

// Whether the system's random source gives bytes: the address token is the page's only access
// control, so without them viz does not start. The error is the message to print.
qent_core::Status<std::string> random_ready();
// 32 lowercase hex digits, fresh at every call.
std::string random_hex();

const char* reason(uint16_t status);

struct Response {
    uint16_t status = 200;
    const char* content_type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<const char*, std::string>> headers;  // written in order
    std::string nonce;
    bool no_store = false;

    // "404 Not Found\n" as plain text, with a fresh nonce.
    static Response empty(uint16_t status);
    static Response json(uint16_t status, const qent_core::json::Value& value);
    // 503 with "Retry-After: 1".
    static Response busy();
    // Status line and headers, with Content-Length when asked for.
    std::string head(bool with_length, size_t body_length) const;
};

// Writes the whole answer, shuts the write half, drains what the client still sends (briefly and
// boundedly) and closes.
void finish(Socket stream, const Response& response);
// The answer to a connection over the limit.
void busy(Socket stream);

// Socket helpers shared with request handling.
void set_timeouts(const Socket& s, std::optional<std::chrono::milliseconds> read,
                  std::optional<std::chrono::milliseconds> write);

class Server {
public:
    using Handler = std::function<void(Socket, uint16_t port)>;
    // Learns the bound port; the handler serves one connection on its own thread.
    static qent_core::Result<Server> create(Socket listener, Handler handler);
    uint16_t port() const { return port_; }
    // The accept loop; never returns.
    [[noreturn]] void run();

private:
    Server(Socket listener, uint16_t port, Handler handler);
    Socket listener_;
    uint16_t port_;
    std::shared_ptr<const Handler> handler_;
    std::shared_ptr<std::atomic<size_t>> active_;
    std::shared_ptr<std::atomic<size_t>> busy_;
};

}  // namespace transformer_kolu::viz::server
