// One search thread's work: gather a batch of leaves with PUCT, expand
// them, get their evaluations from the cache or the network, and back the
// values up the shared tree.
//
// Locking: SelectLeaf, the out-of-order backups and BackUpBatch hold the
// search's tree lock exclusively; TopUpWithPrefetch holds it shared.
// ExpandLeaf, QueueForEvaluation and ReadResult run without it: they touch
// only the reserved leaf (visits 0, one visit in flight, which every other
// thread treats as a collision) and this worker's own history and
// computation.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "chess/position.h"
#include "mcts/node.h"
#include "neural/cache.h"

namespace torvex {

class Search;
class SearchSettings;

// One entry of a batch.
struct PickedNode {
  // The selected leaf, or the node another entry is evaluating (collision).
  Node* node = nullptr;
  // Value to back up, from the point of view of the player who moved into
  // node.
  float v = 0.0f;
  // Number of visits this entry stands for.
  int32_t multivisit = 1;
  // Nodes on the path, root included (a root leaf has depth 1).
  uint16_t depth = 0;
  // The position was queued for evaluation.
  bool nn_queried = false;
  // The queued position was answered by the cache.
  bool cache_hit = false;
  // Only reserves visits on a node that another entry is evaluating.
  bool collision = false;
};

// Mixes Dirichlet noise into the priors of node's edges: each prior becomes
// eps * g_i / sum(g) + (1 - eps) * prior, with g_i ~ Gamma(alpha, 1) drawn
// from the shared generator in edge order. Left unchanged when the samples
// sum to (almost) zero.
void AddRootNoise(Node* node, float eps, float alpha);

// Raises p to 1/temperature with the fast approximations used in the search
// (0 for subnormal p); identity for temperature 1.
float ApplyPolicyTemperature(float p, float temperature);

class PlayoutWorker {
 public:
  explicit PlayoutWorker(Search* search);
  ~PlayoutWorker();
  PlayoutWorker(const PlayoutWorker&) = delete;
  PlayoutWorker& operator=(const PlayoutWorker&) = delete;

  // One iteration: collect, prefetch, evaluate, read, back up, then the
  // search's stop check and reporting.
  void RunIteration();

  // --- The steps of an iteration (public for tests).

  void BeginIteration();
  void CollectBatch();
  // Descends from the root under the exclusive tree lock and reserves the
  // leaf it reaches (or records a collision of up to `collision_limit`
  // visits).
  PickedNode SelectLeaf(int32_t collision_limit);
  // Legal moves, mate/stalemate, draw rules and the tablebase probe for a
  // reserved leaf. Leaves the worker's history at the leaf's position.
  void ExpandLeaf(Node* node);
  // Adds the current history's position to the computation; true if the
  // cache answers it (use_cache) or already holds it (prefetch).
  bool QueueForEvaluation(Node* node, bool use_cache);
  void TopUpWithPrefetch();
  // Queues likely future positions below node; returns the budget used.
  // Caller holds the tree lock shared; history is at node's position.
  int PrefetchSubtree(Node* node, int budget);
  void ReadBatchResults();
  // Reads value and priors of entry e, which is sample i of the computation.
  // Entries that were not queried keep their node's q, taken by BackUpOne.
  void ReadResult(PickedNode& e, int i);
  void BackUpBatch();
  // Caller holds the tree lock exclusively.
  void BackUpOne(const PickedNode& e);

  const std::vector<PickedNode>& batch() const { return batch_; }
  CachedComputation* computation() const { return computation_.get(); }
  int32_t out_of_order_count() const { return out_of_order_count_; }
  const std::vector<Move>& root_filter() const { return root_filter_; }

 private:
  // Scores node's children with PUCT and picks the best; updates node's
  // best-child cache and narrows *multivisit. Caller holds the tree lock.
  ChildRef PickChild(Node* node, bool is_root, int64_t best_n,
                     int32_t* multivisit);
  // Trims the history back to the played history.
  void ResetHistory();
  // Appends the moves from the root down to node to the history.
  void AppendPathTo(Node* node);
  // Draw rules and the tablebase probe for a non-root leaf; true if they
  // decided it (the node is then terminal).
  bool ApplyDrawAndTablebaseRules(Node* node);

  Search* const search_;
  const SearchSettings& settings_;
  std::vector<PickedNode> batch_;
  std::unique_ptr<CachedComputation> computation_;
  GameHistory history_;
  const int played_size_;
  std::vector<Move> root_filter_;
  bool root_filter_ready_ = false;
  int32_t out_of_order_count_ = 0;
  std::unique_ptr<Node> spare_node_;
  // Scratch buffers reused across iterations.
  std::vector<Node*> path_scratch_;
};

}  // namespace torvex
