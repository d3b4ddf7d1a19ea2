// The random backend: evaluations per second, and the latency its "delay"
// option adds to every batch (an empty batch included), next to delay 0.
#include <chrono>
#include <cstdio>

#include "bench_util.h"
#include "neural/network_random.h"

namespace torvex::bench {
namespace {

// The network is built and the inputs are pushed before the clock starts, so the figure covers
// RunBatch alone. With samples at 0 the loop pushes nothing and an empty computation is run.
double BatchMilliseconds(int delay_ms, int samples) {
  RandomNetwork network(delay_ms, 0);
  auto computation = network.CreateComputation();
  for (int i = 0; i < samples; ++i) {
    computation->PushInput(PlaneList(kInputPlanes));
  }
  const auto start = std::chrono::steady_clock::now();
  computation->RunBatch();
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

bool RunRandomBackendBenchmarks() {
  constexpr int kBatch = 256;
  RandomNetwork network(0, 0);
  volatile float sink = 0;
  const double per_second = ItemsPerSecond(
      [&] {
        auto computation = network.CreateComputation();
        for (int i = 0; i < kBatch; ++i) {
          PlaneList planes(kInputPlanes);
          // Each position of a batch gets its own mask, 0 to 255, and every call of the lambda
          // repeats the same 256 inputs.
          planes[0].mask = i;
          computation->PushInput(std::move(planes));
        }
        computation->RunBatch();
        sink = computation->ValueOf(kBatch - 1);
      },
      kBatch);
  std::printf("random backend: %.0f evaluations per second (batches of %d)\n",
              per_second, kBatch);

  bool ok = true;
  // Both sizes are measured and printed even if the first one misses, because `ok` is combined
  // only after the printf. Only the delayed time decides: 49.9 ms fails, while the undelayed time
  // is just shown for comparison.
  for (int samples : {0, 8}) {
    const double delayed = BatchMilliseconds(50, samples);
    const double undelayed = BatchMilliseconds(0, samples);
    std::printf(
        "random backend: batch of %d with delay 50 took %.1f ms, with delay 0 "
        "%.3f ms\n",
        samples, delayed, undelayed);
    ok = ok && delayed >= 50.0;
  }
  return ok;
}

}  // namespace torvex::bench
