#pragma once
// Broken internal preconditions: the message on standard error, then abort.
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qent_core::detail {

[[noreturn]] inline void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

// Checked size arithmetic: false on overflow.
inline bool mul(size_t a, size_t b, size_t& out) { return !__builtin_mul_overflow(a, b, &out); }
inline bool add(size_t a, size_t b, size_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace qent_core::detail
