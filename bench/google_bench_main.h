// The main of a Google Benchmark executable, after an answer to --help that
// says what the benchmark measures.
#pragma once

#include <benchmark/benchmark.h>

#include "bench_help.h"

namespace torvex::bench {

inline int RunGoogleBenchmarks(int argc, char** argv, const char* usage) {
  if (AnswerHelp(argc, argv, usage)) return 0;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace torvex::bench
