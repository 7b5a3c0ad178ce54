// Runs the status command on its arguments in the current directory, as the tool would.
#include <csignal>
#include <string>
#include <vector>

#include "status.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    return transformer_kolu::status::run(args);
}
