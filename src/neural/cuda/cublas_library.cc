#include "neural/cuda/cublas_library.h"

#include <dlfcn.h>

#include <string>

#include "utils/exception.h"

namespace torvex::cudnn_backend {

namespace {

// The library of the major version in the headers, first by name (found by
// the dynamic loader's search), then in the toolkit directory the build
// found.
void* OpenCublas(std::string* tried) {
  const std::string name = "libcublas.so." + std::to_string(CUBLAS_VER_MAJOR);
  *tried = name;
  if (void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    return library;
  }
  std::string error = dlerror();
#ifdef TORVEX_CUDA_LIBRARY_DIR
  const std::string path = std::string(TORVEX_CUDA_LIBRARY_DIR) + "/" + name;
  if (void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    return library;
  }
  error = dlerror();
  *tried = path;
#endif
  throw Exception("Cannot load cuBLAS (" + *tried + "): " + error);
}

template <typename Function>
void Resolve(void* library, const char* symbol, const std::string& from,
             Function* function) {
  void* address = dlsym(library, symbol);
  if (address == nullptr) {
    throw Exception("Cannot find " + std::string(symbol) + " in " + from);
  }
  *function = reinterpret_cast<Function>(address);
}

CublasLibrary Load() {
  std::string from;
  // Stays loaded for the life of the process, like a linked library.
  void* library = OpenCublas(&from);
  CublasLibrary calls{};
  Resolve(library, "cublasCreate_v2", from, &calls.create);
  Resolve(library, "cublasDestroy_v2", from, &calls.destroy);
  Resolve(library, "cublasSetMathMode", from, &calls.set_math_mode);
  Resolve(library, "cublasGemmEx", from, &calls.gemm_ex);
  return calls;
}

}  // namespace

const CublasLibrary& Cublas() {
  static const CublasLibrary calls = Load();
  return calls;
}

}  // namespace torvex::cudnn_backend
