// torvex-bench-neural: memory and speed figures of the evaluation cache, the
// input encoder, the random backend and the multiplexing backend. Exits with
// status 1 when a goal is missed.
#include <cstdio>

#include "bench_util.h"

int main() {
  bool ok = torvex::bench::RunCacheBenchmarks();
  ok = torvex::bench::RunEncoderBenchmarks() && ok;
  ok = torvex::bench::RunRandomBackendBenchmarks() && ok;
  ok = torvex::bench::RunMuxingBenchmarks() && ok;
  std::printf("%s\n", ok ? "all goals met" : "GOAL MISSED");
  return ok ? 0 : 1;
}
