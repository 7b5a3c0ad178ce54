/*
 * Writes a message line to stderr, flushes it, then aborts; %.*s lets the view lack a terminating
 * NUL.
 */
#include "qent_core/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace qent_core {

void fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace qent_core
