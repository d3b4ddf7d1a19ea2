// How the convolutions are set up and how they fall back from Winograd,
// with cuDNN's answers played by fakes: the descriptors are real cuDNN
// objects (they need no device), the workspace query and the layer's
// convolution call return the status codes cuDNN 9 gives.
#include "neural/cuda/conv_setup.h"

#include <cudnn.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../weights_test_util.h"
#include "neural/loader.h"
#include "neural/network_graph.h"
#include "utils/exception.h"

namespace torvex::cudnn_backend {
namespace {

constexpr cudnnConvolutionFwdAlgo_t kWinograd =
    CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD_NONFUSED;
constexpr cudnnConvolutionFwdAlgo_t kGemm =
    CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM;

// Turns the outcome of a call into text so that tests can compare it. Only Exception is caught, so
// any other type escapes and fails the test. The text is copied into the returned string before
// the exception is destroyed.
std::string MessageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.what();
  }
  return "no exception";
}

// Builds the part of an error message that depends on the status alone. It stops at the opening
// parenthesis because what follows includes the source location, which would tie the tests to line
// positions.
std::string CudnnErrorStart(cudnnStatus_t status) {
  return std::string("CUDNN error: ") + cudnnGetErrorString(status) + " (";
}

// Specific codes must be classed with their general one: 3002 and 3007 count as unsupported and
// 2005 as a bad parameter. Success, internal errors and execution failures must stay outside, or a
// real fault would be hidden by a switch of algorithm.
TEST(ConvFallbackTest, RefusalsAreRecognisedByCategory) {
  // The statuses are held as int so that a failing case prints its number.
  const std::pair<int, bool> cases[] = {
      {CUDNN_STATUS_NOT_SUPPORTED, true},
      {CUDNN_STATUS_NOT_SUPPORTED_SHAPE, true},          // 3002
      {CUDNN_STATUS_NOT_SUPPORTED_ARCH_MISMATCH, true},  // 3007
      {CUDNN_STATUS_NOT_SUPPORTED_SHARED_MEMORY_INSUFFICIENT, true},
      {CUDNN_STATUS_BAD_PARAM, true},
      {CUDNN_STATUS_BAD_PARAM_OUT_OF_BOUND, true},  // 2005
      {CUDNN_STATUS_SUCCESS, false},
      {CUDNN_STATUS_NOT_INITIALIZED, false},
      {CUDNN_STATUS_INTERNAL_ERROR, false},
      {CUDNN_STATUS_INTERNAL_ERROR_DEVICE_ALLOCATION_FAILED, false},
      {CUDNN_STATUS_EXECUTION_FAILED, false},
  };
  for (const auto& [status, refused] : cases) {
    EXPECT_EQ(IsRefusedConfiguration(static_cast<cudnnStatus_t>(status)),
              refused)
        << status;
  }
}

// A workspace query that answers per algorithm and records what was asked.
struct FakeWorkspace {
  // Status and workspace size for each algorithm. The size is handed out only with a success
  // status.
  std::map<cudnnConvolutionFwdAlgo_t, std::pair<cudnnStatus_t, size_t>> answers;
  // Every query in call order, so comparing this vector also catches repeated or reordered
  // queries.
  std::vector<cudnnConvolutionFwdAlgo_t> asked;

  // The returned function captures this, so the fake must stay alive and in place while the query
  // is in use.
  WorkspaceQuery Query() {
    return [this](cudnnConvolutionFwdAlgo_t algorithm, size_t* bytes) {
      asked.push_back(algorithm);
      // An algorithm without a prepared answer makes at() throw std::out_of_range, so a test fails
      // on a query it did not foresee.
      const auto& [status, size] = answers.at(algorithm);
      // On failure the output is left untouched, so a caller cannot pick up a size from a refused
      // query.
      if (status == CUDNN_STATUS_SUCCESS) *bytes = size;
      return status;
    };
  }
};

TEST(ConvFallbackTest, WorkspaceQueryTurnsWinogradOffOnlyWhenRefused) {
  struct Case {
    cudnnStatus_t winograd_status;
    bool winograd;
    size_t bytes;
  };
  const Case cases[] = {
      {CUDNN_STATUS_SUCCESS, true, 9000},
      {CUDNN_STATUS_NOT_SUPPORTED_SHAPE, false, 400},
      {CUDNN_STATUS_NOT_SUPPORTED_ARCH_MISMATCH, false, 400},
      {CUDNN_STATUS_NOT_SUPPORTED, false, 400},
      {CUDNN_STATUS_BAD_PARAM, false, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.winograd_status);
    FakeWorkspace fake;
    // The 9000 is offered in every case but delivered only on success. The expected result is then
    // the larger of 9000 and 400, while a refusal leaves just the 400 of the fallback.
    fake.answers[kWinograd] = {c.winograd_status, 9000};
    fake.answers[kGemm] = {CUDNN_STATUS_SUCCESS, 400};
    const WorkspaceChoice choice = ChooseWorkspace(false, 128, fake.Query());
    EXPECT_EQ(choice.winograd, c.winograd);
    EXPECT_EQ(choice.bytes, c.bytes);
    // The fallback's workspace is asked for too: a layer may switch later.
    EXPECT_EQ(fake.asked,
              (std::vector<cudnnConvolutionFwdAlgo_t>{kWinograd, kGemm}));
  }
}

TEST(ConvFallbackTest, WorkspaceCoversTheLargerAlgorithm) {
  FakeWorkspace fake;
  fake.answers[kWinograd] = {CUDNN_STATUS_SUCCESS, 100};
  fake.answers[kGemm] = {CUDNN_STATUS_SUCCESS, 700};
  // The fallback needs more here, so the result must be 700, the maximum of 100 and 700, and not
  // the size for the preferred algorithm.
  EXPECT_EQ(ChooseWorkspace(false, 256, fake.Query()).bytes, 700u);
  // Half and narrow float networks never use Winograd and never ask for it.
  for (const auto& [fp16, channels] : {std::pair{true, 256}, {false, 32}}) {
    // One case is wide enough but half precision, the other is float but only 32 channels wide.
    // Winograd has no answer here, so even asking for it would throw.
    FakeWorkspace gemm_only;
    gemm_only.answers[kGemm] = {CUDNN_STATUS_SUCCESS, 50};
    const WorkspaceChoice choice =
        ChooseWorkspace(fp16, channels, gemm_only.Query());
    EXPECT_FALSE(choice.winograd);
    EXPECT_EQ(choice.bytes, 50u);
    EXPECT_EQ(gemm_only.asked, std::vector<cudnnConvolutionFwdAlgo_t>{kGemm});
  }
}

// An error other than a refusal must surface even though the fallback would have succeeded. When
// both are refused, the error is thrown as well, since no algorithm remains.
TEST(ConvFallbackTest, OtherWorkspaceFailuresAreReported) {
  struct Case {
    cudnnStatus_t winograd, gemm, reported;
  };
  const Case cases[] = {
      {CUDNN_STATUS_INTERNAL_ERROR, CUDNN_STATUS_SUCCESS,
       CUDNN_STATUS_INTERNAL_ERROR},
      {CUDNN_STATUS_NOT_INITIALIZED, CUDNN_STATUS_SUCCESS,
       CUDNN_STATUS_NOT_INITIALIZED},
      // A refused fallback leaves nothing to run.
      {CUDNN_STATUS_NOT_SUPPORTED_SHAPE, CUDNN_STATUS_NOT_SUPPORTED_SHAPE,
       CUDNN_STATUS_NOT_SUPPORTED_SHAPE},
  };
  for (const Case& c : cases) {
    FakeWorkspace fake;
    fake.answers[kWinograd] = {c.winograd, 1};
    fake.answers[kGemm] = {c.gemm, 1};
    const std::string message =
        MessageOf([&] { ChooseWorkspace(false, 64, fake.Query()); });
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(message.rfind(CudnnErrorStart(c.reported), 0), 0u) << message;
  }
}

TEST(ConvFallbackTest, TrialRunFallsBackPerLayerOnlyWhenRefused) {
  struct Case {
    cudnnConvolutionFwdAlgo_t start;
    // The second answer is never used when the table expects a single run.
    cudnnStatus_t first, second;  // The answers to the first and second run.
    std::vector<cudnnConvolutionFwdAlgo_t> runs;
    cudnnConvolutionFwdAlgo_t result;
    // When the fallback fails too, this is the status of the second run: unsupported followed by
    // unsupported layout reports the layout error.
    cudnnStatus_t error;  // CUDNN_STATUS_SUCCESS: none.
  };
  const Case cases[] = {
      {kWinograd,
       CUDNN_STATUS_SUCCESS,
       CUDNN_STATUS_SUCCESS,
       {kWinograd},
       kWinograd,
       CUDNN_STATUS_SUCCESS},
      // The fused call refuses Winograd although the workspace query
      // accepted it.
      {kWinograd,
       CUDNN_STATUS_NOT_SUPPORTED_SHAPE,
       CUDNN_STATUS_SUCCESS,
       {kWinograd, kGemm},
       kGemm,
       CUDNN_STATUS_SUCCESS},
      {kWinograd,
       CUDNN_STATUS_BAD_PARAM_SHAPE_MISMATCH,
       CUDNN_STATUS_SUCCESS,
       {kWinograd, kGemm},
       kGemm,
       CUDNN_STATUS_SUCCESS},
      // A fault is not a refusal: reported, and nothing else is tried.
      {kWinograd,
       CUDNN_STATUS_EXECUTION_FAILED,
       CUDNN_STATUS_SUCCESS,
       {kWinograd},
       kWinograd,
       CUDNN_STATUS_EXECUTION_FAILED},
      {kWinograd,
       CUDNN_STATUS_NOT_SUPPORTED,
       CUDNN_STATUS_NOT_SUPPORTED_LAYOUT,
       {kWinograd, kGemm},
       kGemm,
       CUDNN_STATUS_NOT_SUPPORTED_LAYOUT},
      {kGemm,
       CUDNN_STATUS_NOT_SUPPORTED,
       CUDNN_STATUS_SUCCESS,
       {kGemm},
       kGemm,
       CUDNN_STATUS_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.first));
    std::vector<cudnnConvolutionFwdAlgo_t> runs;
    auto call = [&](cudnnConvolutionFwdAlgo_t algorithm) {
      runs.push_back(algorithm);
      // The current run is already recorded, so size 1 means the first call. Any later call gets
      // the second answer, and a surplus third run would show up in the comparison of runs.
      return runs.size() == 1 ? c.first : c.second;
    };
    // Stays at the starting algorithm if the call throws, because the assignment never happens. It
    // is therefore compared only in cases without an error.
    cudnnConvolutionFwdAlgo_t result = c.start;
    const std::string message =
        MessageOf([&] { result = RunWithFallback(c.start, call); });
    EXPECT_EQ(runs, c.runs);
    if (c.error == CUDNN_STATUS_SUCCESS) {
      EXPECT_EQ(message, "no exception");
      EXPECT_EQ(result, c.result);
    } else {
      EXPECT_EQ(message.rfind(CudnnErrorStart(c.error), 0), 0u) << message;
      // The message must also name the source file in which the status was checked.
      EXPECT_NE(message.find("conv_setup.cc:"), std::string::npos) << message;
    }
  }
}

// What cuDNN holds in the descriptors a convolution layer is built with.
struct ConvSettings {
  int pad, stride, dilation;
  cudnnConvolutionMode_t mode;
  cudnnDataType_t compute;
  cudnnMathType_t math;
  cudnnDataType_t filter_type;
  cudnnTensorFormat_t filter_layout;
  int k, c, h, w;
  cudnnActivationMode_t activation;
};

// Reads the settings back from cuDNN itself, so the test sees what the library stored and not what
// was passed in. The checks are EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value.
ConvSettings ReadBack(const ConvolutionDescriptors& d) {
  ConvSettings s{};
  int pad_w = 0, stride_w = 0, dilation_w = 0;
  EXPECT_EQ(cudnnGetConvolution2dDescriptor(d.convolution(), &s.pad, &pad_w,
                                            &s.stride, &stride_w, &s.dilation,
                                            &dilation_w, &s.mode, &s.compute),
            CUDNN_STATUS_SUCCESS);
  EXPECT_EQ(pad_w, s.pad);
  EXPECT_EQ(cudnnGetConvolutionMathType(d.convolution(), &s.math),
            CUDNN_STATUS_SUCCESS);
  EXPECT_EQ(
      cudnnGetFilter4dDescriptor(d.filter(), &s.filter_type, &s.filter_layout,
                                 &s.k, &s.c, &s.h, &s.w),
      CUDNN_STATUS_SUCCESS);
  // The getter requires these two outputs, but the tests do not use them.
  cudnnNanPropagation_t nan;
  double coefficient = 0;
  EXPECT_EQ(cudnnGetActivationDescriptor(d.activation(), &s.activation, &nan,
                                         &coefficient),
            CUDNN_STATUS_SUCCESS);
  return s;
}

TEST(ConvSetupTest, EveryLayerOfANetworkIsBuiltWithItsPrecisionsSettings) {
  // The shipped network's shape: 64 filters, SE units of 16.
  const pbtorvex::Net net =
      MakeRandomNet(weights_testing::TinyShape(2, 64, 16));
  const NetworkGraph graph = BuildNetworkGraph(DecodedWeights(net.weights()));
  for (bool fp16 : {false, true}) {
    SCOPED_TRACE(fp16 ? "half" : "float");
    int convolutions = 0;
    for (const GraphLayer& layer : graph.layers) {
      if (layer.kind != LayerKind::kConvolution) continue;
      ++convolutions;
      // Output channels come before input channels, matching the k, c order of the filter checked
      // below. Both are plain counts, so swapping them would still compile.
      const ConvolutionDescriptors d(fp16, layer.output_channels,
                                     layer.input_channels, layer.kernel_size,
                                     layer.use_relu);
      const ConvSettings s = ReadBack(d);
      // Float never in TF32: FMA math. Half on tensor cores.
      EXPECT_EQ(s.math, fp16 ? CUDNN_TENSOR_OP_MATH : CUDNN_FMA_MATH);
      // Sums are accumulated in float even when the filter is stored in half precision.
      EXPECT_EQ(s.compute, CUDNN_DATA_FLOAT);
      // With stride 1 and an odd kernel this padding keeps the board size: a 3 x 3 kernel gets 1
      // and a 1 x 1 kernel gets 0.
      EXPECT_EQ(s.pad, layer.kernel_size / 2);
      EXPECT_EQ(s.stride, 1);
      EXPECT_EQ(s.dilation, 1);
      EXPECT_EQ(s.mode, CUDNN_CROSS_CORRELATION);
      EXPECT_EQ(s.filter_type, fp16 ? CUDNN_DATA_HALF : CUDNN_DATA_FLOAT);
      EXPECT_EQ(s.filter_layout, fp16 ? CUDNN_TENSOR_NHWC : CUDNN_TENSOR_NCHW);
      // cuDNN reports the dimensions as k, c, h, w whatever the layout, so the same checks serve
      // NHWC and NCHW.
      EXPECT_EQ(s.k, layer.output_channels);
      EXPECT_EQ(s.c, layer.input_channels);
      EXPECT_EQ(s.h, layer.kernel_size);
      EXPECT_EQ(s.activation, layer.use_relu ? CUDNN_ACTIVATION_RELU
                                             : CUDNN_ACTIVATION_IDENTITY);
      // Winograd only for wide 3 x 3 float layers, and only while the
      // workspace query allowed it.
      const bool winograd =
          !fp16 && layer.kernel_size == 3 && layer.output_channels >= 33;
      EXPECT_EQ(ConvAlgorithmFor(fp16, layer.output_channels, layer.kernel_size,
                                 true),
                winograd ? kWinograd : kGemm);
      // With Winograd disallowed, even a 3 x 3 float layer with 64 outputs must take the fallback.
      EXPECT_EQ(ConvAlgorithmFor(fp16, layer.output_channels, layer.kernel_size,
                                 false),
                kGemm);
    }
    // The total is 7. Without this count, a graph with no convolutions would pass without checking
    // anything.
    EXPECT_EQ(convolutions, 1 + 2 * 2 + 2);
  }
}

}  // namespace
}  // namespace torvex::cudnn_backend
