#pragma once
// A raw HTTP/1.1 client over a loopback socket, with no HTTP library between the test and the
// bytes: send exactly these bytes, read until the server closes, split the answer.
//
//   auto a = kolu_test::exchange(port, "GET /t/api/session HTTP/1.1\r\nHost: 127.0.0.1:...\r\n\r\n");
//   a.status == 200; a.header("content-type"); a.body
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kolu_test {

struct RawAnswer {
    std::string raw;  // everything the server sent
    int status = 0;   // 0 when nothing (or no status line) came
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // names lowercased, in order
    std::string body;
    std::optional<std::string> header(const std::string& lower_name) const;
};

// Splits an answer's bytes.
RawAnswer parse_answer(std::string raw);

// A connected loopback socket (close-on-exec); -1 when the connection failed.
int connect_loopback(uint16_t port);
// Everything the server sends until it closes (or `limit` passes).
std::string read_all(int fd, std::chrono::milliseconds limit = std::chrono::seconds(20));
bool send_all(int fd, const std::string& bytes);

// Connects, sends `request`, reads until the server closes, and closes.
RawAnswer exchange(uint16_t port, const std::string& request,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace kolu_test
