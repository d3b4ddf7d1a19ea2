/*
 * Checks the network graph against the one layer sequence the forward pass supports and assigns
 * buffers along the way. PlanForward issues the expected layers in order, and Planner compares
 * each with the graph layer at the same position. The index Add returns becomes the input or skip
 * of later layers, which ties the wiring together. The order of the calls matters because the
 * buffers are reused. A mismatch throws, so a returned plan covers the whole graph.
 */
#include "neural/cuda/forward_plan.h"

#include <string>

#include "utils/exception.h"

namespace torvex::cudnn_backend {

namespace {

// Appends the step of the next graph layer after checking that it is the
// kind of layer the rotation expects, reading the expected input and skip.
class Planner {
 public:
  explicit Planner(const NetworkGraph& graph) : graph_(graph) {}

  int Add(LayerKind kind, int input, int skip, Buffer in, Buffer out,
          Buffer skip_buffer) {
    const int index = static_cast<int>(steps_.size());
    // Guards the lookup below when the graph has fewer layers than the sequence needs.
    if (index >= static_cast<int>(graph_.layers.size())) Fail(index);
    const GraphLayer& layer = graph_.layers[index];
    if (layer.kind != kind || layer.input != input ||
        layer.skip_input != skip) {
      Fail(index);
    }
    steps_.push_back({index, in, out, skip_buffer});
    return index;
  }

  std::vector<ForwardStep> Finish() {
    // Catches the opposite case, a graph with layers left over; the index reported is the first
    // one not planned.
    if (steps_.size() != graph_.layers.size()) {
      Fail(static_cast<int>(steps_.size()));
    }
    // Moves the steps out, so this must be the last call on the planner.
    return std::move(steps_);
  }

 private:
  [[noreturn]] static void Fail(int index) {
    throw Exception("GPU backend: layer " + std::to_string(index) +
                    " of the network graph does not fit the forward pass.");
  }

  // Held by reference, so the graph must outlive the planner.
  const NetworkGraph& graph_;
  std::vector<ForwardStep> steps_;
};

}  // namespace

std::vector<ForwardStep> PlanForward(const NetworkGraph& graph) {
  using enum Buffer;
  using enum LayerKind;
  Planner plan(graph);
  int output = plan.Add(kConvolution, kNetworkInput, kNoLayer, kA0, kA2, kNone);
  for (int block = 0; block < graph.num_blocks; ++block) {
    // Writes to A0 and leaves A2 untouched, since A2 still holds the block's input, needed as the
    // skip.
    const int first = plan.Add(kConvolution, output, kNoLayer, kA2, kA0, kNone);
    if (graph.has_se) {
      const int second =
          plan.Add(kConvolution, first, kNoLayer, kA0, kA1, kNone);
      output = plan.Add(kSqueezeExcitation, second, output, kA1, kA2, kA2);
    } else {
      // Output and skip share A2, so the block's result replaces its input and the next block
      // again starts from A2.
      output = plan.Add(kConvolution, first, output, kA0, kA2, kA2);
    }
  }
  // With two blocks the tower ends at layer 6 with SE (1 + 2 * 3 layers) and at layer 4 without.
  // With no blocks it ends at the input convolution, layer 0.
  if (output != graph.tower_output) {
    throw Exception("GPU backend: the network graph's tower ends at layer " +
                    std::to_string(graph.tower_output) + ", expected " +
                    std::to_string(output) + ".");
  }
  const int policy_conv =
      plan.Add(kConvolution, output, kNoLayer, kA2, kA0, kNone);
  const int policy_fc =
      plan.Add(kFullyConnected, policy_conv, kNoLayer, kA0, kA1, kNone);
  const int policy =
      plan.Add(kSoftmax, policy_fc, kNoLayer, kA1, kPolicy, kNone);
  // Reads the tower output again, which the policy steps left intact in A2. This head overwrites
  // A0 and A1, so the policy steps must come before it.
  const int value_conv =
      plan.Add(kConvolution, output, kNoLayer, kA2, kA0, kNone);
  const int value_fc =
      plan.Add(kFullyConnected, value_conv, kNoLayer, kA0, kA1, kNone);
  const int value =
      plan.Add(kFullyConnected, value_fc, kNoLayer, kA1, kValue, kNone);
  if (policy != graph.policy_output || value != graph.value_output) {
    throw Exception("GPU backend: the network graph's heads end at layers " +
                    std::to_string(graph.policy_output) + " and " +
                    std::to_string(graph.value_output) + ", expected " +
                    std::to_string(policy) + " and " + std::to_string(value) +
                    ".");
  }
  return plan.Finish();
}

}  // namespace torvex::cudnn_backend
