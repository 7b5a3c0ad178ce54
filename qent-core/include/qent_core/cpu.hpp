#pragma once
// What the processor running us can do, asked once per process.

namespace qent_core::cpu {

// AVX2 is present. The vector paths that use it are bit-identical to the plain ones (same order
// of every sum, no fused multiply-add), so this only decides speed, never results.
inline bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

}  // namespace qent_core::cpu
