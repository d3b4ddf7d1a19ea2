// cuBLAS, loaded when the first GPU network is built rather than when the
// program starts: its libraries map over half a gigabyte of address space,
// which every engine process (most of them never touching a GPU) would pay
// for otherwise.
#pragma once

#include <cublas_v2.h>

namespace torvex::cudnn_backend {

// The cuBLAS calls the backend makes, taken from the loaded library.
struct CublasLibrary {
  decltype(&cublasCreate_v2) create;
  decltype(&cublasDestroy_v2) destroy;
  decltype(&cublasSetMathMode) set_math_mode;
  decltype(&cublasSgemm_v2) sgemm;
  decltype(&cublasHgemm) hgemm;
};

// Loads the cuBLAS the program was built against on first use (thread-safe)
// and returns its calls. Throws Exception naming the library when it or one
// of the calls cannot be found.
const CublasLibrary& Cublas();

}  // namespace torvex::cudnn_backend
