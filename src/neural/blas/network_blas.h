// "blas": the residual network of a weights file evaluated on the processor.
// 3 × 3 convolutions run as Winograd F(4x4, 3x3) (36 matrix products per
// convolution), 1 × 1 convolutions and fully connected layers as matrix
// products, all through single-threaded OpenBLAS calls that a pool of our own
// threads spreads over the cores; bias, ReLU, residual addition and the
// squeeze-excitation steps are fused into the transforms around them.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "neural/blas/openblas.h"
#include "neural/blas/task_pool.h"
#include "neural/network.h"
#include "neural/network_graph.h"

namespace pbtorvex {
class Weights;
}

namespace torvex {

class OptionsDict;

namespace blas_backend {

struct BlasOptions {
  int max_batch = 256;  // Positions per pass; larger computations are split.
  int threads = 1;      // Threads that work on one pass.
};

// "max_batch" (default 256) is looked up in `options` and its parents.
// "threads" only counts when `options` itself holds it (a parent's "threads"
// means something else: the searchers, or a wrapping backend's workers);
// otherwise it is the hardware's cores divided by the parents' "threads"
// value (1 when no parent has one), at least 1. Throws Exception for values
// out of range.
BlasOptions ReadBlasOptions(const OptionsDict& options);

class BlasNetwork : public Network {
 public:
  // Throws Exception for weights that do not form a network (see
  // BuildNetworkGraph) and for options out of range.
  BlasNetwork(const pbtorvex::Weights& weights, const BlasOptions& options);
  ~BlasNetwork() override;

  std::unique_ptr<NetworkComputation> CreateComputation() override;

  int max_batch() const { return max_batch_; }
  int threads() const { return pool_.threads(); }
  // The layers with their shapes and switches; their weights have moved
  // into the evaluation steps, prepared for the kernels.
  const NetworkGraph& graph() const { return graph_; }

  // The buffers of one computation, reused through the pool.
  struct Workspace;
  std::unique_ptr<Workspace> AcquireWorkspace();
  void ReleaseWorkspace(std::unique_ptr<Workspace> workspace);
  // Evaluates the first `count` inputs of the workspace, max_batch at a time.
  void Run(Workspace* workspace, int count);

 private:
  struct Step;
  void Forward(Workspace* ws, int offset, int positions);
  void Convolution3x3(const Step& step, const float* input, const float* skip,
                      float* output, int positions, Workspace* ws);
  void Convolution1x1(const Step& step, const float* input, const float* skip,
                      float* output, int positions);
  void FullyConnected(const Step& step, const float* input, float* output,
                      int positions);
  void SqueezeExcitation(const Step& step, const float* input,
                         const float* skip, float* output, int positions,
                         Workspace* ws);
  void PlanBuffers();
  // Tasks for `work` operations: enough to keep the threads busy, but none
  // smaller than is worth handing to another thread; at most `most`.
  int TaskCount(double work, int most) const;
  // Positions per task for work that costs `work_per_position` operations
  // per position: at most about two tasks per thread.
  int PositionChunk(int positions, double work_per_position) const;

  NetworkGraph graph_;
  std::vector<Step> steps_;  // One per graph layer, same order.
  int buffer_count_ = 0;
  size_t values_per_position_ = 0;  // Size of one position in a buffer.
  int max_batch_;
  decltype(&cblas_sgemm) sgemm_;  // From OpenBlas().
  TaskPool pool_;

  // Guards free_workspaces_ only; never held during a pass.
  std::mutex workspace_mutex_;
  std::vector<std::unique_ptr<Workspace>> free_workspaces_;
};

}  // namespace blas_backend
}  // namespace torvex
