#include "mcts/node.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "chess/board.h"
#include "utils/exception.h"

namespace torvex {

// ---------------------------------------------------------------------------
// Priors.

namespace {
// Bias that maps 2^-31 to code 0 with round-to-nearest on the 12 dropped
// mantissa bits (0x30000000 - 0x800).
constexpr int32_t kPriorBias = 0x2FFFF800;
}  // namespace

uint16_t EncodePrior(float p) {
  const int32_t d =
      static_cast<int32_t>(std::bit_cast<uint32_t>(p) - uint32_t{kPriorBias});
  if (d < 0) return 0;
  const uint32_t code = static_cast<uint32_t>(d) >> 12;
  // Values of 2 and more would wrap around to tiny codes; saturate instead.
  return code > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(code);
}

float DecodePrior(uint16_t code) {
  return std::bit_cast<float>((static_cast<uint32_t>(code) | 0x30000u) << 12);
}

// ---------------------------------------------------------------------------
// Edge and ChildRef.

Move Edge::MoveAs(bool as_opponent) const {
  return as_opponent ? Flip(move) : move;
}

Move ChildRef::MoveAs(bool as_opponent) const {
  return edge->MoveAs(as_opponent);
}
float ChildRef::Prior() const { return edge->Prior(); }
uint32_t ChildRef::Visits() const { return node ? node->visits() : 0; }
uint32_t ChildRef::StartedVisits() const {
  return node ? node->StartedVisits() : 0;
}
float ChildRef::QOr(float default_q) const {
  return node ? node->QOr(default_q) : default_q;
}
Node* ChildRef::Spawn(Node* parent, std::unique_ptr<Node>* spare) {
  if (!node) node = parent->SpawnChild(edge - parent->edges(), spare);
  return node;
}

// ---------------------------------------------------------------------------
// ChildIterator.

ChildIterator::ChildIterator(Edge* edges, uint16_t count, uint16_t index,
                             Node* child)
    : edges_(edges), count_(count), index_(index), next_child_(child) {
  Settle();
}

ChildIterator& ChildIterator::operator++() {
  ++index_;
  Settle();
  return *this;
}

void ChildIterator::Settle() {
  if (index_ >= count_) {
    current_ = ChildRef();
    return;
  }
  // The child list is sorted by edge_index, so one forward step at most per
  // edge keeps the walk linear.
  while (next_child_ && next_child_->edge_index() < index_) {
    next_child_ = next_child_->next_sibling();
  }
  current_.edge = &edges_[index_];
  current_.node = (next_child_ && next_child_->edge_index() == index_)
                      ? next_child_
                      : nullptr;
}

// ---------------------------------------------------------------------------
// Node.

static_assert(sizeof(Edge) == 4, "edges must stay 4 bytes");

namespace {

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer must see every node's own allocation to find misuse.
constexpr bool kUseNodePool = false;
#else
constexpr bool kUseNodePool = true;
#endif

// Fixed-size slots carved from large aligned slabs. Each thread keeps a
// small cache of free slots and exchanges batches with the shared list, so
// the shared mutex is taken once per kBatch allocations or frees. Slots are
// never returned to the system; the pool lives until the process ends.
class NodePool {
 public:
  static constexpr size_t kSlotSize = 64;
  static constexpr size_t kSlabSlots = 4096;
  static constexpr size_t kBatch = 256;

  static NodePool& Get() {
    // Never destroyed: threads may free nodes during static destruction.
    static NodePool* const pool = new NodePool;
    return *pool;
  }

  void* Allocate() {
    Cache& cache = LocalCache();
    if (!cache.head) Refill(&cache, cache.closed ? 1 : kBatch);
    Slot* slot = cache.head;
    cache.head = slot->next;
    --cache.count;
    return slot;
  }

  NodePoolUsage Usage() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {slabs_.size() * kSlabSlots * kSlotSize, free_count_ * kSlotSize};
  }

  void Free(void* pointer) {
    Cache& cache = LocalCache();
    Slot* slot = static_cast<Slot*>(pointer);
    slot->next = cache.head;
    cache.head = slot;
    ++cache.count;
    if (cache.closed) {
      GiveBack(&cache, cache.count);
    } else if (cache.count >= 2 * kBatch) {
      GiveBack(&cache, kBatch);
    }
  }

 private:
  struct Slot {
    Slot* next;
  };
  // Trivially destructible, so it stays usable until its thread ends, even
  // while static objects are destroyed on the main thread. Once its thread
  // is exiting, it is closed: slots go straight to the shared list.
  struct Cache {
    Slot* head;
    size_t count;
    bool closed;
  };
  // Hands a thread's cached slots back when the thread exits.
  struct CacheCloser {
    Cache* cache;
    ~CacheCloser() {
      NodePool::Get().GiveBack(cache, cache->count);
      cache->closed = true;
    }
  };

  static Cache& LocalCache() {
    thread_local Cache cache{nullptr, 0, false};
    thread_local CacheCloser closer{&cache};
    (void)closer;
    return cache;
  }

  // Moves up to n slots from the shared list (or a new slab) into the cache.
  void Refill(Cache* cache, size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!free_) AddSlab();
    while (free_ && cache->count < n) {
      Slot* slot = free_;
      free_ = slot->next;
      --free_count_;
      slot->next = cache->head;
      cache->head = slot;
      ++cache->count;
    }
  }

  // Moves n slots from the cache to the shared list.
  void GiveBack(Cache* cache, size_t n) {
    if (n == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < n && cache->head; ++i) {
      Slot* slot = cache->head;
      cache->head = slot->next;
      --cache->count;
      slot->next = free_;
      free_ = slot;
      ++free_count_;
    }
  }

  // Caller holds mutex_.
  void AddSlab() {
    char* slab = static_cast<char*>(
        ::operator new (kSlotSize* kSlabSlots, std::align_val_t{kSlotSize}));
    slabs_.push_back(slab);
    for (size_t i = kSlabSlots; i-- > 0;) {
      Slot* slot = reinterpret_cast<Slot*>(slab + i * kSlotSize);
      slot->next = free_;
      free_ = slot;
    }
    free_count_ += kSlabSlots;
  }

  // Guards free_, free_count_ and slabs_. A leaf lock, taken by any thread
  // that allocates or frees nodes (under or outside the tree lock).
  std::mutex mutex_;
  Slot* free_ = nullptr;
  size_t free_count_ = 0;
  std::vector<char*> slabs_;
};

}  // namespace

static_assert(sizeof(Node) <= NodePool::kSlotSize &&
                  alignof(Node) <= NodePool::kSlotSize,
              "a node must fit its pool slot");

NodePoolUsage GetNodePoolUsage() {
  if (!kUseNodePool) return {};
  return NodePool::Get().Usage();
}

void* Node::operator new(size_t size) {
  if (!kUseNodePool) return ::operator new(size);
  return NodePool::Get().Allocate();
}

void Node::operator delete(void* pointer) noexcept {
  if (!pointer) return;
  if (!kUseNodePool) return ::operator delete(pointer);
  NodePool::Get().Free(pointer);
}
static_assert(sizeof(void*) != 8 || sizeof(Node) == 64,
              "a node must stay 64 bytes on 64-bit targets");

Node::~Node() {
  // Free the subtree with an explicit stack: trees can be deep and sibling
  // lists long, so recursion could exhaust the thread's stack.
  if (!first_child_ && !next_sibling_) return;
  std::vector<std::unique_ptr<Node>> pending;
  if (first_child_) pending.push_back(std::move(first_child_));
  if (next_sibling_) pending.push_back(std::move(next_sibling_));
  while (!pending.empty()) {
    std::unique_ptr<Node> node = std::move(pending.back());
    pending.pop_back();
    if (node->first_child_) pending.push_back(std::move(node->first_child_));
    if (node->next_sibling_) pending.push_back(std::move(node->next_sibling_));
    // node now has no children or siblings; its destructor frees only
    // itself and its edges.
  }
}

Edge* Node::OwnEdge() const {
  if (!parent_ || !parent_->edges_) return nullptr;
  return &parent_->edges_[edge_index_];
}

Node* Node::ChildAt(uint16_t i) const {
  for (Node* child = first_child_.get(); child;
       child = child->next_sibling_.get()) {
    if (child->edge_index_ == i) return child;
    if (child->edge_index_ > i) break;
  }
  return nullptr;
}

int Node::SpawnedChildCount() const {
  int count = 0;
  for (Node* child = first_child_.get(); child;
       child = child->next_sibling_.get()) {
    ++count;
  }
  return count;
}

void Node::CreateEdges(const MoveList& moves) {
  const size_t count = moves.size();
  edges_ = std::make_unique<Edge[]>(count);
  for (size_t i = 0; i < count; ++i) {
    edges_[i].move = moves[i];
    edges_[i].prior = 0;
  }
  edge_count_ = static_cast<uint16_t>(count);
}

Node* Node::SpawnChild(uint16_t i, std::unique_ptr<Node>* spare) {
  // Find the link where edge i belongs in the sorted child list.
  std::unique_ptr<Node>* link = &first_child_;
  while (*link && (*link)->edge_index_ < i) link = &(*link)->next_sibling_;
  if (*link && (*link)->edge_index_ == i) return link->get();

  std::unique_ptr<Node> child;
  if (spare && *spare) {
    child = std::move(*spare);
    child->parent_ = this;
    child->edge_index_ = i;
  } else {
    child = std::make_unique<Node>(this, i);
  }
  child->next_sibling_ = std::move(*link);
  *link = std::move(child);
  return link->get();
}

void Node::SetTerminal(float value) {
  terminal_ = 1;
  q_ = value;
}

void Node::AddVisitResult(float v, uint32_t m) {
  const uint32_t n = visits_;
  q_ += (v - q_) * static_cast<float>(m) / static_cast<float>(n + m);
  if (n == 0 && parent_ && parent_->edges_) {
    parent_->visited_prior_sum_ +=
        DecodePrior(parent_->edges_[edge_index_].prior);
  }
  visits_ = n + m;
  visits_in_flight_ -= m;
  cached_best_child_ = nullptr;
}

void Node::CancelInFlight(uint32_t m) {
  visits_in_flight_ -= m;
  cached_best_child_ = nullptr;
}

void Node::KeepOnlyChild(Node* keep) {
  std::unique_ptr<Node> kept;
  std::unique_ptr<Node> rest = std::move(first_child_);
  // Walk the list, cutting out the kept child; everything else stays linked
  // in `rest` (or in the nodes cut off behind the kept one).
  std::unique_ptr<Node>* link = &rest;
  while (*link) {
    if (link->get() == keep) {
      kept = std::move(*link);
      *link = std::move(kept->next_sibling_);
      break;
    }
    link = &(*link)->next_sibling_;
  }
  NodeReclaimer::Get().Enqueue(std::move(rest));
  first_child_ = std::move(kept);
  cached_best_child_ = nullptr;
}

Node* Node::CreateSingleChild(Move move) {
  NodeReclaimer::Get().Enqueue(std::move(first_child_));
  edges_ = std::make_unique<Edge[]>(1);
  edges_[0].move = move;
  edges_[0].prior = 0;
  edge_count_ = 1;
  cached_best_child_ = nullptr;
  first_child_ = std::make_unique<Node>(this, 0);
  return first_child_.get();
}

// ---------------------------------------------------------------------------
// NodeTree.

bool NodeTree::SetPosition(const std::string& fen,
                           const std::vector<Move>& moves) {
  // Parse first: a bad FEN throws and leaves the tree as it was.
  Board start;
  int rule50_ply = 0;
  int move_number = 1;
  start.LoadFen(fen, &rule50_ply, &move_number);

  if (game_begin_ &&
      !(history_.Size() > 0 && history_.GetPositionAt(0).board == start)) {
    ReleaseAll();
  }
  if (!game_begin_) {
    game_begin_ = std::make_unique<Node>(nullptr, 0);
    current_head_ = nullptr;
  }
  // Decided before anything is released: once the old head may have been
  // freed, comparing against its address could match a new node.
  const bool seen = HeadOnPath(start.black_to_move, moves);

  // Tools often write move number 0; it counts as the first move so that
  // the ply (and what the time manager derives from it) is never negative.
  const int full_moves = std::max(move_number, 1);
  const int ply =
      start.black_to_move ? 2 * full_moves - 1 : 2 * full_moves - 2;
  history_.Reset(start, rule50_ply, ply);
  current_head_ = game_begin_.get();
  for (Move move : moves) PlayMove(move);
  if (!seen || current_head_->terminal()) ClearHead();
  return seen;
}

bool NodeTree::HeadOnPath(bool black_to_move,
                          const std::vector<Move>& moves) const {
  const Node* const old_head = current_head_;
  if (!old_head) return false;
  const Node* node = game_begin_.get();
  if (node == old_head) return true;
  for (Move move : moves) {
    if (black_to_move) move = Flip(move);
    black_to_move = !black_to_move;
    const Node* child = nullptr;
    for (uint16_t i = 0; i < node->edge_count(); ++i) {
      if (node->edge(i).move.SameIgnoringCastling(move)) {
        child = node->ChildAt(i);
        break;
      }
    }
    if (!child) return false;
    if (child == old_head) return true;
    node = child;
  }
  return false;
}

void NodeTree::PlayMove(Move move) {
  if (!current_head_) throw Exception("PlayMove called on an empty tree");
  if (history_.IsBlackToMove()) move = Flip(move);
  Node* const head = current_head_;
  Node* child = nullptr;
  for (uint16_t i = 0; i < head->edge_count(); ++i) {
    if (head->edge(i).move.SameIgnoringCastling(move)) {
      child = head->SpawnChild(i);
      break;
    }
  }
  head->KeepOnlyChild(child);
  if (!child) child = head->CreateSingleChild(move);
  current_head_ = child;
  history_.Append(move);
}

void NodeTree::ClearHead() {
  Node* const head = current_head_;
  if (!head) return;
  Node* const parent = head->parent_;
  std::unique_ptr<Node>& owner = parent ? parent->first_child_ : game_begin_;
  // The path invariant makes the head its parent's only child, but search
  // for it anyway so a sibling list is never lost.
  std::unique_ptr<Node>* link = &owner;
  while (link->get() != head) link = &(*link)->next_sibling_;

  // The parent's best-child cache may point at the node being replaced.
  if (parent) parent->cached_best_child_ = nullptr;
  std::unique_ptr<Node> siblings = std::move(head->next_sibling_);
  NodeReclaimer::Get().Enqueue(head->ReleaseChildren());
  auto fresh = std::make_unique<Node>(parent, head->edge_index_);
  fresh->next_sibling_ = std::move(siblings);
  // Replacing the owner's pointer frees the old head, now without children
  // or siblings.
  *link = std::move(fresh);
  current_head_ = link->get();
}

void NodeTree::ReleaseAll() {
  NodeReclaimer::Get().Enqueue(std::move(game_begin_));
  current_head_ = nullptr;
}

int NodeTree::GetPlyCount() const {
  return history_.Size() > 0 ? history_.Last().ply : 0;
}

bool NodeTree::IsBlackToMove() const {
  return history_.Size() > 0 && history_.IsBlackToMove();
}

// ---------------------------------------------------------------------------
// NodeReclaimer.

NodeReclaimer& NodeReclaimer::Get() {
  static NodeReclaimer instance;
  return instance;
}

namespace {
// Starts the reclaimer during static initialisation, before main runs, so
// that its thread exists before any tree is released.
[[maybe_unused]] NodeReclaimer& kStartReclaimer = NodeReclaimer::Get();
}  // namespace

NodeReclaimer::NodeReclaimer() : thread_([this] { Run(); }) {}

NodeReclaimer::~NodeReclaimer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_.store(true);
  }
  wake_cv_.notify_all();
  thread_.join();
  // Whatever is still queued is freed here.
  queue_.clear();
}

void NodeReclaimer::Enqueue(std::unique_ptr<Node> subtree) {
  if (!subtree) return;
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(subtree));
}

size_t NodeReclaimer::PendingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

void NodeReclaimer::WaitForIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_cv_.wait(lock,
                [this] { return stop_.load() || (queue_.empty() && !busy_); });
}

void NodeReclaimer::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_.load()) {
    wake_cv_.wait_for(lock, std::chrono::milliseconds(kPeriodMs),
                      [this] { return stop_.load(); });
    while (!stop_.load() && !queue_.empty()) {
      std::unique_ptr<Node> subtree = std::move(queue_.back());
      queue_.pop_back();
      busy_ = true;
      // Freed outside the lock so that Enqueue never waits for it.
      lock.unlock();
      subtree.reset();
      lock.lock();
      busy_ = false;
    }
    if (queue_.empty()) idle_cv_.notify_all();
  }
  idle_cv_.notify_all();
}

}  // namespace torvex
