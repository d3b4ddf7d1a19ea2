// torvex-bench-neural: memory and speed figures of the evaluation cache, the
// input encoder, the random backend and the multiplexing backend. A goal
// that is not reached is reported as "below goal"; the exit status stays 0,
// as the figures depend on the machine.
#include <cstdio>

#include "../bench_help.h"
#include "bench_util.h"

namespace {

constexpr const char* kUsage =
    "Usage: torvex-bench-neural\n"
    "Figures of the evaluation cache (bytes per entry against a plain peer,\n"
    "hits and inserts per second), the input encoder (positions per\n"
    "second), the random backend (evaluations per second, its delay) and the\n"
    "multiplexing backend (share of the ideal rate). The last line says\n"
    "whether every goal was met.\n";

}  // namespace

int main(int argc, char** argv) {
  if (torvex::bench::AnswerHelp(argc, argv, kUsage)) return 0;
  if (argc > 1) {
    std::fprintf(stderr, "torvex-bench-neural: unknown argument %s\n%s",
                 argv[1], kUsage);
    return 2;
  }
  bool ok = torvex::bench::RunCacheBenchmarks();
  ok = torvex::bench::RunEncoderBenchmarks() && ok;
  ok = torvex::bench::RunRandomBackendBenchmarks() && ok;
  ok = torvex::bench::RunMuxingBenchmarks() && ok;
  std::printf("%s\n", ok ? "all goals met" : "below goal in a figure above");
  return 0;
}
