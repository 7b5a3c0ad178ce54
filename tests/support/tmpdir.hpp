#pragma once
// Test scaffolding: temporary directories under the build tree and running programs to completion.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kolu_test {

// A fresh directory under $TMPDIR (the build tree's tmp/ under ctest), removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }
    // Writes a file (creating parent directories) and returns its path.
    std::filesystem::path write(const std::string& rel, const std::string& bytes) const;

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
// The lines of a text, split at line feeds; a final line feed adds no empty line.
std::vector<std::string> lines_of(const std::string& s);
void write_file(const std::filesystem::path& p, const std::string& bytes);

struct RunResult {
    int status = -1;       // exit code, or -1 when killed by a signal
    int signal = 0;
    std::string out, err;
};

struct RunOptions {
    std::string stdin_data;
    std::optional<std::filesystem::path> cwd;
    std::map<std::string, std::optional<std::string>> env;  // set (value) or remove (nullopt)
};

// Runs argv[0] (a path, or a name looked up on PATH) to completion with the given input.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});
// Runs the built transformer-kolu with these arguments.
RunResult run_tool(const std::vector<std::string>& args, const RunOptions& opts = {});
std::string tool_path();

// Runs `body` in a forked child and measures how far the child's peak memory grew while it ran:
// 0 when body returned true within `max_kib` KiB of growth, 2 when it returned false, 3 when it
// grew more, -1 when the child did not exit normally. Memory bounds are checked this way so that
// nothing else in the test process counts.
int in_child_within(long max_kib, const std::function<bool()>& body);

// A process's state letter from /proc/PID/stat ('Z' for a zombie) and its parent; {0, -1} once
// there is no such process.
struct ProcState {
    char state = 0;
    pid_t parent = -1;
};
ProcState proc_state(pid_t pid);

// True once the process has ended (reaped, or a zombie nobody reaps yet), polling up to `limit`.
// One still running then is killed, just after it was seen running: a test ends what outlived its
// check this way, and never signals a number it has seen gone (it may be another process's now).
bool dies_within(pid_t pid, std::chrono::milliseconds limit);
// The pid a program wrote into the file, waiting up to 20 s for it to appear; -1 when none came.
pid_t read_pid(const std::filesystem::path& p);

}  // namespace kolu_test
