#pragma once
// Writing a command's output and its argument errors the way every command does, and the
// arguments a command is handed.
#include <string>
#include <string_view>
#include <vector>

namespace transformer_kolu {
// A command's arguments: those after its command word.
using Args = std::vector<std::string>;
}  // namespace transformer_kolu

namespace transformer_kolu::cli {

enum class Write { Ok, Closed, Failed };

// Writes all bytes to the descriptor (retrying short writes and EINTR). A closed pipe (EPIPE) is
// Closed; any other failure is Failed with `error` set to the system's text ("... (os error N)").
Write write_all(int fd, std::string_view bytes, std::string* error = nullptr);

// Standard output of a command: Ok -> 0 and nothing printed; Closed -> stop quietly (status 0);
// Failed -> "error: stdout: {}" on standard error (status 1). Returns the status to exit with, or
// -1 when writing succeeded and the command goes on.
int write_stdout(std::string_view bytes);

// "error: {msg}\n" on standard error.
void print_error(std::string_view msg);
// "error: {msg}\n\n{usage}\n" on standard error; returns 2.
int usage_error(std::string_view msg, std::string_view usage);
// The usage and a line feed on standard output; returns 0.
int print_usage(std::string_view usage);

}  // namespace transformer_kolu::cli
