// The layer graph of a residual network, built once from decoded weights and
// walked by every backend that computes with its own kernels.
//
// The graph fixes what is computed (layers in evaluation order, their shapes,
// switches and folded weights); each backend decides how. All tensors keep
// the element order of the weights file: convolution weights are
// [output][input][kernel row][kernel column], fully connected weights
// [output][input], and a position's activations are channel-major
// (channel × 64 + square), which is also the input order of the heads'
// fully connected layers.
#pragma once

#include <string>
#include <vector>

#include "neural/loader.h"

namespace torvex {

// Folds the (already gamma/beta-folded) batch normalisation of a block into
// its convolution, so that weights ∗ x + biases equals the normalised
// convolution of the file. Afterwards bn_means are 0, bn_stddivs 1, and only
// `weights` and `biases` matter. A block without normalisation (no means and
// variance terms) keeps its weights and biases; a block without biases gets
// zero biases first. Throws Exception when the vectors do not fit together.
void FoldBatchNorm(DecodedConvBlock* block, int kernel_size);

enum class LayerKind {
  kConvolution,        // k × k convolution over 8 × 8 boards, zero padded.
  kSqueezeExcitation,  // SE unit closing a residual block.
  kFullyConnected,     // Matrix-vector product per position.
  kSoftmax,            // Softmax over all outputs of the input layer.
};

// Index of the network input (the expanded 112 planes) as a layer input.
inline constexpr int kNetworkInput = -1;
// No skip input.
inline constexpr int kNoLayer = -1;

struct GraphLayer {
  LayerKind kind = LayerKind::kConvolution;
  int input = kNetworkInput;  // Index of the layer whose output is read.
  // Convolution: its result (after bias) is added before the ReLU.
  // SE: the skip tensor added in the final scale step.
  int skip_input = kNoLayer;
  // Convolution and SE: channels per square (64 squares per position).
  // Fully connected and softmax: values per position.
  int input_channels = 0;
  int output_channels = 0;
  int kernel_size = 0;  // Convolutions only: 3 or 1.
  int se_channels = 0;  // SE only: hidden units S.
  bool use_relu = false;
  bool use_bias = false;
  bool use_tanh = false;
  // Convolution: output × input × k × k. Fully connected: output × input.
  // SE: w1 (S × C).
  FloatVector weights;
  // Convolution and fully connected: one per output when use_bias.
  // SE: b1 (S).
  FloatVector biases;
  // SE only: w2 (2C × S, rows 0..C-1 scales, C..2C-1 shifts), b2 (2C) and
  // the bias of the preceding convolution, added to its output first.
  FloatVector se_weights2;
  FloatVector se_biases2;
  FloatVector previous_biases;

  bool has_skip() const { return skip_input != kNoLayer; }
};

struct NetworkGraph {
  std::vector<GraphLayer> layers;  // In evaluation order.
  int filters = 0;                 // Channels of the residual tower.
  int num_blocks = 0;
  bool has_se = false;
  int tower_output = 0;   // Index of the last layer of the tower.
  int policy_output = 0;  // Index of the softmax layer.
  int value_output = 0;   // Index of the value layer (one output, tanh).
};

// Folds every batch norm (3 × 3 for the tower, 1 × 1 for the heads), checks
// every shape and builds the graph:
//   0                 input convolution 112 → C, 3 × 3, ReLU, bias
//   per block         conv1 C → C (ReLU, bias); conv2 C → C, then either
//                     bias, skip and ReLU (classical), or nothing followed by
//                     an SE layer that adds conv2's bias, scales, adds the
//                     skip and applies the ReLU
//   heads             policy 1 × 1 conv (ReLU, bias), FC to 1858 (bias),
//                     softmax; value 1 × 1 conv (ReLU, bias), FC (ReLU, bias),
//                     FC to 1 (bias, tanh)
// Throws Exception for a tower that mixes blocks with and without SE units
// and for tensors whose sizes do not fit the graph.
NetworkGraph BuildNetworkGraph(DecodedWeights weights);

}  // namespace torvex
