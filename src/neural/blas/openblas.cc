#include "neural/blas/openblas.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <string>

#include "utils/exception.h"

#ifndef TORVEX_OPENBLAS_PATH
#define TORVEX_OPENBLAS_PATH "libopenblas.so.0"
#endif

namespace torvex::blas_backend {

namespace {

// The library found at build time first, then whatever the loader finds.
constexpr const char* kLibraryNames[] = {TORVEX_OPENBLAS_PATH,
                                         "libopenblas.so.0", "libopenblas.so"};

OpenBlasFunctions Load() {
  // Read by the library's initialiser when it is loaded.
  setenv("OPENBLAS_NUM_THREADS", "1", /*overwrite=*/0);
  void* library = nullptr;
  std::string failures;
  for (const char* name : kLibraryNames) {
    library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library) break;
    const char* error = dlerror();
    failures +=
        std::string(failures.empty() ? "" : "; ") + (error ? error : name);
  }
  if (!library) throw Exception("Cannot load OpenBLAS: " + failures);
  // The library stays loaded for the life of the process.
  OpenBlasFunctions functions;
  functions.sgemm =
      reinterpret_cast<decltype(&cblas_sgemm)>(dlsym(library, "cblas_sgemm"));
  functions.set_num_threads =
      reinterpret_cast<decltype(&openblas_set_num_threads)>(
          dlsym(library, "openblas_set_num_threads"));
  if (!functions.sgemm || !functions.set_num_threads) {
    throw Exception(
        "Cannot load OpenBLAS: cblas_sgemm or "
        "openblas_set_num_threads is missing.");
  }
  return functions;
}

}  // namespace

const OpenBlasFunctions& OpenBlas() {
  // Initialised once, thread-safely; a failed load is retried by the next
  // call.
  static const OpenBlasFunctions functions = Load();
  return functions;
}

}  // namespace torvex::blas_backend
