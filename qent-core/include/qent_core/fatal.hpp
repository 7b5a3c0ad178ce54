#pragma once
// A broken internal precondition: a bug, not an input the caller could have refused. The message
// goes to standard error as one line, then the process aborts (a core dump, not an exit status a
// caller might take for an answer).
#include <string_view>

namespace qent_core {

[[noreturn]] void fatal(std::string_view message);

}  // namespace qent_core
