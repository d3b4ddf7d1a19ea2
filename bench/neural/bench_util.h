// Small helpers shared by the neural benchmarks, which print their figures
// (a measured figure next to a peer measured in the same run).
#pragma once

#include <chrono>
#include <cstdio>

namespace torvex::bench {

// Runs `body` (which performs `items_per_call` items) repeatedly for at
// least `min_seconds` and returns items per second.
template <typename Body>
double ItemsPerSecond(Body&& body, long items_per_call,
                      double min_seconds = 0.5) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  long items = 0;
  double elapsed = 0;
  do {
    body();
    items += items_per_call;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < min_seconds);
  return items / elapsed;
}

// Return false when a goal is not reached, so that main can say so.
bool RunCacheBenchmarks();
bool RunEncoderBenchmarks();
bool RunRandomBackendBenchmarks();
bool RunMuxingBenchmarks();

}  // namespace torvex::bench
