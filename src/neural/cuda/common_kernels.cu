// The element-wise and reduction kernels of both networks, and the float
// squeeze-excitation steps. Arithmetic per element: kernel_math.h.
#include "neural/cuda/cuda_checks.h"
#include "neural/cuda/kernel_math.h"
#include "neural/cuda/kernels.h"

namespace torvex::cudnn_backend {

namespace {

constexpr int kBlockSize = 256;
// Planes whose squares one expansion block covers.
constexpr int kPlanesPerBlock = kBlockSize / kSquares;

__global__ void expandPlanes_kernel_Fp32_NCHW(float* output,
                                              const uint64_t* masks,
                                              const float* values, int n) {
  __shared__ uint64_t block_masks[kPlanesPerBlock];
  __shared__ float block_values[kPlanesPerBlock];
  const int tid = blockIdx.x * blockDim.x + threadIdx.x;
  if (threadIdx.x < kPlanesPerBlock) {
    const int plane = blockIdx.x * kPlanesPerBlock + threadIdx.x;
    if (plane < n) {
      block_masks[threadIdx.x] = masks[plane];
      block_values[threadIdx.x] = values[plane];
    }
  }
  __syncthreads();
  if (tid >= n * kSquares) return;
  const PlaneSquare at = ExpandIndexNCHW(tid);
  const int local = at.plane - blockIdx.x * kPlanesPerBlock;
  output[tid] =
      ExpandedSquare(block_masks[local], block_values[local], at.square);
}

// One block per position (see kExpandNhwcThreads): each plane's mask and
// value is read once, then served from shared memory to its 64 elements.
__global__ void expandPlanes_kernel_Fp16_NHWC(half* output,
                                              const uint64_t* masks,
                                              const float* values) {
  __shared__ uint64_t position_masks[kPlanesPerPosition];
  __shared__ float position_values[kPlanesPerPosition];
  const size_t first_plane = size_t(blockIdx.x) * kPlanesPerPosition;
  if (threadIdx.x < kPlanesPerPosition) {
    position_masks[threadIdx.x] = masks[first_plane + threadIdx.x];
    position_values[threadIdx.x] = values[first_plane + threadIdx.x];
  }
  __syncthreads();
  half* out = output + first_plane * kSquares;
  for (int i = threadIdx.x; i < kPlanesPerPosition * kSquares;
       i += blockDim.x) {
    const PlaneSquare at = ExpandIndexNHWC(i);
    out[i] = __float2half_rn(ExpandedSquare(
        position_masks[at.plane], position_values[at.plane], at.square));
  }
}

__global__ void fp32NCHWtofp16NHWC_kernel(half* output, const float* input,
                                          int Nin, int Cin, int Nout, int Cout,
                                          int H, int W) {
  const int tid = blockIdx.x * blockDim.x + threadIdx.x;
  if (tid >= Nout * Cout * H * W) return;
  const int source = NchwSourceIndex(tid, Nin, Cin, Cout, H, W);
  output[tid] = __float2half_rn(source < 0 ? 0.0f : input[source]);
}

template <typename Dst, typename Src>
__global__ void copyTypeConverted_kernel(Dst* output, const Src* input, int n) {
  const int tid = blockIdx.x * blockDim.x + threadIdx.x;
  if (tid >= n) return;
  output[tid] = static_cast<Dst>(static_cast<float>(input[tid]));
}

__global__ void addBias_NCHW_kernel(float* c, const float* a, const float* b,
                                    int N, int C, int H, int W) {
  const int tid = blockIdx.x * blockDim.x + threadIdx.x;
  if (tid >= N * C * H * W) return;
  c[tid] = a[tid] + b[ChannelOfNCHW(tid, C, H, W)];
}

template <typename T>
__global__ void addVectors_kernel(T* c, const T* a, const T* b, int size,
                                  int asize, int bsize, bool relu,
                                  bool use_tanh, bool use_sigmoid) {
  const int tid = blockIdx.x * blockDim.x + threadIdx.x;
  if (tid >= size) return;
  const float av = a ? static_cast<float>(a[tid % asize]) : 0.0f;
  const float bv = b ? static_cast<float>(b[tid % bsize]) : 0.0f;
  c[tid] = static_cast<T>(AddVectorsValue(av, bv, relu, use_tanh, use_sigmoid));
}

// One warp per plane; the lane sums meet in lane 0 by shuffles.
__global__ void globalAvgPool_kernel(float* output, const float* input,
                                     const float* bias, int inputSize,
                                     int outputSize, int C) {
  const int tid = blockIdx.x * blockDim.x + threadIdx.x;
  const int plane = tid / kWarpSize;
  const int lane = threadIdx.x % kWarpSize;
  float sum = PoolLaneSum(input, plane, lane, inputSize);
  for (int offset = 1; offset < kWarpSize; offset *= 2) {
    sum += __shfl_down_sync(0xFFFFFFFF, sum, offset);
  }
  if (lane == 0 && plane < outputSize) {
    output[plane] = PoolFinish(sum, bias ? bias[plane % C] : 0.0f);
  }
}

__global__ void globalScale_kernel(float* output, const float* input,
                                   const float* scaleBias, const float* bias,
                                   int inputSize, int C) {
  const int tid = blockIdx.x * blockDim.x + threadIdx.x;
  if (tid >= inputSize) return;
  const int plane = tid / kSquares;
  const int n = plane / C;
  const int c = plane % C;
  const float scale = scaleBias[n * 2 * C + c];
  const float shift = scaleBias[n * 2 * C + C + c];
  output[tid] = SeScaleValue(input[tid], bias ? bias[c] : 0.0f, scale, shift,
                             output[tid]);
}

int Blocks(int elements) { return DivUp(elements, kBlockSize); }

}  // namespace

void ExpandPlanesFp32Nchw(float* output, const uint64_t* masks,
                          const float* values, int n) {
  if (n <= 0) return;
  expandPlanes_kernel_Fp32_NCHW<<<Blocks(n * kSquares), kBlockSize>>>(
      output, masks, values, n);
  TORVEX_CUDA_LAUNCHED();
}

void ExpandPlanesFp16Nhwc(half* output, const uint64_t* masks,
                          const float* values, int n) {
  // n is positions x 112 (whole positions).
  if (n <= 0) return;
  expandPlanes_kernel_Fp16_NHWC<<<n / kPlanesPerPosition, kExpandNhwcThreads>>>(
      output, masks, values);
  TORVEX_CUDA_LAUNCHED();
}

void Fp32NchwToFp16Nhwc(half* output, const float* input, int Nin, int Cin,
                        int Nout, int Cout, int H, int W) {
  const int elements = Nout * Cout * H * W;
  if (elements <= 0) return;
  fp32NCHWtofp16NHWC_kernel<<<Blocks(elements), kBlockSize>>>(
      output, input, Nin, Cin, Nout, Cout, H, W);
  TORVEX_CUDA_LAUNCHED();
}

void CopyTypeConverted(half* output, const float* input, int n) {
  if (n <= 0) return;
  copyTypeConverted_kernel<<<Blocks(n), kBlockSize>>>(output, input, n);
  TORVEX_CUDA_LAUNCHED();
}

void CopyTypeConverted(float* output, const half* input, int n) {
  if (n <= 0) return;
  copyTypeConverted_kernel<<<Blocks(n), kBlockSize>>>(output, input, n);
  TORVEX_CUDA_LAUNCHED();
}

void AddBiasNchw(float* c, const float* a, const float* b, int N, int C, int H,
                 int W) {
  const int elements = N * C * H * W;
  if (elements <= 0) return;
  addBias_NCHW_kernel<<<Blocks(elements), kBlockSize>>>(c, a, b, N, C, H, W);
  TORVEX_CUDA_LAUNCHED();
}

template <typename T>
void AddVectors(T* c, const T* a, const T* b, int size, int asize, int bsize,
                bool relu, bool use_tanh, bool use_sigmoid) {
  if (size <= 0) return;
  addVectors_kernel<<<Blocks(size), kBlockSize>>>(c, a, b, size, asize, bsize,
                                                  relu, use_tanh, use_sigmoid);
  TORVEX_CUDA_LAUNCHED();
}

template void AddVectors<float>(float*, const float*, const float*, int, int,
                                int, bool, bool, bool);
template void AddVectors<half>(half*, const half*, const half*, int, int, int,
                               bool, bool, bool);

void GlobalAvgPool(float* output, const float* input, const float* bias, int N,
                   int C) {
  const int planes = N * C;
  if (planes <= 0) return;
  // 8 warps per block, one per plane.
  globalAvgPool_kernel<<<DivUp(planes, kBlockSize / kWarpSize), kBlockSize>>>(
      output, input, bias, planes * kSquares, planes, C);
  TORVEX_CUDA_LAUNCHED();
}

void GlobalScale(float* output, const float* input, const float* scaleBias,
                 const float* bias, int N, int C) {
  const int elements = N * C * kSquares;
  if (elements <= 0) return;
  globalScale_kernel<<<Blocks(elements), kBlockSize>>>(output, input, scaleBias,
                                                       bias, elements, C);
  TORVEX_CUDA_LAUNCHED();
}

cudaError_t KernelImageStatus() {
  cudaFuncAttributes attributes;
  return cudaFuncGetAttributes(&attributes, addBias_NCHW_kernel);
}

}  // namespace torvex::cudnn_backend
