#pragma once
// `init`: puts model.q4 in place, checks it, proves the redevor kernel answers a config and a
// tokenize request, and with the session's two answers writes an empty kolu/parts.json and records
// the session language. The entry is `init::init`.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "launch.hpp"
#include "qent_core/json.hpp"
#include "qent_core/result.hpp"

namespace transformer_kolu::init {

// The usage text of `init`.
extern const char* const kInitUsage;

// The two session answers, unchanged from the command line; both or neither are set.
struct Options {
    std::optional<std::string> lang;
    std::optional<std::string> session_lang;
};

// Reads the arguments after "init". The error is the status to return (0 after --help, 2 after a
// usage error), already printed.
qent_core::Result<Options, int> parse(const Args& args);

// "ja" or "en" for a known name of the language (input already trimmed and lowercased).
std::optional<std::string> known_language(std::string_view t);

// The session language as recorded: trimmed, lowercased, a known name mapped to its code, and a
// region or script suffix after a 2- or 3-letter prefix dropped ("ja-JP", "fr-CA" -> "ja", "fr").
std::string normalize_session_lang(std::string_view text);

// A started `redevor` answering requests over its standard input and output.
class Kernel {
public:
    // Starts `program redevor WEIGHTS` with stdin and stdout piped and stderr inherited, and a reader
    // thread on its stdout. The error is the system's.
    static qent_core::Result<Kernel, launch::SysError> start(const std::string& program,
                                                             const std::string& weights);

    struct Answer {
        qent_core::json::Value object;
        uint64_t ms = 0;
    };
    // Writes one request line and waits for the answer (at most `limit` per line the kernel
    // prints); blank lines are skipped. The error is the whole "kernel: ..." line.
    qent_core::Result<Answer> ask(const std::string& request,
                                  std::chrono::nanoseconds limit = std::chrono::seconds(10));
    // Closes its stdin and waits for a clean exit.
    qent_core::Status<> close();

    Kernel(Kernel&&) noexcept = default;
    Kernel& operator=(Kernel&&) noexcept = default;

    // A line the kernel printed (with its "\n"; "" once its stdout ended), or a read error.
    using Message = qent_core::Result<std::string>;

private:
    Kernel(launch::Child child, launch::Channel<Message>::Receiver rx)
        : child_(std::move(child)), rx_(std::move(rx)) {}
    launch::Child child_;
    launch::Channel<Message>::Receiver rx_;
};

// The command.
int init(const Args& args);
// The command with the kernel started from `kernel_program` instead of the tool's own executable.
int init_with(const Args& args, const std::string& kernel_program);

}  // namespace transformer_kolu::init
