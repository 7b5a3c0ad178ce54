#pragma once
// The `viz` command line: its usage text, its options and their messages.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cli.hpp"

namespace transformer_kolu::viz {

// The usage text of `viz`.
extern const char* const kVizUsage;

struct Options {
    std::optional<uint16_t> port;
    bool open = false;
    std::optional<std::string> lang;  // lower-cased, one of page::languages()
    std::optional<uint64_t> jobs;     // at least 1
    std::optional<std::string> dir;
    std::optional<std::string> model;
    double timeout_scale = 1.0;
};

struct Help {};
struct OptionError {
    std::string message;
};

// Left to right; a later option replaces an earlier one; the first problem ends parsing.
std::variant<Options, Help, OptionError> parse_options(const Args& args);

}  // namespace transformer_kolu::viz
