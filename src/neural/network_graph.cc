/*
 * Turns decoded weights into a flat list of layers in which a layer reads only layers placed
 * before it, so a backend can evaluate them front to back. BuildNetworkGraph appends the input
 * convolution, then the residual blocks, then the policy and value heads, passing layer indices
 * along as the links. A convolution block is folded first, then has its shape checked, and only
 * then has its vectors moved into a layer. That order matters, because folding may supply the
 * biases that the shape check counts and the move takes the vectors away. Misfits throw an
 * Exception naming the tensor.
 */
#include "neural/network_graph.h"

#include <cmath>
#include <utility>

#include "chess/bitboard.h"
#include "neural/network.h"
#include "utils/exception.h"

namespace torvex {

namespace {

constexpr int kSquares = 64;
// Keeps a variance term of 0 from dividing by zero: the scale is then 1 / sqrt(0.00001), about
// 316.
constexpr float kBatchNormEpsilon = 0.00001f;

[[noreturn]] void Reject(const std::string& what) {
  throw Exception("Invalid weight file: " + what);
}

void ExpectSize(const FloatVector& values, size_t expected,
                const std::string& name) {
  if (values.size() != expected) {
    Reject(name + " has " + std::to_string(values.size()) +
           " values, expected " + std::to_string(expected) + ".");
  }
}

// The number of output channels of a folded block, checked against its
// weights for `inputs` input channels.
int CheckedChannels(const DecodedConvBlock& block, int inputs, int kernel_size,
                    const std::string& name) {
  // The bias count defines the number of outputs, so a normalised block stored without biases must
  // be folded before this call. With 64 biases, 112 inputs and a 3 × 3 kernel, the weights must
  // hold 64 × 112 × 9 = 64512 values.
  const size_t channels = block.biases.size();
  if (channels == 0) Reject(name + " has no output channels.");
  ExpectSize(block.weights,
             channels * static_cast<size_t>(inputs) * kernel_size * kernel_size,
             name + ".weights");
  return static_cast<int>(channels);
}

// FoldBatchNorm, then a check that the folded convolution is still made of
// finite numbers: scales and variance terms that are each finite can still
// multiply (or, in single precision, divide by zero) into infinities, and a
// backend would then compute nothing but NaN.
void FoldChecked(DecodedConvBlock* block, int kernel_size,
                 const std::string& name) {
  FoldBatchNorm(block, kernel_size);
  for (const FloatVector* values : {&block->weights, &block->biases}) {
    for (const float value : *values) {
      if (!std::isfinite(value)) {
        Reject(name +
               " has weights that are not finite once its batch norm is "
               "folded in (a scale too large for its variance).");
      }
    }
  }
}

// Takes the vectors out of `block`, so sizes must be checked before the call. The layer starts
// with ReLU and bias on and no skip; AppendResidualBlock changes these for the second convolution
// of a block.
GraphLayer Convolution(int input, int inputs, int outputs, int kernel_size,
                       DecodedConvBlock* block) {
  GraphLayer layer;
  layer.kind = LayerKind::kConvolution;
  layer.input = input;
  layer.input_channels = inputs;
  layer.output_channels = outputs;
  layer.kernel_size = kernel_size;
  layer.use_relu = true;
  layer.use_bias = true;
  layer.weights = std::move(block->weights);
  layer.biases = std::move(block->biases);
  return layer;
}

// The number of outputs comes from `biases`, so a caller that needs a fixed number checks that
// vector first. `name` labels the weights in errors. No activation is set here; the value head
// switches on ReLU or tanh on the appended layer.
GraphLayer FullyConnected(int input, int inputs, FloatVector* weights,
                          FloatVector* biases, const std::string& name) {
  const size_t outputs = biases->size();
  if (outputs == 0) Reject(name + " has no outputs.");
  ExpectSize(*weights, outputs * static_cast<size_t>(inputs), name);
  GraphLayer layer;
  layer.kind = LayerKind::kFullyConnected;
  layer.input = input;
  layer.input_channels = inputs;
  layer.output_channels = static_cast<int>(outputs);
  layer.use_bias = true;
  layer.weights = std::move(*weights);
  layer.biases = std::move(*biases);
  return layer;
}

// Appends the layers of one residual block reading `input`; returns the index
// of the block's output layer.
int AppendResidualBlock(NetworkGraph* graph, int input, DecodedResidual* block,
                        const std::string& name) {
  const int filters = graph->filters;
  FoldChecked(&block->conv1, 3, name + ".conv1");
  FoldChecked(&block->conv2, 3, name + ".conv2");
  const int c1 = CheckedChannels(block->conv1, filters, 3, name + ".conv1");
  const int c2 = CheckedChannels(block->conv2, filters, 3, name + ".conv2");
  // The skip connection adds the block's input to its output element by element, so both
  // convolutions must keep the tower's width.
  if (c1 != filters || c2 != filters) {
    Reject(name + " has " + std::to_string(c1 != filters ? c1 : c2) +
           " output channels, expected " + std::to_string(filters) + ".");
  }

  auto& layers = graph->layers;
  layers.push_back(Convolution(input, filters, filters, 3, &block->conv1));
  const int first = static_cast<int>(layers.size()) - 1;
  layers.push_back(Convolution(first, filters, filters, 3, &block->conv2));
  // This reference is valid only until the next push_back, so the biases are taken from it before
  // the SE layer is appended.
  GraphLayer& second = layers.back();
  if (!block->has_se) {
    second.skip_input = input;
    return static_cast<int>(layers.size()) - 1;
  }

  // With an SE unit the second convolution yields its plain product; the SE
  // layer adds the bias, scales, adds the skip and applies the ReLU.
  second.use_relu = false;
  second.use_bias = false;
  GraphLayer se;
  se.kind = LayerKind::kSqueezeExcitation;
  // The SE layer is not in the list yet, so the last index is still the second convolution.
  se.input = static_cast<int>(layers.size()) - 1;
  se.skip_input = input;
  se.input_channels = filters;
  se.output_channels = filters;
  se.previous_biases = std::move(second.biases);
  // Leaves the vector empty whatever the move did to it, in agreement with use_bias being false.
  second.biases.clear();
  DecodedSEunit& unit = block->se;
  const size_t hidden = unit.b1.size();
  if (hidden == 0) Reject(name + ".se has no outputs.");
  // For 64 filters and 32 hidden units: w1 has 32 × 64 = 2048 values, w2 has 2 × 32 × 64 = 4096
  // and b2 has 128. The doubling holds one scale and one shift per channel.
  ExpectSize(unit.w1, hidden * filters, name + ".se.w1");
  ExpectSize(unit.w2, 2 * hidden * filters, name + ".se.w2");
  ExpectSize(unit.b2, 2 * static_cast<size_t>(filters), name + ".se.b2");
  se.se_channels = static_cast<int>(hidden);
  se.use_relu = true;
  se.use_bias = true;
  se.weights = std::move(unit.w1);
  se.biases = std::move(unit.b1);
  se.se_weights2 = std::move(unit.w2);
  se.se_biases2 = std::move(unit.b2);
  layers.push_back(std::move(se));
  return static_cast<int>(layers.size()) - 1;
}

void AppendPolicyHead(NetworkGraph* graph, DecodedWeights* weights) {
  auto& layers = graph->layers;
  FoldChecked(&weights->policy, 1, "policy");
  const int channels =
      CheckedChannels(weights->policy, graph->filters, 1, "policy");
  layers.push_back(Convolution(graph->tower_output, graph->filters, channels, 1,
                               &weights->policy));
  const int conv = static_cast<int>(layers.size()) - 1;
  // Checked before FullyConnected, which derives the output count from this vector; the weights
  // are then measured against kNumMoveIndices rows.
  ExpectSize(weights->ip_pol_b, kNumMoveIndices, "ip_pol_b");
  layers.push_back(FullyConnected(conv, channels * kSquares, &weights->ip_pol_w,
                                  &weights->ip_pol_b, "ip_pol_w"));
  const int fc = static_cast<int>(layers.size()) - 1;
  GraphLayer softmax;
  softmax.kind = LayerKind::kSoftmax;
  softmax.input = fc;
  softmax.input_channels = kNumMoveIndices;
  softmax.output_channels = kNumMoveIndices;
  layers.push_back(std::move(softmax));
  graph->policy_output = static_cast<int>(layers.size()) - 1;
}

// Reads tower_output just as the policy head does, although its layers follow the softmax in the
// list.
void AppendValueHead(NetworkGraph* graph, DecodedWeights* weights) {
  auto& layers = graph->layers;
  FoldChecked(&weights->value, 1, "value");
  const int channels =
      CheckedChannels(weights->value, graph->filters, 1, "value");
  layers.push_back(Convolution(graph->tower_output, graph->filters, channels, 1,
                               &weights->value));
  const int conv = static_cast<int>(layers.size()) - 1;
  layers.push_back(FullyConnected(conv, channels * kSquares,
                                  &weights->ip1_val_w, &weights->ip1_val_b,
                                  "ip1_val_w"));
  layers.back().use_relu = true;
  // Copied out now because the next push_back may move the layers in memory.
  const int hidden = layers.back().output_channels;
  const int fc1 = static_cast<int>(layers.size()) - 1;
  ExpectSize(weights->ip2_val_b, 1, "ip2_val_b");
  layers.push_back(FullyConnected(fc1, hidden, &weights->ip2_val_w,
                                  &weights->ip2_val_b, "ip2_val_w"));
  layers.back().use_tanh = true;
  graph->value_output = static_cast<int>(layers.size()) - 1;
}

}  // namespace

// Rewrites scale × (w ∗ x + b − mean) as (scale × w) ∗ x + scale × (b − mean). With variance 0.25,
// weight 2, bias 1 and mean 3, the scale is about 2, so the weight becomes 4 and the bias −4. Call
// it once per block: a second call would find variance terms of 1 and shrink the weights again by
// a factor of about 0.999995.
void FoldBatchNorm(DecodedConvBlock* block, int kernel_size) {
  const bool normalised =
      !block->bn_means.empty() || !block->bn_stddivs.empty();
  if (!normalised) return;  // A plain convolution: weights and biases only.
  const size_t channels = block->bn_stddivs.size();
  // Also rejects means without variance terms, so `channels` is above zero in the divisions below.
  if (block->bn_means.size() != channels) {
    Reject("a convolution has " + std::to_string(block->bn_means.size()) +
           " batch-norm means for " + std::to_string(channels) +
           " variance terms.");
  }
  if (block->biases.empty()) block->biases.assign(channels, 0.0f);
  if (block->biases.size() != channels) {
    Reject("a convolution has " + std::to_string(block->biases.size()) +
           " biases for " + std::to_string(channels) + " channels.");
  }
  const size_t area = static_cast<size_t>(kernel_size) * kernel_size;
  // The kernel size is tested first so that a zero area does not reach the modulo. The input count
  // is unknown here, so only divisibility is checked; CheckedChannels compares the exact size
  // later.
  if (kernel_size <= 0 || block->weights.size() % (area * channels) != 0) {
    Reject("convolution weights of " + std::to_string(block->weights.size()) +
           " values do not fit " + std::to_string(channels) +
           " output channels.");
  }

  // From here on bn_stddivs holds multipliers instead of variances.
  for (float& term : block->bn_stddivs) {
    term = 1.0f / std::sqrt(term + kBatchNormEpsilon);
  }
  for (size_t i = 0; i < channels; ++i) {
    block->bn_means[i] -= block->biases[i];
    block->biases[i] = 0.0f;
  }
  // Weights are stored output first, so one channel's values form a single contiguous run that
  // shares one scale.
  const size_t per_output = block->weights.size() / channels;
  for (size_t o = 0; o < channels; ++o) {
    const float scale = block->bn_stddivs[o];
    float* run = block->weights.data() + o * per_output;
    for (size_t j = 0; j < per_output; ++j) run[j] *= scale;
    block->bn_means[o] = scale * block->bn_means[o];
    block->bn_stddivs[o] = 1.0f;
    block->biases[o] = -block->bn_means[o];
    block->bn_means[o] = 0.0f;
  }
}

// Takes the weights by value because their vectors are moved into the layers.
NetworkGraph BuildNetworkGraph(DecodedWeights weights) {
  NetworkGraph graph;
  FoldChecked(&weights.input, 3, "input");
  graph.filters = CheckedChannels(weights.input, kInputPlanes, 3, "input");
  graph.num_blocks = static_cast<int>(weights.residual.size());
  // The flag must be known before the comparison below, so that a tower whose first block lacks a
  // unit and whose second has one is reported at residual[0].
  for (const DecodedResidual& block : weights.residual) {
    if (block.has_se) graph.has_se = true;
  }
  for (size_t i = 0; i < weights.residual.size(); ++i) {
    if (weights.residual[i].has_se != graph.has_se) {
      throw Exception(
          "Invalid weight file: residual[" + std::to_string(i) + "] " +
          (graph.has_se ? "lacks" : "has") +
          " an SE unit; a tower must have one in every block or in none.");
    }
  }

  graph.layers.push_back(Convolution(kNetworkInput, kInputPlanes, graph.filters,
                                     3, &weights.input));
  // Index 0 is the input convolution, which stays the tower's output when there are no blocks.
  // With two blocks the tower ends at index 4, or at 6 with SE units.
  int output = 0;
  for (size_t i = 0; i < weights.residual.size(); ++i) {
    output = AppendResidualBlock(&graph, output, &weights.residual[i],
                                 "residual[" + std::to_string(i) + "]");
  }
  // Must be set before the heads are appended, since both read it as their input.
  graph.tower_output = output;
  AppendPolicyHead(&graph, &weights);
  AppendValueHead(&graph, &weights);
  return graph;
}

}  // namespace torvex
