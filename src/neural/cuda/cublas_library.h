// cuBLAS, loaded when the first GPU network is built rather than when the
// program starts: its libraries map over half a gigabyte of address space,
// which every engine process (most of them never touching a GPU) would pay
// for otherwise.
#pragma once

#include <cublas_v2.h>

namespace torvex::cudnn_backend {

// cublasGemmEx with a cublasComputeType_t (the header also declares an
// inline overload taking a cudaDataType, so decltype cannot name it).
using GemmExFunction = cublasStatus_t (*)(
    cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
    int m, int n, int k, const void* alpha, const void* A, cudaDataType Atype,
    int lda, const void* B, cudaDataType Btype, int ldb, const void* beta,
    void* C, cudaDataType Ctype, int ldc, cublasComputeType_t computeType,
    cublasGemmAlgo_t algo);

// The cuBLAS calls the backend makes, taken from the loaded library (or, in
// tests, recording stand-ins).
struct CublasLibrary {
  decltype(&cublasCreate_v2) create;
  decltype(&cublasDestroy_v2) destroy;
  decltype(&cublasSetMathMode) set_math_mode;
  GemmExFunction gemm_ex;
};

// Loads the cuBLAS the program was built against on first use (thread-safe)
// and returns its calls. Throws Exception naming the library when it or one
// of the calls cannot be found.
const CublasLibrary& Cublas();

}  // namespace torvex::cudnn_backend
