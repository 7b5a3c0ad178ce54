#pragma once
// Matrix-vector product and softmax: double accumulation in sequential order, f32 storage.
#include <cstddef>

namespace qent_core::math {

// out[i] = sum_j w[i*k + j] * x[j], summed in double in ascending j, rounded once to f32.
// Vectorised across rows; bit-identical to the one-row-at-a-time loop.
void matmul(float* out, const float* x, const float* w, size_t rows, size_t k);
// The plain one-row-at-a-time loop (the definition; used by tests and benchmarks).
void matmul_plain(float* out, const float* x, const float* w, size_t rows, size_t k);

void softmax(float* x, size_t n);

}  // namespace qent_core::math
