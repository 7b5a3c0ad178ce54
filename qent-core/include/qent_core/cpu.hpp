#pragma once
// What the processor running us can do, asked once per process.
#include <cpuid.h>

namespace qent_core::cpu {

// AVX2 is present. The vector paths that use it are bit-identical to the plain ones (same order
// of every sum, no fused multiply-add), so this only decides speed, never results.
inline bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// F16C (the hardware half-to-single widening) is present; like AVX2, it only decides speed. Its
// instructions need the AVX state the operating system enables: use it together with AVX2.
inline bool have_f16c() {
    static const bool yes = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0;
    }();
    return yes;
}

}  // namespace qent_core::cpu
