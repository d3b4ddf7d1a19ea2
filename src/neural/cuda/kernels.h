// Host launchers of the backend's own GPU kernels. Each computes its launch
// shape, launches on the default stream of the current device and, where a
// bad launch would otherwise go unnoticed, checks cudaGetLastError (throwing
// Exception). The per-element arithmetic is in kernel_math.h.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

namespace torvex::cudnn_backend {

// Expands n planes (n = positions x 112) of masks and values into 8 x 8
// grids: position, plane, square (float, NCHW) or position, square, plane
// (half, NHWC). Masks and values may be mapped host memory; both kernels
// read each plane once.
void ExpandPlanesFp32Nchw(float* output, const uint64_t* masks,
                          const float* values, int n);
void ExpandPlanesFp16Nhwc(half* output, const uint64_t* masks,
                          const float* values, int n);

// Reorders Nin x Cin x H x W floats (NCHW) into Nout x Cout x H x W halves
// (NHWC), zero-filling where Nout > Nin or Cout > Cin.
void Fp32NchwToFp16Nhwc(half* output, const float* input, int Nin, int Cin,
                        int Nout, int Cout, int H, int W);

// output[i] = input[i] converted, i < n.
void CopyTypeConverted(half* output, const float* input, int n);
void CopyTypeConverted(float* output, const half* input, int n);

// c = a + the per-channel bias b, over N x C x H x W floats (NCHW).
void AddBiasNchw(float* c, const float* a, const float* b, int N, int C, int H,
                 int W);

// c[i] = act(a[i mod asize] + b[i mod bsize]) for i < size; a null input
// adds 0. ReLU, tanh and sigmoid apply in that order. c may alias a or b.
template <typename T>
void AddVectors(T* c, const T* a, const T* b, int size, int asize, int bsize,
                bool relu, bool use_tanh, bool use_sigmoid);

// output[n][c] = mean of the 64 values of plane (n, c) plus bias[c] (bias
// may be null), over N x C planes.
void GlobalAvgPool(float* output, const float* input, const float* bias, int N,
                   int C);

// output = ReLU(sigmoid(scale) * (input + bias) + output + shift) with scale
// and shift from scaleBias (N x 2C); the skip values are read from output.
void GlobalScale(float* output, const float* input, const float* scaleBias,
                 const float* bias, int N, int C);

// Whether the current device can run this build's kernels: cudaSuccess, or
// the runtime's error (cudaErrorNoKernelImageForDevice on a device older than
// the lowest architecture the build targets). Launches nothing.
cudaError_t KernelImageStatus();

// The whole squeeze-excitation step of one residual block in 16 bits, one
// launch. Throws Exception for sizes without a kernel instance (see
// CheckSeLayerSizes).
void SeLayerFp16Nhwc(int N, int C, int K, half* output, const half* skip,
                     const half* input, const half* w1, const half* b1,
                     const half* w2, const half* b2, const half* bPrev);

}  // namespace torvex::cudnn_backend
