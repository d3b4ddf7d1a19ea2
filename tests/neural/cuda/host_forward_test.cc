// The GPU forward pass replayed on the host: the activation buffers rotate
// as the forward plan says, every kernel's element function runs for every
// thread, weights are rearranged as the layers upload them, and each layer
// computes in its precision's layout (NCHW for 32 bits, NHWC for 16 bits,
// here in float). Only the library calls (convolution, GEMM, softmax) are
// replaced by plain loops over the same layouts. The result must agree with
// the plain double-precision evaluator of the CPU backend's tests, which
// shares no code with the graph, the plan or the kernels.
#include <cuda_fp16.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../blas/reference_network.h"
#include "../weights_test_util.h"
#include "chess/board.h"
#include "chess/position.h"
#include "kernel_replay.h"
#include "neural/cuda/cuda_common.h"
#include "neural/cuda/forward_plan.h"
#include "neural/cuda/kernel_math.h"
#include "neural/cuda/layers.h"
#include "neural/encoder.h"
#include "neural/factory.h"
#include "neural/loader.h"
#include "neural/network_check.h"
#include "neural/network_graph.h"
#include "neural/weights_writer.h"
#include "utils/optionsdict.h"

namespace torvex::cudnn_backend {
namespace {

constexpr int kPolicy = 1858;

struct Output {
  std::vector<float> policy;  // N x 1858.
  std::vector<float> value;   // N.
};

// Rounds to the nearest half and back, as a store into a half tensor does.
float ToHalfAndBack(float x) { return __half2float(__float2half_rn(x)); }

void RoundToHalf(std::vector<float>* values) {
  for (float& x : *values) x = ToHalfAndBack(x);
}

// The graph with every weight as the 16-bit network stores it.
NetworkGraph WithHalfWeights(NetworkGraph graph) {
  for (GraphLayer& layer : graph.layers) {
    for (std::vector<float>* v :
         {&layer.weights, &layer.biases, &layer.se_weights2, &layer.se_biases2,
          &layer.previous_biases}) {
      RoundToHalf(v);
    }
  }
  return graph;
}

class HostForward {
 public:
  // `half_storage`: every layer's output is stored as half (the arithmetic
  // stays in float), as in the 16-bit network; give it WithHalfWeights.
  HostForward(const NetworkGraph& graph, bool nhwc, bool half_storage = false)
      : graph_(graph),
        plan_(PlanForward(graph)),
        nhwc_(nhwc),
        half_storage_(half_storage) {}

  Output Run(const std::vector<PlaneList>& batch) {
    N_ = static_cast<int>(batch.size());
    for (auto& buffer : a_) buffer.assign(size_t(N_) * 40000, -7.0f);
    Expand(batch);
    if (half_storage_) RoundToHalf(&a_[0]);
    Output out;
    out.policy.resize(size_t(N_) * kPolicy);
    out.value.resize(N_);
    for (const ForwardStep& step : plan_) {
      const GraphLayer& layer = graph_.layers[step.layer];
      std::vector<float>& output = Buf(step.output);
      const std::vector<float>& input = Buf(step.input);
      switch (layer.kind) {
        case LayerKind::kConvolution:
          Convolution(layer, input,
                      step.skip == Buffer::kNone ? nullptr : &Buf(step.skip),
                      &output);
          break;
        case LayerKind::kFullyConnected:
          FullyConnected(layer, graph_.layers[layer.input], input, &output);
          break;
        case LayerKind::kSqueezeExcitation:
          Squeeze(layer, input, &output);
          break;
        case LayerKind::kSoftmax:
          Softmax(input, &output);
          break;
      }
      if (half_storage_) RoundToHalf(&output);
      if (step.output == Buffer::kPolicy) {
        std::copy_n(output.begin(), N_ * kPolicy, out.policy.begin());
      } else if (step.output == Buffer::kValue) {
        std::copy_n(output.begin(), N_, out.value.begin());
      }
    }
    return out;
  }

 private:
  // Where element (position n, channel c, square s) of a C-channel board
  // tensor lives in this layout.
  int At(int n, int c, int s, int C) const {
    return nhwc_ ? (n * kSquares + s) * C + c : (n * C + c) * kSquares + s;
  }

  std::vector<float>& Buf(Buffer b) {
    switch (b) {
      case Buffer::kA1:
        return a_[1];
      case Buffer::kA2:
        return a_[2];
      // 16 bits: policy into A0 and value into A2 before conversion; the
      // 32-bit targets are separate buffers, modelled by their own vectors.
      case Buffer::kPolicy:
        return nhwc_ ? a_[0] : policy_;
      case Buffer::kValue:
        return nhwc_ ? a_[2] : value_;
      default:
        return a_[0];
    }
  }

  void Expand(const std::vector<PlaneList>& batch) {
    std::vector<uint64_t> masks;
    std::vector<float> values;
    for (const PlaneList& planes : batch) {
      for (const InputPlane& plane : planes) {
        masks.push_back(plane.mask);
        values.push_back(plane.value);
      }
    }
    if (nhwc_) {
      const std::vector<float> expanded = replay::ExpandNhwc(masks, values);
      std::copy(expanded.begin(), expanded.end(), a_[0].begin());
      return;
    }
    const int n = N_ * kPlanesPerPosition;
    for (int tid = 0; tid < n * kSquares; ++tid) {
      const PlaneSquare at = ExpandIndexNCHW(tid);
      a_[0][tid] = ExpandedSquare(masks[at.plane], values[at.plane], at.square);
    }
  }

  void Convolution(const GraphLayer& layer, const std::vector<float>& input,
                   const std::vector<float>* skip, std::vector<float>* output) {
    const int C = layer.output_channels, Cin = layer.input_channels;
    const int k = layer.kernel_size, pad = ConvPadding(k);
    // 16 bits: the filter bank as the layer converts it (output, kernel row,
    // kernel column, input channel).
    std::vector<float> w = layer.weights;
    if (nhwc_) {
      for (int tid = 0; tid < C * Cin * k * k; ++tid) {
        w[tid] = layer.weights[NchwSourceIndex(tid, C, Cin, Cin, k, k)];
      }
    }
    auto weight = [&](int o, int i, int ky, int kx) {
      return nhwc_ ? w[((o * k + ky) * k + kx) * Cin + i]
                   : w[((o * Cin + i) * k + ky) * k + kx];
    };
    std::vector<float> result(size_t(N_) * C * kSquares);
    for (int n = 0; n < N_; ++n) {
      for (int o = 0; o < C; ++o) {
        for (int s = 0; s < kSquares; ++s) {
          const int row = s / 8, col = s % 8;
          float sum = 0;
          for (int ky = 0; ky < k; ++ky) {
            for (int kx = 0; kx < k; ++kx) {
              const int r = row + ky - pad, c = col + kx - pad;
              if (r < 0 || r >= 8 || c < 0 || c >= 8) continue;
              for (int i = 0; i < Cin; ++i) {
                sum += weight(o, i, ky, kx) * input[At(n, i, r * 8 + c, Cin)];
              }
            }
          }
          // act(conv + z + bias), z being the skip tensor when given.
          const int at = At(n, o, s, C);
          if (layer.use_bias) sum += layer.biases[o];
          if (skip != nullptr) sum += (*skip)[at];
          if (layer.use_relu) sum = std::max(sum, 0.0f);
          result[at] = sum;
        }
      }
    }
    std::copy(result.begin(), result.end(), output->begin());
  }

  void FullyConnected(const GraphLayer& layer, const GraphLayer& from,
                      const std::vector<float>& input,
                      std::vector<float>* output) {
    const int O = layer.output_channels, I = layer.input_channels;
    std::vector<float> w = layer.weights;
    // 16 bits: each row reordered to the NHWC order of the input layer.
    if (nhwc_ && from.kind == LayerKind::kConvolution) {
      const int Cin = from.output_channels;
      for (int tid = 0; tid < O * I; ++tid) {
        w[tid] = layer.weights[NchwSourceIndex(tid, O, Cin, Cin, 8, 8)];
      }
    }
    std::vector<float> result(size_t(N_) * O);
    for (int n = 0; n < N_; ++n) {
      for (int o = 0; o < O; ++o) {
        float sum = 0;
        for (int i = 0; i < I; ++i) sum += w[o * I + i] * input[n * I + i];
        result[n * O + o] = sum;
      }
    }
    for (int i = 0; i < N_ * O; ++i) {
      result[i] =
          AddVectorsValue(layer.use_bias ? layer.biases[i % O] : 0.0f,
                          result[i], layer.use_relu, layer.use_tanh, false);
    }
    std::copy(result.begin(), result.end(), output->begin());
  }

  void Squeeze(const GraphLayer& layer, const std::vector<float>& input,
               std::vector<float>* output) {
    const int C = layer.output_channels, S = layer.se_channels;
    const std::vector<float>& bprev = layer.previous_biases;
    if (nhwc_) {
      // The fused kernel, block by block, with the weights as uploaded; the
      // skip tensor is the output buffer itself.
      const std::vector<float> w1 = Transposed(layer.weights, S, C);
      const std::vector<float> w2 = Transposed(layer.se_weights2, 2 * C, S);
      replay::FusedSe(N_, C, S, output->data(), output->data(), input.data(),
                      w1.data(), layer.biases.data(), w2.data(),
                      layer.se_biases2.data(), bprev.data());
      return;
    }
    std::vector<float> pooled(N_ * C), hidden(N_ * S), gate(N_ * 2 * C);
    for (int q = 0; q < N_ * C; ++q) {
      float sum = 0;
      for (int l = 0; l < kWarpSize; ++l) {
        sum += PoolLaneSum(input.data(), q, l, N_ * C * kSquares);
      }
      pooled[q] = PoolFinish(sum, bprev[q % C]);
    }
    for (int n = 0; n < N_; ++n) {
      for (int k = 0; k < S; ++k) {
        float sum = 0;
        for (int c = 0; c < C; ++c)
          sum += layer.weights[k * C + c] * pooled[n * C + c];
        hidden[n * S + k] =
            AddVectorsValue(layer.biases[k], sum, true, false, false);
      }
      for (int j = 0; j < 2 * C; ++j) {
        float sum = 0;
        for (int k = 0; k < S; ++k) {
          sum += layer.se_weights2[j * S + k] * hidden[n * S + k];
        }
        gate[n * 2 * C + j] =
            AddVectorsValue(layer.se_biases2[j], sum, false, false, false);
      }
    }
    for (int i = 0; i < N_ * C * kSquares; ++i) {
      const int q = i / kSquares, n = q / C, c = q % C;
      (*output)[i] = SeScaleValue(input[i], bprev[c], gate[n * 2 * C + c],
                                  gate[n * 2 * C + C + c], (*output)[i]);
    }
  }

  void Softmax(const std::vector<float>& input, std::vector<float>* output) {
    for (int n = 0; n < N_; ++n) {
      const float* x = input.data() + n * kPolicy;
      const float max = *std::max_element(x, x + kPolicy);
      double sum = 0;
      for (int i = 0; i < kPolicy; ++i) sum += std::exp(x[i] - max);
      std::vector<float> result(kPolicy);
      for (int i = 0; i < kPolicy; ++i) {
        result[i] = static_cast<float>(std::exp(x[i] - max) / sum);
      }
      std::copy(result.begin(), result.end(), output->begin() + n * kPolicy);
    }
  }

  const NetworkGraph& graph_;
  const std::vector<ForwardStep> plan_;
  const bool nhwc_;
  const bool half_storage_;
  int N_ = 0;
  std::vector<float> a_[3];
  std::vector<float> policy_ = std::vector<float>(2 * 40000);
  std::vector<float> value_ = std::vector<float>(2 * 40000);
};

std::vector<PlaneList> TwoPositions() {
  GameHistory history;
  history.Reset(Board::FromFen(kStartposFen), 0, 0);
  std::vector<PlaneList> batch;
  batch.push_back(EncodePosition(history, HistoryFillMode::kFenOnly));
  history.Reset(
      Board::FromFen("r1bqkb1r/pppp1ppp/2n2n2/4p3/2B1P3/5N2/PPPP1PPP/RNBQK2R "
                     "w KQkq - 4 4"),
      4, 6);
  batch.push_back(EncodePosition(history, HistoryFillMode::kAlways));
  return batch;
}

struct NetCase {
  const char* name;
  int blocks, filters, se;
  bool nchw = true;  // Also replay the 32-bit layout.
};

class HostForwardTest : public ::testing::TestWithParam<NetCase> {};

TEST_P(HostForwardTest, BothLayoutsAgreeWithThePlainEvaluator) {
  const NetCase& c = GetParam();
  RandomNetShape shape = weights_testing::TinyShape(c.blocks, c.filters, c.se);
  shape.policy_channels = 3;
  shape.value_channels = 2;
  shape.value_hidden = 8;
  const pbtorvex::Net net = MakeRandomNet(shape);
  const DecodedWeights weights(net.weights());
  const NetworkGraph graph = BuildNetworkGraph(DecodedWeights(net.weights()));
  const std::vector<PlaneList> batch = TwoPositions();

  for (bool nhwc : {false, true}) {
    if (!nhwc && !c.nchw) continue;
    SCOPED_TRACE(nhwc ? "NHWC" : "NCHW");
    HostForward forward(graph, nhwc);
    const Output out = forward.Run(batch);
    for (size_t n = 0; n < batch.size(); ++n) {
      const reference::Evaluation want = reference::Evaluate(weights, batch[n]);
      EXPECT_NEAR(out.value[n], want.value, 1e-4) << n;
      double worst = 0;
      for (int m = 0; m < kPolicy; ++m) {
        worst = std::max(
            worst, std::abs(out.policy[n * kPolicy + m] - want.policy[m]));
      }
      EXPECT_LT(worst, 1e-5) << n;
    }
    // Different positions give different answers (the batch is not mixed
    // up).
    EXPECT_NE(out.value[0], out.value[1]);

    // And the CPU backend, when built, gives the same for the same file (in
    // float32: its default is bfloat16 on processors that have it).
    const std::vector<std::string> names = BackendRegistry::Instance().Names();
    if (std::find(names.begin(), names.end(), "blas") == names.end()) continue;
    OptionsDict options;
    options.ParseText("threads=1,precision=fp32");
    auto cpu = BackendRegistry::Instance().Make("blas", net, options);
    auto computation = cpu->CreateComputation();
    for (const PlaneList& planes : batch) {
      computation->PushInput(PlaneList(planes));
    }
    computation->RunBatch();
    for (size_t n = 0; n < batch.size(); ++n) {
      EXPECT_NEAR(out.value[n], computation->ValueOf(n), 1e-4) << n;
      for (int m = 0; m < kPolicy; m += 97) {
        EXPECT_NEAR(out.policy[n * kPolicy + m], computation->PriorOf(n, m),
                    1e-5)
            << n << " " << m;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Nets, HostForwardTest,
    ::testing::Values(NetCase{"Plain", 2, 8, 0}, NetCase{"Se", 2, 8, 4},
                      // The shipped network's SE shape.
                      NetCase{"Se64Filters16Hidden", 2, 64, 16},
                      // Wider than one 16-bit SE block's 256 threads: some
                      // threads take two channels.
                      NetCase{"Se264Filters24Hidden", 1, 264, 24, false},
                      NetCase{"Towerless", 0, 4, 0}),
    [](const ::testing::TestParamInfo<NetCase>& info) {
      return std::string(info.param.name);
    });

// The tolerances the README gives for checking "cudnn-fp16" against "blas"
// with the check backend.
constexpr double kFp16Atol = 0.02;
constexpr double kFp16Rtol = 0.05;

// The network that ships with Torvex, when the source tree has it.
std::string ShippedNetwork() {
  namespace fs = std::filesystem;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(
           fs::path(TORVEX_SOURCE_DIR) / "networks", error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 6 && name.substr(name.size() - 6) == ".pb.gz") {
      return entry.path().string();
    }
  }
  return "";
}

// The 16-bit network's storage (weights and every stored activation in
// half) on the shipped network: how far it lands from the plain evaluator,
// which bounds what the documented fp16 tolerances must allow. A device adds
// its own summation order on top, so the tolerances leave room.
TEST(HostForwardHalfTest,
     ShippedNetworkInHalfStorageStaysWithinFp16Tolerances) {
  const std::string path = ShippedNetwork();
  if (path.empty()) GTEST_SKIP() << "no shipped network under networks/";
  const pbtorvex::Net net = ReadWeightsFile(path);
  const DecodedWeights weights(net.weights());
  const NetworkGraph graph =
      WithHalfWeights(BuildNetworkGraph(DecodedWeights(net.weights())));
  const std::vector<PlaneList> batch = TwoPositions();
  HostForward forward(graph, true, true);
  const Output out = forward.Run(batch);
  double value_error = 0, policy_error = 0, policy_relative = 0;
  for (size_t n = 0; n < batch.size(); ++n) {
    const reference::Evaluation want = reference::Evaluate(weights, batch[n]);
    value_error = std::max(value_error, std::abs(out.value[n] - want.value));
    EXPECT_TRUE(IsClose(out.value[n], want.value, kFp16Atol, kFp16Rtol))
        << out.value[n] << " " << want.value;
    int outside = 0;
    for (int m = 0; m < kPolicy; ++m) {
      const double got = out.policy[n * kPolicy + m];
      const double error = std::abs(got - want.policy[m]);
      policy_error = std::max(policy_error, error);
      if (want.policy[m] > 1e-3) {
        policy_relative = std::max(policy_relative, error / want.policy[m]);
      }
      if (!IsClose(got, want.policy[m], kFp16Atol, kFp16Rtol)) ++outside;
    }
    EXPECT_EQ(outside, 0) << n;
  }
  std::printf(
      "half storage, shipped network: value error %.1e, policy error %.1e "
      "(relative %.1e where p > 1e-3)\n",
      value_error, policy_error, policy_relative);
}

}  // namespace
}  // namespace torvex::cudnn_backend
