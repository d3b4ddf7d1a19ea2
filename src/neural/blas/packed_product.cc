#include "neural/blas/packed_product.h"

#include <immintrin.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "neural/blas/bf16_product.h"
#include "neural/blas/openblas.h"
#include "neural/blas/tile_table.h"
#include "utils/exception.h"

// GCC 12 reports the deliberately undefined pass-through operand inside its
// own _mm512_max_ps as maybe uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace torvex::blas_backend {

namespace {

#define TORVEX_AVX512 \
  __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma")))
#define TORVEX_AVX2 __attribute__((target("avx2,fma")))
#define TORVEX_AVX512_INLINE                                            \
  __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma"), \
                 always_inline))

// Register tiles: rows × panels of accumulators. AVX-512 holds 6 × 4 (24 of
// its 32 registers, 64 columns per pass over k); AVX2 6 × 1 panel (12 of 16
// registers: a panel is two registers there).
constexpr int kTileRows = 6;
constexpr int kAvx512Panels = 4;
// Slices per row at most: the nine neighbours of a direct convolution.
constexpr int kMaxSlices = 9;

// --- Left operands ----------------------------------------------------------

// Where the rows of a product come from: a row-major matrix, or the boards
// of a direct 3 × 3 convolution, whose row r is the neighbourhood of square
// r (nine slices of `k` channels, one per neighbour) read in place.
struct RowSource {
  const float* a;
  int lda;  // Matrix: row stride.
  int k;    // Values per slice: A's columns, or the boards' channels.
  bool convolution;
};

// Enough zeros for the off-board neighbours of the widest direct
// convolution.
alignas(64) const float kZeroRow[kMaxDirectChannels] = {};

// The input row of square `row`'s neighbour at (ky - 1, kx - 1), or the zero
// row off the board; rows are position × 64 + square.
const float* NeighbourRow(const float* input, int channels, int row, int ky,
                          int kx) {
  constexpr int kSide = 8;
  const int square = row % 64;
  const int y = square / kSide + ky - 1, x = square % kSide + kx - 1;
  if (y < 0 || y >= kSide || x < 0 || x >= kSide) return kZeroRow;
  return input + (static_cast<size_t>(row - square) + y * kSide + x) * channels;
}

// The slices of the tile of rows [r0, r0 + count): rows[s × count + r] is
// where row r0 + r reads kept slice s, and first[s] the packed row that
// slice starts at. A convolution slice whose rows are all off the board adds
// nothing and is dropped (the top and bottom rows of the board). Returns the
// number of slices kept.
int TileSlices(const RowSource& source, int r0, int count, const float** rows,
               int* first) {
  if (!source.convolution) {
    for (int r = 0; r < count; ++r) {
      rows[r] = source.a + static_cast<size_t>(r0 + r) * source.lda;
    }
    first[0] = 0;
    return 1;
  }
  int kept = 0;
  for (int o = 0; o < 9; ++o) {
    bool any = false;
    for (int r = 0; r < count; ++r) {
      const float* row = NeighbourRow(source.a, source.k, r0 + r, o / 3, o % 3);
      rows[kept * count + r] = row;
      any = any || row != kZeroRow;
    }
    if (any) first[kept++] = o * source.k;
  }
  return kept;
}

// --- AVX-512 ----------------------------------------------------------------

// Stores act(acc + bias + skip) into the tile's R rows of C from `column`.
template <int R, int P>
TORVEX_AVX512 [[gnu::always_inline]] inline void StoreTileAvx512(
    const __m512 (&acc)[R][P], int column, int columns,
    const ProductEpilogue& epilogue, float* c, int ldc) {
#pragma GCC unroll 4
  for (int p = 0; p < P; ++p) {
    const int col = column + p * kPanelWidth;
    const int width = std::min(kPanelWidth, columns - col);
    const __mmask16 mask = static_cast<__mmask16>((1u << width) - 1);
    const __m512 bias_vector =
        epilogue.bias ? _mm512_maskz_loadu_ps(mask, epilogue.bias + col)
                      : _mm512_setzero_ps();
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      __m512 v = _mm512_add_ps(acc[r][p], bias_vector);
      if (epilogue.skip) {
        v = _mm512_add_ps(
            v, _mm512_maskz_loadu_ps(mask, epilogue.skip + r * ldc + col));
      }
      if (epilogue.relu) v = _mm512_max_ps(v, _mm512_setzero_ps());
      _mm512_mask_storeu_ps(c + r * ldc + col, mask, v);
    }
  }
}

// A register tile of a plain product: R rows of A (row stride lda) × P
// panels; the prefetches as in TileAvx512.
template <int R, int P>
TORVEX_AVX512 void PlainTileAvx512(const float* a, int lda, int k,
                                   const float* b, size_t panel_stride,
                                   int column, int columns,
                                   const ProductEpilogue& epilogue, float* c,
                                   int ldc, const char* prefetch,
                                   int prefetch_lines) {
  __m512 acc[R][P];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) acc[r][p] = _mm512_setzero_ps();
  }
  auto step = [&](int kk) TORVEX_AVX512_INLINE {
    __m512 w[P];
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) {
      w[p] = _mm512_load_ps(b + p * panel_stride + kk * kPanelWidth);
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512 x = _mm512_set1_ps(a[r * lda + kk]);
#pragma GCC unroll 4
      for (int p = 0; p < P; ++p)
        acc[r][p] = _mm512_fmadd_ps(x, w[p], acc[r][p]);
    }
  };
  const int fetches = std::min(prefetch_lines, k);
  int kk = 0;
  for (; kk < fetches; ++kk) {
    _mm_prefetch(prefetch, _MM_HINT_T1);
    prefetch += 64;
    step(kk);
  }
  for (; kk < k; ++kk) step(kk);
  StoreTileAvx512<R, P>(acc, column, columns, epilogue, c, ldc);
}

// Adds row kk of the slice's packed rows `bs` times value kk of each row.
template <int R, int P>
TORVEX_AVX512 [[gnu::always_inline]] inline void TileStep(
    __m512 (&acc)[R][P], const float* const (&a)[R], const float* bs,
    size_t panel_stride, int kk) {
  __m512 w[P];
#pragma GCC unroll 4
  for (int p = 0; p < P; ++p) {
    w[p] = _mm512_load_ps(bs + p * panel_stride + kk * kPanelWidth);
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    const __m512 x = _mm512_set1_ps(a[r][kk]);
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) acc[r][p] = _mm512_fmadd_ps(x, w[p], acc[r][p]);
  }
}

// One register tile: R rows × P panels of C, over the kept slices.
template <int R, int P>
TORVEX_AVX512 void TileAvx512(const float* const* rows, const int* first,
                              int slices, int k, const float* b,
                              size_t panel_stride, int column, int columns,
                              const ProductEpilogue& epilogue, float* c,
                              int ldc, const char* prefetch,
                              int prefetch_lines) {
  __m512 acc[R][P];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) acc[r][p] = _mm512_setzero_ps();
  }
  for (int s = 0; s < slices; ++s) {
    const float* a[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) a[r] = rows[s * R + r];
    const float* bs = b + static_cast<size_t>(first[s]) * kPanelWidth;
    // This slice's share of the prefetches first, so that the plain loop
    // after it has no test in it.
    const int fetches = std::min(prefetch_lines, k);
    int kk = 0;
    for (; kk < fetches; ++kk) {
      _mm_prefetch(prefetch, _MM_HINT_T1);
      prefetch += 64;
      TileStep<R, P>(acc, a, bs, panel_stride, kk);
    }
    prefetch_lines -= fetches;
    for (; kk < k; ++kk) TileStep<R, P>(acc, a, bs, panel_stride, kk);
  }
  StoreTileAvx512<R, P>(acc, column, columns, epilogue, c, ldc);
}

using TileFunction = void (*)(const float* const*, const int*, int, int,
                              const float*, size_t, int, int,
                              const ProductEpilogue&, float*, int, const char*,
                              int);

constexpr auto kAvx512Tiles = MakeTileTable<kTileRows, kAvx512Panels>(
    []<int R, int P>() -> TileFunction { return &TileAvx512<R, P>; });

using PlainTileFunction = void (*)(const float*, int, int, const float*, size_t,
                                   int, int, const ProductEpilogue&, float*,
                                   int, const char*, int);

constexpr auto kPlainAvx512Tiles = MakeTileTable<kTileRows, kAvx512Panels>(
    []<int R, int P>() -> PlainTileFunction { return &PlainTileAvx512<R, P>; });

// The skip and output pointers of row r0 (the epilogue's skip, if any, has
// C's layout).
ProductEpilogue AtRow(const ProductEpilogue& epilogue, int r0, int ldc) {
  ProductEpilogue moved = epilogue;
  if (moved.skip) moved.skip += static_cast<size_t>(r0) * ldc;
  return moved;
}

TORVEX_AVX512 void MultiplyAvx512(const RowSource& source,
                                  const PackedMatrix& b,
                                  const ProductBlock& block,
                                  const ProductEpilogue& epilogue, float* c,
                                  int ldc) {
  const size_t panel_stride = static_cast<size_t>(b.rows) * kPanelWidth;
  const float* rows[kMaxSlices * kTileRows];
  int first[kMaxSlices];
  const int row_tiles =
      (block.row_end - block.row_begin + kTileRows - 1) / kTileRows;
  for (int p0 = block.panel_begin; p0 < block.panel_end; p0 += kAvx512Panels) {
    const int group = std::min(kAvx512Panels, block.panel_end - p0);
    const float* panel = b.panels.data() + p0 * panel_stride;
    // With several row tiles per group, the first streams the group's
    // weights from memory and the others find them in the cache. The tiles
    // after the first fetch the next group's weights into L2 meanwhile, a
    // share each, so that its first tile does not wait on memory either
    // (measured +10% at batch 1 and 16 of 20 × 256 on one thread).
    const int next_group =
        std::min(kAvx512Panels, block.panel_end - p0 - group);
    const char* next =
        reinterpret_cast<const char*>(panel + group * panel_stride);
    const int next_lines =
        static_cast<int>(next_group * panel_stride * sizeof(float) / 64);
    const int lines_per_tile =
        row_tiles > 1 ? (next_lines + row_tiles - 2) / (row_tiles - 1) : 0;
    int tile = 0;
    for (int r0 = block.row_begin; r0 < block.row_end;
         r0 += kTileRows, ++tile) {
      const int count = std::min(kTileRows, block.row_end - r0);
      const int skipped = tile == 0 ? 0 : (tile - 1) * lines_per_tile;
      const int lines =
          tile == 0 ? 0 : std::clamp(next_lines - skipped, 0, lines_per_tile);
      if (!source.convolution) {
        kPlainAvx512Tiles[count - 1][group - 1](
            source.a + static_cast<size_t>(r0) * source.lda, source.lda,
            source.k, panel, panel_stride, p0 * kPanelWidth, b.columns,
            AtRow(epilogue, r0, ldc), c + static_cast<size_t>(r0) * ldc, ldc,
            next + static_cast<size_t>(skipped) * 64, lines);
        continue;
      }
      const int slices = TileSlices(source, r0, count, rows, first);
      kAvx512Tiles[count - 1][group - 1](
          rows, first, slices, source.k, panel, panel_stride, p0 * kPanelWidth,
          b.columns, AtRow(epilogue, r0, ldc),
          c + static_cast<size_t>(r0) * ldc, ldc,
          next + static_cast<size_t>(skipped) * 64, lines);
    }
  }
}

// --- AVX2 -------------------------------------------------------------------

// One register tile: R rows × one panel (two registers) of C.
template <int R>
TORVEX_AVX2 void TileAvx2(const float* const* rows, const int* first,
                          int slices, int k, const float* b, int column,
                          int width, const ProductEpilogue& epilogue, float* c,
                          int ldc) {
  __m256 lo[R], hi[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) lo[r] = hi[r] = _mm256_setzero_ps();
  for (int s = 0; s < slices; ++s) {
    const float* a[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) a[r] = rows[s * R + r];
    const float* bs = b + static_cast<size_t>(first[s]) * kPanelWidth;
    for (int kk = 0; kk < k; ++kk) {
      const __m256 w0 = _mm256_load_ps(bs + kk * kPanelWidth);
      const __m256 w1 = _mm256_load_ps(bs + kk * kPanelWidth + 8);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const __m256 x = _mm256_broadcast_ss(a[r] + kk);
        lo[r] = _mm256_fmadd_ps(x, w0, lo[r]);
        hi[r] = _mm256_fmadd_ps(x, w1, hi[r]);
      }
    }
  }
  float bias[kPanelWidth] = {};
  if (epilogue.bias) {
    std::copy(epilogue.bias + column, epilogue.bias + column + width, bias);
  }
  const __m256 b0 = _mm256_loadu_ps(bias), b1 = _mm256_loadu_ps(bias + 8);
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    float values[kPanelWidth];
    _mm256_storeu_ps(values, _mm256_add_ps(lo[r], b0));
    _mm256_storeu_ps(values + 8, _mm256_add_ps(hi[r], b1));
    float* out = c + r * ldc + column;
    const float* skip =
        epilogue.skip ? epilogue.skip + r * ldc + column : nullptr;
    for (int j = 0; j < width; ++j) {
      float v = values[j] + (skip ? skip[j] : 0.0f);
      out[j] = epilogue.relu ? std::max(v, 0.0f) : v;
    }
  }
}

using Avx2Tile = void (*)(const float* const*, const int*, int, int,
                          const float*, int, int, const ProductEpilogue&,
                          float*, int);
constexpr Avx2Tile kAvx2Tiles[kTileRows] = {&TileAvx2<1>, &TileAvx2<2>,
                                            &TileAvx2<3>, &TileAvx2<4>,
                                            &TileAvx2<5>, &TileAvx2<6>};

TORVEX_AVX2 void MultiplyAvx2(const RowSource& source, const PackedMatrix& b,
                              const ProductBlock& block,
                              const ProductEpilogue& epilogue, float* c,
                              int ldc) {
  const size_t panel_stride = static_cast<size_t>(b.rows) * kPanelWidth;
  const float* rows[kMaxSlices * kTileRows];
  int first[kMaxSlices];
  for (int p = block.panel_begin; p < block.panel_end; ++p) {
    const int column = p * kPanelWidth;
    const int width = std::min(kPanelWidth, b.columns - column);
    const float* panel = b.panels.data() + p * panel_stride;
    for (int r0 = block.row_begin; r0 < block.row_end; r0 += kTileRows) {
      const int count = std::min(kTileRows, block.row_end - r0);
      const int slices = TileSlices(source, r0, count, rows, first);
      kAvx2Tiles[count - 1](rows, first, slices, source.k, panel, column, width,
                            AtRow(epilogue, r0, ldc),
                            c + static_cast<size_t>(r0) * ldc, ldc);
    }
  }
}

// --- Generic: OpenBLAS on each panel ----------------------------------------

// Rows of a convolution copied out as im2col rows, this many at a time.
constexpr int kGenericRowChunk = 64;

void MultiplyGeneric(const RowSource& source, const PackedMatrix& b,
                     const ProductBlock& block, const ProductEpilogue& epilogue,
                     float* c, int ldc) {
  const auto sgemm = OpenBlas().sgemm;
  const size_t panel_stride = static_cast<size_t>(b.rows) * kPanelWidth;
  // Each thread's own im2col rows; this path serves processors without AVX2.
  thread_local std::vector<float> columns;
  for (int r0 = block.row_begin; r0 < block.row_end; r0 += kGenericRowChunk) {
    const int m = std::min(kGenericRowChunk, block.row_end - r0);
    const float* a = source.a + static_cast<size_t>(r0) * source.lda;
    int lda = source.lda;
    if (source.convolution) {
      lda = 9 * source.k;
      columns.resize(static_cast<size_t>(m) * lda);
      for (int r = 0; r < m; ++r) {
        for (int o = 0; o < 9; ++o) {
          const float* in =
              NeighbourRow(source.a, source.k, r0 + r, o / 3, o % 3);
          std::copy(
              in, in + source.k,
              columns.data() + static_cast<size_t>(r) * lda + o * source.k);
        }
      }
      a = columns.data();
    }
    float* c0 = c + static_cast<size_t>(r0) * ldc;
    const float* skip0 =
        epilogue.skip ? epilogue.skip + static_cast<size_t>(r0) * ldc : nullptr;
    for (int p = block.panel_begin; p < block.panel_end; ++p) {
      const int column = p * kPanelWidth;
      const int width = std::min(kPanelWidth, b.columns - column);
      // The skip enters as C's initial value (beta 1), so that it may be C.
      if (skip0 && skip0 != c0) {
        for (int r = 0; r < m; ++r) {
          std::copy(skip0 + static_cast<size_t>(r) * ldc + column,
                    skip0 + static_cast<size_t>(r) * ldc + column + width,
                    c0 + static_cast<size_t>(r) * ldc + column);
        }
      }
      sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, width, b.rows, 1.0f,
            a, lda, b.panels.data() + p * panel_stride, kPanelWidth,
            skip0 ? 1.0f : 0.0f, c0 + column, ldc);
      for (int r = 0; r < m; ++r) {
        float* row = c0 + static_cast<size_t>(r) * ldc + column;
        for (int j = 0; j < width; ++j) {
          const float value =
              row[j] + (epilogue.bias ? epilogue.bias[column + j] : 0.0f);
          row[j] = epilogue.relu ? std::max(value, 0.0f) : value;
        }
      }
    }
  }
}

void MultiplySource(KernelIsa isa, const RowSource& source,
                    const PackedMatrix& b, const ProductBlock& block,
                    const ProductEpilogue& epilogue, float* c, int ldc) {
  if (block.row_end <= block.row_begin || block.panel_end <= block.panel_begin)
    return;
  switch (isa) {
    case KernelIsa::kAvx512:
      return MultiplyAvx512(source, b, block, epilogue, c, ldc);
    case KernelIsa::kAvx2:
      return MultiplyAvx2(source, b, block, epilogue, c, ldc);
    case KernelIsa::kGeneric:
      return MultiplyGeneric(source, b, block, epilogue, c, ldc);
  }
}

}  // namespace

bool KernelIsaSupported(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::kAvx512:
      return __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512dq") &&
             KernelIsaSupported(KernelIsa::kAvx2);
    case KernelIsa::kAvx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case KernelIsa::kGeneric:
      return true;
  }
  return false;
}

const char* KernelIsaName(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::kAvx512:
      return "avx512";
    case KernelIsa::kAvx2:
      return "avx2";
    case KernelIsa::kGeneric:
      return "generic";
  }
  return "?";
}

KernelIsa SelectKernelIsa() {
  constexpr KernelIsa kFamilies[] = {KernelIsa::kAvx512, KernelIsa::kAvx2,
                                     KernelIsa::kGeneric};
  const char* forced = getenv("TORVEX_BLAS_KERNELS");
  if (forced && *forced) {
    for (KernelIsa isa : kFamilies) {
      if (std::string(forced) != KernelIsaName(isa)) continue;
      if (!KernelIsaSupported(isa)) {
        throw Exception(std::string("TORVEX_BLAS_KERNELS=") + forced +
                        ": this processor cannot run these kernels.");
      }
      return isa;
    }
    throw Exception(std::string("TORVEX_BLAS_KERNELS=") + forced +
                    ": expected avx512, avx2 or generic.");
  }
  for (KernelIsa isa : kFamilies) {
    if (KernelIsaSupported(isa)) return isa;
  }
  return KernelIsa::kGeneric;
}

PackedMatrix PackMatrix(const float* source, int rows, int columns,
                        int row_stride, int column_stride) {
  PackedMatrix packed;
  packed.rows = rows;
  packed.columns = columns;
  const int panels = (columns + kPanelWidth - 1) / kPanelWidth;
  packed.panels.assign(static_cast<size_t>(panels) * rows * kPanelWidth, 0.0f);
  for (int p = 0; p < panels; ++p) {
    for (int r = 0; r < rows; ++r) {
      float* out = packed.panels.data() +
                   (static_cast<size_t>(p) * rows + r) * kPanelWidth;
      for (int j = 0; j < kPanelWidth && p * kPanelWidth + j < columns; ++j) {
        out[j] =
            source[static_cast<size_t>(r) * row_stride +
                   static_cast<size_t>(p * kPanelWidth + j) * column_stride];
      }
    }
  }
  return packed;
}

void MultiplyPacked(KernelIsa isa, const float* a, int m, int lda,
                    const PackedMatrix& b, const float* bias, bool relu,
                    float* c, int ldc) {
  if (m <= 0 || b.columns <= 0) return;
  ProductEpilogue epilogue;
  epilogue.bias = bias;
  epilogue.relu = relu;
  MultiplyPackedBlock(isa, a, lda, b, {0, m, 0, PanelCount(b.columns)},
                      epilogue, c, ldc);
}

void MultiplyPackedBlock(KernelIsa isa, const float* a, int lda,
                         const PackedMatrix& b, const ProductBlock& block,
                         const ProductEpilogue& epilogue, float* c, int ldc) {
  if (b.is_bf16()) {
    // The bf16 kernel takes whole rows of panels: the backend never cuts a
    // layer with bf16 weights. A skip is added after the product.
    if (block.panel_begin != 0 || block.panel_end != PanelCount(b.columns)) {
      throw Exception(
          "MultiplyPackedBlock: bf16 products cannot be cut by columns.");
    }
    const int rows = block.row_end - block.row_begin;
    if (rows <= 0) return;
    const float* a_rows = a + static_cast<size_t>(block.row_begin) * lda;
    float* c_rows = c + static_cast<size_t>(block.row_begin) * ldc;
    if (!epilogue.skip) {
      return MultiplyBf16(a_rows, rows, lda, b, epilogue.bias, epilogue.relu,
                          c_rows, ldc);
    }
    MultiplyBf16(a_rows, rows, lda, b, epilogue.bias, false, c_rows, ldc);
    const float* skip_rows =
        epilogue.skip + static_cast<size_t>(block.row_begin) * ldc;
    for (int r = 0; r < rows; ++r) {
      for (int j = 0; j < b.columns; ++j) {
        float& value = c_rows[static_cast<size_t>(r) * ldc + j];
        value += skip_rows[static_cast<size_t>(r) * ldc + j];
        if (epilogue.relu && value < 0.0f) value = 0.0f;
      }
    }
    return;
  }
  MultiplySource(isa, RowSource{a, lda, b.rows, false}, b, block, epilogue, c,
                 ldc);
}

void ConvolvePackedBlock(KernelIsa isa, const float* input, int channels,
                         const PackedMatrix& b, const ProductBlock& block,
                         const ProductEpilogue& epilogue, float* output) {
  if (channels > kMaxDirectChannels || b.rows != 9 * channels) {
    throw Exception("ConvolvePackedBlock: " + std::to_string(b.rows) +
                    " packed rows for " + std::to_string(channels) +
                    " channels.");
  }
  if (b.is_bf16()) {
    throw Exception(
        "ConvolvePackedBlock: direct convolution runs in fp32 only.");
  }
  MultiplySource(isa, RowSource{input, 0, channels, true}, b, block, epilogue,
                 output, b.columns);
}

}  // namespace torvex::blas_backend
