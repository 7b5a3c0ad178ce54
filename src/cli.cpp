/*
 * Writes straight to descriptors 1 and 2 through write(2), with no stdio buffering. write_stdout
 * turns write_all's outcome into the exit status a command returns, while the error and usage
 * printers put their text on standard error and don't check whether it arrived.
 */
#include "cli.hpp"

#include <cerrno>
#include <unistd.h>

#include "qent_core/text.hpp"

namespace transformer_kolu::cli {

Write write_all(int fd, std::string_view bytes, std::string* error) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // An interrupted call wrote nothing and is retried.
            if (errno == EINTR) continue;
            if (errno == EPIPE) return Write::Closed;
            if (error) *error = qent_core::text::os_error_text(errno);
            return Write::Failed;
        }
        // A short write advances past the bytes taken and loops for the rest.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Write::Ok;
}

int write_stdout(std::string_view bytes) {
    std::string err;
    switch (write_all(1, bytes, &err)) {
        case Write::Ok: return -1;
        case Write::Closed: return 0;
        case Write::Failed: print_error("stdout: " + err); return 1;
    }
    return 1;
}

void print_error(std::string_view msg) {
    std::string line = "error: ";
    line += msg;
    line += '\n';
    write_all(2, line);
}

int usage_error(std::string_view msg, std::string_view usage) {
    std::string text = "error: ";
    text += msg;
    text += "\n\n";
    text += usage;
    text += '\n';
    write_all(2, text);
    return 2;
}

int print_usage(std::string_view usage) {
    std::string text(usage);
    text += '\n';
    int st = write_stdout(text);
    // A closed standard output still counts as status 0 here.
    return st == 1 ? 1 : 0;
}

}  // namespace transformer_kolu::cli
