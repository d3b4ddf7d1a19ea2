// torvex-bench-mcts: runs every figure group of the tree search. A goal that
// is not reached is reported as "below goal" with its figure; the exit status
// stays 0, as the figures depend on the machine.
#include <cstdio>

#include "../bench_help.h"
#include "bench_figures.h"
#include "chess/board.h"

namespace {

constexpr const char* kUsage =
    "Usage: torvex-bench-mcts\n"
    "Tree-search figures with the random backend: memory per node and the\n"
    "cost of releasing a large tree, playouts per second on 1 to 8 threads,\n"
    "how busy a slow backend is kept, and batch sizes through the\n"
    "multiplexing backend. Each goal line says \"met\" or \"below goal\" with\n"
    "the figure. Takes about a minute.\n";

}  // namespace

int main(int argc, char** argv) {
  if (torvex::bench::AnswerHelp(argc, argv, kUsage)) return 0;
  if (argc > 1) {
    std::fprintf(stderr, "torvex-bench-mcts: unknown argument %s\n%s", argv[1],
                 kUsage);
    return 2;
  }
  torvex::InitializeSliderAttacks();
  const bool search = torvex::RunSearchBenchmarks();
  const bool nodes = torvex::RunNodeBenchmarks();
  torvex::RunMuxingSearchBenchmarks();
  std::printf("%s\n", search && nodes ? "all goals met"
                                      : "below goal in a figure above");
  return 0;
}
