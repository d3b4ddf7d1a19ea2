// torvex-bench-mcts, node part: memory per tree node (with its edges) and
// the caller's cost of releasing a large tree, on trees of more than a
// million nodes. Prints one line per figure.
//
// Memory is the heap growth reported by the allocator (allocation overhead
// included) divided by the number of nodes; the RAM limit assumes at most
// 192 bytes per node whose position has 30 legal moves.

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "../bench_help.h"
#include "bench_figures.h"
#include "chess/board.h"
#include "mcts/node.h"

namespace torvex {
namespace {

constexpr double kBudgetBytesPerNode = 192.0;

// Bytes in use by the allocator plus node-pool slots in use. The pool's
// slabs are allocator memory too, so only their free part is taken off: a
// tree built from slots that an earlier tree freed is counted in full.
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  const NodePoolUsage pool = GetNodePoolUsage();
  return info.uordblks + info.hblkhd - pool.shared_free_bytes;
}

// Grows a tree as a search would: random descents from the root, spawning
// one new child per descent and expanding it with its legal moves.
std::unique_ptr<Node> GrowSearchLikeTree(size_t nodes, size_t* edges) {
  std::mt19937 rng(12345);
  const Board start = Board::Startpos();
  auto root = std::make_unique<Node>();
  root->CreateEdges(start.ListLegalMoves());
  *edges = root->edge_count();
  size_t count = 1;
  while (count < nodes) {
    Node* node = root.get();
    Board board = start;
    while (true) {
      if (!node->HasEdges()) break;  // terminal
      const uint16_t i =
          std::uniform_int_distribution<int>(0, node->edge_count() - 1)(rng);
      board.DoMove(node->edge(i).move);
      board.Flip();
      Node* child = node->ChildAt(i);
      if (!child) {
        child = node->SpawnChild(i);
        const MoveList moves = board.ListLegalMoves();
        if (moves.empty()) {
          child->SetTerminal(0.0f);
        } else {
          child->CreateEdges(moves);
          *edges += moves.size();
        }
        ++count;
        break;
      }
      node = child;
    }
  }
  return root;
}

// Every node has exactly 30 edges (breadth first, 30 children each).
std::unique_ptr<Node> GrowThirtyEdgeTree(size_t nodes) {
  MoveList moves = Board::Startpos().ListLegalMoves();
  moves.resize(30, moves.back());
  auto root = std::make_unique<Node>();
  root->CreateEdges(moves);
  std::vector<Node*> frontier = {root.get()};
  for (size_t next = 0; frontier.size() < nodes; ++next) {
    for (uint16_t i = 0; i < 30 && frontier.size() < nodes; ++i) {
      Node* child = frontier[next]->SpawnChild(i);
      child->CreateEdges(moves);
      frontier.push_back(child);
    }
  }
  return root;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since)
      .count();
}

// Heap growth per node of a freshly grown tree, with the allocator's
// overhead; returns the bytes per node.
double ReportMemory(const char* name, size_t bytes, size_t nodes,
                    size_t edges) {
  const double per_node = static_cast<double>(bytes) / nodes;
  const double edges_per_node = static_cast<double>(edges) / nodes;
  std::printf(
      "%-24s nodes %zu  edges/node %.2f  heap bytes/node %.2f  "
      "layout bytes/node %.1f  ratio to %.0f: %.3f\n",
      name, nodes, edges_per_node, per_node,
      sizeof(Node) + sizeof(Edge) * edges_per_node, kBudgetBytesPerNode,
      per_node / kBudgetBytesPerNode);
  return per_node;
}

}  // namespace

// Returns false when the 30-edge figure exceeds the budget.
bool RunNodeBenchmarks() {
  constexpr size_t kNodes = size_t{1} << 20;
  NodeReclaimer::Get().WaitForIdle();

  // Both trees stay alive while measured, so neither reuses the other's
  // freed memory.
  size_t before = HeapInUse();
  size_t edges = 0;
  auto search_like = GrowSearchLikeTree(kNodes, &edges);
  ReportMemory("search-like tree", HeapInUse() - before, kNodes, edges);

  before = HeapInUse();
  auto tree = GrowThirtyEdgeTree(kNodes);
  const double thirty = ReportMemory("30 edges per node", HeapInUse() - before,
                                     kNodes, kNodes * 30);

  // Dropping a tree: handing it to the reclaimer (what NodeTree does)
  // against freeing it on the calling thread.
  auto start = std::chrono::steady_clock::now();
  NodeReclaimer::Get().Enqueue(std::move(tree));
  const double handed = Seconds(start);
  NodeReclaimer::Get().WaitForIdle();
  start = std::chrono::steady_clock::now();
  search_like.reset();
  const double freed = Seconds(start);
  std::printf(
      "release of %zu nodes: to reclaimer %.3f ms, freed on caller %.3f ms, "
      "ratio %.6f\n",
      kNodes, handed * 1e3, freed * 1e3, handed / freed);

  // The node pool grows in slabs, which adds a few hundredths of a byte per
  // node; allow 0.1% for that granularity.
  const bool ok = thirty <= kBudgetBytesPerNode * 1.001;
  std::printf(
      "node memory goal (<= %.0f bytes with 30 edges, 0.1%% slab allowance): "
      "%.1f bytes, %s\n",
      kBudgetBytesPerNode, thirty, bench::GoalVerdict(ok));
  return ok;
}

}  // namespace torvex
