// Checked calls into the CUDA runtime, cuDNN and cuBLAS. Any status other
// than success becomes an Exception naming the library's error text and the
// call site, so a failing call is never passed over.
#pragma once

#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <cudnn.h>

namespace torvex::cudnn_backend {

[[noreturn]] void ThrowCudaError(cudaError_t status, const char* file,
                                 int line);
[[noreturn]] void ThrowCudnnError(cudnnStatus_t status, const char* file,
                                  int line);
[[noreturn]] void ThrowCublasError(cublasStatus_t status, const char* file,
                                   int line);

inline void CheckCuda(cudaError_t status, const char* file, int line) {
  if (status != cudaSuccess) ThrowCudaError(status, file, line);
}
inline void CheckCudnn(cudnnStatus_t status, const char* file, int line) {
  if (status != CUDNN_STATUS_SUCCESS) ThrowCudnnError(status, file, line);
}
inline void CheckCublas(cublasStatus_t status, const char* file, int line) {
  if (status != CUBLAS_STATUS_SUCCESS) ThrowCublasError(status, file, line);
}

}  // namespace torvex::cudnn_backend

#define TORVEX_CUDA_CALL(call) \
  ::torvex::cudnn_backend::CheckCuda((call), __FILE__, __LINE__)
#define TORVEX_CUDNN_CALL(call) \
  ::torvex::cudnn_backend::CheckCudnn((call), __FILE__, __LINE__)
#define TORVEX_CUBLAS_CALL(call) \
  ::torvex::cudnn_backend::CheckCublas((call), __FILE__, __LINE__)
// After a kernel launch: reports a bad launch configuration or an earlier
// asynchronous fault.
#define TORVEX_CUDA_LAUNCHED() TORVEX_CUDA_CALL(cudaGetLastError())
