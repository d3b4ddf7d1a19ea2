// The "benchmark" mode: one search of one position to a node or time limit,
// with a progress line per search report and the speed at the end. Plain
// lines on standard output, errors on standard error; no UCI.
#pragma once

#include <mutex>
#include <vector>

#include "chess/uciloop.h"

namespace torvex {

class Benchmark {
 public:
  // The whole mode: options, network, one search, the final speed line.
  // An Exception (weights, FEN, search) is reported on standard error.
  void Run();
  // Whether Run reported a failure on standard error (the process then
  // exits with status 1).
  bool failed() const { return failed_; }

  // "Benchmark time 1034ms, 2411 nodes, 2331 nps, move e2e4" from the first
  // record of a report (", move ..." only with a PV).
  void PrintInfo(const std::vector<ThinkingInfo>& infos);
  // "bestmove e2e4".
  void PrintBestMove(const BestMoveInfo& info);

 private:
  // Keeps the lines of the two callbacks whole when search threads report
  // at the same time. Leaf lock.
  std::mutex output_mutex_;
  // Set by Run on the main thread only.
  bool failed_ = false;
};

}  // namespace torvex
