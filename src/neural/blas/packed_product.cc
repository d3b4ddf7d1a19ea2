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
#include "utils/exception.h"

// GCC 12 reports the deliberately undefined pass-through operand inside its
// own _mm512_max_ps as maybe uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace torvex::blas_backend {

namespace {

#define TORVEX_AVX512 \
  __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma")))
#define TORVEX_AVX2 __attribute__((target("avx2,fma")))

// Register tiles: rows × panels of accumulators. AVX-512 holds 6 × 4 (24 of
// its 32 registers, 64 columns per pass over k); AVX2 6 × 1 panel (12 of 16
// registers: a panel is two registers there).
constexpr int kTileRows = 6;
constexpr int kAvx512Panels = 4;

// The bias of one panel, zero padded; null when there is none.
const float* PanelBias(const float* bias, int column, int width,
                       float (&buffer)[kPanelWidth]) {
  if (!bias) return nullptr;
  if (width == kPanelWidth) return bias + column;
  std::fill(buffer, buffer + kPanelWidth, 0.0f);
  std::copy(bias + column, bias + column + width, buffer);
  return buffer;
}

// Stores the first `width` of 16 values.
void StorePartial(const float (&values)[kPanelWidth], int width, float* c) {
  std::copy(values, values + width, c);
}

// --- AVX-512 ----------------------------------------------------------------

template <int R, int P>
TORVEX_AVX512 void TileAvx512(const float* a, int lda, int k, const float* b,
                              size_t panel_stride, const float* bias,
                              int column, int columns, bool relu, float* c,
                              int ldc) {
  __m512 acc[R][P];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) acc[r][p] = _mm512_setzero_ps();
  }
  for (int kk = 0; kk < k; ++kk) {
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
  }
#pragma GCC unroll 4
  for (int p = 0; p < P; ++p) {
    const int col = column + p * kPanelWidth;
    const int width = std::min(kPanelWidth, columns - col);
    const __mmask16 mask = static_cast<__mmask16>((1u << width) - 1);
    const __m512 bias_vector =
        bias ? _mm512_maskz_loadu_ps(mask, bias + col) : _mm512_setzero_ps();
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      __m512 v = _mm512_add_ps(acc[r][p], bias_vector);
      if (relu) v = _mm512_max_ps(v, _mm512_setzero_ps());
      _mm512_mask_storeu_ps(c + r * ldc + col, mask, v);
    }
  }
}

using TileFunction = void (*)(const float*, int, int, const float*, size_t,
                              const float*, int, int, bool, float*, int);

template <int R, int... P>
constexpr std::array<TileFunction, sizeof...(P)> Avx512Row(
    std::integer_sequence<int, P...>) {
  return {&TileAvx512<R, P + 1>...};
}

template <int... R>
constexpr std::array<std::array<TileFunction, kAvx512Panels>, sizeof...(R)>
Avx512Table(std::integer_sequence<int, R...>) {
  return {
      Avx512Row<R + 1>(std::make_integer_sequence<int, kAvx512Panels>())...};
}

constexpr auto kAvx512Tiles =
    Avx512Table(std::make_integer_sequence<int, kTileRows>());

TORVEX_AVX512 void MultiplyAvx512(const float* a, int m, int lda,
                                  const PackedMatrix& b, const float* bias,
                                  bool relu, float* c, int ldc) {
  const int panels = (b.columns + kPanelWidth - 1) / kPanelWidth;
  const size_t panel_stride = static_cast<size_t>(b.rows) * kPanelWidth;
  for (int p0 = 0; p0 < panels; p0 += kAvx512Panels) {
    const int group = std::min(kAvx512Panels, panels - p0);
    const float* panel = b.panels.data() + p0 * panel_stride;
    for (int r0 = 0; r0 < m; r0 += kTileRows) {
      const int rows = std::min(kTileRows, m - r0);
      kAvx512Tiles[rows - 1][group - 1](a + static_cast<size_t>(r0) * lda, lda,
                                        b.rows, panel, panel_stride, bias,
                                        p0 * kPanelWidth, b.columns, relu,
                                        c + static_cast<size_t>(r0) * ldc, ldc);
    }
  }
}

// --- AVX2 -------------------------------------------------------------------

template <int R>
TORVEX_AVX2 void TileAvx2(const float* a, int lda, int k, const float* b,
                          const float* bias, int width, bool relu, float* c,
                          int ldc) {
  __m256 lo[R], hi[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) lo[r] = hi[r] = _mm256_setzero_ps();
  for (int kk = 0; kk < k; ++kk) {
    const __m256 w0 = _mm256_load_ps(b + kk * kPanelWidth);
    const __m256 w1 = _mm256_load_ps(b + kk * kPanelWidth + 8);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256 x = _mm256_broadcast_ss(a + r * lda + kk);
      lo[r] = _mm256_fmadd_ps(x, w0, lo[r]);
      hi[r] = _mm256_fmadd_ps(x, w1, hi[r]);
    }
  }
  const __m256 b0 = bias ? _mm256_loadu_ps(bias) : _mm256_setzero_ps();
  const __m256 b1 = bias ? _mm256_loadu_ps(bias + 8) : _mm256_setzero_ps();
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    __m256 v0 = _mm256_add_ps(lo[r], b0), v1 = _mm256_add_ps(hi[r], b1);
    if (relu) {
      v0 = _mm256_max_ps(v0, _mm256_setzero_ps());
      v1 = _mm256_max_ps(v1, _mm256_setzero_ps());
    }
    if (width == kPanelWidth) {
      _mm256_storeu_ps(c + r * ldc, v0);
      _mm256_storeu_ps(c + r * ldc + 8, v1);
    } else {
      float values[kPanelWidth];
      _mm256_storeu_ps(values, v0);
      _mm256_storeu_ps(values + 8, v1);
      StorePartial(values, width, c + r * ldc);
    }
  }
}

using Avx2Tile = void (*)(const float*, int, int, const float*, const float*,
                          int, bool, float*, int);
constexpr Avx2Tile kAvx2Tiles[kTileRows] = {&TileAvx2<1>, &TileAvx2<2>,
                                            &TileAvx2<3>, &TileAvx2<4>,
                                            &TileAvx2<5>, &TileAvx2<6>};

TORVEX_AVX2 void MultiplyAvx2(const float* a, int m, int lda,
                              const PackedMatrix& b, const float* bias,
                              bool relu, float* c, int ldc) {
  const int panels = (b.columns + kPanelWidth - 1) / kPanelWidth;
  const size_t panel_stride = static_cast<size_t>(b.rows) * kPanelWidth;
  for (int p = 0; p < panels; ++p) {
    const int column = p * kPanelWidth;
    const int width = std::min(kPanelWidth, b.columns - column);
    float bias_buffer[kPanelWidth];
    const float* panel_bias = PanelBias(bias, column, width, bias_buffer);
    const float* panel = b.panels.data() + p * panel_stride;
    for (int r0 = 0; r0 < m; r0 += kTileRows) {
      const int rows = std::min(kTileRows, m - r0);
      kAvx2Tiles[rows - 1](a + static_cast<size_t>(r0) * lda, lda, b.rows,
                           panel, panel_bias, width, relu,
                           c + static_cast<size_t>(r0) * ldc + column, ldc);
    }
  }
}

// --- Generic: OpenBLAS on each panel ----------------------------------------

void MultiplyGeneric(const float* a, int m, int lda, const PackedMatrix& b,
                     const float* bias, bool relu, float* c, int ldc) {
  const auto sgemm = OpenBlas().sgemm;
  const int panels = (b.columns + kPanelWidth - 1) / kPanelWidth;
  const size_t panel_stride = static_cast<size_t>(b.rows) * kPanelWidth;
  for (int p = 0; p < panels; ++p) {
    const int column = p * kPanelWidth;
    const int width = std::min(kPanelWidth, b.columns - column);
    sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, width, b.rows, 1.0f, a,
          lda, b.panels.data() + p * panel_stride, kPanelWidth, 0.0f,
          c + column, ldc);
    for (int r = 0; r < m; ++r) {
      float* row = c + static_cast<size_t>(r) * ldc + column;
      for (int j = 0; j < width; ++j) {
        float value = row[j] + (bias ? bias[column + j] : 0.0f);
        row[j] = relu ? std::max(value, 0.0f) : value;
      }
    }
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
  if (b.is_bf16()) return MultiplyBf16(a, m, lda, b, bias, relu, c, ldc);
  switch (isa) {
    case KernelIsa::kAvx512:
      return MultiplyAvx512(a, m, lda, b, bias, relu, c, ldc);
    case KernelIsa::kAvx2:
      return MultiplyAvx2(a, m, lda, b, bias, relu, c, ldc);
    case KernelIsa::kGeneric:
      return MultiplyGeneric(a, m, lda, b, bias, relu, c, ldc);
  }
}

}  // namespace torvex::blas_backend
