// The visualizer's HTTP interface over raw loopback sockets: every guard in its order, every route,
// the connection and POST limits, the block stream, and a code change seen by a stale page.
#include "viz/server/routes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "launch.hpp"
#include "support/fast_participant.hpp"
#include "support/raw_http.hpp"
#include "support/tmpdir.hpp"
#include "support/viz_fakes.hpp"
#include "viz/page/assembly.hpp"
#include "viz/server/listener.hpp"
#include "viz/server/site.hpp"

namespace transformer_kolu::viz::server {
namespace {
using kolu_test::RawAnswer;
using Value = qent_core::json::Value;

// The shared server's read time-out; the trickle test bounds its whole run at three of these.
constexpr auto kTestReadTimeout = std::chrono::milliseconds(1500);

// Global across tests, so the limit test resets it before use; each slow run polls it for at most
// 1000 × 10 ms = 10 s.
std::atomic<bool> g_release_slow{false};

// A change source whose digest the test moves; each reload gives a page naming its version.
class FakeSource : public Source {
public:
    explicit FakeSource(std::shared_ptr<parts::Runner> runner) : runner_(std::move(runner)) {}
    // Starts at 7; a test sets another value to make the site see a code change.
    std::atomic<uint64_t> digest{7};
    std::atomic<int> reloads{0};
    uint64_t fingerprint() override { return digest.load(); }
    // Each reload counts itself and builds a page whose data carries the version passed in,
    // keeping the fixture's runner, so the new version shows in the page and the session.
    qent_core::Result<Reloaded> reload(uint64_t version) override {
        ++reloads;
        auto page = page::assemble(Value{{"version", version}}, "en");
        auto view = std::make_shared<const View>(View{*page, Value{{"ok", true}, {"lang", "en"}}});
        return Reloaded{view, runner_};
    }

private:
    std::shared_ptr<parts::Runner> runner_;
};

class VizServer : public ::testing::Test {
protected:
    // Builds a small world, loads its kernel and makes a site over a scripted runner that declares
    // tokenize, slow and echo. The first view is version 1 with a prompt of "</script>", and the
    // server is started on a fresh port.
    void SetUp() override {
        auto world = kolu_test::write_small_world(dir.path());
        auto kernel = kernel::Kernel::load(world.model.string(), world.tokenizer.string());
        ASSERT_TRUE(kernel.ok()) << kernel.error();
        runner = std::make_shared<kolu_test::ScriptedRunner>(
            [](std::string_view part, const Value& args) {
                // tokenize answers ids 1, 5, 6 with pieces "<s>", "a", "b" after 300 ms.
                if (part == "tokenize") {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // long enough to report progress
                    return kolu_test::answer({{"ids", {1, 5, 6}}, {"pieces", {"<s>", "a", "b"}}});
                }
                if (part == "slow") {
                    for (int i = 0; i < 1000 && !g_release_slow.load(); ++i) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                }
                // Any other declared part answers its request back under "got".
                return kolu_test::answer({{"got", args}});
            },
            std::set<std::string>{"tokenize", "slow", "echo"});
        // The live state gets the runner, the kernel, no story cases and a callback that does
        // nothing.
        auto live = std::make_shared<live::Live>(runner, *kernel, std::vector<story::StoryCase>{}, 1,
                                                 [](const std::string&) {});
        auto first = page::assemble(Value{{"version", 1}, {"prompt", "</script>"}}, "en");
        ASSERT_TRUE(first.ok()) << first.error();
        auto source = std::make_unique<FakeSource>(runner);
        // The site will own the source, so the test keeps a raw pointer to move its digest and
        // count its reloads.
        fake = source.get();
        token = random_hex();
        // Taken before the site exists, so a check against it can only err toward saying the first
        // second is over.
        made = std::chrono::steady_clock::now();
        site = std::make_shared<Site>(token, live, std::make_shared<const View>(View{*first, Value{{"ok", true}}}),
                                      std::move(source));
        serve(kTestReadTimeout);
    }

    // Serves the site on a port of its own (port and host name it), with this read time-out.
    void serve(std::chrono::milliseconds read_timeout) {
        auto listener = bind(0);
        ASSERT_TRUE(listener.ok()) << listener.error();
        auto server =
            Server::create(std::move(*listener), [s = site, read_timeout](Socket sock, uint16_t p) {
                serve_one(std::move(sock), s, p, read_timeout);
            });
        ASSERT_TRUE(server.ok());
        port = server->port();
        host = "127.0.0.1:" + std::to_string(port);
        // The accept loop never returns; it ends with the test process.
        std::thread([srv = std::make_shared<Server>(std::move(*server))] { srv->run(); }).detach();
    }

    // True while the site is surely in its first second: no change check can have run yet.
    bool first_second() const {
        // True only if less than a second has passed since made.
        return std::chrono::steady_clock::now() - made < std::chrono::seconds(1);
    }

    // Builds a GET below the token with a valid Host. An empty path asks for the bare token, and
    // extra headers go before the blank line.
    std::string get(const std::string& path, const std::string& extra = "") const {
        return "GET /" + token + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
    }
    // Builds a POST that passes every header guard: matching Host and Origin, a JSON type and the
    // exact body length.
    std::string post(const std::string& path, const std::string& body, const std::string& extra = "") const {
        return "POST /" + token + path + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
               extra + "\r\n" + body;
    }
    // Sends the request over a loopback connection and parses what comes back.
    RawAnswer ask(const std::string& request) const { return kolu_test::exchange(port, request); }

    kolu_test::TempDir dir;
    std::shared_ptr<kolu_test::ScriptedRunner> runner;
    std::shared_ptr<Site> site;
    FakeSource* fake = nullptr;
    std::string token, host;
    uint16_t port = 0;
    std::chrono::steady_clock::time_point made;  // just before the site was made
};

// Every refusal, in the order the guards run: each request is built to pass the guards before
// the one it trips.
TEST_F(VizServer, EveryGuardAnswersItsStatusInOrder) {
    const std::string T = "/" + token;
    // 16400 bytes in one header put the head over the server's head limit, whether or not the head
    // ends.
    const std::string big_header = "X-Big: " + std::string(16400, 'a') + "\r\n";
    const std::string origin = "Origin: http://" + host + "\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    struct Case {
        const char* what;
        std::string request;
        int status;
        const char* allow;
    };
    // The order the cases expect: 405 comes after route lookup, with Allow naming the one method
    // the route takes, and HEAD is never that method. The origin guard then refuses a missing
    // Origin and any Sec-Fetch-Site other than same-origin, before the content checks. The version
    // check (409) runs before the block is looked up (404).
    const std::vector<Case> cases = {
        {"head over the limit, ended", "GET " + T + "/ HTTP/1.1\r\n" + big_header + "\r\n", 431, nullptr},
        {"head over the limit, unended", "GET " + T + "/ HTTP/1.1\r\n" + big_header, 431, nullptr},
        {"request line", "GET " + T + "/\r\nHost: " + host + "\r\n\r\n", 400, nullptr},
        {"version", "GET " + T + "/ HTTP/2\r\nHost: " + host + "\r\n\r\n", 400, nullptr},
        {"two hosts", "GET " + T + "/ HTTP/1.1\r\nHost: " + host + "\r\nHost: " + host + "\r\n\r\n", 400, nullptr},
        {"no host", "GET " + T + "/ HTTP/1.1\r\n\r\n", 421, nullptr},
        {"host without port", "GET " + T + "/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 421, nullptr},
        {"port with a zero", "GET " + T + "/ HTTP/1.1\r\nHost: 127.0.0.1:0" + std::to_string(port) + "\r\n\r\n", 421, nullptr},
        {"ipv6 host", "GET " + T + "/ HTTP/1.1\r\nHost: [::1]:" + std::to_string(port) + "\r\n\r\n", 421, nullptr},
        {"wrong token", "GET /" + token.substr(0, 31) + (token[31] == '0' ? "1" : "0") + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 404, nullptr},
        {"token then a letter", get("x"), 404, nullptr},
        {"unknown route", get("/api/nothing"), 404, nullptr},
        {"upper-case block", post("/api/block/Prompt", "{}"), 404, nullptr},
        {"POST of the page", post("/", "{}"), 405, "GET"},
        {"GET of rerun", get("/api/rerun"), 405, "POST"},
        {"HEAD of the session", "HEAD " + T + "/api/session HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 405, "GET"},
        {"HEAD of nothing", "HEAD " + T + "/nothing HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 404, nullptr},
        {"no origin", "POST " + T + "/api/rerun HTTP/1.1\r\nHost: " + host + "\r\n" + json + "Content-Length: 2\r\n\r\n{}", 403, nullptr},
        {"cross-site fetch", post("/api/rerun", "{}", "Sec-Fetch-Site: cross-site\r\n"), 403, nullptr},
        {"same-site fetch", post("/api/rerun", "{}", "Sec-Fetch-Site: same-site\r\n"), 403, nullptr},
        {"fetch the user started", post("/api/rerun", "{}", "Sec-Fetch-Site: none\r\n"), 403, nullptr},
        {"same-origin fetch, text content", "POST " + T + "/api/rerun HTTP/1.1\r\nHost: " + host + "\r\n" + origin + "Sec-Fetch-Site: same-origin\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}", 415, nullptr},
        {"text content", "POST " + T + "/api/rerun HTTP/1.1\r\nHost: " + host + "\r\n" + origin + "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}", 415, nullptr},
        {"transfer encoding", post("/api/rerun", "{}", "Transfer-Encoding: chunked\r\n"), 400, nullptr},
        {"no length", "POST " + T + "/api/rerun HTTP/1.1\r\nHost: " + host + "\r\n" + origin + json + "\r\n", 411, nullptr},
        {"too long", "POST " + T + "/api/rerun HTTP/1.1\r\nHost: " + host + "\r\n" + origin + json + "Content-Length: 4194305\r\n\r\n", 413, nullptr},
        {"empty body", post("/api/rerun", ""), 400, nullptr},
        {"body not JSON", post("/api/rerun", "{x"), 400, nullptr},
        {"stale version, unknown block", post("/api/block/nothing", "{\"version\": 5}"), 409, nullptr},
        {"unknown block", post("/api/block/nothing", "{\"version\": 1}"), 404, nullptr},
    };
    // Refusals carry a plain-text body of status and reason; the 409 is skipped because its body
    // is JSON.
    for (const Case& c : cases) {
        const RawAnswer a = ask(c.request);
        EXPECT_EQ(a.status, c.status) << c.what << "\n" << a.raw.substr(0, 200);
        EXPECT_EQ(a.header("allow"), c.allow ? std::optional<std::string>(c.allow) : std::nullopt) << c.what;
        if (c.status != 409) {
            EXPECT_EQ(a.body, std::to_string(c.status) + " " + a.reason + "\n") << c.what;
            EXPECT_EQ(a.header("content-type"), "text/plain; charset=utf-8") << c.what;
        }
    }
    // An Origin naming another host is refused like a missing one.
    const std::string other_origin = "POST " + T + "/api/rerun HTTP/1.1\r\nHost: " + host +
                                     "\r\nOrigin: http://evil.example\r\n" + json + "Content-Length: 2\r\n\r\n{}";
    EXPECT_EQ(ask(other_origin).status, 403);
}

// Checks the exact bytes of a 404: a plain-text body of 14 bytes, Connection: close and the
// security headers, with a 32-hex nonce in script-src.
TEST_F(VizServer, EveryAnswerClosesCarriesTheHeadersAndAFreshNonce) {
    const RawAnswer a = ask(get("/nothing"));
    const std::string policy = a.header("content-security-policy").value_or("");
    // "'nonce-" is 7 characters, so the nonce is the 32 characters after it.
    const std::string nonce = policy.substr(policy.find("'nonce-") + 7, 32);
    EXPECT_EQ(a.raw,
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 14\r\n"
              "Connection: close\r\nContent-Security-Policy: default-src 'self'; script-src 'nonce-" + nonce +
              "'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'self'; "
              "frame-ancestors 'none'; base-uri 'none'\r\nX-Content-Type-Options: nosniff\r\n"
              "Referrer-Policy: no-referrer\r\n\r\n404 Not Found\n");
    const std::regex csp(
        "default-src 'self'; script-src 'nonce-([0-9a-f]{32})'; style-src 'self' 'unsafe-inline'; img-src 'self' "
        "data:; font-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'");
    // Twenty answers must carry twenty different nonces.
    std::set<std::string> nonces;
    for (int i = 0; i < 20; ++i) {
        std::smatch m;
        const std::string policy = ask(get("/nothing")).header("content-security-policy").value_or("");
        ASSERT_TRUE(std::regex_match(policy, m, csp)) << policy;
        nonces.insert(m[1]);
    }
    EXPECT_EQ(nonces.size(), 20u);
}

TEST_F(VizServer, GetRoutesServeRedirectPageFontsSessionAndCalls) {
    // The bare token path redirects with 308 to the token path plus a trailing "/".
    const RawAnswer redirect = ask(get(""));
    EXPECT_EQ(redirect.status, 308);
    EXPECT_EQ(redirect.header("location"), "/" + token + "/");

    const RawAnswer page = ask(get("/?prompt=a%20b"));
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("cache-control"), "no-store");
    std::smatch m;
    const std::string policy = page.header("content-security-policy").value_or("");
    ASSERT_TRUE(std::regex_search(policy, m, std::regex("'nonce-([0-9a-f]{32})'")));
    // Every script tag in the page must carry the nonce of this answer's policy, and there must be
    // more than five such tags.
    const std::string nonce_attr = "<script nonce=\"" + m[1].str() + "\"";
    size_t tags = 0, nonced = 0;
    for (size_t at = page.body.find("<script"); at != std::string::npos; at = page.body.find("<script", at + 1)) {
        ++tags;
        nonced += page.body.compare(at, nonce_attr.size(), nonce_attr) == 0;
    }
    EXPECT_GT(tags, 5u);
    EXPECT_EQ(nonced, tags);
    EXPECT_NE(page.body.find("\"prompt\":\"\\u003c/script>\""), std::string::npos);

    // A Transfer-Encoding header does not stop a GET, since the content checks apply only to
    // POSTs.
    const RawAnswer mono = ask(get("/fonts/IBMPlexMono-400.woff2", "Transfer-Encoding: chunked\r\n"));
    EXPECT_EQ(mono.status, 200);
    EXPECT_EQ(mono.header("content-type"), "font/woff2");
    EXPECT_EQ(mono.body.size(), 14708u);
    EXPECT_EQ(mono.body.substr(0, 4), "wOF2");
    EXPECT_EQ(mono.header("cache-control"), std::nullopt);
    // Font names match exactly, case included, and "/fonts/" with no name is a 404.
    EXPECT_EQ(ask(get("/fonts/ibmplexmono-400.woff2")).status, 404);
    EXPECT_EQ(ask(get("/fonts/")).status, 404);
    const RawAnswer licence = ask(get("/fonts/OFL.txt"));
    EXPECT_EQ(licence.status, 200);
    EXPECT_EQ(licence.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_NE(licence.body.find("SIL OPEN FONT LICENSE"), std::string::npos);

    const RawAnswer session = ask(get("/api/session"));
    EXPECT_EQ(session.status, 200);
    EXPECT_EQ(session.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(session.header("cache-control"), "no-store");
    EXPECT_EQ(session.body, "{\"ok\":true,\"version\":1}");

    // Two page calls make two log entries; since=1 gives the second only, since=9 none.
    ASSERT_EQ(ask(post("/api/part/echo", "{\"request\": {\"x\": 1}}")).status, 200);
    ASSERT_EQ(ask(post("/api/part/echo", "{\"request\": {\"x\": 2}}")).status, 200);
    // Sequence numbers start at 0, so since=1 skips the first call, and next is the count so far.
    auto calls = qent_core::json::parse(ask(get("/api/calls?since=1")).body);
    ASSERT_TRUE(calls.ok());
    EXPECT_EQ((*calls)["next"], 2);
    ASSERT_EQ((*calls)["calls"].size(), 1u);
    EXPECT_EQ((*calls)["calls"][0]["seq"], 1);
    EXPECT_EQ((*calls)["calls"][0]["via"], "page");
    // since=x reads as 0, so all calls come back and next is still 2.
    EXPECT_NE(ask(get("/api/calls?since=x")).body.find("\"next\":2"), std::string::npos);
    // A cursor past the end gets no calls and its own value back as next.
    EXPECT_EQ(qent_core::json::parse(ask(get("/api/calls?since=9")).body).value(),
              (Value{{"calls", Value::array()}, {"next", 9}, {"ok", true}}));
}

// Once the log has dropped calls a cursor has not seen, the answer says how many ("dropped", an
// unsigned integer, in its sorted place); a cursor within what is kept gets the answer as before.
TEST_F(VizServer, TheCallsRouteSaysHowManyCallsWereDroppedOnlyWhenTheCursorFellBehind) {
    // Fills the live log straight to two entries past what it keeps, so the first two entries, seq
    // 0 and 1, are gone.
    parts::CallLog& log = site->live().log();
    const uint64_t total = parts::kCallLogKeep + 2;
    for (uint64_t i = 0; i < total; ++i) log.push("echo", 1, true, false, "page");
    struct Case {
        uint64_t cursor;
        std::optional<uint64_t> dropped;
        uint64_t from;  // the first seq sent
    };
    // dropped is the first kept seq minus the cursor: 2 − 0 = 2 for cursor 0 and 2 − 1 = 1 for
    // cursor 1. From cursor 2 on, nothing the cursor needs is missing, so the key is left out.
    const Case cases[] = {
        {0, 2, 2}, {1, 1, 2}, {2, std::nullopt, 2}, {total - 3, std::nullopt, total - 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cursor);
        const RawAnswer a = ask(get("/api/calls?since=" + std::to_string(c.cursor)));
        ASSERT_EQ(a.status, 200);
        auto answer = qent_core::json::parse(a.body);
        ASSERT_TRUE(answer.ok());
        EXPECT_EQ(answer->contains("dropped"), c.dropped.has_value());
        if (c.dropped) {
            EXPECT_TRUE((*answer)["dropped"].is_number_unsigned());
            EXPECT_EQ((*answer)["dropped"], *c.dropped);
        }
        EXPECT_EQ((*answer)["next"], total);
        ASSERT_EQ((*answer)["calls"].size(), total - c.from);
        EXPECT_EQ((*answer)["calls"][0]["seq"], c.from);
    }
    const std::string behind = ask(get("/api/calls?since=0")).body;
    // With sorted keys, "dropped" sits between the calls array and "next".
    EXPECT_NE(behind.find("}],\"dropped\":2,\"next\":" + std::to_string(total) + ","),
              std::string::npos);
    // Within the kept: the very bytes of the answer before the log was bounded.
    const auto last = log.since(total - 1).entries;
    ASSERT_EQ(last.size(), 1u);
    // A cursor within the kept entries gets exactly calls, next and ok, with no dropped key.
    EXPECT_EQ(ask(get("/api/calls?since=" + std::to_string(total - 1))).body,
              "{\"calls\":[" + qent_core::json::to_string(last[0].json()) +
                  "],\"next\":" + std::to_string(total) + ",\"ok\":true}");
    EXPECT_EQ(ask(get("/api/calls?since=" + std::to_string(total + 5))).body,
              "{\"calls\":[],\"next\":" + std::to_string(total + 5) + ",\"ok\":true}");
}

// A part call answers ok with the part's value, and an undeclared part is a 404 in JSON holding
// the undeclared error. A rerun checks only a numeric version against the current one.
TEST_F(VizServer, PostRoutesCallPartsRerunAndCheckTheVersion) {
    const RawAnswer echo = ask(post("/api/part/echo", "{\"prompt\": \"p\", \"version\": 1, \"request\": {\"x\": 1}}"));
    ASSERT_EQ(echo.status, 200);
    auto value = qent_core::json::parse(echo.body);
    ASSERT_TRUE(value.ok());
    EXPECT_EQ((*value)["ok"], true);
    EXPECT_EQ((*value)["value"], (Value{{"got", {{"x", 1}}}}));

    const RawAnswer undeclared = ask(post("/api/part/generate", "{}"));
    EXPECT_EQ(undeclared.status, 404);
    EXPECT_EQ(undeclared.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(undeclared.body, "{\"error\":" + qent_core::json::to_string(parts::undeclared("generate").json()) +
                                   ",\"ok\":false,\"part\":\"generate\"}");

    EXPECT_EQ(ask(post("/api/rerun", "{\"prompt\": \"p\"}")).body, "{\"ok\":true}");
    const RawAnswer stale = ask(post("/api/rerun", "{\"version\": 2}"));
    EXPECT_EQ(stale.status, 409);
    // The 409 tells the page to reload and gives the current version, 1.
    EXPECT_EQ(stale.body, "{\"ok\":false,\"reload\":true,\"version\":1}");
    EXPECT_EQ(ask(post("/api/rerun", "{\"version\": \"2\"}")).status, 200);  // not a number: not checked
    // A JSON body that is not an object is accepted too.
    EXPECT_EQ(ask(post("/api/rerun", "[1]")).status, 200);
    // A head ending in LF LF is a head; a mixed-case JSON type with a charset is JSON.
    const RawAnswer lf = ask("POST /" + token + "/api/rerun HTTP/1.1\nHost: " + host + "\nOrigin: http://" + host +
                             "\nContent-Type: Application/JSON; charset=utf-8\nContent-Length: 2\n\n{}");
    EXPECT_EQ(lf.status, 200);
}

// The prompt block's stream holds no POST slot while it runs, and sends progress lines before the
// block. A second ask is served from the kept result, with its age.
TEST_F(VizServer, ABlockStreamsProgressThenTheBlockWithItsAgeLast) {
    RawAnswer a;
    std::thread streaming([&] { a = ask(post("/api/block/prompt", "{\"prompt\": \"ab\", \"version\": 1}")); });
    // 150 ms falls within tokenize's 300 ms, so the stream is still running here.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(site->posts().load(), 0u);  // a stream in progress holds no POST slot
    streaming.join();
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.header("content-type"), "application/x-ndjson; charset=utf-8");
    // No Content-Length: the stream's end is the close.
    EXPECT_EQ(a.header("content-length"), std::nullopt);
    EXPECT_EQ(a.header("cache-control"), "no-store");
    std::vector<std::string> lines = kolu_test::lines_of(a.body);
    ASSERT_GE(lines.size(), 2u) << a.body;
    // The first progress line says nothing is done out of one expected part, and names either
    // tokenize or no part.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\{"progress":\{"done":0,"expected":1,"ms":\d+,"part":"(tokenize)?"\}\})")))
        << lines[0];
    ASSERT_EQ(a.body.back(), '\n');
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(
            R"(\{"progress":\{"done":\d+,"expected":\d+,"ms":\d+,"part":"(tokenize)?"\}\})"))) << lines[i];
    }
    const std::string& last = lines.back();
    // The block line ends with age_ms, after the sorted keys of the block.
    EXPECT_TRUE(std::regex_match(last, std::regex(R"(\{"block":\{"calls":.*"name":"prompt","ok":true,"verify":\{\},"age_ms":\d+\}\})"))) << last;
    auto parsed = qent_core::json::parse(last);
    ASSERT_TRUE(parsed.ok());
    // Token 1 pairs id 5 with piece "a", taken from the scripted tokenize answer.
    EXPECT_EQ((*parsed)["block"]["data"]["tokens"][1], (Value{{"id", 5}, {"piece", "a"}}));

    // Asked again, the kept result comes at once, with its age.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The second ask carries no version and still succeeds.
    const RawAnswer again = ask(post("/api/block/prompt", "{\"prompt\": \"ab\"}"));
    lines = kolu_test::lines_of(again.body);
    ASSERT_EQ(lines.size(), 1u) << again.body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[0], m, std::regex(R"("age_ms":(\d+)\}\}$)")));
    // Asked at least 300 ms after the first stream, so the age is at least 300, and tokenize ran
    // only once in all.
    EXPECT_GE(std::stoi(m[1]), 300);
    EXPECT_EQ(runner->started("tokenize"), 1);
}

// Eight slow part calls fill every POST slot, so a ninth POST gets a 503 with Retry-After 1. Once
// released, all eight answer 200, the count returns to 0 and a new POST gets through.
TEST_F(VizServer, ANinthPostIsTurnedAwayWhileEightAreInProgress) {
    // Reset because the flag is global and an earlier test may have set it.
    g_release_slow = false;
    std::vector<std::thread> slow;
    std::vector<RawAnswer> answers(8);
    for (int i = 0; i < 8; ++i) {
        slow.emplace_back([&, i] { answers[i] = ask(post("/api/part/slow", "{\"request\": {\"i\": " + std::to_string(i) + "}}")); });
    }
    // Waits at most 8 s for the eight calls to be counted; each slow run would end by itself after
    // 10 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (site->posts().load() < 8 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(site->posts().load(), 8u);
    const RawAnswer ninth = ask(post("/api/part/echo", "{}"));
    EXPECT_EQ(ninth.status, 503);
    EXPECT_EQ(ninth.header("retry-after"), "1");
    EXPECT_EQ(ninth.body, "503 Service Unavailable\n");
    g_release_slow = true;
    for (auto& t : slow) t.join();
    for (const auto& a : answers) EXPECT_EQ(a.status, 200);
    EXPECT_EQ(site->posts().load(), 0u);
    EXPECT_EQ(ask(post("/api/part/echo", "{}")).status, 200);
}

// serve runs again with a 60 s read time-out, so port and host now name a second server, and the
// held connections cannot time out.
TEST_F(VizServer, SeventeenthConnectionIsTurnedAwayUntilOneEnds) {
    // A read time-out the test cannot reach: only the connection closed below ends early.
    serve(std::chrono::seconds(60));
    std::vector<int> held;
    // Each connection sends part of a request line and never finishes, so it stays open and holds
    // a slot.
    for (size_t i = 0; i < kMaxConnections; ++i) {
        const int fd = kolu_test::connect_loopback(port);
        ASSERT_GE(fd, 0);
        kolu_test::send_all(fd, "GET /" + token + "/ HTTP/1.1\r\n");  // never finished
        held.push_back(fd);
    }
    // Connections are taken in the order they came, so the seventeenth finds sixteen open.
    const RawAnswer turned = ask(get("/api/session"));
    // With every slot held, the next connection is answered 503 rather than left waiting.
    EXPECT_EQ(turned.status, 503);
    EXPECT_EQ(turned.reason, "Service Unavailable");
    EXPECT_EQ(turned.header("retry-after"), "1");
    ::close(held.back());
    held.pop_back();
    // Turned away until the server has seen the close.
    RawAnswer after = ask(get("/api/session"));
    // The server may take a moment to see the close, so the test retries every 20 ms for up to 10
    // s.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         after.status == 503 && std::chrono::steady_clock::now() < until;
         after = ask(get("/api/session")))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(after.status, 200);
    for (int fd : held) ::close(fd);
}

// Each byte arrives well within the read time-out, but at 250 ms per byte the whole head takes far
// longer than three time-outs, so only a deadline on the whole head can end it. The server must
// close without answering before 3 × 1500 ms.
TEST_F(VizServer, AClientTricklingItsHeadLosesTheConnectionAtTheDeadline) {
    const int fd = kolu_test::connect_loopback(port);
    ASSERT_GE(fd, 0);
    const std::string head = get("/api/session");
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (size_t i = 0; i < head.size() && !closed; ++i) {
        // A failed send means the server has already closed.
        closed = !kolu_test::send_all(fd, head.substr(i, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // each byte well within a read time-out
        // Bounds the loop, so a server without the deadline cannot make the test wait for the
        // whole head.
        if (std::chrono::steady_clock::now() - start > 3 * kTestReadTimeout) break;
    }
    const std::string rest = kolu_test::read_all(fd, std::chrono::milliseconds(500));
    ::close(fd);
    EXPECT_EQ(rest, "");  // closed without an answer
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3 * kTestReadTimeout);
}

// A program started while the server listens and a connection is open inherits neither: a part
// program holding a client's connection would keep its stream from ever being seen to end.
TEST_F(VizServer, StartedProgramsInheritNoSocket) {
    // A half-sent request keeps a client connection open in the server while a shell lists its own
    // file descriptors under /proc; no entry may be a socket.
    const int fd = kolu_test::connect_loopback(port);
    ASSERT_GE(fd, 0);
    kolu_test::send_all(fd, "GET /");
    // Gives the server time to accept the connection before the program starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto listing = launch::capture(launch::Command{"sh", {"-c", "ls -l /proc/$$/fd"}, std::nullopt, {}});
    ::close(fd);
    ASSERT_TRUE(listing.ok());
    EXPECT_EQ(listing->out.find("socket:"), std::string::npos) << listing->out;
    EXPECT_NE(listing->out.find("0 ->"), std::string::npos) << listing->out;  // the listing itself worked
}

// The page polls the session while it is open: that alone is enough for the change to be seen.
TEST_F(VizServer, TheSessionRouteLooksForACodeChange) {
    // 8 differs from the source's starting digest of 7, so the next check finds a change.
    fake->digest = 8;
    // Within the first second nothing is checked (a machine slow enough to be past it cannot say).
    const std::string first = ask(get("/api/session")).body;
    if (first_second()) {
        EXPECT_NE(first.find("\"version\":1"), std::string::npos);
        EXPECT_EQ(fake->reloads.load(), 0);
    }
    // Past the first second, a session poll runs the check, reloads once and reports version 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_NE(ask(get("/api/session")).body.find("\"version\":2"), std::string::npos);
    EXPECT_EQ(fake->reloads.load(), 1);
    // A block POST still naming version 1 is now stale.
    EXPECT_EQ(ask(post("/api/block/prompt", "{\"version\": 1}")).status, 409);
}

// Loading the page also runs the change check: past the first second it reloads once, serves
// version 2 and refuses a stale POST with the new version. An unchanged digest a second later
// causes no rebuild.
TEST_F(VizServer, ACodeChangeRaisesTheVersionAndStalePostsAreRefused) {
    // Within the first second nothing is checked, whatever the source says (a machine slow enough
    // to be past it cannot say).
    fake->digest = 8;
    EXPECT_EQ(ask(get("/")).status, 200);
    if (first_second()) {
        EXPECT_EQ(fake->reloads.load(), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const RawAnswer page = ask(get("/"));
    EXPECT_NE(page.body.find("\"version\":2"), std::string::npos);
    EXPECT_EQ(fake->reloads.load(), 1);
    EXPECT_NE(ask(get("/api/session")).body.find("\"version\":2"), std::string::npos);
    const RawAnswer stale = ask(post("/api/block/prompt", "{\"version\": 1}"));
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.body, "{\"ok\":false,\"reload\":true,\"version\":2}");
    // The same digest again: no rebuild.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The answer is not read; the request only gives the site a chance to check again.
    ask(get("/"));
    EXPECT_EQ(fake->reloads.load(), 1);
}

}  // namespace
}  // namespace transformer_kolu::viz::server
