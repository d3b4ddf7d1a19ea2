#pragma once

#include <cstdint>

namespace torvex::blas_backend {

// Lanes of floats handled together: a GCC vector of 8 (one AVX2 register) or
// 16 (one AVX-512 register). Operations on them compile to whatever the
// enclosing function's target offers, so one template body serves every
// kernel family. They only pass between always-inlined functions of one
// target; a file that uses them silences GCC's calling-convention note
// (-Wpsabi), which does not apply there.
typedef float Lanes8 __attribute__((vector_size(32)));
typedef float Lanes16 __attribute__((vector_size(64)));
typedef int32_t IntLanes16 __attribute__((vector_size(64)));

// Unaligned loads and stores of a lane vector (memcpy compiles to one vector
// move and has no alignment or aliasing requirement).
template <typename T>
[[gnu::always_inline]] inline T LoadLanes(const float* p) {
  T v;
  __builtin_memcpy(&v, p, sizeof(T));
  return v;
}
template <typename T>
[[gnu::always_inline]] inline void StoreLanes(float* p, T v) {
  __builtin_memcpy(p, &v, sizeof(T));
}

}  // namespace torvex::blas_backend
