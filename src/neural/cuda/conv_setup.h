// How the GPU network's convolutions are set up in cuDNN: algorithm, math
// mode and compute type, the descriptors that do not depend on the batch,
// and the fallback from Winograd to implicit precomputed GEMM when cuDNN
// refuses a configuration. Descriptors are plain host objects, so all of
// this can be checked without a device.
#pragma once

#include <cudnn.h>

#include <cstddef>
#include <functional>

#include "neural/cuda/cuda_memory.h"

namespace torvex::cudnn_backend {

// The convolution algorithm a layer starts with. Float: implicit precomputed
// GEMM for C below 33 or 1 x 1 kernels, Winograd non-fused otherwise, unless
// the workspace query showed that cuDNN cannot run Winograd non-fused here
// (`winograd` false). Half: always implicit precomputed GEMM.
cudnnConvolutionFwdAlgo_t ConvAlgorithmFor(bool fp16, int output_channels,
                                           int kernel_size, bool winograd);

// The algorithm every layer falls back to.
inline constexpr cudnnConvolutionFwdAlgo_t kFallbackAlgorithm =
    CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM;

// Float layers use FMA math: the default math mode lets cuDNN round the
// inputs to TF32 on Ampere and newer (about 1e-3 relative error), which the
// 32-bit network must not do. Half layers use tensor-op math.
cudnnMathType_t ConvMathTypeFor(bool fp16);

// Zero padding on both axes so that 8 x 8 stays 8 x 8.
inline int ConvPadding(int kernel_size) { return kernel_size / 2; }

// The batch-independent descriptors of one convolution layer: the filter
// (T's type and layout), the convolution (padding, stride 1, dilation 1,
// cross-correlation, float accumulation and ConvMathTypeFor), the 1 x C x
// 1 x 1 bias and the activation (ReLU or identity). The network's workspace
// query builds the same ones for its largest convolution.
class ConvolutionDescriptors {
 public:
  ConvolutionDescriptors(bool fp16, int output_channels, int input_channels,
                         int kernel_size, bool use_relu);

  cudnnFilterDescriptor_t filter() const { return filter_.get(); }
  cudnnConvolutionDescriptor_t convolution() const { return conv_.get(); }
  cudnnTensorDescriptor_t bias() const { return bias_.get(); }
  cudnnActivationDescriptor_t activation() const { return activation_.get(); }

 private:
  FilterDescriptor filter_;
  ConvolutionDescriptor conv_;
  TensorDescriptor bias_;
  ActivationDescriptor activation_;
};

// cuDNN's 4-d tensor settings for T's layout and type.
cudnnDataType_t ConvDataType(bool fp16);
cudnnTensorFormat_t ConvLayout(bool fp16);

// Whether cuDNN refused a configuration rather than failed: a status whose
// category (CUDNN_STATUS_CATEGORY) is NOT_SUPPORTED or BAD_PARAM. cuDNN 9
// reports sub-codes such as 3002 (..._NOT_SUPPORTED_SHAPE) and 3007
// (..._NOT_SUPPORTED_ARCH_MISMATCH) within those categories.
bool IsRefusedConfiguration(cudnnStatus_t status);

// Asks for the workspace of one convolution with the given algorithm.
using WorkspaceQuery =
    std::function<cudnnStatus_t(cudnnConvolutionFwdAlgo_t, size_t* bytes)>;

struct WorkspaceChoice {
  size_t bytes = 0;       // Enough for every algorithm the layers may use.
  bool winograd = false;  // Whether the float layers start with Winograd.
};

// The workspace of the network's largest convolution (`channels` in and out,
// 3 x 3): the preferred algorithm's and the fallback's, since a layer may
// fall back later. A refused preferred algorithm (IsRefusedConfiguration)
// turns Winograd off; any other failure, or a failing fallback query,
// throws the cuDNN error.
WorkspaceChoice ChooseWorkspace(bool fp16, int channels,
                                const WorkspaceQuery& query);

// One run of a layer's convolution call with the given algorithm.
using ConvolutionCall = std::function<cudnnStatus_t(cudnnConvolutionFwdAlgo_t)>;

// Runs `call` with `algorithm`. When cuDNN refuses the configuration and
// `algorithm` is not the fallback already, runs it again with
// kFallbackAlgorithm. Returns the algorithm that ran; any other failure, or
// a refused fallback, throws the cuDNN error.
cudnnConvolutionFwdAlgo_t RunWithFallback(cudnnConvolutionFwdAlgo_t algorithm,
                                          const ConvolutionCall& call);

}  // namespace torvex::cudnn_backend
