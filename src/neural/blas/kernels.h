// The element-wise and small reduction steps of the CPU network, each a
// plain function over caller-owned arrays so that it can be checked against
// a straight loop. Activations are [position][square][channel] (64 squares,
// channels innermost); per-position vectors (fully connected layers,
// softmax) are [position][value].
#pragma once

#include <cstdint>
#include <vector>

#include "neural/blas/packed_product.h"

namespace torvex::blas_backend {

// output[n][s][p] = values[n][p] where bit s of masks[n][p] is set, else 0,
// for the `planes` planes of each of `positions` positions. `isa` (here and
// below) is the kernel family whose instructions compute it.
void ExpandPlanes(KernelIsa isa, const uint64_t* masks, const float* values,
                  int positions, int planes, float* output);

// data[r][c] = act(data[r][c] + biases[c] + skip[r][c]) over `rows` rows of
// `channels` values; `biases` and `skip` may be null, act is the ReLU when
// `relu`.
void AddBiasSkipRelu(float* data, int rows, int channels, const float* biases,
                     const float* skip, bool relu);

// data[r][c] = act(data[r][c] + biases[c]) with the ReLU, then tanh, applied
// when switched on; `biases` may be null.
void AddBiasActivation(float* data, int rows, int columns, const float* biases,
                       bool relu, bool tanh);

// pooled[n][c] = mean over the squares of input[n][·][c] + biases[c]
// (biases may be null).
void GlobalAveragePool(KernelIsa isa, const float* input, int positions,
                       int channels, const float* biases, float* pooled);

// The final step of squeeze-excitation: with gates[n] holding C scales then
// C shifts,
//   output[n][s][c] = ReLU(sigmoid(scale[c]) × (input[n][s][c] + biases[c])
//                          + shift[c] + skip[n][s][c]).
// `gates` is used as scratch (overwritten). `output` may be `skip`.
void SqueezeExcitationScale(KernelIsa isa, const float* input,
                            const float* skip, float* gates,
                            const float* biases, int positions, int channels,
                            float* output);

// output[n] = softmax(input[n]) over `columns` values, computed stably
// (shifted by the row's maximum; exp by a polynomial of relative error about
// 1e-7, values below e^-87.33 of the maximum are 0). `output` may be
// `input`.
void Softmax(KernelIsa isa, const float* input, int rows, int columns,
             float* output);

// A 3 × 3 convolution's weights in file order [output][input][ky][kx] as
// the matrix that multiplies the neighbourhood rows of direct convolution
// (row of square s: value (ky × 3 + kx) × inputs + c is channel c of the
// square at (row of s + ky - 1, column of s + kx - 1), 0 off the board):
// [(ky × 3 + kx) × inputs + input][output].
std::vector<float> DirectFilterMatrix(const std::vector<float>& weights,
                                      int outputs, int inputs);

// Reorders the columns of a fully connected layer that reads a convolution's
// output from the file's order (channel × 64 + square) into the backend's
// (square × channels + channel).
std::vector<float> SquareMajorColumns(const std::vector<float>& weights,
                                      int outputs, int channels);

}  // namespace torvex::blas_backend
