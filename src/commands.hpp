#pragma once
// The commands of the tool as data: one row per command word drives both the dispatch and the
// general usage text. Each row hands the remaining arguments to its command's entry, declared in
// that command's own header, which returns the exit status. A command that exists has a row; there
// is no other way in.
#include <span>
#include <string>
#include <string_view>

#include "cli.hpp"

namespace transformer_kolu {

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

}  // namespace transformer_kolu
