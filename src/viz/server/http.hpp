#pragma once
// Reading one HTTP/1.1 request head, without sockets and without routes: where the head ends,
// the request line and the six headers the server looks at, the host and origin rules, the POST
// content checks, and the path below the URL token.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace transformer_kolu::viz::server {

// Largest request head, and largest POST body.
inline constexpr size_t kMaxHead = 16384;
inline constexpr uint64_t kMaxBody = 4194304;

struct Request {
    std::string method;
    std::string target;
    std::optional<std::string> host, origin, sec_fetch_site, content_type;
    std::optional<uint64_t> content_length;
    bool framing = false;  // a transfer-encoding header, or a content length that is no number
    std::string body_start;  // bytes that came after the head
};

// Where the head ends in `buffer` (just after the first CR LF CR LF or LF LF, whichever ends
// first), or none yet.
std::optional<size_t> head_end(std::string_view buffer);

// The head (bytes up to its end) and what followed it, parsed; none is a 400 (bad request line or
// a repeated header).
std::optional<Request> parse_head(std::string_view head, std::string_view rest);

// An unsigned decimal: optional "+", then digits only, no overflow.
std::optional<uint64_t> parse_u64(std::string_view text);

// "127.0.0.1:<port>" or "localhost:<port>" (the name in any ASCII case, the port exactly).
bool host_ok(const std::optional<std::string>& host, uint16_t port);
// "http://" followed by a host that passes host_ok.
bool origin_ok(const std::optional<std::string>& origin, uint16_t port);

// The content checks of a POST, in order: 415 without a JSON content type, 400 on bad framing,
// 411 without a length, 413 over kMaxBody; 0 when they pass.
uint16_t gate(const Request& request);

// What a POST body may hold before it is parsed into a tree: a tree costs tens of bytes per value
// ([{},{},...] is three body bytes per object), so the count of values and the nesting are bounded
// first. The largest body the page sends, a sample request with 32,000 logits, is a few times
// below both.
inline constexpr size_t kMaxBodyValues = 100000;
inline constexpr size_t kMaxBodyDepth = 64;
// A streaming pass over the body that builds nothing: 0 when it is one JSON value within the
// bounds, 413 when it has too many values, 400 when it is nested deeper or is no JSON.
uint16_t body_shape(std::string_view body);

// The target cut at "#" and then "?".
struct Target {
    std::string path;
    std::optional<std::string> query;
};
Target split_target(std::string_view target);

// True when `path` is "/" + token + something, compared over the whole token without stopping
// early; `rest` is then what follows the token.
bool below_token(std::string_view path, std::string_view token, std::string_view& rest);

// The routes below the token.
enum class Route { Redirect, Page, Font, Session, Calls, Rerun, Part, Block, Unknown };
struct Routed {
    Route route = Route::Unknown;
    std::string name;  // the font file, part or block name
};
Routed route(std::string_view rest);
// The one method a route accepts ("GET" or "POST").
const char* allowed_method(Route route);

// N of the first "since=N" piece of a query; 0 when absent or not a number.
uint64_t since(const std::optional<std::string>& query);

}  // namespace transformer_kolu::viz::server
