// The fused squeeze-excitation kernel of the 16-bit network: pooling, both
// fully connected layers, the gate and the residual addition in one launch,
// one block per position. Any tower width C and any number of hidden units
// K <= C run in the same kernel: the block's threads take the channels and
// hidden units in strides (kernel_math.h), and the pooled values and hidden
// units live in shared memory sized for C + K floats.
#include "neural/cuda/cuda_checks.h"
#include "neural/cuda/cuda_common.h"
#include "neural/cuda/kernel_math.h"
#include "neural/cuda/kernels.h"

namespace torvex::cudnn_backend {

namespace {

// Sums are kept in float; only the stored values are half.
__global__ void SE_Layer_NHWC(half* output, const half* skip, const half* input,
                              const half* w1, const half* b1, const half* w2,
                              const half* b2, const half* bPrev, int C, int K) {
  extern __shared__ float shared[];
  float* pooled = shared;
  float* hidden = shared + C;
  const size_t base = size_t(blockIdx.x) * kSquares * C;
  const int t = threadIdx.x;
  const int threads = blockDim.x;

  SePoolPhase(input + base, bPrev, pooled, C, t, threads);
  __syncthreads();
  SeHiddenPhase(pooled, w1, b1, hidden, C, K, t, threads);
  __syncthreads();
  SeOutputPhase(hidden, w2, b2, bPrev, input + base, skip + base, output + base,
                C, K, t, threads);
}

}  // namespace

void SeLayerFp16Nhwc(int N, int C, int K, half* output, const half* skip,
                     const half* input, const half* w1, const half* b1,
                     const half* w2, const half* b2, const half* bPrev) {
  CheckSeLayerSizes(C, K);
  if (N <= 0) return;
  SE_Layer_NHWC<<<N, SeThreads(C), SeSharedBytes(C, K)>>>(
      output, skip, input, w1, b1, w2, b2, bPrev, C, K);
  TORVEX_CUDA_LAUNCHED();
}

}  // namespace torvex::cudnn_backend
