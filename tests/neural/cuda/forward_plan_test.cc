/*
 * Checks how the forward plan assigns buffers to the layers of a network graph, and which padding
 * and convolution algorithm a layer gets. Graphs are built from small random networks, and each
 * plan is turned into short strings such as "A0>A2+A2", so a mismatch shows the whole rotation as
 * text. Broken graphs are made by damaging a valid one and must be refused with an Exception.
 */
#include "neural/cuda/forward_plan.h"

#include <cudnn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../weights_test_util.h"
#include "neural/cuda/layers.h"
#include "neural/network_graph.h"
#include "neural/weights_writer.h"
#include "utils/exception.h"

namespace torvex::cudnn_backend {
namespace {

using weights_testing::TinyShape;

// Every network here has 4 filters, and `se` of 0 gives plain residual blocks.
NetworkGraph GraphOf(int blocks, int se) {
  const pbtorvex::Net net = MakeRandomNet(TinyShape(blocks, 4, se));
  return BuildNetworkGraph(DecodedWeights(net.weights()));
}

// There is no default case, so a compiler can warn when an enumerator is added. The "?" serves
// only values outside the enumeration.
std::string Name(Buffer b) {
  switch (b) {
    case Buffer::kNone:
      return "-";
    case Buffer::kA0:
      return "A0";
    case Buffer::kA1:
      return "A1";
    case Buffer::kA2:
      return "A2";
    case Buffer::kPolicy:
      return "policy";
    case Buffer::kValue:
      return "value";
  }
  return "?";
}

// Each step as "input>output" plus "+skip" when it has one.
std::vector<std::string> Rotation(const std::vector<ForwardStep>& plan) {
  std::vector<std::string> out;
  for (const ForwardStep& step : plan) {
    std::string s = Name(step.input) + ">" + Name(step.output);
    if (step.skip != Buffer::kNone) s += "+" + Name(step.skip);
    out.push_back(s);
  }
  return out;
}

// Both heads start from A2. The policy head writes only A0, A1 and its own target, so the tower's
// output is still intact when the value head reads it.
const std::vector<std::string> kHeads = {"A2>A0", "A0>A1", "A1>policy",
                                         "A2>A0", "A0>A1", "A1>value"};

TEST(ForwardPlanTest, TenPlainBlocksTakeOnePlusTwentyPlusSixSteps) {
  const std::vector<ForwardStep> plan = PlanForward(GraphOf(10, 0));
  // One input convolution, two convolutions for each of 10 blocks, and three layers for each of
  // two heads: 27 steps.
  ASSERT_EQ(plan.size(), 1u + 20u + 6u);
  std::vector<std::string> want = {"A0>A2"};
  // A2 holds the block's input until the second convolution adds it as the skip and overwrites it
  // with the block's output, ready for the next block.
  for (int b = 0; b < 10; ++b) {
    want.push_back("A2>A0");
    want.push_back("A0>A2+A2");
  }
  want.insert(want.end(), kHeads.begin(), kHeads.end());
  EXPECT_EQ(Rotation(plan), want);
  // Step i must run graph layer i, so the plan neither reorders nor drops layers.
  for (size_t i = 0; i < plan.size(); ++i) EXPECT_EQ(plan[i].layer, int(i));
}

TEST(ForwardPlanTest, TenSeBlocksTakeOnePlusThirtyPlusSixSteps) {
  const NetworkGraph graph = GraphOf(10, 2);
  const std::vector<ForwardStep> plan = PlanForward(graph);
  ASSERT_EQ(plan.size(), 1u + 30u + 6u);
  std::vector<std::string> want = {"A0>A2"};
  // An SE block needs A1 as well: the second convolution may not write A2, because the SE layer
  // still has to add the block's input from there.
  for (int b = 0; b < 10; ++b) {
    want.push_back("A2>A0");
    want.push_back("A0>A1");
    want.push_back("A1>A2+A2");
  }
  want.insert(want.end(), kHeads.begin(), kHeads.end());
  EXPECT_EQ(Rotation(plan), want);
  // The SE layers close the blocks; their convolutions carry neither bias
  // nor ReLU, which the SE layer applies.
  for (int b = 0; b < 10; ++b) {
    // Layer 0 is the input convolution and each block takes three layers, so block 9 has its
    // second convolution at 29 and its SE layer at 30.
    const GraphLayer& conv2 = graph.layers[2 + 3 * b];
    const GraphLayer& se = graph.layers[3 + 3 * b];
    EXPECT_FALSE(conv2.use_bias || conv2.use_relu);
    EXPECT_EQ(se.kind, LayerKind::kSqueezeExcitation);
    // One bias per filter, 4 here, handed over from the convolution before it.
    EXPECT_EQ(se.previous_biases.size(), 4u);
  }
}

TEST(ForwardPlanTest, TowerlessNetworkGoesStraightToTheHeads) {
  const std::vector<ForwardStep> plan = PlanForward(GraphOf(0, 0));
  std::vector<std::string> want = {"A0>A2"};
  want.insert(want.end(), kHeads.begin(), kHeads.end());
  EXPECT_EQ(Rotation(plan), want);
}

TEST(ForwardPlanTest, RefusesAGraphOfAnotherShape) {
  // Two plain blocks give 11 layers: 0 is the input, 1 to 4 the blocks, 5 to 10 the heads. The
  // graph is rebuilt before each change so that only one defect is present at a time.
  NetworkGraph graph = GraphOf(2, 0);
  graph.layers[2].skip_input = kNoLayer;  // A block without its skip.
  EXPECT_THROW(PlanForward(graph), Exception);
  graph = GraphOf(2, 0);
  graph.layers.pop_back();
  EXPECT_THROW(PlanForward(graph), Exception);
  graph = GraphOf(2, 0);
  // The 11 layers no longer fit the count, since one plain block would need 1 + 2 + 6 = 9.
  graph.num_blocks = 1;
  EXPECT_THROW(PlanForward(graph), Exception);
}

TEST(ConvLayerChoiceTest, PaddingKeepsTheBoardSize) {
  // An output side is 8 + 2 * padding - kernel + 1, which stays 8 for both pairs.
  EXPECT_EQ(ConvPadding(1), 0);
  EXPECT_EQ(ConvPadding(3), 1);
}

TEST(ConvLayerChoiceTest, AlgorithmByChannelsKernelAndPrecision) {
  struct Case {
    bool fp16;
    int channels, kernel;
    bool winograd;
    cudnnConvolutionFwdAlgo_t want;
  };
  constexpr auto kGemm = CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM;
  constexpr auto kWinograd = CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD_NONFUSED;
  // Winograd needs four things at once: 32-bit data, more than 32 channels, a 3 x 3 kernel and the
  // option switched on. The rows at 32 and 33 channels pin the strict limit, and the other GEMM
  // rows drop at least one of the remaining conditions.
  const Case cases[] = {
      {false, 32, 3, true, kGemm},     {false, 33, 3, true, kWinograd},
      {false, 64, 3, true, kWinograd}, {false, 64, 1, true, kGemm},
      {false, 256, 3, false, kGemm},   {true, 64, 3, true, kGemm},
      {true, 256, 1, true, kGemm},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConvAlgorithmFor(c.fp16, c.channels, c.kernel, c.winograd),
              c.want)
        << c.fp16 << " " << c.channels << " " << c.kernel << " " << c.winograd;
  }
}

}  // namespace
}  // namespace torvex::cudnn_backend
