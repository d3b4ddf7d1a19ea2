#include "neural/blas/winograd.h"

#include <algorithm>

namespace torvex::blas_backend {

namespace {

constexpr int kSquares = 64;
constexpr int kBoardSide = 8;
constexpr int kPaddedSide = kBoardSide + 2;
constexpr int kOutputTile = 4;

// The transforms work on L tiles at once (lanes innermost), which lets the
// compiler turn every formula into vector instructions. Two positions give
// eight tiles; an odd last position is done with four.
template <int L>
using Tile6 = float[kWinogradTile][kWinogradTile][L];

// V = B^T d B for L tiles, with
//   B^T = [4  0 -5  0 1 0; 0 -4 -4  1 1 0; 0  4 -4 -1 1 0;
//          0 -2 -1  2 1 0; 0  2 -1 -2 1 0; 0  4  0 -5 0 1].
template <int L>
[[gnu::always_inline]] inline void InputTileTransform(const Tile6<L>& d,
                                                      Tile6<L>& v) {
  Tile6<L> t;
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

// Y = A^T m A for L tiles, with
//   A^T = [1 1 1 1 1 0; 0 1 -1 2 -2 0; 0 1 1 4 4 0; 0 1 -1 8 -8 1].
template <int L>
[[gnu::always_inline]] inline void OutputTileTransform(
    const float (&m)[kWinogradElements][L],
    float (&y)[kOutputTile][kOutputTile][L]) {
  float t[kOutputTile][kWinogradTile][L];
  for (int j = 0; j < kWinogradTile; ++j) {
    for (int l = 0; l < L; ++l) {
      const float m0 = m[0 * 6 + j][l], m1 = m[1 * 6 + j][l];
      const float m2 = m[2 * 6 + j][l], m3 = m[3 * 6 + j][l];
      const float m4 = m[4 * 6 + j][l], m5 = m[5 * 6 + j][l];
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

// Transforms channel c of positions [first, first + L / 4).
template <int L>
[[gnu::always_inline]] inline void InputTransformPositions(
    const float* input, int first, int positions, int channels, int c,
    float* transformed) {
  constexpr int kPositions = L / kTilesPerBoard;
  float padded[kPositions][kPaddedSide][kPaddedSide] = {};
  for (int p = 0; p < kPositions; ++p) {
    const float* board =
        input + (static_cast<size_t>(first + p) * channels + c) * kSquares;
    for (int row = 0; row < kBoardSide; ++row) {
      for (int col = 0; col < kBoardSide; ++col) {
        padded[p][row + 1][col + 1] = board[row * kBoardSide + col];
      }
    }
  }
  Tile6<L> d;
  for (int l = 0; l < L; ++l) {
    const int p = l / kTilesPerBoard;
    const int row0 = (l % kTilesPerBoard) / 2 * kOutputTile;
    const int col0 = (l % 2) * kOutputTile;
    for (int i = 0; i < kWinogradTile; ++i) {
      for (int j = 0; j < kWinogradTile; ++j) {
        d[i][j][l] = padded[p][row0 + i][col0 + j];
      }
    }
  }
  Tile6<L> v;
  InputTileTransform<L>(d, v);
  const size_t tiles = static_cast<size_t>(positions) * kTilesPerBoard;
  float* out = transformed + static_cast<size_t>(c) * tiles +
               static_cast<size_t>(first) * kTilesPerBoard;
  for (int i = 0; i < kWinogradTile; ++i) {
    for (int j = 0; j < kWinogradTile; ++j) {
      float* run = out + static_cast<size_t>(i * kWinogradTile + j) *
                             channels * tiles;
      for (int l = 0; l < L; ++l) run[l] = v[i][j][l];
    }
  }
}

template <int L>
[[gnu::always_inline]] inline void OutputTransformPositions(
    const float* transformed, int first, int positions, int channels, int c,
    const float* biases, const float* skip, bool relu, float* output) {
  const size_t tiles = static_cast<size_t>(positions) * kTilesPerBoard;
  const float* in = transformed + static_cast<size_t>(c) * tiles +
                    static_cast<size_t>(first) * kTilesPerBoard;
  float m[kWinogradElements][L];
  for (int e = 0; e < kWinogradElements; ++e) {
    const float* run = in + static_cast<size_t>(e) * channels * tiles;
    for (int l = 0; l < L; ++l) m[e][l] = run[l];
  }
  float y[kOutputTile][kOutputTile][L];
  OutputTileTransform<L>(m, y);
  const float bias = biases ? biases[c] : 0.0f;
  for (int l = 0; l < L; ++l) {
    const int p = l / kTilesPerBoard;
    const int row0 = (l % kTilesPerBoard) / 2 * kOutputTile;
    const int col0 = (l % 2) * kOutputTile;
    const size_t board =
        (static_cast<size_t>(first + p) * channels + c) * kSquares;
    for (int r = 0; r < kOutputTile; ++r) {
      for (int s = 0; s < kOutputTile; ++s) {
        const size_t square = board + (row0 + r) * kBoardSide + col0 + s;
        float value = y[r][s][l] + bias;
        if (skip) value += skip[square];
        if (relu) value = std::max(value, 0.0f);
        output[square] = value;
      }
    }
  }
}

}  // namespace

std::vector<float> WinogradFilterTransform(const std::vector<float>& weights,
                                           int outputs, int inputs) {
  static constexpr double G[kWinogradTile][3] = {
      {1.0 / 4, 0, 0},
      {-1.0 / 6, -1.0 / 6, -1.0 / 6},
      {-1.0 / 6, 1.0 / 6, -1.0 / 6},
      {1.0 / 24, 1.0 / 12, 1.0 / 6},
      {1.0 / 24, -1.0 / 12, 1.0 / 6},
      {0, 0, 1}};
  const size_t pairs = static_cast<size_t>(outputs) * inputs;
  std::vector<float> transformed(kWinogradElements * pairs);
  for (size_t pair = 0; pair < pairs; ++pair) {
    const float* g = weights.data() + pair * 9;
    double gg[kWinogradTile][3];  // G · g
    for (int i = 0; i < kWinogradTile; ++i) {
      for (int j = 0; j < 3; ++j) {
        gg[i][j] = G[i][0] * g[0 * 3 + j] + G[i][1] * g[1 * 3 + j] +
                   G[i][2] * g[2 * 3 + j];
      }
    }
    for (int i = 0; i < kWinogradTile; ++i) {
      for (int j = 0; j < kWinogradTile; ++j) {
        const double u =
            gg[i][0] * G[j][0] + gg[i][1] * G[j][1] + gg[i][2] * G[j][2];
        transformed[(i * kWinogradTile + j) * pairs + pair] =
            static_cast<float>(u);
      }
    }
  }
  return transformed;
}

__attribute__((target_clones("arch=haswell", "default"))) void
WinogradInputTransform(const float* input, int positions, int channels,
                       int channel_begin, int channel_end,
                       float* transformed) {
  for (int c = channel_begin; c < channel_end; ++c) {
    int n = 0;
    for (; n + 2 <= positions; n += 2) {
      InputTransformPositions<8>(input, n, positions, channels, c,
                                 transformed);
    }
    if (n < positions) {
      InputTransformPositions<4>(input, n, positions, channels, c,
                                 transformed);
    }
  }
}

__attribute__((target_clones("arch=haswell", "default"))) void
WinogradOutputTransform(const float* transformed, int positions, int channels,
                        int channel_begin, int channel_end,
                        const float* biases, const float* skip, bool relu,
                        float* output) {
  for (int c = channel_begin; c < channel_end; ++c) {
    int n = 0;
    for (; n + 2 <= positions; n += 2) {
      OutputTransformPositions<8>(transformed, n, positions, channels, c,
                                  biases, skip, relu, output);
    }
    if (n < positions) {
      OutputTransformPositions<4>(transformed, n, positions, channels, c,
                                  biases, skip, relu, output);
    }
  }
}

}  // namespace torvex::blas_backend
