/*
 * Provides test helpers for files and child processes on Linux. TempDir makes a unique directory
 * and removes it recursively when destroyed. run forks the child and points its stdin, stdout and
 * stderr at files in a private TempDir, then execs argv with a merged environment and reads the
 * output back after reaping. The other helpers poll /proc and the process table with 10 ms sleeps,
 * and in_child_within measures peak-memory growth inside a forked child.
 */
#include "support/tmpdir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace kolu_test {
namespace fs = std::filesystem;

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X characters in place.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kolu-test-XXXXXX";
    // The base directory may not exist yet, so it is created before mkdtemp needs it.
    fs::create_directories(fs::path(tmpl).parent_path());
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have removed the owner's rights on the top directory; adding them back lets
    // remove_all enter it, and errors are swallowed so the destructor never throws.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& rel, const std::string& bytes) const {
    fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    write_file(p, bytes);
    return p;
}

std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    // Example: "a\nb\n" gives {"a","b"} because start reaches 4, the size, after "b"; "a\n\nb"
    // gives {"a","","b"}; an empty string gives no lines.
    while (start < s.size()) {
        size_t nl = s.find('\n', start);
        if (nl == std::string::npos) nl = s.size();
        out.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& opts) {
    TempDir io;
    fs::path in_p = io / "stdin", out_p = io / "stdout", err_p = io / "stderr";
    write_file(in_p, opts.stdin_data);

    std::map<std::string, std::string> env;
    // The child's environment starts as a copy of this process's, held in a map so that overrides
    // replace keys; entries without '=' are dropped.
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : opts.env) {
        // A nullopt value removes the variable, e.g. {"HOME", nullopt} runs the child with no HOME
        // at all.
        if (v) env[k] = *v; else env.erase(k);
    }
    // env_s and args own the buffers that envp and av point into, and all of them are built before
    // fork, so the child only has to exec.
    std::vector<std::string> env_s;
    for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp, av;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    for (auto& s : args) av.push_back(s.data());
    av.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Ignored signal dispositions survive exec, so the child restores the default SIGPIPE
        // before running the program.
        signal(SIGPIPE, SIG_DFL);
        int in = open(in_p.c_str(), O_RDONLY);
        int out = open(out_p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Exit 126 marks a failed chdir and 127 a failed exec, so these show up in the status
        // rather than as exceptions.
        if (opts.cwd && chdir(opts.cwd->c_str()) != 0) _exit(126);
        // execvp takes no environment argument, so the prepared array is installed as environ; the
        // PATH search then uses the merged environment too.
        environ = envp.data();
        execvp(av[0], av.data());
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {}
    RunResult r;
    // Only one of status and signal is set; a child killed by a signal keeps status -1.
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    r.out = read_file(out_p);
    r.err = read_file(err_p);
    return r;
}

std::string tool_path() {
#ifdef KOLU_TOOL_PATH
    // A compile-time path wins over the environment variable; without either, the bare name is
    // looked up on PATH.
    return KOLU_TOOL_PATH;
#else
    const char* p = std::getenv("KOLU_TOOL_PATH");
    return p ? p : "transformer-kolu";
#endif
}

RunResult run_tool(const std::vector<std::string>& args, const RunOptions& opts) {
    std::vector<std::string> argv{tool_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, opts);
}

namespace {

bool dead(pid_t pid) {
    // kill with signal 0 only tests existence. A process counts as dead when that fails, when its
    // state is 'Z', or when its stat cannot be read (state 0).
    if (::kill(pid, 0) != 0) return true;
    const char state = proc_state(pid).state;
    return state == 0 || state == 'Z';
}

}  // namespace

ProcState proc_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold anything; the state and the parent follow the last ")".
    const auto close = all.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(all.substr(close + 1));
    ProcState p;
    long parent = -1;
    // Example: for "123 (a) b) S 1 ..." the text after the last ")" reads as state 'S' and parent
    // 1.
    if (!(rest >> p.state >> parent)) return {};
    p.parent = static_cast<pid_t>(parent);
    return p;
}

int in_child_within(long max_kib, const std::function<bool()>& body) {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // On Linux ru_maxrss is the peak resident size in KiB, so after minus before is how far
        // the peak grew. Example: with max_kib 1024, a peak going from 5000 to 7000 grows by 2000
        // and exits 3; a false body gives 2 regardless of growth.
        struct rusage before {}, after {};
        ::getrusage(RUSAGE_SELF, &before);
        const bool right = body();
        ::getrusage(RUSAGE_SELF, &after);
        ::_exit(!right ? 2 : after.ru_maxrss - before.ru_maxrss > max_kib ? 3 : 0);
    }
    int st = 0;
    // The wait is retried only when a signal interrupts it.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool dies_within(pid_t pid, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (dead(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline, so a process that ended during the final sleep is not
    // signalled.
    if (dead(pid)) return true;
    ::kill(pid, SIGKILL);
    return false;
}

pid_t read_pid(const std::filesystem::path& p) {
    // A program starts late on a loaded machine: the wait is long, and ends once the pid is there.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        std::ifstream in(p);
        long pid = 0;
        // A missing, empty or half-written file reads as no pid and is tried again 10 ms later.
        if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
        if (std::chrono::steady_clock::now() >= until) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace kolu_test
