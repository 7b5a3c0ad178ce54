#pragma once
// The commands of the tool as data: one row per command word drives both the dispatch and the
// general usage text, and the entries the rows hand the remaining arguments to. Each entry returns
// the exit status. A command that exists has a row; there is no other way in.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace transformer_kolu {
using Args = std::vector<std::string>;

struct Command {
    const char* word;
    // The usage's left column ("check [MODEL]"); nullptr keeps the row out of the usage (a command
    // the tool runs for itself).
    const char* synopsis;
    // The right column; each line feed starts a continuation line under the first.
    const char* summary;
    int (*entry)(const Args& args);
    // The command's own usage text (no final line feed), which `<word> --help` prints and every
    // argument error follows; its module defines it as k<Word>Usage and declares it in its header.
    const char* usage = nullptr;
};

// Every command, in the order the general usage lists them.
std::span<const Command> commands();
// The row of a command word (exact, case-sensitive), or nullptr.
const Command* find_command(std::string_view word);
// The general usage text of a table (no final line feed): the heading, one entry per listed row
// with its summary in a column of its own (a synopsis too wide for its column gets a line to
// itself), then the notes that hold for every command.
std::string usage_text(std::span<const Command> table);

int redevor(const Args& args);
// clang-format off
namespace ops { int tokenize_command(const Args& args); }
namespace init { int init(const Args& args); }
namespace runner {
int test(const Args& args);
// `check`: the preflight, then "OK".
int check(const Args& args);
// The preflight of `check`: the status to exit with when it printed usage or an error, else none.
std::optional<int> preflight(const Args& args);
}  // namespace runner
namespace status { int run(const Args& args); }
namespace reference { int reference_part(const Args& args); }
namespace viz { int viz_command(const Args& args); }
// clang-format on

}  // namespace transformer_kolu
