// The figure groups of torvex-bench-mcts. Each prints one line per figure
// and returns whether its goals were met.
#pragma once

namespace torvex {

// Memory per tree node and the caller's cost of releasing a large tree.
bool RunNodeBenchmarks();
// Playouts per second with the random backend, and how busy a slow backend
// is kept.
bool RunSearchBenchmarks();
// Searches through the multiplexing backend over a slow child; figures
// only.
bool RunMuxingSearchBenchmarks();

}  // namespace torvex
