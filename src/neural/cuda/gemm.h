// The one matrix product of the GPU network's fully connected and SE
// layers, through cublasGemmEx: inputs and output in the network's element
// type, sums in float for both (half sums over 1024-2048 products would lose
// the policy's small probabilities), never in TF32.
#pragma once

#include <cublas_v2.h>

#include "neural/cuda/cublas_library.h"

namespace torvex::cudnn_backend {

struct GemmSettings {
  cudaDataType_t data_type;  // A, B and C.
  cublasComputeType_t compute_type;
};

// Float: CUDA_R_32F with CUBLAS_COMPUTE_32F. Half: CUDA_R_16F with
// CUBLAS_COMPUTE_32F (alpha and beta are then floats).
GemmSettings GemmSettingsFor(bool fp16);

// C = A^T B in column-major terms, alpha 1, beta 0: A is k x m with leading
// dimension k (the layer's weights, one row of k inputs per output), B is
// k x n with leading dimension k (n positions of k inputs), C is m x n with
// leading dimension m. So c[n][o] = sum over i of a[o][i] b[n][i]. Throws
// the cuBLAS error when the call fails.
void TransposedGemm(const CublasLibrary& cublas, cublasHandle_t handle,
                    const GemmSettings& settings, int m, int n, int k,
                    const void* a, const void* b, void* c);

}  // namespace torvex::cudnn_backend
