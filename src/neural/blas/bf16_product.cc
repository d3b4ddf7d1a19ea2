/*
 * Multiplies matrices held in bfloat16 while summing in float32, and prepares both operands for
 * it. ConvertToBf16 repacks the right operand once into panels of row pairs, and has to run before
 * either product because the kernels read only bf16_panels. The left operand is converted on each
 * call into per-thread scratch by MultiplyBf16, or arrives already converted through
 * MultiplyBf16Rows. Both paths meet in MultiplyConverted, which cuts the output into tiles and
 * picks a TileBf16 instance for each from kTiles. Bf16ProductLayers decides which layers of a
 * network take this route.
 */
#include "neural/blas/bf16_product.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

#include "neural/blas/tile_table.h"

// GCC 12 reports the deliberately undefined pass-through operand inside its
// own _mm512_max_ps as maybe uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace torvex::blas_backend {

namespace {

#define TORVEX_BF16                                           \
  __attribute__((                                             \
      target("avx512f,avx512vl,avx512bw,avx512dq,avx512bf16," \
             "avx2,fma")))

// Register tiles as in the float32 kernels: 6 rows × 4 panels of float32
// accumulators (24 of the 32 registers), 64 columns per pass over k. Each
// step over k now covers a pair of rows of B, twice the multiply-adds per
// instruction and half the weight bytes.
constexpr int kTileRows = 6;
constexpr int kTilePanels = 4;
// bfloat16 values in one panel row pair: 16 columns × 2 rows.
constexpr int kPairWidth = 2 * kPanelWidth;

// Out-of-range counts are clamped because callers pass them on purpose: a row of 5 values asks for
// 5 lanes (0x1F) in its low half and 5 - 16 = -11 lanes (none) in its high half.
__mmask16 FirstLanes16(int count) {
  if (count <= 0) return 0;
  if (count >= 16) return 0xFFFF;
  return static_cast<__mmask16>((1u << count) - 1);
}

__mmask32 FirstLanes32(int count) {
  if (count <= 0) return 0;
  if (count >= 32) return 0xFFFFFFFFu;
  return static_cast<__mmask32>((1u << count) - 1);
}

// R and P are template arguments so that the inner loops unroll fully and the accumulators can
// stay in registers. `columns` is the width of the whole product, not of the tile, and `bias` and
// `c` point at column 0; only `b` is already advanced to the tile's first panel.
template <int R, int P>
TORVEX_BF16 void TileBf16(const uint16_t* a, int lda, int pairs,
                          const uint16_t* b, size_t panel_stride,
                          const float* bias, int column, int columns, bool relu,
                          float* c, int ldc) {
  __m512 acc[R][P];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) acc[r][p] = _mm512_setzero_ps();
  }
  for (int kk = 0; kk < pairs; ++kk) {
    __m512bh w[P];
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) {
      // This load requires 64-byte alignment. One row pair is 32 values of 2 bytes, and
      // panel_stride is a multiple of that, so each address is aligned as long as the panel
      // buffer's start is.
      w[p] =
          (__m512bh)_mm512_load_si512(b + p * panel_stride + kk * kPairWidth);
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      int32_t pair;
      // Two neighbouring values of A travel as one 32-bit unit, so that after the broadcast each
      // lane multiplies them with its column's two rows of B. With an odd number of rows in B the
      // last pair reads one value past them, which is why rows of A are padded to even length.
      std::memcpy(&pair, a + static_cast<size_t>(r) * lda + 2 * kk,
                  sizeof pair);
      const __m512bh x = (__m512bh)_mm512_set1_epi32(pair);
#pragma GCC unroll 4
      for (int p = 0; p < P; ++p) {
        acc[r][p] = _mm512_dpbf16_ps(acc[r][p], x, w[p]);
      }
    }
  }
#pragma GCC unroll 4
  for (int p = 0; p < P; ++p) {
    const int col = column + p * kPanelWidth;
    // Only the last panel can be partial: with 70 columns, the panel at column 64 gets 6 lanes
    // (0x3F). The mask keeps both the bias load and the store inside the row.
    const __mmask16 mask = FirstLanes16(columns - col);
    const __m512 bias_vector =
        bias ? _mm512_maskz_loadu_ps(mask, bias + col) : _mm512_setzero_ps();
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      __m512 v = _mm512_add_ps(acc[r][p], bias_vector);
      if (relu) v = _mm512_max_ps(v, _mm512_setzero_ps());
      _mm512_mask_storeu_ps(c + static_cast<size_t>(r) * ldc + col, mask, v);
    }
  }
}

using TileFunction = void (*)(const uint16_t*, int, int, const uint16_t*,
                              size_t, const float*, int, int, bool, float*,
                              int);

constexpr auto kTiles = MakeTileTable<kTileRows, kTilePanels>(
    []<int R, int P>() -> TileFunction { return &TileBf16<R, P>; });

TORVEX_BF16 void ConvertRowsAvx512(const float* a, int m, int lda, int k,
                                   uint16_t* out) {
  const int row = (k + 1) & ~1;
  for (int r = 0; r < m; ++r) {
    const float* source = a + static_cast<size_t>(r) * lda;
    uint16_t* target = out + static_cast<size_t>(r) * row;
    for (int c = 0; c < row; c += kPairWidth) {
      // Lanes past k load as zero, so an odd k gets its zero padding here.
      const __m512 low = _mm512_maskz_loadu_ps(FirstLanes16(k - c), source + c);
      const __m512 high = _mm512_maskz_loadu_ps(FirstLanes16(k - c - 16),
                                                source + c + kPanelWidth);
      // The second argument fills the lower half of the result, so passing high before low keeps
      // the columns in order.
      const __m512bh packed = _mm512_cvtne2ps_pbh(high, low);
      // The store mask counts up to the padded length, not k, so the zero after an odd row is
      // really written. The scratch buffer is reused and may hold an older value there.
      _mm512_mask_storeu_epi16(target + c, FirstLanes32(row - c),
                               (__m512i)packed);
    }
  }
}

// Panel groups form the outer loop, so all rows of A pass over one group of B before the next is
// touched. For 100 columns and 8 rows there are 7 panels in groups of 4 and 3, each computed as
// tiles of 6 and 2 rows.
TORVEX_BF16 void MultiplyConverted(const uint16_t* a, int m, int lda,
                                   const PackedMatrix& b, const float* bias,
                                   bool relu, float* c, int ldc) {
  const int panels = (b.columns + kPanelWidth - 1) / kPanelWidth;
  const int pairs = (b.rows + 1) / 2;
  const size_t panel_stride = static_cast<size_t>(pairs) * kPairWidth;
  for (int p0 = 0; p0 < panels; p0 += kTilePanels) {
    const int group = std::min(kTilePanels, panels - p0);
    const uint16_t* panel = b.bf16_panels.data() + p0 * panel_stride;
    for (int r0 = 0; r0 < m; r0 += kTileRows) {
      const int rows = std::min(kTileRows, m - r0);
      kTiles[rows - 1][group - 1](a + static_cast<size_t>(r0) * lda, lda, pairs,
                                  panel, panel_stride, bias, p0 * kPanelWidth,
                                  b.columns, relu,
                                  c + static_cast<size_t>(r0) * ldc, ldc);
    }
  }
}

}  // namespace

const char* PrecisionName(Precision precision) {
  return precision == Precision::kBf16 ? "bf16" : "fp32";
}

bool Bf16Supported() {
  return KernelIsaSupported(KernelIsa::kAvx512) &&
         __builtin_cpu_supports("avx512bf16");
}

uint16_t RoundToBf16(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if ((bits & 0x7FFFFFFFu) > 0x7F800000u) {
    // Setting the top mantissa bit keeps a NaN whose payload sits only in the dropped half from
    // turning into infinity: 0x7F800001 would shift to 0x7F80, but becomes 0x7FC0.
    return static_cast<uint16_t>((bits >> 16) | 0x0040u);  // Quiet NaN.
  }
  // The conversion instruction treats denormal inputs as zero; weights are
  // rounded the same way as activations.
  if ((bits & 0x7F800000u) == 0)
    return static_cast<uint16_t>(bits >> 16 & 0x8000u);
  // Adds just under half a unit, plus one if the last kept bit is odd, so ties go to even:
  // 0x3F808000 gives 0x3F80 and 0x3F818000 gives 0x3F82. A carry may run into the exponent, which
  // takes the largest finite floats to infinity; infinity itself is unchanged.
  bits += 0x7FFFu + ((bits >> 16) & 1u);
  return static_cast<uint16_t>(bits >> 16);
}

float Bf16ToFloat(uint16_t value) {
  const uint32_t bits = static_cast<uint32_t>(value) << 16;
  float result;
  std::memcpy(&result, &bits, sizeof result);
  return result;
}

void ConvertToBf16(PackedMatrix* matrix) {
  const int rows = matrix->rows;
  const int panels = (matrix->columns + kPanelWidth - 1) / kPanelWidth;
  const int pairs = (rows + 1) / 2;
  // The zero fill provides the missing second row of the last pair when the row count is odd.
  AlignedBf16 converted(static_cast<size_t>(panels) * pairs * kPairWidth, 0);
  for (int p = 0; p < panels; ++p) {
    for (int r = 0; r < rows; ++r) {
      const float* in = matrix->panels.data() +
                        (static_cast<size_t>(p) * rows + r) * kPanelWidth;
      // Row r goes to pair r / 2, and its parity selects the slot within each column's pair. Row
      // 5, column 3 of panel 0 lands at 2 * 32 + 1 + 2 * 3 = 71.
      uint16_t* out = converted.data() +
                      (static_cast<size_t>(p) * pairs + r / 2) * kPairWidth +
                      r % 2;
      for (int j = 0; j < kPanelWidth; ++j) out[2 * j] = RoundToBf16(in[j]);
    }
  }
  matrix->bf16_panels = std::move(converted);
  // Swapping with an empty temporary releases the memory. The float32 values are gone afterwards,
  // so a matrix can be converted only once.
  AlignedFloats().swap(matrix->panels);
}

void ConvertRowsToBf16(const float* a, int m, int lda, int k, uint16_t* out) {
  ConvertRowsAvx512(a, m, lda, k, out);
}

void MultiplyBf16(const float* a, int m, int lda, const PackedMatrix& b,
                  const float* bias, bool relu, float* c, int ldc) {
  if (m <= 0 || b.columns <= 0) return;
  // A in bfloat16, rows padded to even length. Per thread, so that several
  // computations can multiply at once; it only grows, so steady batches do
  // not allocate.
  thread_local AlignedBf16 converted;
  const int row = (b.rows + 1) & ~1;
  const size_t size = static_cast<size_t>(m) * row;
  if (converted.size() < size) converted.resize(size);
  ConvertRowsToBf16(a, m, lda, b.rows, converted.data());
  MultiplyConverted(converted.data(), m, row, b, bias, relu, c, ldc);
}

void MultiplyBf16Rows(const uint16_t* a, int m, int lda, const PackedMatrix& b,
                      const float* bias, bool relu, float* c, int ldc) {
  if (m <= 0 || b.columns <= 0) return;
  MultiplyConverted(a, m, lda, b, bias, relu, c, ldc);
}

std::vector<bool> Bf16ProductLayers(const NetworkGraph& graph) {
  std::vector<bool> bf16(graph.layers.size());
  for (size_t i = 0; i < graph.layers.size(); ++i) {
    const LayerKind kind = graph.layers[i].kind;
    bf16[i] =
        kind == LayerKind::kConvolution || kind == LayerKind::kFullyConnected;
  }
  // The value head is a chain from the tower's output to the value layer.
  for (int i = graph.value_output;
       i != kNetworkInput && i != graph.tower_output;
       i = graph.layers[i].input) {
    // The tower's output layer keeps its flag, because the walk stops before clearing it.
    bf16[i] = false;
  }
  return bf16;
}

}  // namespace torvex::blas_backend
