// The socket layer: random strings, port choice and its messages, and the keyed hash behind them.
#include "viz/server/listener.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "viz/siphash.hpp"

namespace transformer_kolu::viz::server {
namespace {

// Reads the socket's bound address to learn the port the system gave it, converting from network
// byte order.
uint16_t port_of(const Socket& s) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// Four threads draw 500 strings each; all 2000 must be distinct, and each must be 32 lowercase hex
// digits.
TEST(RandomHex, ThirtyTwoLowercaseHexDigitsNeverRepeated) {
    std::mutex mu;
    std::set<std::string> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                const std::string h = random_hex();
                // The lock guards the shared set and the check together.
                std::lock_guard<std::mutex> g(mu);
                seen.insert(h);
                EXPECT_TRUE(std::regex_match(h, std::regex("[0-9a-f]{32}"))) << h;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen.size(), 2000u);
}

TEST(Bind, AGivenPortThatIsTakenIsNamed) {
    // Port 0 lets the system choose a free port, which a second bind to it must then report by
    // number as in use.
    auto first = server::bind(0);
    ASSERT_TRUE(first.ok()) << first.error();
    const uint16_t port = port_of(*first);
    auto second = server::bind(port);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "port " + std::to_string(port) + " is in use");
    // A server built from the socket reports the port the socket is bound to; the handler is never
    // called.
    EXPECT_EQ(Server::create(std::move(*first), [](Socket, uint16_t) {})->port(), port);
}

// Without a port, bind tries ports 8716 to 8735 first. The test holds every one of them it can
// bind, so the pick must fall outside them. After one held port is freed it is the only free port
// of the range, so the next bind must take it.
TEST(Bind, WithoutAPortTheDefaultRangeComesFirstThenAnyPort) {
    // Hold every port of the range this process can get; the others are held by someone else.
    std::vector<Socket> held;
    for (uint16_t p = 8716; p <= 8735; ++p) {
        auto s = server::bind(p);
        if (s.ok()) held.push_back(std::move(*s));
    }
    auto any = server::bind(std::nullopt);
    ASSERT_TRUE(any.ok()) << any.error();
    const uint16_t port = port_of(*any);
    EXPECT_TRUE(port < 8716 || port > 8735) << port;
    // With one of the range free again, it is chosen.
    if (!held.empty()) {
        const uint16_t freed = port_of(held.front());
        held.erase(held.begin());
        auto again = server::bind(std::nullopt);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(port_of(*again), freed);
    }
}

// A plain answer's body is its status text plus a newline, 22 bytes for 413. head writes
// Content-Length only when told to, and JSON bodies come out with sorted keys. The busy answer is
// a 503 whose head ends in Retry-After, and every answer gets its own nonce.
TEST(Responses, PlainJsonAndBusyAnswersHaveTheirHeads) {
    const Response plain = Response::empty(413);
    EXPECT_EQ(plain.body, "413 Content Too Large\n");
    EXPECT_EQ(plain.head(true, 22).substr(0, 93),
              "HTTP/1.1 413 Content Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 22\r\n");
    const Response json = Response::json(409, {{"version", 3}, {"ok", false}});
    EXPECT_EQ(json.body, "{\"ok\":false,\"version\":3}");
    const std::string head = json.head(false, 0);
    EXPECT_EQ(head.find("Content-Length"), std::string::npos);
    EXPECT_NE(head.find("\r\nCache-Control: no-store\r\n\r\n"), std::string::npos);
    const Response busy = Response::busy();
    EXPECT_EQ(busy.status, 503);
    const std::string busy_head = busy.head(true, busy.body.size());
    // "Retry-After: 1\r\n\r\n" is 18 bytes: 14 for the header text plus two line ends.
    EXPECT_EQ(busy_head.substr(busy_head.size() - 18), "Retry-After: 1\r\n\r\n");
    EXPECT_NE(Response::empty(200).nonce, Response::empty(200).nonce);
}

// Splitting the input at each point from 0 to its full length, empty pieces included, must leave
// the SipHash-1-3 result unchanged, while another key must change it.
TEST(SipHash, StreamingEqualsOneShotWhereverTheInputIsCut) {
    const std::string text = "the quick brown fox jumps over the lazy dog, twice over";
    const uint64_t whole = siphash13(1, 2, text);
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        SipHasher13 h(1, 2);
        h.write(text.substr(0, cut));
        h.write(text.substr(cut));
        EXPECT_EQ(h.finish(), whole) << cut;
    }
    EXPECT_NE(siphash13(1, 3, text), whole);
    EXPECT_NE(siphash13(0, 0, ""), siphash13(0, 0, std::string(1, '\0')));
}

}  // namespace
}  // namespace transformer_kolu::viz::server
