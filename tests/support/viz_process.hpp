#pragma once
// A real `viz` started on a course, for tests that talk to it over HTTP and watch the process:
//
//   auto viz = kolu_test::start_viz(course_root, {"viz", "--port", "0", "--jobs", "4"}, env);
//   viz.post("/api/part/softmax", "{\"request\": {\"x\": [1]}}");   // Origin, Host, type set
//   viz.peak_kib();   // VmHWM of the server process
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launch.hpp"
#include "qent_core/json.hpp"
#include "support/raw_http.hpp"

namespace kolu_test {

struct VizProcess {
    transformer_kolu::launch::Child child;
    std::vector<std::string> lines;  // its first two lines of standard output (banner, address)
    uint16_t port = 0;               // 0 when no address line came
    std::string token;

    VizProcess() = default;
    VizProcess(VizProcess&&) = default;
    VizProcess& operator=(VizProcess&&) = default;
    ~VizProcess();  // kills and reaps it

    pid_t pid() const { return child.id(); }
    std::string host() const;
    // The whole request of a POST under the token, with the headers the page sends.
    std::string post_request(const std::string& path, const std::string& body) const;
    RawAnswer get(const std::string& path) const;
    RawAnswer post(const std::string& path, const std::string& body) const;
    // What it wrote on standard error so far (waits up to 50 ms for more).
    std::string stderr_so_far();
    // A line of /proc/PID/status as a number of KiB ("VmHWM", "VmRSS", "Threads" counts).
    long status_value(const std::string& key) const;
    long peak_kib() const { return status_value("VmHWM"); }
    // How many descriptors it has open.
    size_t open_fds() const;

    // Asks for a block of a prompt and reads up to its first progress line (the server has
    // started it): the open socket, for the caller to hang up or read on; -1 when it failed.
    int open_block(const std::string& prompt, const std::string& name = "prompt") const;
    // The block's final object of a whole block stream (null when none came), and the seconds the
    // stream took.
    std::pair<qent_core::json::Value, double> block(const std::string& prompt,
                                                    const std::string& name = "prompt") const;
};

// A course for a real viz in `root` (made when missing): the small world (model, tokenizer), an
// empty golden folder, kolu/parts.json declaring exactly `parts`, and the `scripts` (kolu/NAME ->
// text).
void write_course(const std::filesystem::path& root,
                  const std::map<std::string, std::vector<std::string>>& parts,
                  const std::map<std::string, std::string>& scripts = {});
// The environment changes that keep the caller's own KOLU_* and BROWSER away from a started viz.
std::map<std::string, std::optional<std::string>> viz_env();

// Starts `args` (the tool's own) in `cwd` with these environment changes and waits up to 20 s for
// the banner and the address line.
VizProcess start_viz(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env);

// start_viz, with `argv` in place of the tool (the viz then is the program it ends up running;
// UserPlace::tool_argv runs it as an ordinary user).
VizProcess start_viz_with(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                          const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env);

}  // namespace kolu_test
