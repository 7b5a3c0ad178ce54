#include "main.hpp"

#include <signal.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "commands.hpp"
#include "qent_core/text.hpp"

namespace transformer_kolu {
namespace {

std::string dq(std::string_view s) { return qent_core::text::debug_quoted(s); }

// The tool's usage, made when first needed: a command that runs does not pay for it.
const std::string& usage() {
    static const std::string text = usage_text(commands());
    return text;
}

// A command's entry; an exception that escapes it is the command's failure, reported like any
// other, never an abort.
int run_entry(const Command& c, const Args& args) {
    try {
        return c.entry(args);
    } catch (const std::exception& e) {
        cli::print_error(e.what());
    } catch (...) {
        cli::print_error("the " + std::string(c.word) +
                         " command failed with an unknown exception");
    }
    return 1;
}

int dispatch(const Args& all) {
    if (all.empty()) {
        cli::write_all(2, usage() + "\n");
        return 2;
    }
    for (const auto& a : all) {
        if (!qent_core::text::is_valid_utf8(a)) {
            cli::print_error("arguments must be valid UTF-8, got " + dq(a));
            return 2;
        }
    }
    const std::string& word = all[0];
    if (word == "help" || word == "--help" || word == "-h") return cli::print_usage(usage());
    if (const Command* c = find_command(word))
        return run_entry(*c, Args(all.begin() + 1, all.end()));
    if (word[0] == '-') return cli::usage_error("unknown option " + dq(word), usage());
    return cli::usage_error("unknown command " + dq(word) +
                                "\n  (if that is a model path, the kernel is a command: "
                                "transformer-kolu redevor " +
                                word + ")",
                            usage());
}

}  // namespace

void main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    Args args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::exit(dispatch(args));
}

}  // namespace transformer_kolu
