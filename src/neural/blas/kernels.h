// The element-wise and small reduction steps of the CPU network, each a
// plain function over caller-owned arrays so that it can be checked against
// a straight loop. Activations are [position][channel][square] (64 squares);
// per-position vectors (fully connected layers, softmax) are
// [position][value].
#pragma once

#include <cstdint>

namespace torvex::blas_backend {

// output[n][p][s] = values[n][p] where bit s of masks[n][p] is set, else 0,
// for the `planes` planes of each of `positions` positions.
void ExpandPlanes(const uint64_t* masks, const float* values, int positions,
                  int planes, float* output);

// data[n][c][s] = act(data[n][c][s] + biases[c] + skip[n][c][s]); `biases`
// and `skip` may be null, act is the ReLU when `relu`.
void AddBiasSkipRelu(float* data, int positions, int channels,
                     const float* biases, const float* skip, bool relu);

// data[n][o] = act(data[n][o] + biases[o]) with the ReLU, then tanh, applied
// when switched on; `biases` may be null.
void AddBiasActivation(float* data, int rows, int columns, const float* biases,
                       bool relu, bool tanh);

// pooled[n][c] = mean over the squares of input[n][c] + biases[c] (biases
// may be null).
void GlobalAveragePool(const float* input, int positions, int channels,
                       const float* biases, float* pooled);

// The final step of squeeze-excitation: with gates[n] holding C scales then
// C shifts,
//   output[n][c][s] = ReLU(sigmoid(scale) × (input[n][c][s] + biases[c])
//                          + shift + skip[n][c][s]).
// `output` may be `skip`.
void SqueezeExcitationScale(const float* input, const float* skip,
                            const float* gates, const float* biases,
                            int positions, int channels, float* output);

// output[n] = softmax(input[n]) over `columns` values, computed stably
// (shifted by the row's maximum). `output` may be `input`.
void Softmax(const float* input, int rows, int columns, float* output);

}  // namespace torvex::blas_backend
