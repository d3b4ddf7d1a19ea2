#include "neural/blas/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace torvex::blas_backend {

namespace {
constexpr int kSquares = 64;
}  // namespace

void ExpandPlanes(const uint64_t* masks, const float* values, int positions,
                  int planes, float* output) {
  const size_t count = static_cast<size_t>(positions) * planes;
  for (size_t p = 0; p < count; ++p) {
    const uint64_t mask = masks[p];
    const float value = values[p];
    float* board = output + p * kSquares;
    for (int s = 0; s < kSquares; ++s) {
      board[s] = (mask >> s) & 1 ? value : 0.0f;
    }
  }
}

void AddBiasSkipRelu(float* data, int positions, int channels,
                     const float* biases, const float* skip, bool relu) {
  for (int n = 0; n < positions; ++n) {
    for (int c = 0; c < channels; ++c) {
      const size_t board = (static_cast<size_t>(n) * channels + c) * kSquares;
      const float bias = biases ? biases[c] : 0.0f;
      for (int s = 0; s < kSquares; ++s) {
        float value = data[board + s] + bias;
        if (skip) value += skip[board + s];
        if (relu) value = std::max(value, 0.0f);
        data[board + s] = value;
      }
    }
  }
}

void AddBiasActivation(float* data, int rows, int columns, const float* biases,
                       bool relu, bool tanh) {
  for (int r = 0; r < rows; ++r) {
    float* row = data + static_cast<size_t>(r) * columns;
    for (int c = 0; c < columns; ++c) {
      float value = row[c] + (biases ? biases[c] : 0.0f);
      if (relu) value = std::max(value, 0.0f);
      if (tanh) value = std::tanh(value);
      row[c] = value;
    }
  }
}

void GlobalAveragePool(const float* input, int positions, int channels,
                       const float* biases, float* pooled) {
  const size_t planes = static_cast<size_t>(positions) * channels;
  for (size_t p = 0; p < planes; ++p) {
    const float* board = input + p * kSquares;
    float sum = 0.0f;
    for (int s = 0; s < kSquares; ++s) sum += board[s];
    pooled[p] = sum / kSquares + (biases ? biases[p % channels] : 0.0f);
  }
}

void SqueezeExcitationScale(const float* input, const float* skip,
                            const float* gates, const float* biases,
                            int positions, int channels, float* output) {
  for (int n = 0; n < positions; ++n) {
    const float* gate = gates + static_cast<size_t>(n) * 2 * channels;
    for (int c = 0; c < channels; ++c) {
      const float scale = 1.0f / (1.0f + std::exp(-gate[c]));
      const float shift = gate[channels + c];
      const float bias = biases[c];
      const size_t board = (static_cast<size_t>(n) * channels + c) * kSquares;
      for (int s = 0; s < kSquares; ++s) {
        const float value =
            scale * (input[board + s] + bias) + shift + skip[board + s];
        output[board + s] = std::max(value, 0.0f);
      }
    }
  }
}

void Softmax(const float* input, int rows, int columns, float* output) {
  for (int r = 0; r < rows; ++r) {
    const float* in = input + static_cast<size_t>(r) * columns;
    float* out = output + static_cast<size_t>(r) * columns;
    const float max = *std::max_element(in, in + columns);
    float sum = 0.0f;
    for (int c = 0; c < columns; ++c) {
      out[c] = std::exp(in[c] - max);
      sum += out[c];
    }
    const float scale = 1.0f / sum;
    for (int c = 0; c < columns; ++c) out[c] *= scale;
  }
}

}  // namespace torvex::blas_backend
