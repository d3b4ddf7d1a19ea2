/*
 * Converts failed library statuses into exceptions that carry the call site.
 */
#include "neural/cuda/cuda_checks.h"

#include "neural/cuda/cuda_common.h"
#include "utils/exception.h"

namespace torvex::cudnn_backend {

void ThrowCudaError(cudaError_t status, const char* file, int line) {
  throw Exception(
      FormatGpuError("CUDA", cudaGetErrorString(status), file, line));
}

void ThrowCudnnError(cudnnStatus_t status, const char* file, int line) {
  throw Exception(
      FormatGpuError("CUDNN", cudnnGetErrorString(status), file, line));
}

// The text comes from a local table, so reporting an error needs no further call into cuBLAS,
// which is loaded at run time.
void ThrowCublasError(cublasStatus_t status, const char* file, int line) {
  throw Exception(FormatGpuError(
      "CUDNN", CublasStatusName(static_cast<int>(status)), file, line));
}

}  // namespace torvex::cudnn_backend
