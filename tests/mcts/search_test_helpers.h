// Shared fixtures of the search tests: the options, a tree, the random
// backend, a cache, and a recorder for the search's callbacks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chess/bitboard.h"
#include "chess/board.h"
#include "mcts/node.h"
#include "mcts/params.h"
#include "mcts/search.h"
#include "neural/cache.h"
#include "neural/network_random.h"
#include "utils/optionsparser.h"

namespace torvex::search_testing {

// Collects what a search reports, from whichever thread reports it.
class SearchRecorder {
 public:
  BestMoveCallback BestMoveSink() {
    return [this](const BestMoveInfo& info) {
      std::lock_guard<std::mutex> lock(mutex_);
      best_moves_.push_back(info);
      changed_.notify_all();
    };
  }
  ThinkingCallback InfoSink() {
    return [this](const std::vector<ThinkingInfo>& infos) {
      std::lock_guard<std::mutex> lock(mutex_);
      infos_.push_back(infos);
    };
  }
  // True when a best move arrived within the timeout.
  bool WaitForBestMove(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [this] { return !best_moves_.empty(); });
  }
  std::vector<BestMoveInfo> best_moves() {
    std::lock_guard<std::mutex> lock(mutex_);
    return best_moves_;
  }
  std::vector<std::vector<ThinkingInfo>> infos() {
    std::lock_guard<std::mutex> lock(mutex_);
    return infos_;
  }
  // Every record sent, in order.
  std::vector<ThinkingInfo> AllRecords() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ThinkingInfo> all;
    for (const auto& batch : infos_)
      all.insert(all.end(), batch.begin(), batch.end());
    return all;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<BestMoveInfo> best_moves_;
  std::vector<std::vector<ThinkingInfo>> infos_;
};

// Moves in absolute coordinates from their texts.
inline std::vector<Move> ParseMoves(const std::vector<std::string>& texts) {
  std::vector<Move> moves;
  for (const std::string& text : texts) moves.push_back(ParseMove(text, false));
  return moves;
}

// Everything a search needs, with small defaults suited to unit tests.
class SearchSetup {
 public:
  explicit SearchSetup(int cache_size = 200000)
      : network_(std::make_unique<RandomNetwork>(0, 0)), cache_(cache_size) {
    InitializeSliderAttacks();
    DeclareSearchOptions(&parser_);
    tree_.SetPosition(kStartposFen, {});
  }

  void SetOption(const std::string& uci_name, const std::string& value) {
    parser_.SetFromUci(uci_name, value, "");
  }
  void SetPosition(const std::string& fen,
                   const std::vector<std::string>& moves = {}) {
    tree_.SetPosition(fen, ParseMoves(moves));
  }
  void UseNetwork(std::unique_ptr<Network> network) {
    network_ = std::move(network);
  }
  void UseTablebase(SyzygyTablebase* tablebase) { tablebase_ = tablebase; }

  std::unique_ptr<Search> MakeSearch(const GoLimits& limits) {
    return std::make_unique<Search>(
        tree_, network_.get(), recorder_.BestMoveSink(), recorder_.InfoSink(),
        limits, parser_.Values(), &cache_, tablebase_);
  }

  // Runs a search to its end on `threads` workers.
  void RunSearch(const GoLimits& limits, int threads = 1) {
    std::unique_ptr<Search> search = MakeSearch(limits);
    search->LaunchThreads(threads);
    search->JoinThreads();
  }

  NodeTree& tree() { return tree_; }
  Node* root() { return tree_.current_head(); }
  NNCache& cache() { return cache_; }
  Network* network() { return network_.get(); }
  SearchRecorder& recorder() { return recorder_; }
  OptionsParser& parser() { return parser_; }

 private:
  OptionsParser parser_;
  NodeTree tree_;
  std::unique_ptr<Network> network_;
  NNCache cache_;
  SearchRecorder recorder_;
  SyzygyTablebase* tablebase_ = nullptr;
};

// Limits with only a visits limit.
inline GoLimits VisitsLimit(int64_t visits) {
  GoLimits limits;
  limits.visits = visits;
  return limits;
}

// Completed visits of node's subtree are consistent: no visits in flight
// remain, and every expanded non-terminal node has one visit more than its
// children together (its own first evaluation). Returns the failures.
inline int CountInconsistentNodes(Node* node) {
  int failures = 0;
  if (node->visits_in_flight() != 0) ++failures;
  if (node->HasEdges() && node->visits() > 0) {
    uint64_t children = 0;
    for (Node* c = node->first_child(); c; c = c->next_sibling()) {
      children += c->visits();
      failures += CountInconsistentNodes(c);
    }
    if (children + 1 != node->visits()) ++failures;
  }
  return failures;
}

}  // namespace torvex::search_testing
