// The fused squeeze-excitation kernel of the 16-bit network: pooling, both
// fully connected layers, the gate and the residual addition in one launch,
// one block per position and one thread per channel. Needs compute
// capability 7.0 (half arithmetic, tensor-core devices).
#include "neural/cuda/cuda_checks.h"
#include "neural/cuda/cuda_common.h"
#include "neural/cuda/kernel_math.h"
#include "neural/cuda/kernels.h"

namespace torvex::cudnn_backend {

namespace {

// Sums are kept in float; only the stored values are half.
template <int C, int K>
__global__ void SE_Layer_NHWC(half* output, const half* skip, const half* input,
                              const half* w1, const half* b1, const half* w2,
                              const half* b2, const half* bPrev) {
  __shared__ float pooled[C];
  __shared__ float hidden[K];
  const int n = blockIdx.x;
  const int c = threadIdx.x;
  const int base = n * kSquares * C;
  const float bias = __half2float(bPrev[c]);

  pooled[c] = SePooled(input + base, c, C, bias);
  __syncthreads();
  if (c < K) hidden[c] = SeHidden(pooled, w1, b1, c, C, K);
  __syncthreads();
  const float scale = SeGate(hidden, w2, b2, c, C, K);
  const float shift = SeGate(hidden, w2, b2, C + c, C, K);

  for (int s = 0; s < kSquares; ++s) {
    const int i = base + s * C + c;
    output[i] = __float2half_rn(SeScaleValue(
        __half2float(input[i]), bias, scale, shift, __half2float(skip[i])));
  }
}

template <int C, int K>
void Launch(int N, half* output, const half* skip, const half* input,
            const half* w1, const half* b1, const half* w2, const half* b2,
            const half* bPrev) {
  SE_Layer_NHWC<C, K><<<N, C>>>(output, skip, input, w1, b1, w2, b2, bPrev);
}

template <int K>
void LaunchForChannels(int N, int C, half* output, const half* skip,
                       const half* input, const half* w1, const half* b1,
                       const half* w2, const half* b2, const half* bPrev) {
  switch (C) {
    case 64:
      return Launch<64, K>(N, output, skip, input, w1, b1, w2, b2, bPrev);
    case 128:
      return Launch<128, K>(N, output, skip, input, w1, b1, w2, b2, bPrev);
    case 192:
      return Launch<192, K>(N, output, skip, input, w1, b1, w2, b2, bPrev);
    case 256:
      return Launch<256, K>(N, output, skip, input, w1, b1, w2, b2, bPrev);
  }
}

}  // namespace

void SeLayerFp16Nhwc(int N, int C, int K, half* output, const half* skip,
                     const half* input, const half* w1, const half* b1,
                     const half* w2, const half* b2, const half* bPrev) {
  CheckSeLayerSizes(C, K);
  if (N <= 0) return;
  if (K == 32) {
    LaunchForChannels<32>(N, C, output, skip, input, w1, b1, w2, b2, bPrev);
  } else {
    LaunchForChannels<64>(N, C, output, skip, input, w1, b1, w2, b2, bPrev);
  }
  TORVEX_CUDA_LAUNCHED();
}

}  // namespace torvex::cudnn_backend
