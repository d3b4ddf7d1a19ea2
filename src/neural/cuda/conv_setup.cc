/*
 * Turns a layer's precision and shape into cuDNN settings and handles the configurations cuDNN
 * refuses, both when the workspace is sized and when a layer runs. ChooseWorkspace probes Winograd
 * once, and its flag has the meaning of the last argument of ConvAlgorithmFor. The size it returns
 * covers both algorithms, so a later switch inside RunWithFallback needs no larger buffer. Both
 * paths rely on IsRefusedConfiguration to tell a refusal, which is survivable, from a real
 * failure, which throws.
 */
#include "neural/cuda/conv_setup.h"

#include <algorithm>

#include "neural/cuda/cuda_checks.h"

namespace torvex::cudnn_backend {

cudnnConvolutionFwdAlgo_t ConvAlgorithmFor(bool fp16, int output_channels,
                                           int kernel_size, bool winograd) {
  // One condition is enough to rule Winograd out. For a float 3 x 3 layer with winograd true, 32
  // output channels take the fallback and 33 take Winograd.
  if (fp16 || output_channels < 33 || kernel_size < 2 || !winograd) {
    return kFallbackAlgorithm;
  }
  return CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD_NONFUSED;
}

cudnnMathType_t ConvMathTypeFor(bool fp16) {
  return fp16 ? CUDNN_TENSOR_OP_MATH : CUDNN_FMA_MATH;
}

cudnnDataType_t ConvDataType(bool fp16) {
  return fp16 ? CUDNN_DATA_HALF : CUDNN_DATA_FLOAT;
}

cudnnTensorFormat_t ConvLayout(bool fp16) {
  return fp16 ? CUDNN_TENSOR_NHWC : CUDNN_TENSOR_NCHW;
}

ConvolutionDescriptors::ConvolutionDescriptors(bool fp16, int output_channels,
                                               int input_channels,
                                               int kernel_size, bool use_relu) {
  // The member constructors have already created the four handles; the body only fills them in. If
  // a call here throws, those members are destroyed and release their handles.
  TORVEX_CUDNN_CALL(cudnnSetFilter4dDescriptor(
      filter_.get(), ConvDataType(fp16), ConvLayout(fp16), output_channels,
      input_channels, kernel_size, kernel_size));
  TORVEX_CUDNN_CALL(cudnnSetTensor4dDescriptor(bias_.get(), ConvLayout(fp16),
                                               ConvDataType(fp16), 1,
                                               output_channels, 1, 1));
  // With stride 1, a 3 x 3 kernel gets pad 1 and 8 - 3 + 2 + 1 = 8. The size is kept for odd
  // kernels only: 2 x 2 would also get pad 1 and give 9.
  const int pad = ConvPadding(kernel_size);
  // Float accumulation for both element types; for half data this is
  // cuDNN's pseudo-half configuration. The installed headers do not list
  // which configurations each algorithm and the fused call accept; the
  // network's trial pass at construction finds out per layer. Summing
  // k x k x Cin products in half would cost accuracy for no gain on tensor
  // cores, which accumulate in float anyway.
  TORVEX_CUDNN_CALL(cudnnSetConvolution2dDescriptor(
      conv_.get(), pad, pad, 1, 1, 1, 1, CUDNN_CROSS_CORRELATION,
      CUDNN_DATA_FLOAT));
  TORVEX_CUDNN_CALL(
      cudnnSetConvolutionMathType(conv_.get(), ConvMathTypeFor(fp16)));
  TORVEX_CUDNN_CALL(cudnnSetActivationDescriptor(
      activation_.get(),
      use_relu ? CUDNN_ACTIVATION_RELU : CUDNN_ACTIVATION_IDENTITY,
      CUDNN_NOT_PROPAGATE_NAN, 0.0));
}

bool IsRefusedConfiguration(cudnnStatus_t status) {
  // Reducing to the category is what catches sub-codes: 3002 and 3007 both become 3000, which a
  // direct comparison of the status would miss.
  const int category = CUDNN_STATUS_CATEGORY(static_cast<int>(status));
  return category == CUDNN_STATUS_NOT_SUPPORTED ||
         category == CUDNN_STATUS_BAD_PARAM;
}

WorkspaceChoice ChooseWorkspace(bool fp16, int channels,
                                const WorkspaceQuery& query) {
  WorkspaceChoice choice;
  // Passes winograd as true because this probe is what decides the flag. For half precision or
  // fewer than 33 channels the answer is already the fallback, so the probe is skipped and the
  // flag stays false.
  const cudnnConvolutionFwdAlgo_t preferred =
      ConvAlgorithmFor(fp16, channels, 3, true);
  if (preferred != kFallbackAlgorithm) {
    const cudnnStatus_t status = query(preferred, &choice.bytes);
    if (status == CUDNN_STATUS_SUCCESS) {
      choice.winograd = true;
    } else if (IsRefusedConfiguration(status)) {
      // Drops whatever the refused query left here, so that it cannot win the maximum below.
      choice.bytes = 0;
    } else {
      TORVEX_CUDNN_CALL(status);
    }
  }
  size_t fallback_bytes = 0;
  TORVEX_CUDNN_CALL(query(kFallbackAlgorithm, &fallback_bytes));
  choice.bytes = std::max(choice.bytes, fallback_bytes);
  return choice;
}

cudnnConvolutionFwdAlgo_t RunWithFallback(cudnnConvolutionFwdAlgo_t algorithm,
                                          const ConvolutionCall& call) {
  const cudnnStatus_t status = call(algorithm);
  if (status == CUDNN_STATUS_SUCCESS) return algorithm;
  if (algorithm == kFallbackAlgorithm || !IsRefusedConfiguration(status)) {
    // The status is not success at this point, so this throws and the second run below is not
    // reached.
    TORVEX_CUDNN_CALL(status);
  }
  TORVEX_CUDNN_CALL(call(kFallbackAlgorithm));
  // A caller that keeps this value can start with the fallback next time and skip the refused
  // attempt.
  return kFallbackAlgorithm;
}

}  // namespace torvex::cudnn_backend
