// torvex-bench-mcts: runs every figure group of the tree search and exits
// with 1 when a goal was missed.
#include "bench_figures.h"
#include "chess/board.h"

int main() {
  torvex::InitializeSliderAttacks();
  const bool search = torvex::RunSearchBenchmarks();
  const bool nodes = torvex::RunNodeBenchmarks();
  torvex::RunMuxingSearchBenchmarks();
  return search && nodes ? 0 : 1;
}
