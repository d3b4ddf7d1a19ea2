/*
 * Wraps cublasGemmEx for the layers: the caller takes settings for its element type and passes
 * them on with the sizes and device pointers.
 */
#include "neural/cuda/gemm.h"

#include "neural/cuda/cuda_checks.h"

namespace torvex::cudnn_backend {

GemmSettings GemmSettingsFor(bool fp16) {
  return {fp16 ? CUDA_R_16F : CUDA_R_32F, CUBLAS_COMPUTE_32F};
}

void TransposedGemm(const CublasLibrary& cublas, cublasHandle_t handle,
                    const GemmSettings& settings, int m, int n, int k,
                    const void* a, const void* b, void* c) {
  // Scalars in the compute type: float for CUBLAS_COMPUTE_32F.
  const float alpha = 1.0f;
  // With beta zero, cuBLAS does not read c on entry, so the output may hold leftovers.
  const float beta = 0.0f;
  TORVEX_CUBLAS_CALL(cublas.gemm_ex(
      handle, CUBLAS_OP_T, CUBLAS_OP_N, m, n, k, &alpha, a, settings.data_type,
      k, b, settings.data_type, k, &beta, c, settings.data_type, m,
      settings.compute_type, CUBLAS_GEMM_DEFAULT));
}

}  // namespace torvex::cudnn_backend
