// Matrix products of the CPU network against weights packed once at load:
//   C (m × n) = act(A (m × k) · B (k × n) + bias)
// with A and C row-major (any row stride) and B in panels of 16 columns,
// [panel][k][16], the last panel padded with zeros. One 16-column panel is
// one AVX-512 register or two AVX2 registers, so the same packing serves
// every instruction set and the kernels never re-pack a weight.
//
// The instruction set is chosen at run time (KernelIsa); callers pass it in
// and never test processor flags themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace torvex::blas_backend {

// Allocates on cache-line boundaries, so that every 16-float load of a
// panel reads exactly one line.
template <typename T>
struct CacheLineAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlignment{64};
  CacheLineAllocator() = default;
  template <typename U>
  CacheLineAllocator(const CacheLineAllocator<U>&) {}  // NOLINT: rebinding
  T* allocate(size_t count) {
    return static_cast<T*>(::operator new(count * sizeof(T), kAlignment));
  }
  void deallocate(T* pointer, size_t) {
    ::operator delete(pointer, kAlignment);
  }
  bool operator==(const CacheLineAllocator&) const { return true; }
};

using AlignedFloats = std::vector<float, CacheLineAllocator<float>>;
using AlignedBf16 = std::vector<uint16_t, CacheLineAllocator<uint16_t>>;

// Kernel families, fastest first. kGeneric calls OpenBLAS per panel (for
// processors without AVX2).
enum class KernelIsa { kAvx512, kAvx2, kGeneric };

// The fastest family that this processor runs, lowered (never raised) by the
// environment variable TORVEX_BLAS_KERNELS ("avx512", "avx2" or "generic"),
// which lets tests and users force the slower paths. Throws Exception for
// another value of the variable, or for a family the processor lacks.
KernelIsa SelectKernelIsa();
// Whether the processor runs the family.
bool KernelIsaSupported(KernelIsa isa);
const char* KernelIsaName(KernelIsa isa);

inline constexpr int kPanelWidth = 16;

struct PackedMatrix {
  int rows = 0;          // k
  int columns = 0;       // n
  AlignedFloats panels;  // [columns / 16 rounded up][rows][16]
  // After ConvertToBf16 (bf16_product.h) the same values as bfloat16 row
  // pairs, [columns / 16 rounded up][rows / 2 rounded up][16][2], and
  // `panels` is empty.
  AlignedBf16 bf16_panels;

  bool is_bf16() const { return !bf16_panels.empty(); }
};

// Packs B[r][c] = source[r × row_stride + c × column_stride] for `rows` ×
// `columns` values (so a file's [output][input] layer is packed with row_stride
// 1 and column_stride = inputs, giving B = W^T).
PackedMatrix PackMatrix(const float* source, int rows, int columns,
                        int row_stride, int column_stride);

// C = act(A · B + bias) for `m` rows; `bias` (n values) may be null, act is
// the ReLU when `relu`. C must not overlap A. A matrix converted to bfloat16
// is multiplied by the bfloat16 kernels whatever `isa` says.
void MultiplyPacked(KernelIsa isa, const float* a, int m, int lda,
                    const PackedMatrix& b, const float* bias, bool relu,
                    float* c, int ldc);

}  // namespace torvex::blas_backend
