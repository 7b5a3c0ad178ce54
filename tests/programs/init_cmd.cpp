// Runs the init command with the kernel started from another program: init_cmd KERNEL [ARGS...].
#include <csignal>
#include <string>
#include <vector>

#include "init.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) return 100;
    std::vector<std::string> args(argv + 2, argv + argc);
    return transformer_kolu::init::init_with(args, argv[1]);
}
