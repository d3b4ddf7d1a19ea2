// The search tree: nodes, their edges (legal moves with priors), iteration
// over a node's children, the tree of one game, and the background thread
// that frees released subtrees.
//
// Locking. During a search the tree is shared by the search threads and
// guarded by the search's writer-preferring `tree_lock`, which the search
// owns. The tree itself takes no lock; it expects of its callers:
//  - Every Node operation that reads or writes statistics, edges or the
//    child list runs with `tree_lock` held (exclusively for writes, shared
//    for reads), with one exception: the thread that reserved a leaf
//    (visits 0, one visit in flight) may expand it without the lock
//    (CreateEdges, SetTerminal, priors of its edges), because every other
//    thread treats such a node as a collision and reads none of those fields
//    until the reserving thread backs its visit up under the lock.
//  - NodeTree operations run only while no search is running on the tree;
//    its owner serialises them.
// Released subtrees are unreachable from every tree, so the reclaimer frees
// them without any tree lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chess/bitboard.h"
#include "chess/position.h"

namespace torvex {

// Priors are stored in 16 bits: 11 mantissa bits with rounding to nearest,
// covering about [2^-31, 2). A code of 0 decodes to 2^-31, never to 0.
uint16_t EncodePrior(float p);
float DecodePrior(uint16_t code);

// One legal move of a node. Edges are created all at once when a node is
// expanded and never move afterwards.
struct Edge {
  // In the orientation of the side to move in the node's position.
  Move move;
  // Compressed prior (EncodePrior).
  uint16_t prior = 0;

  // The move, mirrored top to bottom when as_opponent is true. Pass true
  // exactly when black is to move in the node's position to get the move in
  // absolute coordinates.
  Move MoveAs(bool as_opponent) const;
  float Prior() const { return DecodePrior(prior); }
  void SetPrior(float p) { prior = EncodePrior(p); }
};

class Node;

// An edge and its child node (nullptr when the child was never spawned).
// An empty ChildRef (both nullptr) stands for "no child".
struct ChildRef {
  Edge* edge = nullptr;
  Node* node = nullptr;

  bool empty() const { return edge == nullptr; }
  explicit operator bool() const { return edge != nullptr; }
  Move MoveAs(bool as_opponent) const;
  float Prior() const;
  // Statistics of the child, as if an unspawned child were a fresh node.
  uint32_t Visits() const;
  uint32_t StartedVisits() const;
  float QOr(float default_q) const;
  // Spawns the child if needed (see Node::SpawnChild).
  Node* Spawn(Node* parent, std::unique_ptr<Node>* spare = nullptr);
  bool operator==(const ChildRef& other) const {
    return edge == other.edge && node == other.node;
  }
};

// Walks a node's edge array and its sorted child list together, yielding one
// ChildRef per edge in edge order. Linear in the number of edges.
class ChildIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = ChildRef;
  using difference_type = std::ptrdiff_t;
  using pointer = const ChildRef*;
  using reference = const ChildRef&;

  ChildIterator() = default;
  ChildIterator(Edge* edges, uint16_t count, uint16_t index, Node* child);

  const ChildRef& operator*() const { return current_; }
  const ChildRef* operator->() const { return &current_; }
  ChildIterator& operator++();
  ChildIterator operator++(int) {
    ChildIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const ChildIterator& other) const {
    return index_ == other.index_;
  }
  // Index of the current edge.
  uint16_t index() const { return index_; }

 private:
  void Settle();

  Edge* edges_ = nullptr;
  uint16_t count_ = 0;
  uint16_t index_ = 0;
  // First spawned child whose edge_index is >= index_.
  Node* next_child_ = nullptr;
  ChildRef current_;
};

class ChildRange {
 public:
  ChildRange(Edge* edges, uint16_t count, Node* first_child)
      : edges_(edges), count_(count), first_child_(first_child) {}
  ChildIterator begin() const {
    return ChildIterator(edges_, count_, 0, first_child_);
  }
  ChildIterator end() const {
    return ChildIterator(edges_, count_, count_, nullptr);
  }
  uint16_t size() const { return count_; }

 private:
  Edge* edges_;
  uint16_t count_;
  Node* first_child_;
};

// One position of the tree.
//
// Fields are guarded by the search's tree_lock (see the top of this file).
// q is from the point of view of the player who made the move into this
// node; the children of a node form a list sorted by edge_index with at most
// one child per edge, and each node owns its edges, its first child and its
// next sibling, so freeing a node frees its subtree and the rest of its
// sibling list (iteratively, without deep recursion).
class Node final {
 public:
  // A blank node (used as a preallocated spare by the search).
  Node() = default;
  Node(Node* parent, uint16_t edge_index)
      : parent_(parent), edge_index_(edge_index) {}
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Nodes come from a pool of 64-byte slots: the general allocator's
  // per-allocation overhead would be a quarter of the node. Freed slots are
  // reused by later nodes of any tree (the pool does not shrink).
  static void* operator new(size_t size);
  static void operator delete(void* pointer) noexcept;

  // --- Structure.
  Node* parent() const { return parent_; }
  Node* first_child() const { return first_child_.get(); }
  Node* next_sibling() const { return next_sibling_.get(); }
  uint16_t edge_index() const { return edge_index_; }
  bool HasEdges() const { return edges_ != nullptr; }
  uint16_t edge_count() const { return edge_count_; }
  Edge* edges() { return edges_.get(); }
  const Edge* edges() const { return edges_.get(); }
  Edge& edge(uint16_t i) { return edges_[i]; }
  const Edge& edge(uint16_t i) const { return edges_[i]; }
  // The parent's edge that leads to this node; nullptr at the top.
  Edge* OwnEdge() const;
  // The spawned child of edge i, or nullptr.
  Node* ChildAt(uint16_t i) const;
  // One ChildRef per edge, in edge order.
  ChildRange Children() {
    return ChildRange(edges_.get(), edge_count_, first_child_.get());
  }
  // Number of spawned children.
  int SpawnedChildCount() const;

  // --- Statistics.
  float q() const { return q_; }
  float visited_prior_sum() const { return visited_prior_sum_; }
  uint32_t visits() const { return visits_; }
  uint32_t visits_in_flight() const { return visits_in_flight_; }
  bool terminal() const { return terminal_; }
  // Completed visits of the children: visits - 1 (the node's own first
  // evaluation), or 0.
  uint32_t ChildVisits() const { return visits_ > 0 ? visits_ - 1 : 0; }
  uint32_t StartedVisits() const { return visits_ + visits_in_flight_; }
  // Being evaluated by some thread right now: selecting it is a collision.
  bool IsBeingEvaluated() const {
    return visits_ == 0 && visits_in_flight_ > 0;
  }
  float QOr(float default_q) const { return visits_ > 0 ? q_ : default_q; }

  // --- Best-child cache used by selection.
  Node* cached_best_child() const { return cached_best_child_; }
  uint32_t cached_best_limit() const { return cached_best_limit_; }
  void SetCachedBest(Node* child, uint32_t limit) {
    cached_best_child_ = child;
    cached_best_limit_ = limit;
  }
  void ClearCachedBest() { cached_best_child_ = nullptr; }

  // --- Operations (callers hold tree_lock, see the top of this file).

  // One edge per move in list order, each with prior code 0. Replaces (and
  // frees) any earlier edge array; callers expand a node only once.
  void CreateEdges(const MoveList& moves);
  // The child of edge i, created and linked at its sorted place if absent.
  // When spare points to a non-empty blank node, that node is used instead
  // of allocating (keeps allocation outside the lock).
  Node* SpawnChild(uint16_t i, std::unique_ptr<Node>* spare = nullptr);
  // The position is decided; q is fixed at value.
  void SetTerminal(float value);
  // Folds m completed visits of value v into q, completes m visits in
  // flight and, on the first visit, adds this node's prior to the parent's
  // visited_prior_sum.
  void AddVisitResult(float v, uint32_t m);
  // Reserves m more visits in flight.
  void AddVisitsInFlight(uint32_t m) { visits_in_flight_ += m; }
  // Gives back m visits in flight without a result.
  void CancelInFlight(uint32_t m);
  // Hands every child except `child` (subtrees included) to the reclaimer;
  // `child` stays as the only child. With a nullptr or foreign child all
  // children are handed over.
  void KeepOnlyChild(Node* child);
  // Replaces the edges by a single edge for move (prior code 0) and its
  // child, which is returned. Existing children are handed to the reclaimer.
  Node* CreateSingleChild(Move move);

 private:
  friend class NodeTree;

  // Detaches and returns the whole child list.
  std::unique_ptr<Node> ReleaseChildren() { return std::move(first_child_); }

  // Field order keeps the node at 64 bytes (with 30 edges a node and its
  // edges take 184 bytes).
  std::unique_ptr<Edge[]> edges_;
  Node* parent_ = nullptr;
  std::unique_ptr<Node> first_child_;
  std::unique_ptr<Node> next_sibling_;
  // Child that selection may enter again without rescoring while
  // visits_in_flight_ < cached_best_limit_; cleared by every update.
  Node* cached_best_child_ = nullptr;
  float q_ = 0.0f;
  // Sum of the decoded priors of the children with at least one completed
  // visit.
  float visited_prior_sum_ = 0.0f;
  uint32_t visits_ = 0;
  uint32_t visits_in_flight_ = 0;
  uint32_t cached_best_limit_ = 0;
  uint16_t edge_index_ = 0;
  // edge_count_ and terminal_ share one 16-bit word; both are written only
  // by the thread that expands the node (legal move counts stay below 256).
  uint16_t edge_count_ : 15 = 0;
  uint16_t terminal_ : 1 = 0;
};

// Memory held by the node pool (for measurements): bytes of slots taken
// from the system, and bytes of slots free in its shared list. Slots cached
// by threads (at most a few hundred per thread) count as in use.
struct NodePoolUsage {
  size_t reserved_bytes = 0;
  size_t shared_free_bytes = 0;
};
NodePoolUsage GetNodePoolUsage();

// The tree of one game: the game's first node, the current head (the root
// of the next search) and the positions from the start to the head.
// Invariant: the head lies on the path of played moves below game_begin, and
// every node on that path above the head has exactly one child.
// Not thread-safe: no search may run on the tree during these operations.
class NodeTree {
 public:
  NodeTree() = default;
  ~NodeTree() { ReleaseAll(); }
  NodeTree(const NodeTree&) = delete;
  NodeTree& operator=(const NodeTree&) = delete;

  // Moves the tree to the game given by a FEN and moves in absolute
  // coordinates. Returns true when the previous head lies on the new game
  // path: its subtree and the statistics along the path are then kept.
  // Otherwise the new head is cleared; a different start position releases
  // the whole tree. Throws Exception for a bad FEN (the tree is unchanged).
  bool SetPosition(const std::string& fen, const std::vector<Move>& moves);
  // Advances the head by one move given in absolute coordinates, keeping
  // the subtree of that move and releasing its siblings.
  void PlayMove(Move move);
  // Discards everything below the head and the head's own statistics.
  void ClearHead();
  // Hands the whole tree to the reclaimer; the tree is then empty.
  void ReleaseAll();

  Node* current_head() const { return current_head_; }
  Node* game_begin() const { return game_begin_.get(); }
  const GameHistory& history() const { return history_; }
  // Ply count and side to move of the head position.
  int GetPlyCount() const;
  bool IsBlackToMove() const;

 private:
  // Whether the current head is reached by playing moves from game_begin
  // (read-only walk over existing children).
  bool HeadOnPath(bool black_to_move, const std::vector<Move>& moves) const;

  Node* current_head_ = nullptr;
  std::unique_ptr<Node> game_begin_;
  GameHistory history_;
};

// Frees released subtrees on one process-wide background thread, so that
// neither search threads nor the command thread spend time freeing millions
// of nodes. The thread wakes every 100 ms.
class NodeReclaimer {
 public:
  static constexpr int kPeriodMs = 100;

  static NodeReclaimer& Get();

  // Queues a subtree (with its sibling list) for freeing; ignores nullptr.
  // Callable from any thread.
  void Enqueue(std::unique_ptr<Node> subtree);
  // Number of subtrees waiting (for tests and diagnostics).
  size_t PendingCount();
  // Blocks until everything queued so far has been freed (at the thread's
  // next wake-up). For tests and memory measurements.
  void WaitForIdle();

  ~NodeReclaimer();

 private:
  NodeReclaimer();
  void Run();

  // Guards queue_ and busy_; held just while a pointer is pushed or popped,
  // never while freeing. A leaf lock.
  std::mutex mutex_;
  std::vector<std::unique_ptr<Node>> queue_;
  // A subtree taken from the queue is being freed.
  bool busy_ = false;
  // Wakes the thread early at shutdown (with mutex_).
  std::condition_variable wake_cv_;
  // Signalled whenever the queue has been drained (with mutex_).
  std::condition_variable idle_cv_;
  // Written under mutex_ so the wake-up is never lost.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace torvex
