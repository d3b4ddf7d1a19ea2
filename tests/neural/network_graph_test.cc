/*
 * Checks how decoded weights become a list of layers, and how batch normalisation is folded into
 * convolution weights. The shape tests make a random net, decode it, build the graph through
 * GraphOf and then follow the layer indices from the input through the tower into both heads. The
 * rejection tests damage one field of such a net and expect an exception that names the residual
 * block. The folding tests skip the net and call FoldBatchNorm on small hand-made blocks whose
 * results can be worked out directly.
 */
#include "neural/network_graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "neural/weights_writer.h"
#include "utils/exception.h"
#include "weights_test_util.h"

namespace torvex {
namespace {

using weights_testing::TinyShape;

// Decoding and building happen in one call, so a rejection test sees an exception from either
// step.
NetworkGraph GraphOf(const pbtorvex::Net& net) {
  return BuildNetworkGraph(DecodedWeights(net.weights()));
}

struct GraphCase {
  int blocks;
  int se;
  // One input convolution, two layers per plain block or three per SE block, and six head layers:
  // ten SE blocks give 1 + 30 + 6 = 37.
  size_t layers;
};

class NetworkGraphShapeTest : public ::testing::TestWithParam<GraphCase> {};

TEST_P(NetworkGraphShapeTest, HasOneLayerPerStepInEvaluationOrder) {
  const GraphCase& c = GetParam();
  const NetworkGraph graph =
      GraphOf(MakeRandomNet(TinyShape(c.blocks, 4, c.se)));
  // This has to be an ASSERT, as the checks below index the list by computed positions and would
  // read past the end of a shorter one.
  ASSERT_EQ(graph.layers.size(), c.layers);
  EXPECT_EQ(graph.filters, 4);
  EXPECT_EQ(graph.num_blocks, c.blocks);
  EXPECT_EQ(graph.has_se, c.se > 0);
  const int per_block = c.se > 0 ? 3 : 2;
  // The input convolution is layer 0, so the tower ends at blocks * per_block: layer 20 for ten
  // plain blocks, and layer 0 itself for none.
  EXPECT_EQ(graph.tower_output, c.blocks * per_block);

  const auto& layers = graph.layers;
  EXPECT_EQ(layers[0].input, kNetworkInput);
  EXPECT_EQ(layers[0].input_channels, 112);
  // Index of the layer that feeds the current block. Both the first convolution and the skip
  // connection of the block must refer to it.
  int block_input = 0;
  for (int b = 0; b < c.blocks; ++b) {
    const int first = 1 + b * per_block;
    EXPECT_EQ(layers[first].kind, LayerKind::kConvolution);
    EXPECT_EQ(layers[first].input, block_input);
    EXPECT_TRUE(layers[first].use_relu && layers[first].use_bias);
    EXPECT_FALSE(layers[first].has_skip());
    const GraphLayer& second = layers[first + 1];
    EXPECT_EQ(second.input, first);
    if (c.se > 0) {
      // In an SE block the activation, the biases and the skip connection move from the second
      // convolution to the SE layer behind it. That layer receives the biases as previous_biases,
      // one for each of the 4 filters.
      EXPECT_FALSE(second.use_relu || second.use_bias || second.has_skip());
      const GraphLayer& se = layers[first + 2];
      EXPECT_EQ(se.kind, LayerKind::kSqueezeExcitation);
      EXPECT_EQ(se.input, first + 1);
      EXPECT_EQ(se.skip_input, block_input);
      EXPECT_EQ(se.se_channels, c.se);
      EXPECT_EQ(se.previous_biases.size(), 4u);
    } else {
      EXPECT_TRUE(second.use_relu && second.use_bias);
      EXPECT_EQ(second.skip_input, block_input);
    }
    // The last layer of this block feeds the next one: with three layers per block, block 0 covers
    // layers 1 to 3 and block 1 reads from 3.
    block_input = first + per_block - 1;
  }

  const size_t heads = graph.tower_output + 1;
  // The policy head comes first with convolution, fully connected layer and softmax, followed by
  // the value head with its convolution and two fully connected layers.
  const LayerKind kinds[] = {
      LayerKind::kConvolution,    LayerKind::kFullyConnected,
      LayerKind::kSoftmax,        LayerKind::kConvolution,
      LayerKind::kFullyConnected, LayerKind::kFullyConnected};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(layers[heads + i].kind, kinds[i]) << "head layer " << i;
  }
  EXPECT_EQ(layers[heads].input, graph.tower_output);
  EXPECT_EQ(layers[heads].kernel_size, 1);
  EXPECT_EQ(layers[heads + 1].output_channels, 1858);
  EXPECT_FALSE(layers[heads + 1].use_relu);
  EXPECT_EQ(graph.policy_output, static_cast<int>(heads + 2));
  // The value head branches from the tower again; it does not continue from the softmax listed
  // just before it.
  EXPECT_EQ(layers[heads + 3].input, graph.tower_output);
  EXPECT_TRUE(layers[heads + 4].use_relu);
  EXPECT_TRUE(layers[heads + 5].use_tanh);
  EXPECT_EQ(layers[heads + 5].output_channels, 1);
  EXPECT_EQ(graph.value_output, static_cast<int>(heads + 5));
}

// The tower without blocks covers the case where the heads read the input convolution directly.
INSTANTIATE_TEST_SUITE_P(Towers, NetworkGraphShapeTest,
                         ::testing::Values(GraphCase{10, 0, 1 + 20 + 6},
                                           GraphCase{10, 2, 1 + 30 + 6},
                                           GraphCase{0, 0, 1 + 6},
                                           GraphCase{1, 3, 1 + 3 + 6}));

TEST(NetworkGraphTest, RejectsTowerMixingSeAndPlainBlocks) {
  pbtorvex::Net net = MakeRandomNet(TinyShape(3, 4, 2));
  // Only the middle block loses its SE unit, so the message has to give index 1 and not the first
  // or last block.
  net.mutable_weights()->mutable_residual(1)->clear_se();
  try {
    GraphOf(net);
    FAIL() << "a mixed tower was accepted";
  } catch (const Exception& error) {
    EXPECT_THAT(error.what(),
                ::testing::HasSubstr("residual[1] lacks an SE unit"));
  }
}

// Every number of the file is finite, but a huge scale over a small variance
// folds into infinite convolution weights, from which a backend computes only
// NaN.
TEST(NetworkGraphTest, RejectsAScaleThatFoldsIntoInfiniteWeights) {
  // Two filters mean two scales. The first stays at 1, so a single bad channel must be enough to
  // refuse the net.
  pbtorvex::Net net = MakeRandomNet(TinyShape(1, 2));
  *net.mutable_weights()
       ->mutable_residual(0)
       ->mutable_conv2()
       ->mutable_bn_gammas() = EncodeLayer({1.0f, 1e30f});
  try {
    GraphOf(net);
    FAIL() << "infinite folded weights were accepted";
  } catch (const Exception& error) {
    EXPECT_STREQ(error.what(),
                 "Invalid weight file: residual[0].conv2 has weights that are "
                 "not finite once its batch norm is folded in (a scale too "
                 "large for its variance).");
  }
}

// The folded convolution weights' ∗ x + biases' must equal the normalised
// convolution gamma (w ∗ x + b - mean) / sqrt(var + eps) + beta. With one
// input channel and a 1 × 1 kernel, w ∗ x is w·x, so checking a few x covers
// both scale and offset.
TEST(FoldBatchNormTest, FoldedConvolutionEqualsNormalisedOne) {
  const float w[] = {0.5f, -2.0f};
  const float b[] = {0.25f, -0.75f};
  const float gamma[] = {1.5f, 0.3f};
  const float beta[] = {-0.2f, 0.4f};
  const float mean[] = {0.1f, -0.6f};
  const float var[] = {0.8f, 2.5f};

  // Build the block as the loader leaves it: gamma and beta folded into the
  // mean and variance term.
  DecodedConvBlock block;
  for (int o = 0; o < 2; ++o) {
    // With g = gamma / sqrt(var + eps), the output g * (y - mean) + beta equals g * (y - (mean -
    // beta / g)). A variance term of 1 / g² - eps makes 1 / sqrt(term + eps) give g again,
    // provided g is positive, as it is for both channels. For channel 0, g is about 1.677, the
    // term about 0.3556 and the shifted mean about 0.219.
    const double g = gamma[o] / std::sqrt(var[o] + 0.00001);
    block.weights.push_back(w[o]);
    block.biases.push_back(b[o]);
    block.bn_stddivs.push_back(static_cast<float>(1 / (g * g) - 0.00001));
    block.bn_means.push_back(static_cast<float>(mean[o] - beta[o] / g));
    block.bn_gammas.push_back(1.0f);
    block.bn_betas.push_back(0.0f);
  }
  FoldBatchNorm(&block, 1);
  for (int o = 0; o < 2; ++o) {
    // Folding must also reset the normalisation to mean 0 and variance term 1, so that the scale
    // and shift are not applied twice.
    EXPECT_FLOAT_EQ(block.bn_means[o], 0.0f);
    EXPECT_FLOAT_EQ(block.bn_stddivs[o], 1.0f);
    for (float x : {-1.0f, 0.0f, 2.0f}) {
      const float expected = gamma[o] * (w[o] * x + b[o] - mean[o]) /
                                 std::sqrt(var[o] + 0.00001f) +
                             beta[o];
      EXPECT_NEAR(block.weights[o] * x + block.biases[o], expected, 1e-5)
          << "channel " << o << " x " << x;
    }
  }
}

TEST(FoldBatchNormTest, ScalesEveryWeightOfAnOutputChannel) {
  DecodedConvBlock block;
  block.weights.assign(2 * 3 * 9, 1.0f);  // 2 outputs, 3 inputs, 3 × 3.
  block.biases = {0.0f, 0.0f};
  block.bn_means = {0.0f, 0.0f};
  // Epsilon is subtracted in advance, so the roots come out even: 1 / sqrt(4) = 0.5 for the first
  // output and 1 / sqrt(0.25) = 2 for the second.
  block.bn_stddivs = {4.0f - 0.00001f, 0.25f - 0.00001f};
  FoldBatchNorm(&block, 3);
  // Weights are grouped by output: the first 3 * 9 = 27 belong to output 0, the next 27 to output
  // 1.
  for (int j = 0; j < 27; ++j) EXPECT_NEAR(block.weights[j], 0.5f, 1e-6);
  for (int j = 27; j < 54; ++j) EXPECT_NEAR(block.weights[j], 2.0f, 1e-5);
}

// Empty mean and variance vectors stand for a convolution without batch normalisation, which must
// pass through unchanged instead of being rejected as a mismatch.
TEST(FoldBatchNormTest, LeavesAPlainConvolutionAlone) {
  DecodedConvBlock block;
  block.weights = {1.0f, 2.0f};
  block.biases = {0.5f, -0.5f};
  FoldBatchNorm(&block, 1);
  EXPECT_EQ(block.weights, (FloatVector{1.0f, 2.0f}));
  EXPECT_EQ(block.biases, (FloatVector{0.5f, -0.5f}));
}

TEST(FoldBatchNormTest, RejectsMismatchedVectors) {
  DecodedConvBlock block;
  block.weights = {1.0f, 2.0f, 3.0f};
  block.biases = {0.0f, 0.0f};
  block.bn_means = {0.0f, 0.0f};
  block.bn_stddivs = {1.0f, 1.0f};
  EXPECT_THROW(FoldBatchNorm(&block, 1), Exception);  // 3 weights, 2 outputs.
  // The weights are made valid again, so the second throw can come only from having one mean for
  // two outputs.
  block.weights = {1.0f, 2.0f};
  block.bn_means = {0.0f};
  EXPECT_THROW(FoldBatchNorm(&block, 1), Exception);
}

}  // namespace
}  // namespace torvex
