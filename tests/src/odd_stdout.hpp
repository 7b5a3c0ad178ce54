/*
 * Starts the tool in a forked child whose standard output cannot take bytes, then waits and
 * reports how the child ended. Standard output is either the write end of a pipe whose read end is
 * already closed, or /dev/full. Standard input is fed from a temporary file, and standard error is
 * written to another temporary file that is read back into the Outcome. The TempDir lives only for
 * the call, so both files exist from before the fork until after the wait.
 */
#pragma once
// Runs the tool with a standard output that cannot take its bytes: a pipe nobody reads any more,
// or /dev/full.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/tmpdir.hpp"

namespace odd_stdout {

enum class Sink { ClosedPipe, DevFull };

struct Outcome {
    int status = -1;  // -1 when killed by a signal
    int signal = 0;
    std::string err;
};

// env maps a variable name to the value to set, or to nullopt to unset it; the changes are made
// only in the child, so the test process keeps its own environment.
inline Outcome run_tool(const std::vector<std::string>& args, Sink sink,
                        const std::string& stdin_data = "",
                        const std::map<std::string, std::optional<std::string>>& env = {}) {
    kolu_test::TempDir io;
    auto in_p = io.write("stdin", stdin_data);
    auto err_p = io / "stderr";
    std::vector<std::string> argv{kolu_test::tool_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    // av holds pointers into argv's strings, so argv must stay alive and unchanged until execv has
    // run.
    std::vector<char*> av;
    for (auto& s : argv) av.push_back(s.data());
    av.push_back(nullptr);

    int out_fd = -1;
    if (sink == Sink::ClosedPipe) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        close(fds[0]);  // no reader from the start: every write meets a broken pipe
        out_fd = fds[1];
    } else {
        // Every write to /dev/full fails with ENOSPC, so the tool meets a write error instead of a
        // signal.
        out_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (out_fd < 0) throw std::runtime_error("cannot open /dev/full");
    }
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // An ignored SIGPIPE survives execv, so the child resets it. With the default action, a
        // write to the readerless pipe kills the tool, which Outcome::signal then reports.
        signal(SIGPIPE, SIG_DFL);
        for (auto& [k, v] : env) {
            if (v) setenv(k.c_str(), v->c_str(), 1);
            else unsetenv(k.c_str());
        }
        int in = open(in_p.c_str(), O_RDONLY);
        int er = open(err_p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Status 127 marks a child that could not set up its streams, the same code used when
        // execv itself fails.
        if (in < 0 || er < 0) _exit(127);
        dup2(in, 0);
        dup2(out_fd, 1);
        dup2(er, 2);
        execv(av[0], av.data());
        _exit(127);
    }
    // The parent closes its copy so the child holds the only reference to the output end.
    close(out_fd);
    int ws = 0;
    waitpid(pid, &ws, 0);
    Outcome o;
    // A child killed by a signal leaves status at its default of -1 and sets signal instead.
    if (WIFEXITED(ws)) o.status = WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) o.signal = WTERMSIG(ws);
    o.err = kolu_test::read_file(err_p);
    return o;
}

}  // namespace odd_stdout
