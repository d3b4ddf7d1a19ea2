// Which buffer each layer of the GPU network reads and writes. The network
// graph says what each layer computes; the plan fixes the rotation of the
// three activation buffers through it, so that the forward pass is a plain
// walk over the steps and can be checked without a device.
#pragma once

#include <vector>

#include "neural/network_graph.h"

namespace torvex::cudnn_backend {

enum class Buffer {
  kNone,
  kA0,  // Also holds the expanded input planes.
  kA1,
  kA2,  // Holds the output of every residual block.
  // The policy probabilities: 32-bit straight into the device policy buffer,
  // 16-bit into A0 and then converted to float there.
  kPolicy,
  // The value: 32-bit straight into mapped host memory, 16-bit into A2 and
  // then converted there.
  kValue,
};

struct ForwardStep {
  int layer;  // Index into the graph's (and the network's) layers.
  Buffer input;
  Buffer output;
  Buffer skip;  // kNone when the layer has no skip input.
};

// The steps in evaluation order, one per graph layer:
//   input convolution A0 -> A2;
//   per block: conv1 A2 -> A0, then conv2 A0 -> A2 with A2 as skip, or
//   (SE towers) conv2 A0 -> A1 and SE A1 -> A2 with A2 as skip;
//   policy: conv A2 -> A0, FC A0 -> A1, softmax A1 -> kPolicy;
//   value: conv A2 -> A0, FC A0 -> A1, FC A1 -> kValue.
// Throws Exception when the graph does not have this shape.
std::vector<ForwardStep> PlanForward(const NetworkGraph& graph);

}  // namespace torvex::cudnn_backend
