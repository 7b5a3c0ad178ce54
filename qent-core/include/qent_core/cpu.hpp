#pragma once
// What the processor running us can do, asked once per process.

namespace qent_core::cpu {

// AVX2 is present. The vector paths that use it are bit-identical to the plain ones (same order
// of every sum, no fused multiply-add), so this only decides speed, never results.
inline bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// F16C (the hardware half-to-single widening) is present; like AVX2, it only decides speed.
inline bool have_f16c() {
    static const bool yes = __builtin_cpu_supports("f16c");
    return yes;
}

}  // namespace qent_core::cpu
