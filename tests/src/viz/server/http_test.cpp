// Request head rules, table by table: where a head ends, the request line, the headers the server
// keeps, host and origin, the POST content checks, the token and the routes.
#include "viz/server/http.hpp"

#include <gtest/gtest.h>

namespace transformer_kolu::viz::server {
namespace {

// head_end returns the offset just past the first blank line, whether it is written CR LF CR LF or
// LF LF. "GET / HTTP/1.1" is 14 bytes, so the first two heads end at 14 + 4 = 18 and 14 + 2 = 16.
// In the third head, the LF LF after "A: b" ends at 22, before the later CR LF CR LF. With no
// blank line there is no end.
TEST(HttpHead, EndsAfterWhicheverTerminatorEndsFirst) {
    EXPECT_EQ(head_end("GET / HTTP/1.1\r\n\r\nbody"), 18u);
    EXPECT_EQ(head_end("GET / HTTP/1.1\n\nbody"), 16u);
    EXPECT_EQ(head_end("GET / HTTP/1.1\r\nA: b\n\n\r\n\r\n"), 22u);
    EXPECT_EQ(head_end("GET / HTTP/1.1\r\nHost: x\r\n"), std::nullopt);
}

// The request line must be a method, a target starting with "/", and HTTP/1.0 or HTTP/1.1,
// separated by runs of spaces. A fourth word, a missing word or another version is refused, while
// a query and fragment may stay in the target.
TEST(HttpHead, RequestLineMustHaveThreeWordsAVersionAndAPath) {
    struct Case {
        const char* line;
        bool ok;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1", true},          {"GET  /x   HTTP/1.0", true},   {"GET / HTTP/2", false},
        {"GET x HTTP/1.1", false},         {"GET / HTTP/1.1 extra", false}, {"GET /", false},
        {"", false},                       {"POST /a?b#c HTTP/1.1", true},
    };
    for (const Case& c : cases) {
        // The second argument is the start of the body, empty here.
        EXPECT_EQ(parse_head(std::string(c.line) + "\r\n\r\n", "").has_value(), c.ok) << c.line;
    }
}

// Header names match in any case, values lose surrounding spaces, a "+12" length reads as 12, and
// unknown headers or lines without a colon are skipped. A second copy of a kept header, in any
// case and even with the same value, refuses the whole head.
TEST(HttpHead, KeepsTheSixHeadersAndRefusesRepeats) {
    auto r = parse_head(
        "POST /t HTTP/1.1\r\nHOST:  127.0.0.1:80 \r\nOrigin: http://localhost:80\r\nSec-Fetch-Site: same-origin\r\n"
        "Content-Type: application/json\r\nContent-Length: +12\r\nX-Other: 1\r\nnot a header\r\n\r\n",
        "{\"a\"");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->target, "/t");
    EXPECT_EQ(r->host, "127.0.0.1:80");
    EXPECT_EQ(r->origin, "http://localhost:80");
    EXPECT_EQ(r->sec_fetch_site, "same-origin");
    EXPECT_EQ(r->content_type, "application/json");
    EXPECT_EQ(r->content_length, 12u);
    // framing stays false when the length is usable and no Transfer-Encoding was sent.
    EXPECT_FALSE(r->framing);
    // The body bytes read along with the head come back unchanged.
    EXPECT_EQ(r->body_start, "{\"a\"");
    for (const char* twice : {"Host: a\r\nhost: a", "Origin: a\r\nOrigin: a", "Sec-Fetch-Site: a\r\nsec-fetch-site: b",
                              "Content-Type: a\r\nContent-Type: a", "Content-Length: 1\r\nContent-Length: 1"}) {
        EXPECT_FALSE(parse_head(std::string("GET / HTTP/1.1\r\n") + twice + "\r\n\r\n", "").has_value()) << twice;
    }
}

// An empty, sign-only, trailing-junk, negative or 2^64 length, or any Transfer-Encoding (even
// identity), still parses but sets framing, leaving the refusal to a later step. 2^64 − 1 is the
// largest length kept as is.
TEST(HttpHead, UnusableLengthsAndTransferEncodingSetTheFramingFlag) {
    for (const char* header : {"Content-Length: ", "Content-Length: +", "Content-Length: 1x", "Content-Length: -1",
                               "Content-Length: 18446744073709551616", "Transfer-Encoding: identity"}) {
        auto r = parse_head(std::string("POST / HTTP/1.1\r\n") + header + "\r\n\r\n", "");
        ASSERT_TRUE(r.has_value()) << header;
        EXPECT_TRUE(r->framing) << header;
    }
    auto max = parse_head("POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", "");
    EXPECT_EQ(max->content_length, UINT64_MAX);
    EXPECT_FALSE(max->framing);
}

TEST(HttpHead, HostAndOriginMustNameThisServer) {
    struct Case {
        const char* host;
        bool ok;
    };
    const Case cases[] = {
        {"127.0.0.1:8716", true}, {"localhost:8716", true}, {"LocalHost:8716", true},
        {"127.0.0.1", false},     {"[::1]:8716", false},    {"127.0.0.1:08716", false},
        {"127.0.0.1:8717", false}, {"example.com:8716", false}, {"127.0.0.1:+8716", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host_ok(std::string(c.host), 8716), c.ok) << c.host;
        EXPECT_EQ(origin_ok("http://" + std::string(c.host), 8716), c.ok) << c.host;
    }
    EXPECT_FALSE(host_ok(std::nullopt, 8716));
    EXPECT_FALSE(origin_ok(std::nullopt, 8716));
    // An https origin is refused even with the right host and port.
    EXPECT_FALSE(origin_ok(std::string("https://127.0.0.1:8716"), 8716));
}

// gate returns 0 to let a POST through, or the status to refuse it with. It checks the content
// type first (415, even when the length is missing or chunked), then Transfer-Encoding (400), then
// a missing length (411), then a length above 4194304 bytes, that is 4 × 1024 × 1024 (413). The
// type matches in any case and may carry parameters.
TEST(HttpHead, PostContentChecksComeInOrder) {
    auto post = [](const char* headers) {
        // Each case's headers end in CR LF, so this one extra CR LF is the blank line that ends
        // the head.
        return *parse_head(std::string("POST / HTTP/1.1\r\n") + headers + "\r\n", "");
    };
    struct Case {
        const char* headers;
        uint16_t status;
    };
    const Case cases[] = {
        {"Content-Length: 2\r\n", 415},
        {"Content-Type: text/plain\r\nContent-Length: 2\r\n", 415},
        {"Content-Type: Application/JSON; charset=utf-8\r\nContent-Length: 2\r\n", 0},
        {"Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n", 415},
        {"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n", 400},
        {"Content-Type: application/json\r\n", 411},
        {"Content-Type: application/json\r\nContent-Length: 4194304\r\n", 0},
        {"Content-Type: application/json\r\nContent-Length: 4194305\r\n", 413},
    };
    for (const Case& c : cases) EXPECT_EQ(gate(post(c.headers)), c.status) << c.headers;
}

// below_token accepts a path that is "/" followed by the token and puts what follows into rest,
// even a bare letter or nothing; route later sorts out what rest names.
TEST(HttpRoutes, TheTokenGuardsEveryPath) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    std::string_view rest;
    EXPECT_TRUE(below_token("/" + token + "/api/session", token, rest));
    EXPECT_EQ(rest, "/api/session");
    EXPECT_TRUE(below_token("/" + token + "x", token, rest));
    EXPECT_EQ(rest, "x");
    EXPECT_TRUE(below_token("/" + token, token, rest));  // the bare token path: the redirect
    EXPECT_EQ(rest, "");
    // Text as long as "/" plus the token, but without the leading "/", is refused.
    EXPECT_FALSE(below_token(token.substr(0, 31) + "/", token, rest));  // as long as the token, no "/"
    // Changing only the last character is enough to refuse.
    EXPECT_FALSE(below_token("/" + token.substr(0, 31) + "0/", token, rest));
    EXPECT_FALSE(below_token("/", token, rest));
}

// Part and block names come back in name. A font name may be empty, leaving the refusal of
// "/fonts/" to the server. An empty, upper-case or hyphenated block or part name gives Unknown, as
// does a trailing "/" after a fixed route.
TEST(HttpRoutes, PathsBelowTheTokenSelectARoute) {
    struct Case {
        const char* rest;
        Route route;
        const char* name;
    };
    const Case cases[] = {
        {"", Route::Redirect, ""},
        {"/", Route::Page, ""},
        {"/api/session", Route::Session, ""},
        {"/api/calls", Route::Calls, ""},
        {"/api/rerun", Route::Rerun, ""},
        {"/fonts/IBMPlexMono-400.woff2", Route::Font, "IBMPlexMono-400.woff2"},
        {"/fonts/", Route::Font, ""},
        {"/api/part/attention_head", Route::Part, "attention_head"},
        {"/api/block/ch2", Route::Block, "ch2"},
        {"/api/block/Ch2", Route::Unknown, ""},
        {"/api/block/", Route::Unknown, ""},
        {"/api/part/a-b", Route::Unknown, ""},
        {"x", Route::Unknown, ""},
        {"/api/session/", Route::Unknown, ""},
    };
    for (const Case& c : cases) {
        const Routed r = route(c.rest);
        EXPECT_EQ(r.route, c.route) << c.rest;
        EXPECT_EQ(r.name, c.name) << c.rest;
    }
    // split_target cuts the path at the first "?" or "#". The query runs from "?" to the next "#",
    // and a "#" before any "?" leaves no query.
    const Target t = split_target("/a/b?since=3&x#frag?no");
    EXPECT_EQ(t.path, "/a/b");
    EXPECT_EQ(t.query, "since=3&x");
    EXPECT_EQ(split_target("/a#b?c").query, std::nullopt);
}

// since reads the first "&"-piece named exactly "since", reading "+9" as 9 and ignoring later
// pieces. No query, a non-number, an empty value or a longer name such as "sincere" gives 0.
TEST(HttpRoutes, SinceIsTheFirstSincePieceOrZero) {
    struct Case {
        std::optional<std::string> query;
        uint64_t n;
    };
    const Case cases[] = {
        {std::nullopt, 0}, {"since=7", 7}, {"a=1&since=+9&since=3", 9}, {"since=x", 0},
        {"since=", 0},     {"sincere=4", 0}, {"x&since=12", 12},
    };
    for (const Case& c : cases) EXPECT_EQ(since(c.query), c.n) << c.query.value_or("(none)");
}

}  // namespace
}  // namespace transformer_kolu::viz::server
