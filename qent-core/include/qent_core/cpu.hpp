#pragma once
// What the processor running us can do, asked once per process, on first need.

#include <cpuid.h>

namespace qent_core::cpu {

// AVX2 is present and the system saves the 256-bit registers. The vector paths that use it are
// bit-identical to the plain ones (same order of every sum, no fused multiply-add), so this only
// decides speed, never results. Asked here rather than with __builtin_cpu_supports, whose
// run-time support detects every feature at each start of the program: cpuid traps to the
// hypervisor in a virtual machine, and the tool starts once per test case.
inline bool have_avx2() {
    static const bool yes = [] {
        unsigned a, b, c, d;
        if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
        if (!(c & bit_OSXSAVE)) return false;
        unsigned lo, hi;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        if ((lo & 6) != 6) return false;  // XMM and YMM state
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
        return (b & bit_AVX2) != 0;
    }();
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
