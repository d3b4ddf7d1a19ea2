// "blas": the residual network of a weights file evaluated on the processor.
// 3 × 3 convolutions run as Winograd F(4x4, 3x3) (36 matrix products per
// convolution), 1 × 1 convolutions and fully connected layers as matrix
// products, all against weights packed once at load for the AVX-512 or AVX2
// product kernels (packed_product.h); bias, ReLU, residual addition and the
// squeeze-excitation steps are fused into the transforms around them.
//
// Positions are independent, so a batch is cut into at most `threads` runs of
// positions and each run goes through the whole network with its own scratch
// memory: no barrier inside a layer or between layers. When a pass is one
// run on a pool of several threads (batch 1 in particular), that run cuts
// every layer of a wide enough tower into pieces on the pool (products by
// columns and rows, Winograd by element and columns, squeeze-excitation by
// positions) with one barrier per parallel step. Several computations (from
// several search threads) share the pool's threads; each computation's thread
// works on its own loops, so none waits for another's to finish.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "neural/blas/bf16_product.h"
#include "neural/blas/packed_product.h"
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
  // Product and transform kernels; by default the fastest this processor
  // runs (SelectKernelIsa). Tests set it to check every family.
  std::optional<KernelIsa> kernels;
  // The products' precision (ReadBlasOptions picks it from the option
  // "precision"). bf16 packs the weights of the convolutions (but not those
  // of direct convolution, which reads its inputs in place and stays
  // float32) and of the policy head's layers as bfloat16 at load and
  // multiplies with the AVX-512 BF16 dot-product instruction, summing in
  // float32 (bf16_product.h); activations are rounded to bfloat16 only as
  // the inputs of those products. Bias, ReLU, residual additions, the SE
  // units, the softmax and the value head stay float32. Asked for by name
  // on a processor without AVX-512 BF16 (or with kernels forced below
  // avx512), bf16 is a load error rather than a silent fall back to fp32;
  // the option's default, auto, picks fp32 there.
  //
  // Measured with torvex-bench-blas on the 15-core AMD EPYC (AVX-512 BF16)
  // shared with a job on about 10 of its 15 cores, medians of interleaved runs:
  // - Outputs over 256 positions of random games, bf16 against fp32: for the
  //   t3 6x64 (shipped before t4) the policy differs by at most 7.7e-2
  //   (mean 1.0e-3 over the legal moves) and the value by at most 6.3e-2
  //   (mean 1.1e-2); the most likely legal move is the same in 97% of the
  //   positions. Random SE towers: 10x128 policy 1.0e-2, value 9.7e-3
  //   (mean 2.4e-3); 20x256 policy 1.9e-2, value 8.4e-4. Most of it comes from
  //   Winograd: direct convolution in bf16 errs three times less on t3 but runs
  //   at 0.64 to 0.79 of fp32 Winograd's speed, so Winograd is kept.
  // - Speed, bf16 / fp32: 1.5 to 1.8 at batch 16 to 256 on one thread, 1.3
  //   to 1.7 on 15 threads; 1.8 to 3.8 at batch 1, where reading the policy
  //   head's weights dominates and bf16 halves it. `torvex benchmark` with
  //   t3 (20000 nodes): 1.25 and 1.29 times the nodes per second (medians
  //   of two series of 7 and 9 interleaved runs). Rounding only the 3 × 3
  //   weights, or only the Winograd inputs, moves t3's value by as much
  //   (mean 1.2e-2 and 8.7e-3), so keeping either in fp32 would not help.
  Precision precision = Precision::kFp32;
};

// "max_batch" (default 256) and "precision" (auto, fp32 or bf16; default
// auto: bf16 where the processor has AVX-512 BF16 and the avx512 kernels are
// chosen, fp32 elsewhere) are looked up in `options` and its parents.
// "threads" only counts when `options` itself holds it (a parent's "threads"
// means something else: the searchers, or a wrapping backend's workers);
// otherwise it is the hardware's cores divided by the parents' "threads"
// value, or, when no parent has one (the search calls the backend itself),
// the cores less one, at least 1. Throws Exception for values out of range.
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
  KernelIsa kernels() const { return isa_; }
  Precision precision() const { return precision_; }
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
  struct Scratch;
  // How the layers of one run of positions are spread: `pieces` tasks per
  // layer on the pool, one barrier at the end of each parallel step; with
  // one piece everything runs on the calling thread.
  struct Split {
    TaskPool* pool;
    int pieces;
    template <typename F>
    void For(int count, F&& task) const;
    // Blocks of a product of `rows` × `columns`.
    template <typename F>
    void Product(int rows, int columns, F&& block) const;
    // Ranges [begin, end) of [0, count).
    template <typename F>
    void Ranges(int count, F&& task) const;
  };
  // Pieces per layer when a pass runs as `runs` tasks of up to `positions`
  // positions.
  int LayerPieces(int runs, int positions) const;
  // Positions [first, first + count) of the workspace through the whole
  // network, started on the calling thread.
  void Forward(Workspace* ws, Scratch* scratch, int first, int count,
               const Split& split);
  void Convolution3x3(const Step& step, const float* input, const float* skip,
                      float* output, int positions, Scratch* scratch,
                      const Split& split) const;
  void Convolution1x1(const Step& step, const float* input, const float* skip,
                      float* output, int positions, const Split& split) const;
  void FullyConnected(const Step& step, const float* input, float* output,
                      int positions, const Split& split) const;
  void SqueezeExcitation(const Step& step, const float* input,
                         const float* skip, float* output, int positions,
                         Scratch* scratch, const Split& split) const;
  void PlanBuffers();
  // Positions up to which a 3 × 3 convolution runs as direct convolution
  // rather than Winograd.
  static int DirectMaxPositions(int inputs, int outputs);

  NetworkGraph graph_;
  std::vector<Step> steps_;  // One per graph layer, same order.
  int buffer_count_ = 0;
  size_t values_per_position_ = 0;  // Size of one position in a buffer.
  int max_batch_;
  KernelIsa isa_;
  Precision precision_;
  TaskPool pool_;

  // Guards free_workspaces_ only; never held during a pass.
  std::mutex workspace_mutex_;
  std::vector<std::unique_ptr<Workspace>> free_workspaces_;
};

}  // namespace blas_backend
}  // namespace torvex
