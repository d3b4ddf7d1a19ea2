#include "neural/blas/winograd.h"

#include <algorithm>
#include <cstddef>

namespace torvex::blas_backend {

namespace {

constexpr int kSquares = 64;
constexpr int kBoardSide = 8;
constexpr int kOutputTile = 4;
// Channels per vector step: one AVX2 register (8) or one AVX-512 register
// (16); a remainder is done one channel at a time.
constexpr int kAvx2Lanes = 8;
constexpr int kAvx512Lanes = 16;

// V = B^T d B for L channels (lanes innermost, one vector each), with
//   B^T = [4  0 -5  0 1 0; 0 -4 -4  1 1 0; 0  4 -4 -1 1 0;
//          0 -2 -1  2 1 0; 0  2 -1 -2 1 0; 0  4  0 -5 0 1].
template <int L>
[[gnu::always_inline]] inline void InputTileTransform(
    const float (&d)[kWinogradTile][kWinogradTile][L],
    float (&v)[kWinogradTile][kWinogradTile][L]) {
  float t[kWinogradTile][kWinogradTile][L];
  for (int j = 0; j < kWinogradTile; ++j) {
    for (int l = 0; l < L; ++l) {
      const float d0 = d[0][j][l], d1 = d[1][j][l], d2 = d[2][j][l];
      const float d3 = d[3][j][l], d4 = d[4][j][l], d5 = d[5][j][l];
      t[0][j][l] = 4 * d0 - 5 * d2 + d4;
      t[1][j][l] = -4 * (d1 + d2) + d3 + d4;
      t[2][j][l] = 4 * (d1 - d2) - d3 + d4;
      t[3][j][l] = 2 * (d3 - d1) - d2 + d4;
      t[4][j][l] = 2 * (d1 - d3) - d2 + d4;
      t[5][j][l] = 4 * d1 - 5 * d3 + d5;
    }
  }
  for (int i = 0; i < kWinogradTile; ++i) {
    for (int l = 0; l < L; ++l) {
      const float t0 = t[i][0][l], t1 = t[i][1][l], t2 = t[i][2][l];
      const float t3 = t[i][3][l], t4 = t[i][4][l], t5 = t[i][5][l];
      v[i][0][l] = 4 * t0 - 5 * t2 + t4;
      v[i][1][l] = -4 * (t1 + t2) + t3 + t4;
      v[i][2][l] = 4 * (t1 - t2) - t3 + t4;
      v[i][3][l] = 2 * (t3 - t1) - t2 + t4;
      v[i][4][l] = 2 * (t1 - t3) - t2 + t4;
      v[i][5][l] = 4 * t1 - 5 * t3 + t5;
    }
  }
}

// Y = A^T m A for L channels, with
//   A^T = [1 1 1 1 1 0; 0 1 -1 2 -2 0; 0 1 1 4 4 0; 0 1 -1 8 -8 1].
template <int L>
[[gnu::always_inline]] inline void OutputTileTransform(
    const float (&m)[kWinogradTile][kWinogradTile][L],
    float (&y)[kOutputTile][kOutputTile][L]) {
  float t[kOutputTile][kWinogradTile][L];
  for (int j = 0; j < kWinogradTile; ++j) {
    for (int l = 0; l < L; ++l) {
      const float m0 = m[0][j][l], m1 = m[1][j][l], m2 = m[2][j][l];
      const float m3 = m[3][j][l], m4 = m[4][j][l], m5 = m[5][j][l];
      const float sum12 = m1 + m2, diff12 = m1 - m2;
      const float sum34 = m3 + m4, diff34 = m3 - m4;
      t[0][j][l] = m0 + sum12 + sum34;
      t[1][j][l] = diff12 + 2 * diff34;
      t[2][j][l] = sum12 + 4 * sum34;
      t[3][j][l] = diff12 + 8 * diff34 + m5;
    }
  }
  for (int i = 0; i < kOutputTile; ++i) {
    for (int l = 0; l < L; ++l) {
      const float t0 = t[i][0][l], t1 = t[i][1][l], t2 = t[i][2][l];
      const float t3 = t[i][3][l], t4 = t[i][4][l], t5 = t[i][5][l];
      const float sum12 = t1 + t2, diff12 = t1 - t2;
      const float sum34 = t3 + t4, diff34 = t3 - t4;
      y[i][0][l] = t0 + sum12 + sum34;
      y[i][1][l] = diff12 + 2 * diff34;
      y[i][2][l] = sum12 + 4 * sum34;
      y[i][3][l] = diff12 + 8 * diff34 + t5;
    }
  }
}

// Transforms channels [c, c + L) of one tile. `board` is the position's
// first square; `out` the tile's row in V[0].
template <int L>
[[gnu::always_inline]] inline void InputTileChannels(const float* board,
                                                     int channels, int row0,
                                                     int col0, int c,
                                                     size_t element_stride,
                                                     float* out) {
  float d[kWinogradTile][kWinogradTile][L];
  for (int i = 0; i < kWinogradTile; ++i) {
    const int row = row0 + i - 1;
    for (int j = 0; j < kWinogradTile; ++j) {
      const int col = col0 + j - 1;
      if (row >= 0 && row < kBoardSide && col >= 0 && col < kBoardSide) {
        const float* in = board + (row * kBoardSide + col) * channels + c;
        for (int l = 0; l < L; ++l) d[i][j][l] = in[l];
      } else {
        for (int l = 0; l < L; ++l) d[i][j][l] = 0.0f;
      }
    }
  }
  float v[kWinogradTile][kWinogradTile][L];
  InputTileTransform<L>(d, v);
  for (int i = 0; i < kWinogradTile; ++i) {
    for (int j = 0; j < kWinogradTile; ++j) {
      float* run = out + (i * kWinogradTile + j) * element_stride + c;
      for (int l = 0; l < L; ++l) run[l] = v[i][j][l];
    }
  }
}

template <int L, bool kSkip, bool kRelu>
[[gnu::always_inline]] inline void OutputTileChannels(
    const float* in, size_t element_stride, int channels, int row0, int col0,
    int c, const float* biases, const float* skip, float* board) {
  float m[kWinogradTile][kWinogradTile][L];
  for (int i = 0; i < kWinogradTile; ++i) {
    for (int j = 0; j < kWinogradTile; ++j) {
      const float* run = in + (i * kWinogradTile + j) * element_stride + c;
      for (int l = 0; l < L; ++l) m[i][j][l] = run[l];
    }
  }
  float y[kOutputTile][kOutputTile][L];
  OutputTileTransform<L>(m, y);
  float bias[L];
  for (int l = 0; l < L; ++l) bias[l] = biases ? biases[c + l] : 0.0f;
  for (int r = 0; r < kOutputTile; ++r) {
    for (int s = 0; s < kOutputTile; ++s) {
      const size_t at =
          static_cast<size_t>((row0 + r) * kBoardSide + col0 + s) * channels +
          c;
      for (int l = 0; l < L; ++l) {
        float value = y[r][s][l] + bias[l];
        if constexpr (kSkip) value += skip[at + l];
        if constexpr (kRelu) value = std::max(value, 0.0f);
        board[at + l] = value;
      }
    }
  }
}

}  // namespace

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

template <int kLanes>
[[gnu::always_inline]] inline void InputTransformPositions(
    const float* input, int positions, int channels, int position_begin,
    int position_end, float* transformed) {
  const size_t element_stride =
      static_cast<size_t>(positions) * kTilesPerBoard * channels;
  for (int n = position_begin; n < position_end; ++n) {
    const float* board = input + static_cast<size_t>(n) * kSquares * channels;
    for (int q = 0; q < kTilesPerBoard; ++q) {
      const int row0 = q / 2 * kOutputTile, col0 = q % 2 * kOutputTile;
      float* out = transformed +
                   (static_cast<size_t>(n) * kTilesPerBoard + q) * channels;
      int c = 0;
      for (; c + kLanes <= channels; c += kLanes) {
        InputTileChannels<kLanes>(board, channels, row0, col0, c,
                                  element_stride, out);
      }
      if constexpr (kLanes > kAvx2Lanes) {
        for (; c + kAvx2Lanes <= channels; c += kAvx2Lanes) {
          InputTileChannels<kAvx2Lanes>(board, channels, row0, col0, c,
                                        element_stride, out);
        }
      }
      for (; c < channels; ++c) {
        InputTileChannels<1>(board, channels, row0, col0, c, element_stride,
                             out);
      }
    }
  }
}

// The same loops compiled for each kernel family, chosen at run time (an
// ifunc would be resolved before sanitizer runtimes start).
[[gnu::target("avx512f,avx512vl,avx2,fma")]] void InputTransformAvx512(
    const float* input, int positions, int channels, int position_begin,
    int position_end, float* transformed) {
  InputTransformPositions<kAvx512Lanes>(
      input, positions, channels, position_begin, position_end, transformed);
}

[[gnu::target("avx2,fma")]] void InputTransformAvx2(const float* input,
                                                    int positions, int channels,
                                                    int position_begin,
                                                    int position_end,
                                                    float* transformed) {
  InputTransformPositions<kAvx2Lanes>(
      input, positions, channels, position_begin, position_end, transformed);
}

void InputTransformGeneric(const float* input, int positions, int channels,
                           int position_begin, int position_end,
                           float* transformed) {
  InputTransformPositions<kAvx2Lanes>(
      input, positions, channels, position_begin, position_end, transformed);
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

namespace {

template <int kLanes, bool kSkip, bool kRelu>
[[gnu::always_inline]] inline void OutputTransformPositions(
    const float* transformed, int positions, int channels, int position_begin,
    int position_end, const float* biases, const float* skip, float* output) {
  const size_t element_stride =
      static_cast<size_t>(positions) * kTilesPerBoard * channels;
  for (int n = position_begin; n < position_end; ++n) {
    const size_t board = static_cast<size_t>(n) * kSquares * channels;
    for (int q = 0; q < kTilesPerBoard; ++q) {
      const int row0 = q / 2 * kOutputTile, col0 = q % 2 * kOutputTile;
      const float* in =
          transformed +
          (static_cast<size_t>(n) * kTilesPerBoard + q) * channels;
      const float* skip_board = kSkip ? skip + board : nullptr;
      int c = 0;
      for (; c + kLanes <= channels; c += kLanes) {
        OutputTileChannels<kLanes, kSkip, kRelu>(in, element_stride, channels,
                                                 row0, col0, c, biases,
                                                 skip_board, output + board);
      }
      if constexpr (kLanes > kAvx2Lanes) {
        for (; c + kAvx2Lanes <= channels; c += kAvx2Lanes) {
          OutputTileChannels<kAvx2Lanes, kSkip, kRelu>(
              in, element_stride, channels, row0, col0, c, biases, skip_board,
              output + board);
        }
      }
      for (; c < channels; ++c) {
        OutputTileChannels<1, kSkip, kRelu>(in, element_stride, channels, row0,
                                            col0, c, biases, skip_board,
                                            output + board);
      }
    }
  }
}

}  // namespace

namespace {

template <int kLanes>
[[gnu::always_inline]] inline void OutputTransformAny(
    const float* transformed, int positions, int channels, int position_begin,
    int position_end, const float* biases, const float* skip, bool relu,
    float* output) {
  // One instance per epilogue keeps the per-value tests out of the loops.
  const int epilogue = (skip ? 2 : 0) + (relu ? 1 : 0);
  switch (epilogue) {
    case 0:
      return OutputTransformPositions<kLanes, false, false>(
          transformed, positions, channels, position_begin, position_end,
          biases, skip, output);
    case 1:
      return OutputTransformPositions<kLanes, false, true>(
          transformed, positions, channels, position_begin, position_end,
          biases, skip, output);
    case 2:
      return OutputTransformPositions<kLanes, true, false>(
          transformed, positions, channels, position_begin, position_end,
          biases, skip, output);
    default:
      return OutputTransformPositions<kLanes, true, true>(
          transformed, positions, channels, position_begin, position_end,
          biases, skip, output);
  }
}

[[gnu::target("avx512f,avx512vl,avx2,fma")]] void OutputTransformAvx512(
    const float* transformed, int positions, int channels, int position_begin,
    int position_end, const float* biases, const float* skip, bool relu,
    float* output) {
  OutputTransformAny<kAvx512Lanes>(transformed, positions, channels,
                                   position_begin, position_end, biases, skip,
                                   relu, output);
}

[[gnu::target("avx2,fma")]] void OutputTransformAvx2(
    const float* transformed, int positions, int channels, int position_begin,
    int position_end, const float* biases, const float* skip, bool relu,
    float* output) {
  OutputTransformAny<kAvx2Lanes>(transformed, positions, channels,
                                 position_begin, position_end, biases, skip,
                                 relu, output);
}

void OutputTransformGeneric(const float* transformed, int positions,
                            int channels, int position_begin, int position_end,
                            const float* biases, const float* skip, bool relu,
                            float* output) {
  OutputTransformAny<kAvx2Lanes>(transformed, positions, channels,
                                 position_begin, position_end, biases, skip,
                                 relu, output);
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
