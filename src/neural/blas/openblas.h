// OpenBLAS, loaded when the first CPU network is built rather than linked
// into every program: the library starts a pool of threads as soon as it is
// loaded, which programs that never evaluate a network on the processor
// (other backends, tools, tests under thread limits) should not pay for.
#pragma once

#include <cblas.h>

namespace torvex::blas_backend {

struct OpenBlasFunctions {
  decltype(&cblas_sgemm) sgemm = nullptr;
  decltype(&openblas_set_num_threads) set_num_threads = nullptr;
};

// Loads the library once (later calls return the same functions). Unless the
// user set OPENBLAS_NUM_THREADS, the library starts without threads of its
// own: the backend parallelises itself and calls it single-threaded. Throws
// Exception when the library or one of its functions cannot be found.
const OpenBlasFunctions& OpenBlas();

}  // namespace torvex::blas_backend
