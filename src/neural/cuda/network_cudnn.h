// "cudnn" and "cudnn-fp16": the residual network of a weights file on one
// NVIDIA GPU, in 32-bit floats (NCHW) or 16-bit floats (NHWC, tensor-core
// math). Both register themselves with the backend registry; nothing outside
// the backend needs its types, so this header only exposes what tests and
// tools ask about.
#pragma once

#include <functional>
#include <memory>

#include "neural/network.h"

namespace pbtorvex {
class Net;
}

namespace torvex {
class OptionsDict;
}

namespace torvex::cudnn_backend {

// Whether device 0, the one a backend without a "gpu" option runs on, can
// run this build's device code (compute capability at least
// LowestComputeCapability(), 7.5 by default); a missing driver or device
// counts as no. Both precisions offer themselves as the default backend only
// then, so elsewhere the default falls back to the CPU. Asked once per
// process. A backend built for another "gpu" checks that device when it is
// constructed.
bool DefaultDeviceCanRun();

// Tests only: `hook` runs after each step of every later forward pass of a
// "cudnn" or "cudnn-fp16" network, with the step's index, under the
// network's forward mutex; an exception from it fails that pass.
void SetForwardStepHookForTesting(Network* network,
                                  std::function<void(int)> hook);

// Throws Exception "Network format <n> is not supported by CuDNN backend."
// unless the weights are a classical (1) or SE (2) residual network.
void CheckNetworkFormat(const pbtorvex::Net& net);

// Builds the backend ("gpu" and "max_batch" from `options`). Without a
// device this throws the CUDA runtime's error for the device query.
std::unique_ptr<Network> MakeCudnnNetwork(const pbtorvex::Net& net,
                                          const OptionsDict& options,
                                          bool fp16);

}  // namespace torvex::cudnn_backend
