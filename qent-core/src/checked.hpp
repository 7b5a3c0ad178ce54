#pragma once
// Checked size arithmetic: false on overflow.
#include <cstddef>

namespace qent_core::detail {

inline bool mul(size_t a, size_t b, size_t& out) { return !__builtin_mul_overflow(a, b, &out); }
inline bool add(size_t a, size_t b, size_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace qent_core::detail
