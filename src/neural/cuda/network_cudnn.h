// "cudnn" and "cudnn-fp16": the residual network of a weights file on one
// NVIDIA GPU, in 32-bit floats (NCHW) or 16-bit floats (NHWC, tensor-core
// math). Both register themselves with the backend registry; nothing outside
// the backend needs its types, so this header only exposes what tests and
// tools ask about.
#pragma once

#include <memory>

#include "neural/network.h"

namespace pbtorvex {
class Net;
}

namespace torvex {
class OptionsDict;
}

namespace torvex::cudnn_backend {

// Whether this machine has a device the backend can run on: any CUDA device
// for 32 bits, a device 0 of compute capability 7 or above for 16 bits.
// Asked once per process; a missing driver counts as no device.
bool CudaDevicePresent(bool fp16);

// Throws Exception "Network format <n> is not supported by CuDNN backend."
// unless the weights are a classical (1) or SE (2) residual network.
void CheckNetworkFormat(const pbtorvex::Net& net);

// Builds the backend ("gpu" and "max_batch" from `options`). Without a
// device this throws the CUDA runtime's error for the device query.
std::unique_ptr<Network> MakeCudnnNetwork(const pbtorvex::Net& net,
                                          const OptionsDict& options,
                                          bool fp16);

}  // namespace torvex::cudnn_backend
