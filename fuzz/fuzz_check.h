// Invariant check for the fuzz targets: reports the failed condition and its
// line, then aborts so that libFuzzer saves the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                              \
  do {                                                                     \
    if (!(condition)) {                                                    \
      std::fprintf(stderr, "invariant failed: %s (line %d)\n", #condition, \
                   __LINE__);                                              \
      std::abort();                                                        \
    }                                                                      \
  } while (false)
