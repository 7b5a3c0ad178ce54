/*
 * Drives a visualizer launched as a child process in tests. start_viz_with spawns it with stdout
 * and stderr piped, reads stdout until two lines arrive or 20 s pass, and takes the port and a
 * 32-hex-digit token from the second line's URL. get, post, block and open_block then send raw
 * HTTP/1.1 requests whose paths begin with that token. Other members inspect the child through
 * /proc and its stderr pipe, and the destructor kills and reaps a child still running.
 */
#include "support/viz_process.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>

#include "support/fast_participant.hpp"
#include "support/tmpdir.hpp"

namespace kolu_test {
namespace launch = transformer_kolu::launch;

VizProcess::~VizProcess() {
    // With no child, or one already reaped, there is nothing to kill, so the destructor returns
    // early.
    if (child.id() <= 0 || child.reaped()) return;
    child.kill();
    (void)child.wait();
}

std::string VizProcess::host() const { return "127.0.0.1:" + std::to_string(port); }

std::string VizProcess::post_request(const std::string& path, const std::string& body) const {
    // Origin names the same host as Host; Content-Length counts the body in bytes.
    return "POST /" + token + path + " HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" +
           host() +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

RawAnswer VizProcess::get(const std::string& path) const {
    return kolu_test::exchange(
        port, "GET /" + token + path + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
}

RawAnswer VizProcess::post(const std::string& path, const std::string& body) const {
    // A post can stream a whole block build, so it is given a 60 s limit.
    return kolu_test::exchange(port, post_request(path, body), std::chrono::seconds(60));
}

std::string VizProcess::stderr_so_far() {
    std::string err;
    for (;;) {
        pollfd p{child.err.get(), POLLIN, 0};
        // Reads only what is already buffered. It stops after 50 ms with nothing new, at end of
        // file or on a read error, so it never waits for the child to exit.
        if (::poll(&p, 1, 50) <= 0) break;
        char buf[4096];
        auto n = child.err.read(buf, sizeof buf);
        if (!n.ok() || *n == 0) break;
        err.append(buf, *n);
    }
    return err;
}

long VizProcess::status_value(const std::string& key) const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // Matches the key and a colon at the start of a line: for key "VmRSS", "VmRSS:   1234 kB"
        // gives 1234, since stol skips the blanks and stops at " kB". Without a match the result
        // is -1.
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

size_t VizProcess::open_fds() const {
    size_t n = 0;
    std::error_code ec;
    // Counts the entries of /proc/PID/fd; an unreadable directory gives 0.
    for (auto it =
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid()) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

int VizProcess::open_block(const std::string& prompt, const std::string& name) const {
    const int fd = connect_loopback(port);
    // A failed connect returns its negative value unchanged.
    if (fd < 0) return fd;
    const qent_core::json::Value body = {{"prompt", prompt}};
    send_all(fd, post_request("/api/block/" + name, qent_core::json::to_string(body)));
    std::string got;
    char buf[4096];
    // Reads until "progress" or "block" appears in the stream, or until end of stream or an error,
    // then returns the socket still open to the caller.
    while (got.find("\"progress\"") == std::string::npos && got.find("\"block\"") == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return fd;
}

std::pair<qent_core::json::Value, double> VizProcess::block(const std::string& prompt,
                                                            const std::string& name) const {
    const auto t0 = std::chrono::steady_clock::now();
    const qent_core::json::Value body = {{"prompt", prompt}};
    const auto a = post("/api/block/" + name, qent_core::json::to_string(body));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Only the last line of the body is parsed; without a "block" key the result is a null Value,
    // with the time still measured.
    const auto lines = lines_of(a.body);
    auto last = qent_core::json::parse(lines.empty() ? "" : lines.back());
    if (!last.ok() || !last->is_object() || !last->contains("block")) return {qent_core::json::Value(), took};
    return {(*last)["block"], took};
}

void write_course(const std::filesystem::path& root,
                  const std::map<std::string, std::vector<std::string>>& parts,
                  const std::map<std::string, std::string>& scripts) {
    std::filesystem::create_directories(root);
    write_small_world(root);
    std::filesystem::create_directories(root / "tests/golden");
    std::filesystem::create_directories(root / "kolu");
    qent_core::json::Value manifest = qent_core::json::Value::object();
    // Each entry maps a part name to its argv in kolu/parts.json; the scripts are written beside
    // it under kolu/.
    for (const auto& [name, argv] : parts) manifest[name] = argv;
    write_file(root / "kolu/parts.json", qent_core::json::to_string(manifest));
    for (const auto& [name, text] : scripts) write_file(root / "kolu" / name, text);
}

std::map<std::string, std::optional<std::string>> viz_env() {
    // Each of these variables is given nullopt for the child.
    return {{"KOLU_MODEL", std::nullopt}, {"KOLU_TESTS", std::nullopt}, {"KOLU_TOKENIZER", std::nullopt},
            {"BROWSER", std::nullopt}};
}

VizProcess start_viz(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env) {
    return start_viz_with({tool_path()}, cwd, args, env);
}

VizProcess start_viz_with(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                          const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env) {
    // argv[0] is the program and its other items go before args, so a wrapper argv such as
    // UserPlace::tool_argv() can be used as it stands.
    std::vector<std::string> rest(argv.begin() + 1, argv.end());
    rest.insert(rest.end(), args.begin(), args.end());
    launch::Command cmd{argv.at(0), rest, cwd, {}};
    for (const auto& [name, value] : env) cmd.env.push_back({name, value});
    VizProcess v;
    auto child = launch::spawn(cmd, launch::Stdio::Null, launch::Stdio::Pipe, launch::Stdio::Pipe);
    // A failed spawn returns the default-constructed VizProcess.
    if (!child.ok()) return v;
    v.child = std::move(*child);
    std::string out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Stops after two newlines, at end of file or after 20 s; a poll timeout only loops again.
    while (std::count(out.begin(), out.end(), '\n') < 2 &&
           std::chrono::steady_clock::now() < until) {
        pollfd p{v.child.out.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        auto n = v.child.out.read(buf, sizeof buf);
        if (!n.ok() || *n == 0) break;
        out.append(buf, *n);
    }
    v.lines = lines_of(out);
    std::smatch m;
    // When the second line has no such URL, port and token keep their default values.
    if (v.lines.size() >= 2 &&
        std::regex_search(v.lines[1], m,
                          std::regex("http://127\\.0\\.0\\.1:(\\d+)/([0-9a-f]{32})/"))) {
        v.port = static_cast<uint16_t>(std::stoi(m[1]));
        v.token = m[2];
    }
    return v;
}

}  // namespace kolu_test
