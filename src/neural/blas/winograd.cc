#include "neural/blas/winograd.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "neural/blas/bf16_product.h"
#include "neural/blas/lanes.h"

// The lane vectors below only pass between always-inlined functions of one
// target, so the calling-convention note GCC gives for them does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace torvex::blas_backend {

namespace {

constexpr int kSquares = 64;
constexpr int kBoardSide = 8;
constexpr int kOutputTile = 4;
// Channels per vector step: one AVX2 register (8) or one AVX-512 register
// (16); a remainder is done one channel at a time.
constexpr int kAvx2Lanes = 8;
constexpr int kAvx512Lanes = 16;

[[gnu::always_inline]] inline float Relu(float v) { return std::max(v, 0.0f); }
template <typename T>
[[gnu::always_inline]] inline T Relu(T v) {
  const T zero = {};
  return v > zero ? v : zero;
}

// Stores the transformed values as float32, or as bfloat16 for the bf16
// products. Vectors of lanes are converted by the processor's own
// instruction (round to nearest, ties to even, denormals to zero, NaN kept
// quiet: the rounding of RoundToBf16); the instruction is written as
// assembly because the intrinsic cannot be inlined into these target-neutral
// templates. Only InputTransformBf16Avx512 stores bfloat16, and it runs only
// where the processor has AVX-512 BF16.
template <typename T>
[[gnu::always_inline]] inline void StoreTransformed(float* p, T v) {
  StoreLanes<T>(p, v);
}
template <typename T>
[[gnu::always_inline]] inline void StoreTransformed(uint16_t* p, T v) {
  if constexpr (std::is_same_v<T, float>) {
    *p = RoundToBf16(v);
  } else {
    typedef uint16_t Halves __attribute__((vector_size(sizeof(T) / 2)));
    Halves halves;
    asm("vcvtneps2bf16 %1, %0" : "=v"(halves) : "v"(v));
    __builtin_memcpy(p, &halves, sizeof halves);
  }
}

// V = B^T d B, with
//   B^T = [4  0 -5  0 1 0; 0 -4 -4  1 1 0; 0  4 -4 -1 1 0;
//          0 -2 -1  2 1 0; 0  2 -1 -2 1 0; 0  4  0 -5 0 1],
// for the channels [c, c + lanes of T) of the tile whose output corner is
// (kRow0, kCol0); which of its 36 inputs lie off the board is known at
// compile time. `board` is the position's first square; `out` the tile's
// row in V[0]. The columns of d are loaded and transformed one at a time
// and each row of V is stored as soon as it is made, so few values are live
// at once, and the 36 stores walk one pointer by the element stride.
template <typename T, int kRow0, int kCol0, typename Out>
[[gnu::always_inline]] inline void InputTileChannels(const float* board,
                                                     int channels, int c,
                                                     size_t element_stride,
                                                     Out* out) {
  T t[kWinogradTile][kWinogradTile];  // B^T d
#pragma GCC unroll 6
  for (int j = 0; j < kWinogradTile; ++j) {
    const int col = kCol0 + j - 1;
    T d[kWinogradTile];
#pragma GCC unroll 6
    for (int i = 0; i < kWinogradTile; ++i) {
      const int row = kRow0 + i - 1;
      if (row >= 0 && row < kBoardSide && col >= 0 && col < kBoardSide) {
        d[i] = LoadLanes<T>(board + (row * kBoardSide + col) * channels + c);
      } else {
        d[i] = T{};
      }
    }
    t[0][j] = 4.0f * d[0] - 5.0f * d[2] + d[4];
    t[1][j] = -4.0f * (d[1] + d[2]) + d[3] + d[4];
    t[2][j] = 4.0f * (d[1] - d[2]) - d[3] + d[4];
    t[3][j] = 2.0f * (d[3] - d[1]) - d[2] + d[4];
    t[4][j] = 2.0f * (d[1] - d[3]) - d[2] + d[4];
    t[5][j] = 4.0f * d[1] - 5.0f * d[3] + d[5];
  }
  Out* p = out + c;
#pragma GCC unroll 6
  for (int i = 0; i < kWinogradTile; ++i) {
    const T t0 = t[i][0], t1 = t[i][1], t2 = t[i][2];
    const T t3 = t[i][3], t4 = t[i][4], t5 = t[i][5];
    const T v[kWinogradTile] = {4.0f * t0 - 5.0f * t2 + t4,
                                -4.0f * (t1 + t2) + t3 + t4,
                                4.0f * (t1 - t2) - t3 + t4,
                                2.0f * (t3 - t1) - t2 + t4,
                                2.0f * (t1 - t3) - t2 + t4,
                                4.0f * t1 - 5.0f * t3 + t5};
#pragma GCC unroll 6
    for (int j = 0; j < kWinogradTile; ++j) {
      StoreTransformed<T>(p, v[j]);
      p += element_stride;
    }
  }
}

// Y = A^T m A, with
//   A^T = [1 1 1 1 1 0; 0 1 -1 2 -2 0; 0 1 1 4 4 0; 0 1 -1 8 -8 1],
// for the channels [c, c + lanes of T) of the tile whose output corner is
// (kRow0, kCol0), plus the bias, the skip and the ReLU. `in` is the tile's
// row in M[0]. The rows of m are read in memory order (one pointer walked
// by the element stride) and reduced to m A at once; each row of Y is then
// finished and stored.
template <typename T, int kRow0, int kCol0, bool kSkip, bool kRelu>
[[gnu::always_inline]] inline void OutputTileChannels(
    const float* in, size_t element_stride, int channels, int c,
    const float* biases, const float* skip, float* board) {
  T t[kWinogradTile][kOutputTile];  // m A
  const float* p = in + c;
#pragma GCC unroll 6
  for (int i = 0; i < kWinogradTile; ++i) {
    T m[kWinogradTile];
#pragma GCC unroll 6
    for (int j = 0; j < kWinogradTile; ++j) {
      m[j] = LoadLanes<T>(p);
      p += element_stride;
    }
    const T sum12 = m[1] + m[2], diff12 = m[1] - m[2];
    const T sum34 = m[3] + m[4], diff34 = m[3] - m[4];
    t[i][0] = m[0] + sum12 + sum34;
    t[i][1] = diff12 + 2.0f * diff34;
    t[i][2] = sum12 + 4.0f * sum34;
    t[i][3] = diff12 + 8.0f * diff34 + m[5];
  }
  const T bias = biases ? LoadLanes<T>(biases + c) : T{};
#pragma GCC unroll 4
  for (int s = 0; s < kOutputTile; ++s) {
    const T sum12 = t[1][s] + t[2][s], diff12 = t[1][s] - t[2][s];
    const T sum34 = t[3][s] + t[4][s], diff34 = t[3][s] - t[4][s];
    const T y[kOutputTile] = {t[0][s] + sum12 + sum34,
                              diff12 + 2.0f * diff34,
                              sum12 + 4.0f * sum34,
                              diff12 + 8.0f * diff34 + t[5][s]};
#pragma GCC unroll 4
    for (int r = 0; r < kOutputTile; ++r) {
      const size_t at =
          static_cast<size_t>((kRow0 + r) * kBoardSide + kCol0 + s) * channels +
          c;
      T value = y[r] + bias;
      if constexpr (kSkip) value += LoadLanes<T>(skip + at);
      if constexpr (kRelu) value = Relu(value);
      StoreLanes<T>(board + at, value);
    }
  }
}

}  // namespace

size_t WinogradElementStride(int positions, int channels) {
  // Without the padding, strides of a multiple of 4 KiB would send the 36
  // values of a tile to one cache set (more than its ways) in both
  // transforms.
  constexpr size_t kPadding = 16;
  return static_cast<size_t>(positions) * kTilesPerBoard * channels + kPadding;
}

std::vector<float> WinogradFilterTransform(const std::vector<float>& weights,
                                           int outputs, int inputs) {
  static constexpr double G[kWinogradTile][3] = {{1.0 / 4, 0, 0},
                                                 {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                                                 {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                                                 {1.0 / 24, 1.0 / 12, 1.0 / 6},
                                                 {1.0 / 24, -1.0 / 12, 1.0 / 6},
                                                 {0, 0, 1}};
  const size_t pairs = static_cast<size_t>(outputs) * inputs;
  std::vector<float> transformed(kWinogradElements * pairs);
  for (int o = 0; o < outputs; ++o) {
    for (int i = 0; i < inputs; ++i) {
      const float* g =
          weights.data() + (static_cast<size_t>(o) * inputs + i) * 9;
      double gg[kWinogradTile][3];  // G · g
      for (int a = 0; a < kWinogradTile; ++a) {
        for (int b = 0; b < 3; ++b) {
          gg[a][b] = G[a][0] * g[0 * 3 + b] + G[a][1] * g[1 * 3 + b] +
                     G[a][2] * g[2 * 3 + b];
        }
      }
      for (int a = 0; a < kWinogradTile; ++a) {
        for (int b = 0; b < kWinogradTile; ++b) {
          const double u =
              gg[a][0] * G[b][0] + gg[a][1] * G[b][1] + gg[a][2] * G[b][2];
          transformed[(a * kWinogradTile + b) * pairs +
                      static_cast<size_t>(i) * outputs + o] =
              static_cast<float>(u);
        }
      }
    }
  }
  return transformed;
}

namespace {

// All channels of the tile at (kRow0, kCol0): in vectors of T, then of 8
// lanes when T is wider, then one at a time.
template <typename T, int kRow0, int kCol0, typename Out>
[[gnu::always_inline]] inline void InputTile(const float* board, int channels,
                                             size_t element_stride, Out* out) {
  int c = 0;
  for (; c + static_cast<int>(sizeof(T) / sizeof(float)) <= channels;
       c += sizeof(T) / sizeof(float)) {
    InputTileChannels<T, kRow0, kCol0>(board, channels, c, element_stride, out);
  }
  if constexpr (sizeof(T) > sizeof(Lanes8)) {
    for (; c + kAvx2Lanes <= channels; c += kAvx2Lanes) {
      InputTileChannels<Lanes8, kRow0, kCol0>(board, channels, c,
                                              element_stride, out);
    }
  }
  for (; c < channels; ++c) {
    InputTileChannels<float, kRow0, kCol0>(board, channels, c, element_stride,
                                           out);
  }
}

template <typename T, typename Out>
[[gnu::always_inline]] inline void InputTransformPositions(
    const float* input, int positions, int channels, int position_begin,
    int position_end, Out* transformed) {
  const size_t element_stride = WinogradElementStride(positions, channels);
  for (int n = position_begin; n < position_end; ++n) {
    const float* board = input + static_cast<size_t>(n) * kSquares * channels;
    Out* out = transformed + static_cast<size_t>(n) * kTilesPerBoard * channels;
    // Quadrant q = tile row × 2 + tile column.
    InputTile<T, 0, 0>(board, channels, element_stride, out);
    InputTile<T, 0, kOutputTile>(board, channels, element_stride,
                                 out + channels);
    InputTile<T, kOutputTile, 0>(board, channels, element_stride,
                                 out + 2 * channels);
    InputTile<T, kOutputTile, kOutputTile>(board, channels, element_stride,
                                           out + 3 * channels);
  }
}

// The same loops compiled for each kernel family, chosen at run time (an
// ifunc would be resolved before sanitizer runtimes start).
[[gnu::target("avx512f,avx512vl,avx2,fma")]] void InputTransformAvx512(
    const float* input, int positions, int channels, int position_begin,
    int position_end, float* transformed) {
  InputTransformPositions<Lanes16>(input, positions, channels, position_begin,
                                   position_end, transformed);
}

[[gnu::target("avx2,fma")]] void InputTransformAvx2(const float* input,
                                                    int positions, int channels,
                                                    int position_begin,
                                                    int position_end,
                                                    float* transformed) {
  InputTransformPositions<Lanes8>(input, positions, channels, position_begin,
                                  position_end, transformed);
}

[[gnu::target("avx512f,avx512vl,avx512bw,avx512bf16,avx2,fma")]] void
InputTransformBf16Avx512(const float* input, int positions, int channels,
                         int position_begin, int position_end,
                         uint16_t* transformed) {
  InputTransformPositions<Lanes16>(input, positions, channels, position_begin,
                                   position_end, transformed);
}

void InputTransformGeneric(const float* input, int positions, int channels,
                           int position_begin, int position_end,
                           float* transformed) {
  InputTransformPositions<Lanes8>(input, positions, channels, position_begin,
                                  position_end, transformed);
}

}  // namespace

void WinogradInputTransform(KernelIsa isa, const float* input, int positions,
                            int channels, int position_begin, int position_end,
                            float* transformed) {
  switch (isa) {
    case KernelIsa::kAvx512:
      return InputTransformAvx512(input, positions, channels, position_begin,
                                  position_end, transformed);
    case KernelIsa::kAvx2:
      return InputTransformAvx2(input, positions, channels, position_begin,
                                position_end, transformed);
    case KernelIsa::kGeneric:
      return InputTransformGeneric(input, positions, channels, position_begin,
                                   position_end, transformed);
  }
}

void WinogradInputTransformBf16(const float* input, int positions, int channels,
                                int position_begin, int position_end,
                                uint16_t* transformed) {
  InputTransformBf16Avx512(input, positions, channels, position_begin,
                           position_end, transformed);
}

namespace {

template <typename T, int kRow0, int kCol0, bool kSkip, bool kRelu>
[[gnu::always_inline]] inline void OutputTile(const float* in,
                                              size_t element_stride,
                                              int channels, const float* biases,
                                              const float* skip, float* board) {
  int c = 0;
  for (; c + static_cast<int>(sizeof(T) / sizeof(float)) <= channels;
       c += sizeof(T) / sizeof(float)) {
    OutputTileChannels<T, kRow0, kCol0, kSkip, kRelu>(
        in, element_stride, channels, c, biases, skip, board);
  }
  if constexpr (sizeof(T) > sizeof(Lanes8)) {
    for (; c + kAvx2Lanes <= channels; c += kAvx2Lanes) {
      OutputTileChannels<Lanes8, kRow0, kCol0, kSkip, kRelu>(
          in, element_stride, channels, c, biases, skip, board);
    }
  }
  for (; c < channels; ++c) {
    OutputTileChannels<float, kRow0, kCol0, kSkip, kRelu>(
        in, element_stride, channels, c, biases, skip, board);
  }
}

template <typename T, bool kSkip, bool kRelu>
[[gnu::always_inline]] inline void OutputTransformPositions(
    const float* transformed, int positions, int channels, int position_begin,
    int position_end, const float* biases, const float* skip, float* output) {
  const size_t element_stride = WinogradElementStride(positions, channels);
  for (int n = position_begin; n < position_end; ++n) {
    const size_t board = static_cast<size_t>(n) * kSquares * channels;
    const float* in =
        transformed + static_cast<size_t>(n) * kTilesPerBoard * channels;
    const float* skip_board = kSkip ? skip + board : nullptr;
    float* out = output + board;
    OutputTile<T, 0, 0, kSkip, kRelu>(in, element_stride, channels, biases,
                                      skip_board, out);
    OutputTile<T, 0, kOutputTile, kSkip, kRelu>(
        in + channels, element_stride, channels, biases, skip_board, out);
    OutputTile<T, kOutputTile, 0, kSkip, kRelu>(
        in + 2 * channels, element_stride, channels, biases, skip_board, out);
    OutputTile<T, kOutputTile, kOutputTile, kSkip, kRelu>(
        in + 3 * channels, element_stride, channels, biases, skip_board, out);
  }
}

}  // namespace

namespace {

template <typename T>
[[gnu::always_inline]] inline void OutputTransformAny(
    const float* transformed, int positions, int channels, int position_begin,
    int position_end, const float* biases, const float* skip, bool relu,
    float* output) {
  // One instance per epilogue keeps the per-value tests out of the loops.
  const int epilogue = (skip ? 2 : 0) + (relu ? 1 : 0);
  switch (epilogue) {
    case 0:
      return OutputTransformPositions<T, false, false>(
          transformed, positions, channels, position_begin, position_end,
          biases, skip, output);
    case 1:
      return OutputTransformPositions<T, false, true>(
          transformed, positions, channels, position_begin, position_end,
          biases, skip, output);
    case 2:
      return OutputTransformPositions<T, true, false>(
          transformed, positions, channels, position_begin, position_end,
          biases, skip, output);
    default:
      return OutputTransformPositions<T, true, true>(
          transformed, positions, channels, position_begin, position_end,
          biases, skip, output);
  }
}

[[gnu::target("avx512f,avx512vl,avx2,fma")]] void OutputTransformAvx512(
    const float* transformed, int positions, int channels, int position_begin,
    int position_end, const float* biases, const float* skip, bool relu,
    float* output) {
  OutputTransformAny<Lanes16>(transformed, positions, channels, position_begin,
                              position_end, biases, skip, relu, output);
}

[[gnu::target("avx2,fma")]] void OutputTransformAvx2(
    const float* transformed, int positions, int channels, int position_begin,
    int position_end, const float* biases, const float* skip, bool relu,
    float* output) {
  OutputTransformAny<Lanes8>(transformed, positions, channels, position_begin,
                             position_end, biases, skip, relu, output);
}

void OutputTransformGeneric(const float* transformed, int positions,
                            int channels, int position_begin, int position_end,
                            const float* biases, const float* skip, bool relu,
                            float* output) {
  OutputTransformAny<Lanes8>(transformed, positions, channels, position_begin,
                             position_end, biases, skip, relu, output);
}

}  // namespace

void WinogradOutputTransform(KernelIsa isa, const float* transformed,
                             int positions, int channels, int position_begin,
                             int position_end, const float* biases,
                             const float* skip, bool relu, float* output) {
  switch (isa) {
    case KernelIsa::kAvx512:
      return OutputTransformAvx512(transformed, positions, channels,
                                   position_begin, position_end, biases, skip,
                                   relu, output);
    case KernelIsa::kAvx2:
      return OutputTransformAvx2(transformed, positions, channels,
                                 position_begin, position_end, biases, skip,
                                 relu, output);
    case KernelIsa::kGeneric:
      return OutputTransformGeneric(transformed, positions, channels,
                                    position_begin, position_end, biases, skip,
                                    relu, output);
  }
}

}  // namespace torvex::blas_backend
