// The guards and the route table of one request.
#include "viz/server/routes.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "viz/data/blocks.hpp"
#include "viz/page/assets.hpp"
#include "viz/server/http.hpp"

namespace transformer_kolu::viz::server {
namespace json = qent_core::json;
using json::Value;
using Clock = std::chrono::steady_clock;

namespace {

// One read of at most `max` bytes, waiting at most the read time-out and never past `deadline`.
// Nothing on end of stream, failure or time-out.
bool read_some(const Socket& s, std::string& into, size_t max, Clock::time_point deadline,
               std::chrono::milliseconds read_timeout) {
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return false;
        const auto left = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), read_timeout);
        pollfd p{s.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, left.count())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buf[65536];
        const ssize_t n = ::recv(s.get(), buf, std::min(max, sizeof buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into.append(buf, static_cast<size_t>(n));
        return true;
    }
}

Response with_header(Response r, const char* name, std::string value) {
    r.headers.emplace_back(name, std::move(value));
    return r;
}

// Holds one of the POST slots until released. A slot bounds the requests that run parts or read
// bodies at once; a block's stream gives its slot back once the block is started, since a stream
// only waits.
class PostSlot {
public:
    explicit PostSlot(std::atomic<size_t>& count) : count_(&count) {
        if (count.fetch_add(1) >= kMaxPosts) {
            count.fetch_sub(1);
            count_ = nullptr;
        }
    }
    PostSlot(const PostSlot&) = delete;
    PostSlot& operator=(const PostSlot&) = delete;
    ~PostSlot() { release(); }
    bool held() const { return count_ != nullptr; }
    void release() {
        if (count_) count_->fetch_sub(1);
        count_ = nullptr;
    }

private:
    std::atomic<size_t>* count_;
};

Response page(Site& site) {
    // A page load is the moment a participant expects to see their latest code.
    site.refresh();
    Response r = Response::empty(200);
    // The page's scripts carry this answer's nonce, so it is drawn fresh for every render.
    r.nonce = random_hex();
    r.body = site.view()->page.render(r.nonce);
    r.content_type = "text/html; charset=utf-8";
    r.no_store = true;
    return r;
}

Response font(std::string_view name) {
    if (name == "OFL.txt") {
        Response r = Response::empty(200);
        r.body = std::string(assets::font_licence());
        return r;
    }
    auto bytes = assets::font(name);
    if (!bytes) return Response::empty(404);
    Response r = Response::empty(200);
    r.body = std::string(*bytes);
    r.content_type = "font/woff2";
    return r;
}

// The version is the live one, read at the time of asking: a client sends it back with its POSTs,
// and a code change since then is answered 409.
// An open page polls this while it is shown, so the change check runs here too: a page left
// alone learns of an edit within a second or two (the check itself runs at most once a second).
Response session(Site& site) {
    site.refresh();
    Value s = site.view()->session;
    s["version"] = site.live().version();
    return Response::json(200, s);
}

// The log keeps only its newest entries: a cursor that fell behind them is told how many of the
// calls it has not seen are gone ("dropped", only then), so a count of calls stays whole.
Response calls(Site& site, const std::optional<std::string>& query) {
    const uint64_t n = since(query);
    auto tail = site.live().log().since(n);
    Value list = Value::array();
    uint64_t next = n;
    for (const auto& entry : tail.entries) {
        list.push_back(entry.json());
        next = entry.seq + 1;
    }
    Value answer{{"calls", std::move(list)}, {"next", next}, {"ok", true}};
    if (tail.dropped > 0) answer["dropped"] = tail.dropped;
    return Response::json(200, answer);
}

bool write_line(const Socket& s, const std::string& line) { return s.write_all(line).ok(); }

// Whether the client has hung up. The whole request has been read, so anything that comes now is
// no request of ours: it is read and dropped, and the end of the stream is the hang-up.
bool hung_up(const Socket& s) {
    pollfd p{s.get(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    char buf[4096];
    const ssize_t n = ::recv(s.get(), buf, sizeof buf, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The block's NDJSON answer: a progress line at once, then one whenever the count of finished
// calls changed (at most every 100 ms), and finally the block with "age_ms" as its last member.
// The caller holds a live::Reader on the slot for as long as this runs; a client that hangs up
// ends it within 100 ms, so the block learns it has one reader fewer (it may be given up, see
// live::Reader) instead of computing on for a page that has gone.
void stream_block(Socket stream, Site& site, const std::shared_ptr<live::Slot>& slot) {
    Response head = Response::empty(200);
    head.content_type = "application/x-ndjson; charset=utf-8";
    head.no_store = true;
    if (!stream.write_all(head.head(false, 0)).ok()) return;
    uint64_t last = 0;
    bool first = true;
    for (;;) {
        live::Progress p;
        {
            std::unique_lock<std::mutex> lock(slot->mu);
            slot->cv.wait_for(lock, std::chrono::milliseconds(100),
                              [&] { return slot->progress.text != nullptr || slot->progress.done > last; });
            p.part = slot->progress.part;
            p.done = slot->progress.done;
            p.expected = slot->progress.expected;
            p.started = slot->progress.started;
            p.text = slot->progress.text;
            p.at = slot->progress.at;
        }
        if (p.text) {
            const uint64_t now = site.live().log().now();
            const uint64_t age = now > p.at ? now - p.at : 0;
            std::string_view object = *p.text;
            if (!object.empty() && object.back() == '}') object.remove_suffix(1);
            std::string line = "{\"block\":";
            line += object;
            if (object.empty() || object.back() != '{') line += ",";
            line += "\"age_ms\":" + std::to_string(age) + "}}\n";
            if (!write_line(stream, line)) return;
            // The end of the body is the end of the connection (no Content-Length on a stream).
            ::shutdown(stream.get(), SHUT_WR);
            return;
        }
        if (hung_up(stream)) return;
        if (first || p.done != last) {
            const Value progress = {{"progress",
                                     {{"done", p.done}, {"expected", p.expected},
                                      {"ms", parts::ms_since(p.started)}, {"part", p.part}}}};
            if (!write_line(stream, json::to_string(progress) + "\n")) return;
            last = p.done;
            first = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

// Runs on the connection's own thread ("viz-connection"), which owns the socket throughout; the
// block's computation runs on threads of the live state and is only read here.
void post(Socket stream, Site& site, const Routed& routed, const Request& request, Clock::time_point started,
          std::chrono::milliseconds read_timeout, uint16_t port) {
    if (!origin_ok(request.origin, port)) return finish(std::move(stream), Response::empty(403));
    if (request.sec_fetch_site && *request.sec_fetch_site != "same-origin") {
        return finish(std::move(stream), Response::empty(403));
    }
    if (const uint16_t refused = gate(request)) return finish(std::move(stream), Response::empty(refused));

    // The slot comes before the body: at most kMaxPosts bodies are held and parsed at once, so
    // what POSTs cost the server is bounded by the slots, not by the connections.
    PostSlot slot(site.posts());
    if (!slot.held()) return finish(std::move(stream), Response::busy());
    const uint64_t length = *request.content_length;
    std::string body = request.body_start.substr(0, std::min<uint64_t>(length, request.body_start.size()));
    const auto deadline = started + read_timeout + std::chrono::seconds(length / 65536 + 1);
    while (body.size() < length) {
        if (!read_some(stream, body, std::min<uint64_t>(65536, length - body.size()), deadline, read_timeout)) return;
    }
    // Counted before any tree is built: a body of a million empty objects is refused for the price
    // of reading it.
    if (const uint16_t refused = body_shape(body)) {
        slot.release();
        return finish(std::move(stream), Response::empty(refused));
    }
    auto parsed = json::parse(body);
    if (!parsed.ok()) {
        slot.release();
        return finish(std::move(stream), Response::empty(400));
    }
    site.refresh();
    live::Live& live = site.live();
    const uint64_t version = live.version();
    const Value& args = *parsed;
    if (args.is_object() && args.contains("version") && json::is_uint(args["version"]) &&
        *json::as_u64(args["version"]) != version) {
        Response r = Response::json(409, {{"ok", false}, {"reload", true}, {"version", version}});
        slot.release();
        return finish(std::move(stream), r);
    }
    std::optional<std::string> prompt;
    if (args.is_object() && args.contains("prompt") && args["prompt"].is_string()) prompt = args["prompt"].get<std::string>();

    if (routed.route == Route::Rerun) {
        live.rerun(prompt.value_or(kDefaultPrompt));
        Response r = Response::json(200, {{"ok", true}});
        slot.release();
        return finish(std::move(stream), r);
    }
    if (routed.route == Route::Part) {
        Response r;
        if (!live.runner()->declared(routed.name)) {
            r = Response::json(404, {{"error", parts::undeclared(routed.name).json()}, {"ok", false}, {"part", routed.name}});
        } else {
            const Value request_value = args.is_object() && args.contains("request") ? args["request"] : Value(nullptr);
            const std::optional<std::string_view> p = prompt ? std::optional<std::string_view>(*prompt) : std::nullopt;
            r = Response::json(200, live.call(p, routed.name, request_value));
        }
        slot.release();
        return finish(std::move(stream), r);
    }
    // A block: only a name with a row in the table of blocks, so no thread is started for a name
    // that would only fail.
    if (!data::find_block(routed.name)) {
        slot.release();
        return finish(std::move(stream), Response::empty(404));
    }
    auto run = live.run_for(prompt.value_or(kDefaultPrompt));
    const live::Reader block = live::Live::start(site.live_handle(), run, routed.name);
    slot.release();
    stream_block(std::move(stream), site, block.slot());
}

}  // namespace

void serve_one(Socket stream, const std::shared_ptr<Site>& site, uint16_t port,
               std::chrono::milliseconds read_timeout) {
    set_timeouts(stream, read_timeout, std::chrono::seconds(60));
    // The head: complete within one read time-out in all, and at most kMaxHead bytes.
    const auto started = Clock::now();
    std::string buffer;
    size_t end = 0;
    for (;;) {
        if (auto found = head_end(buffer)) {
            if (*found > kMaxHead) return finish(std::move(stream), Response::empty(431));
            end = *found;
            break;
        }
        if (buffer.size() > kMaxHead) return finish(std::move(stream), Response::empty(431));
        if (!read_some(stream, buffer, 2048, started + read_timeout, read_timeout)) return;
    }
    auto request = parse_head(std::string_view(buffer).substr(0, end), std::string_view(buffer).substr(end));
    if (!request) return finish(std::move(stream), Response::empty(400));
    if (!host_ok(request->host, port)) return finish(std::move(stream), Response::empty(421));
    // Without the token nothing below it exists: a wrong guess is told 404, the same as a route
    // that does not exist, so the answer reveals nothing about the token.

    const Target target = split_target(request->target);
    std::string_view rest;
    if (!below_token(target.path, site->token(), rest)) return finish(std::move(stream), Response::empty(404));
    const Routed routed = route(rest);
    if (routed.route == Route::Unknown) return finish(std::move(stream), Response::empty(404));
    // Only a known route learns its method is wrong (405); the POST guards then run in post().
    const char* allowed = allowed_method(routed.route);
    if (request->method != allowed) {
        return finish(std::move(stream), with_header(Response::empty(405), "Allow", allowed));
    }
    Site& s = *site;
    switch (routed.route) {
        case Route::Redirect:
            return finish(std::move(stream), with_header(Response::empty(308), "Location", "/" + s.token() + "/"));
        case Route::Page: return finish(std::move(stream), page(s));
        case Route::Font: return finish(std::move(stream), font(routed.name));
        case Route::Session: return finish(std::move(stream), session(s));
        case Route::Calls: return finish(std::move(stream), calls(s, target.query));
        default: return post(std::move(stream), s, routed, *request, started, read_timeout, port);
    }
}

}  // namespace transformer_kolu::viz::server
