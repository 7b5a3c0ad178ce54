#pragma once
// Request handling: one request on one connection. The head is read and checked, the guards run
// in a fixed order (431, 400, 421, 404 token, 404 route, 405, then for a POST 403, 415, 400, 411,
// 413, the body, 400 not JSON, 503 POST slots, 409 stale version), and the route answers: the
// page, the fonts, the session, the call log, a live part call, "Run again", or a block's NDJSON
// stream (progress lines, then one line with the block and its "age_ms").
#include <chrono>
#include <cstdint>
#include <memory>

#include "viz/server/listener.hpp"
#include "viz/server/site.hpp"

namespace transformer_kolu::viz::server {

// POST requests handled at once; the next one is told 503.
inline constexpr size_t kMaxPosts = 8;

// The default prompt of blocks and reruns that name none.
inline constexpr const char* kDefaultPrompt = "There was a big tree with";

// Answers one request and closes the connection (or closes it unanswered when the head or body
// never completes). No single read waits longer than `read_timeout`, and neither may the whole
// head, however slowly it trickles in; a body gets that plus one second per 64 KiB of its length.
// So a client sending a byte now and then cannot hold a connection slot for long.
void serve_one(Socket stream, const std::shared_ptr<Site>& site, uint16_t port,
               std::chrono::milliseconds read_timeout);

}  // namespace transformer_kolu::viz::server
