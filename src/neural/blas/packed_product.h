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

// What a product does to its sums before storing them:
//   C = act(A · B + bias + skip)
// with act the ReLU when `relu`; `bias` (n values) and `skip` (laid out as C,
// with C's row stride; it may be C itself) may be null.
struct ProductEpilogue {
  const float* bias = nullptr;
  const float* skip = nullptr;
  bool relu = false;
};

// The block of a product that one task computes: rows [row_begin, row_end)
// and the columns of panels [panel_begin, panel_end). Blocks that do not
// overlap may be computed at the same time by different threads.
struct ProductBlock {
  int row_begin = 0, row_end = 0;
  int panel_begin = 0, panel_end = 0;
};

// Panels of a packed matrix with `columns` columns.
inline int PanelCount(int columns) {
  return (columns + kPanelWidth - 1) / kPanelWidth;
}

// C = act(A · B + bias) for `m` rows; `bias` (n values) may be null, act is
// the ReLU when `relu`. C must not overlap A. A matrix converted to bfloat16
// is multiplied by the bfloat16 kernels whatever `isa` says.
void MultiplyPacked(KernelIsa isa, const float* a, int m, int lda,
                    const PackedMatrix& b, const float* bias, bool relu,
                    float* c, int ldc);

// One block of C = epilogue(A · B); a, c and the epilogue's skip point at
// row 0. C must not overlap A.
void MultiplyPackedBlock(KernelIsa isa, const float* a, int lda,
                         const PackedMatrix& b, const ProductBlock& block,
                         const ProductEpilogue& epilogue, float* c, int ldc);

// Channels up to which a 3 × 3 convolution can run as ConvolvePackedBlock.
inline constexpr int kMaxDirectChannels = 2048;

// One block of a direct 3 × 3 convolution (zero padded) as a product:
//   output (rows × outputs) = epilogue(neighbourhoods · b)
// where row = position × 64 + square of `input` ([position][square][channel],
// `channels` ≤ kMaxDirectChannels), its neighbourhood is the nine
// neighbours' channels in the order of DirectFilterMatrix (kernels.h), and
// `b` is that matrix packed (9 × channels rows).
// The neighbours are read in place, never copied. `output` (row stride
// b.columns) must not overlap `input`; the epilogue's skip may be `output`.
void ConvolvePackedBlock(KernelIsa isa, const float* input, int channels,
                         const PackedMatrix& b, const ProductBlock& block,
                         const ProductEpilogue& epilogue, float* output);

}  // namespace torvex::blas_backend
