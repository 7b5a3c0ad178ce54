// Request head parsing: pure functions over bytes, so every rule is tested without a socket.
#include "viz/server/http.hpp"

#include <vector>

#include "qent_core/json.hpp"
#include "qent_core/text.hpp"

namespace transformer_kolu::viz::server {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

using qent_core::text::trim;
std::string lower(std::string_view s) { return qent_core::text::ascii_lower(s); }

bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

bool is_name(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!name_char(c)) return false;
    }
    return true;
}

}  // namespace

// A client may end its lines with LF alone; the earlier of the two terminators is the end, so no
// byte of the body is ever read as a header.
std::optional<size_t> head_end(std::string_view buffer) {
    const size_t crlf = buffer.find("\r\n\r\n");
    const size_t lf = buffer.find("\n\n");
    std::optional<size_t> end;
    if (crlf != std::string_view::npos) end = crlf + 4;
    if (lf != std::string_view::npos && (!end || lf + 2 < *end)) end = lf + 2;
    return end;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<Request> parse_head(std::string_view head_bytes, std::string_view rest) {
    // Header values are compared as text; a byte that is not UTF-8 becomes U+FFFD and simply
    // matches nothing the server looks for.
    const std::string head = qent_core::text::from_utf8_lossy(head_bytes);
    std::vector<std::string_view> lines;
    std::string_view all = head;
    while (!all.empty()) {
        const size_t nl = all.find('\n');
        std::string_view line = all.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        all.remove_prefix(nl + 1);
    }
    if (lines.empty()) return std::nullopt;

    std::vector<std::string_view> words;
    std::string_view first = lines[0];
    while (true) {
        while (!first.empty() && is_ws(first.front())) first.remove_prefix(1);
        if (first.empty()) break;
        size_t n = 0;
        while (n < first.size() && !is_ws(first[n])) ++n;
        words.push_back(first.substr(0, n));
        first.remove_prefix(n);
    }
    // Only the origin form ("/path"): the token check reads the target from its leading "/", and
    // a browser never sends the absolute or the "*" form to a server it is not using as a proxy.
    if (words.size() != 3 || words[2].substr(0, 7) != "HTTP/1." || words[1].substr(0, 1) != "/") {
        return std::nullopt;
    }
    Request r;
    r.method = std::string(words[0]);
    r.target = std::string(words[1]);
    bool seen_length = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        const size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = lower(trim(lines[i].substr(0, colon)));
        const std::string value(trim(lines[i].substr(colon + 1)));
        std::optional<std::string>* slot = nullptr;
        if (name == "host") slot = &r.host;
        else if (name == "origin") slot = &r.origin;
        else if (name == "sec-fetch-site") slot = &r.sec_fetch_site;
        else if (name == "content-type") slot = &r.content_type;
        // A header the guards read must not appear twice: with two Hosts or two lengths, whatever
        // sits in front of the server and the server itself could each believe a different one.
        if (slot) {
            if (slot->has_value()) return std::nullopt;
            *slot = value;
        } else if (name == "content-length") {
            if (seen_length) return std::nullopt;
            seen_length = true;
            r.content_length = parse_u64(value);
            if (!r.content_length) r.framing = true;
        } else if (name == "transfer-encoding") {
            // No chunked bodies here: a body whose length is not given up front is refused (400 by
            // gate), never guessed at.
            r.framing = true;
        }
    }
    r.body_start = std::string(rest);
    return r;
}

// Against DNS rebinding: a page of another site whose name was made to resolve to 127.0.0.1 still
// sends its own name as Host, so only the loopback names with this exact port pass.
bool host_ok(const std::optional<std::string>& host, uint16_t port) {
    if (!host) return false;
    const size_t colon = host->rfind(':');
    if (colon == std::string::npos) return false;
    if (host->substr(colon + 1) != std::to_string(port)) return false;
    const std::string name = lower(host->substr(0, colon));
    return name == "127.0.0.1" || name == "localhost";
}

// Browsers send Origin with every POST; only the page this server served may make one. The
// server speaks no TLS, so "http://" is the only scheme.
bool origin_ok(const std::optional<std::string>& origin, uint16_t port) {
    if (!origin || origin->rfind("http://", 0) != 0) return false;
    return host_ok(origin->substr(7), port);
}

namespace {

// Counts values and depth as the parser meets them; returning false stops the parse at once, so
// a body far over the bounds costs no more than the part of it read so far.
struct ShapeCounter {
    size_t values = 0;
    size_t depth = 0;
    uint16_t refused = 0;

    bool value() {
        if (++values <= kMaxBodyValues) return true;
        refused = 413;
        return false;
    }
    bool open() {
        if (!value()) return false;
        if (++depth <= kMaxBodyDepth) return true;
        refused = 400;
        return false;
    }
    bool close() {
        --depth;
        return true;
    }
    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(int64_t) { return value(); }
    bool number_unsigned(uint64_t) { return value(); }
    bool number_float(double, const std::string&) { return value(); }
    bool string(std::string&) { return value(); }
    bool binary(std::vector<std::uint8_t>&) { return value(); }
    bool start_object(std::size_t) { return open(); }
    bool key(std::string&) { return true; }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        if (!refused) refused = 400;
        return false;
    }
};

}  // namespace

uint16_t body_shape(std::string_view body) {
    ShapeCounter counter;
    const bool ok = qent_core::json::Value::sax_parse(body.begin(), body.end(), &counter);
    if (counter.refused) return counter.refused;
    return ok ? 0 : 400;
}

uint16_t gate(const Request& r) {
    // A JSON content type cannot be sent cross-site without the browser asking first (a form can
    // only send the three simple types), so requiring it shuts out forged form posts.
    if (!r.content_type) return 415;
    const std::string_view type = trim(std::string_view(*r.content_type).substr(0, r.content_type->find(';')));
    if (lower(type) != "application/json") return 415;
    if (r.framing) return 400;
    if (!r.content_length) return 411;
    if (*r.content_length > kMaxBody) return 413;
    return 0;
}

Target split_target(std::string_view target) {
    // The fragment first: a "?" inside it starts no query.
    target = target.substr(0, target.find('#'));
    const size_t q = target.find('?');
    if (q == std::string_view::npos) return {std::string(target), std::nullopt};
    return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

bool below_token(std::string_view path, std::string_view token, std::string_view& rest) {
    if (path.size() <= token.size()) return false;
    // Every byte is compared, so the time taken does not tell where a guess went wrong.
    unsigned char diff = path[0] == '/' ? 0 : 1;
    for (size_t i = 0; i < token.size(); ++i) {
        diff |= static_cast<unsigned char>(path[i + 1] ^ token[i]);
    }
    if (diff != 0) return false;
    rest = path.substr(1 + token.size());
    return true;
}

// Part and block names are held to [a-z0-9_] here, before any handler sees them: such a name holds
// no "/" or "..", and goes into a thread name, a log line or a JSON key as it is.
Routed route(std::string_view rest) {
    auto after = [&](std::string_view prefix, std::string_view& name) {
        if (rest.substr(0, prefix.size()) != prefix) return false;
        name = rest.substr(prefix.size());
        return true;
    };
    std::string_view name;
    if (rest.empty()) return {Route::Redirect, ""};
    if (rest == "/") return {Route::Page, ""};
    if (rest == "/api/session") return {Route::Session, ""};
    if (rest == "/api/calls") return {Route::Calls, ""};
    if (rest == "/api/rerun") return {Route::Rerun, ""};
    if (after("/fonts/", name)) return {Route::Font, std::string(name)};
    if (after("/api/part/", name) && is_name(name)) return {Route::Part, std::string(name)};
    if (after("/api/block/", name) && is_name(name)) return {Route::Block, std::string(name)};
    return {Route::Unknown, ""};
}

const char* allowed_method(Route r) {
    switch (r) {
        case Route::Rerun:
        case Route::Part:
        case Route::Block: return "POST";
        default: return "GET";
    }
}

// A malformed "since" gives 0: the whole log, which is no more than the page may read anyway.
uint64_t since(const std::optional<std::string>& query) {
    if (!query) return 0;
    std::string_view rest = *query;
    while (true) {
        const size_t amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        if (piece.substr(0, 6) == "since=") return parse_u64(piece.substr(6)).value_or(0);
        if (amp == std::string_view::npos) return 0;
        rest.remove_prefix(amp + 1);
    }
}

}  // namespace transformer_kolu::viz::server
