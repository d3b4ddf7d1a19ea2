/*
 * Turns descents of the shared tree into backed-up values. SelectLeaf marks its path with visits
 * in flight, ExpandLeaf decides the leaf or gives it edges, and QueueForEvaluation puts its
 * position into the computation. Once that has run, ReadResult fills in value and priors, and
 * BackUpOne records the visits or cancels a collision's reservations. Samples are matched to
 * entries by order alone, so batch inputs must be queued in batch order and ahead of prefetched
 * ones. The history must stand at the leaf's position before anything is queued.
 */
#include "mcts/worker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "mcts/params.h"
#include "mcts/search.h"
#include "mcts/tablebase_seam.h"
#include "neural/encoder.h"
#include "utils/exception.h"
#include "utils/random.h"

namespace torvex {
namespace {

constexpr float kLowestScore = -3.4028235e38f;
// Light squares (b1, a2, ...) and dark squares (a1, b2, ...).
constexpr uint64_t kLightSquares = 0x55AA55AA55AA55AAULL;
constexpr uint64_t kDarkSquares = 0xAA55AA55AA55AA55ULL;
constexpr float kRootNoiseEpsilon = 0.25f;
constexpr float kRootNoiseAlpha = 0.3f;
constexpr auto kIdleSleep = std::chrono::milliseconds(10);

// cpuct * sqrt(max(child visits, 1)), in double and rounded to float.
float PuctMultiplier(const SearchSettings& settings, const Node& node) {
  const double cpuct = settings.CpuctFor(node.visits());
  // Without the minimum of 1, a node with no child visits would get a multiplier of 0 and the
  // priors would play no part in its first choice.
  return static_cast<float>(
      cpuct * std::sqrt(static_cast<double>(std::max(node.ChildVisits(), 1u))));
}

bool InFilter(const std::vector<Move>& filter, Move move) {
  return std::find(filter.begin(), filter.end(), move) != filter.end();
}

// Kings and bishops only, all bishops on squares of one colour, or fewer
// than four pieces: neither side can ever mate.
bool IsDeadDraw(const Board& board) {
  if (!board.rook_movers.empty() || !board.Pawns().empty()) return false;
  const Bitboard pieces = board.Occupied();
  if (pieces.count() < 4) return true;
  const Bitboard others = pieces - board.Kings();
  if (others != board.bishop_movers) return false;
  // Example: bishops on c1 and f8 both stand on dark squares, so the light set is empty and the
  // game is drawn; with c1 and c8 neither set is empty.
  return (others & Bitboard(kLightSquares)).empty() ||
         (others & Bitboard(kDarkSquares)).empty();
}

}  // namespace

float ApplyPolicyTemperature(float p, float temperature) {
  if (temperature == 1.0f) return p;
  // Keeps zero and subnormal values away from the logarithm. Example for the line below: p = 0.25
  // at temperature 2 gives log2 = -2, halved to -1, so about 0.5.
  if (p < 1.17549435e-38f) return 0.0f;
  return FastPow2(FastLog2(p) / temperature);
}

void AddRootNoise(Node* node, float eps, float alpha) {
  const int count = node->edge_count();
  std::vector<double> samples(count);
  double sum = 0.0;
  for (int i = 0; i < count; ++i) {
    samples[i] = SharedRandom::Get().Gamma(alpha, 1.0);
    sum += samples[i];
  }
  // Avoids dividing by a vanishing sum; a node without edges also leaves here, with sum 0.
  if (sum < 1.1754944e-38) return;
  for (int i = 0; i < count; ++i) {
    Edge& edge = node->edge(i);
    // Example: eps 0.25, a sample holding 0.2 of the sum and a prior of 0.4 give 0.05 + 0.3 =
    // 0.35. The shares add up to 1, so priors that summed to 1 still do, apart from rounding.
    const float noised = static_cast<float>(eps * samples[i] / sum) +
                         (1.0f - eps) * DecodePrior(edge.prior);
    edge.prior = EncodePrior(noised);
  }
}

PlayoutWorker::PlayoutWorker(Search* search)
    : search_(search),
      settings_(search->settings_),
      history_(search->played_history_),
      played_size_(search->played_history_.Size()) {
  // Room for 64 positions beyond the played ones, since every expansion and prefetch appends to
  // this history and trims it again.
  history_.Reserve(played_size_ + 64);
  TORVEX_LOG << "Started search thread.";
}

PlayoutWorker::~PlayoutWorker() = default;

void PlayoutWorker::RunIteration() {
  BeginIteration();
  CollectBatch();
  TopUpWithPrefetch();
  computation_->RunBatch();
  ReadBatchResults();
  BackUpBatch();
  search_->UpdateRemainingPlayouts();
  search_->CheckStopConditions();
  search_->ReportIfChanged();
  // An empty batch counts as no progress too, because all_of is true for an empty range. The sleep
  // keeps a worker that meets only collisions from spinning on the tree lock.
  const bool no_progress =
      out_of_order_count_ == 0 &&
      std::all_of(batch_.begin(), batch_.end(),
                  [](const PickedNode& e) { return e.collision; });
  if (no_progress) std::this_thread::sleep_for(kIdleSleep);
}

void PlayoutWorker::BeginIteration() {
  computation_ = std::make_unique<CachedComputation>(
      search_->network_->CreateComputation(), search_->cache_,
      search_->network_->backend_name());
  batch_.clear();
  // A separate flag is needed because an empty filter is a valid result, meaning that no root move
  // is excluded.
  if (!root_filter_ready_) {
    // The search ranked the root moves once, when it was created, and
    // counted that probe; every worker only takes a copy.
    root_filter_ready_ = true;
    root_filter_ = search_->RootMoveFilter();
  }
}

void PlayoutWorker::CollectBatch() {
  out_of_order_count_ = 0;
  int32_t collision_events_left = settings_.max_collision_events();
  int32_t collision_visits_left = settings_.max_collision_visits();
  const int32_t minibatch_size = settings_.minibatch_size();
  int32_t size = 0;
  // size counts leaves still waiting in the batch and not collisions, which have their own two
  // allowances. Leaves finished out of order are taken off size again, so their count needs its
  // own bound.
  while (size < minibatch_size && out_of_order_count_ < minibatch_size) {
    // A batch that so far holds only cache hits is processed right away.
    if (size > 0 && computation_->CacheMisses() == 0) break;
    batch_.push_back(SelectLeaf(collision_visits_left));
    PickedNode& e = batch_.back();
    if (e.collision) {
      if (--collision_events_left <= 0) break;
      collision_visits_left -= e.multivisit;
      if (collision_visits_left <= 0) break;
      if (search_->stop_.load(std::memory_order_acquire)) break;
      continue;
    }
    ++size;
    if (!e.node->terminal()) {
      ExpandLeaf(e.node);
      if (!e.node->terminal()) {
        e.nn_queried = true;
        e.cache_hit = QueueForEvaluation(e.node, true);
      }
    }
    if (settings_.out_of_order_eval() && (e.cache_hit || e.node->terminal())) {
      // This entry was the last one queued, so its sample is the newest. For a decided leaf that
      // was not queried the index is ignored.
      ReadResult(e, computation_->BatchSize() - 1);
      {
        std::unique_lock<TreeLock> lock(search_->tree_lock_);
        BackUpOne(e);
      }
      // Removing the sample keeps the remaining sample numbers in step with the queried entries
      // left in batch_, which ReadBatchResults relies on.
      if (e.nn_queried) computation_->RemoveLastHit();
      // e refers to this last element, so it must not be used after the pop.
      batch_.pop_back();
      --size;
      ++out_of_order_count_;
    }
    // Tested only after the entry is complete: what stays in batch_ is still evaluated and backed
    // up, which releases its visits in flight.
    if (search_->stop_.load(std::memory_order_acquire)) break;
  }
}

PickedNode PlayoutWorker::SelectLeaf(int32_t collision_limit) {
  // Allocated before the tree lock is taken, to keep this work out of the exclusive section. A
  // spare left over from an earlier descent is reused.
  if (!spare_node_) spare_node_ = std::make_unique<Node>();
  Node* const root = search_->root_;
  Node* node = root;
  std::unique_lock<TreeLock> lock(search_->tree_lock_);
  const int64_t best_n = search_->current_best_.Visits();
  uint16_t depth = 0;
  bool is_root = true;
  int32_t multivisit = collision_limit;
  while (true) {
    ++depth;
    // Must come before the HasEdges test: another worker may be creating this node's edges or
    // writing its priors without the tree lock, so they must not be read yet.
    if (node->IsBeingEvaluated()) {
      // The ancestors already hold one visit of this descent; reserve the
      // rest of the multivisit on them. The pending node's own count stays.
      if (!is_root && multivisit > 1) {
        for (Node* n = node; n != root;) {
          n = n->parent();
          n->AddVisitsInFlight(multivisit - 1);
        }
      }
      PickedNode e;
      e.node = node;
      e.multivisit = multivisit;
      e.depth = depth;
      e.collision = true;
      return e;
    }
    node->AddVisitsInFlight(1);
    // Decided nodes never get edges, so later descents also end here and return them as ordinary
    // leaves, to be backed up once more with their own q.
    if (!node->HasEdges()) {
      PickedNode e;
      e.node = node;
      e.multivisit = 1;
      e.depth = depth;
      return e;
    }
    Node* cached = node->cached_best_child();
    if (cached && node->visits_in_flight() < node->cached_best_limit()) {
      // Visits that can still go to the cached child before the choice has to be made again; see
      // the worked limit in PickChild.
      const int64_t room = static_cast<int64_t>(node->cached_best_limit()) -
                           node->visits_in_flight() + 2;
      multivisit = static_cast<int32_t>(std::min<int64_t>(multivisit, room));
      node = cached;
      is_root = false;
      continue;
    }
    ChildRef best = PickChild(node, is_root, best_n, &multivisit);
    node = best.Spawn(node, &spare_node_);
    is_root = false;
  }
}

ChildRef PlayoutWorker::PickChild(Node* node, bool is_root, int64_t best_n,
                                  int32_t* multivisit) {
  const float puct_mult = PuctMultiplier(settings_, *node);
  const float fpu = settings_.FpuFor(*node, is_root);
  const Edge* current_best_edge = search_->current_best_.edge;
  const int64_t remaining = search_->remaining_playouts_;
  // The root rules (smart pruning, root filter) never leave selection
  // without a child: if they exclude everything, score without them.
  for (bool root_rules : {is_root, false}) {
    float best_score = kLowestScore;
    float second_score = kLowestScore;
    ChildRef best;
    int eligible = 0;
    // Walks the edges and the sorted child list together (the hottest loop
    // of the search, so without the generic child iterator).
    Node* next_child = node->first_child();
    const int edge_count = node->edge_count();
    for (int i = 0; i < edge_count; ++i) {
      Edge* edge = &node->edge(i);
      Node* child = nullptr;
      // Child nodes exist only for some edges but are linked in edge order, so one pointer moving
      // forward finds them all in a single pass.
      if (next_child && next_child->edge_index() == i) {
        child = next_child;
        next_child = next_child->next_sibling();
      }
      if (root_rules) {
        const int64_t visits = child ? child->visits() : 0;
        // Skips a move that could not catch up even with every remaining playout. Example: with
        // best_n 500, 100 visits and 300 remaining, 300 < 400 excludes it. The current best edge
        // is exempt.
        if (edge != current_best_edge && remaining < best_n - visits) continue;
        if (!root_filter_.empty() && !InFilter(root_filter_, edge->move)) {
          continue;
        }
      }
      ++eligible;
      const float q = child ? child->QOr(fpu) : fpu;
      const uint32_t started = child ? child->StartedVisits() : 0;
      const float u = DecodePrior(edge->prior) * puct_mult /
                      static_cast<float>(1 + started);
      const float score = q + u;
      if (score > best_score) {
        second_score = best_score;
        best_score = score;
        best = ChildRef{edge, child};
      } else if (score > second_score) {
        second_score = score;
      }
    }
    if (best.empty()) continue;
    if (is_root && eligible <= 1 && !search_->limits_.infinite) {
      // counters_mutex_ is taken while the tree lock is already held, so code that needs both must
      // keep this order.
      std::lock_guard<std::mutex> counters(search_->counters_mutex_);
      search_->single_candidate_ = true;
    }
    if (eligible >= 2) {
      const float best_q = best.QOr(fpu);
      int64_t visits_to_change = std::numeric_limits<int32_t>::max();
      // If the runner-up does not exceed the best child's bare q, more visits to the best child
      // cannot drop it below second place, and the count stays at the maximum.
      if (second_score > best_q) {
        // Solves for the number of further visits after which the best child falls behind.
        // Example: prior times multiplier 2.0, a gap of 0.25 and 3 started visits give floor(8 -
        // 4) + 1 = 5; four more visits only tie, 2.0 / 8 = 0.25, and the fifth drops below.
        float x =
            std::floor(best.Prior() * puct_mult / (second_score - best_q) -
                       static_cast<float>(best.StartedVisits() + 1)) +
            1.0f;
        x = std::clamp(x, 1.0f, 1e9f);
        visits_to_change = static_cast<int64_t>(x);
      }
      // An unvisited child is not cached; the null pointer makes the next descent score the
      // children again.
      Node* cache_child =
          (best.node && best.node->visits() > 0) ? best.node : nullptr;
      // Example: with 1 visit in flight and 5 visits to change, the limit is 1 + 3 = 4. While no
      // visit finishes, the next descents add their own and see 2 and 3 in flight, so they follow
      // the cache with room for 4 and 3 visits; at 4 the children are scored again.
      node->SetCachedBest(cache_child,
                          static_cast<uint32_t>(std::min<int64_t>(
                              node->visits_in_flight() +
                                  std::max<int64_t>(visits_to_change - 2, 0),
                              std::numeric_limits<uint32_t>::max())));
      *multivisit = static_cast<int32_t>(
          std::min<int64_t>(*multivisit, visits_to_change));
    }
    return best;
  }
  // A node with edges always has a child to score without the root rules.
  throw Exception("Internal error: selection found no child to enter");
}

void PlayoutWorker::ResetHistory() { history_.Truncate(played_size_); }

void PlayoutWorker::AppendPathTo(Node* node) {
  Node* const root = search_->root_;
  path_scratch_.clear();
  // Parent links lead upwards while moves must be appended downwards, hence the reversed second
  // loop. node must be root_ or lie below it, or the walk would not end there; for the root
  // nothing is appended.
  for (Node* n = node; n != root; n = n->parent()) path_scratch_.push_back(n);
  for (auto it = path_scratch_.rbegin(); it != path_scratch_.rend(); ++it) {
    Node* n = *it;
    history_.Append(n->parent()->edge(n->edge_index()).move);
  }
}

void PlayoutWorker::ExpandLeaf(Node* node) {
  ResetHistory();
  AppendPathTo(node);
  const Position& position = history_.Last();
  // Mate and stalemate are settled before the draw rules, so a mating move that also brings
  // rule50_ply to 100 still counts as a win.
  MoveList moves = position.board.ListLegalMoves();
  if (moves.empty()) {
    // Mate: the player who moved into node has won. Stalemate: draw.
    node->SetTerminal(position.board.IsUnderCheck() ? 1.0f : 0.0f);
    return;
  }
  // The root is exempt: even if its position is drawn by rule or covered by the tables, it needs
  // edges so that the search has a move to choose.
  if (node != search_->root_ && ApplyDrawAndTablebaseRules(node)) return;
  node->CreateEdges(moves);
}

bool PlayoutWorker::ApplyDrawAndTablebaseRules(Node* node) {
  const Position& position = history_.Last();
  if (IsDeadDraw(position.board) || position.rule50_ply >= 100 ||
      position.repetitions >= 2) {
    node->SetTerminal(0.0f);
    return true;
  }
  SyzygyTablebase* tb = search_->tablebase_;
  // Syzygy WDL values assume a fresh fifty-move counter and no castling rights, so only positions
  // right after a capture or pawn move qualify. In a build without the prober the limit is 0 and
  // this test fails.
  if (tb && position.board.castling_rights == 0 && position.rule50_ply == 0 &&
      position.board.Occupied().count() <= TablebasePieceLimit(*tb)) {
    std::optional<int> wdl = ProbeLeafWdl(*tb, position);
    // A failed probe is not counted as a hit, and the leaf goes on to normal expansion.
    if (wdl) {
      node->SetTerminal(TerminalValueForWdl(*wdl));
      search_->tb_hits_.fetch_add(1);
      return true;
    }
  }
  return false;
}

bool PlayoutWorker::QueueForEvaluation(Node* node, bool use_cache) {
  const uint64_t key = history_.HashLast(settings_.cache_history_length() + 1);
  // PushInput itself adds the key as a cache hit when it can; looking the
  // key up here as well would cost a second search of the cache for every
  // miss, the common case.
  if (!use_cache && search_->cache_->Contains(key)) return true;
  PlaneList planes = EncodePosition(history_, settings_.history_fill());
  std::vector<uint16_t> move_indices;
  // An expanded leaf already has its move list in the edges. A prefetched position may have no
  // node at all, so its moves are generated from the history instead.
  if (node && node->HasEdges()) {
    move_indices.reserve(node->edge_count());
    for (int i = 0; i < node->edge_count(); ++i) {
      move_indices.push_back(NetworkIndex(node->edge(i).move));
    }
  } else {
    for (Move m : history_.Last().board.ListLegalMoves()) {
      move_indices.push_back(NetworkIndex(m));
    }
  }
  // PushInput does not report a hit directly; an unchanged miss count shows that the cache
  // answered.
  const int misses = computation_->CacheMisses();
  computation_->PushInput(key, std::move(planes), std::move(move_indices));
  return computation_->CacheMisses() == misses;
}

void PlayoutWorker::TopUpWithPrefetch() {
  if (search_->stop_.load(std::memory_order_acquire)) return;
  const int misses = computation_->CacheMisses();
  const int max_prefetch = settings_.GetMaxPrefetch();
  // Without a miss there is no network batch to fill up, and prefetching would only create one.
  // Otherwise the budget is what the misses leave of max_prefetch.
  if (misses == 0 || misses >= max_prefetch) return;
  ResetHistory();
  std::shared_lock<TreeLock> lock(search_->tree_lock_);
  PrefetchSubtree(search_->root_, max_prefetch - misses);
}

int PlayoutWorker::PrefetchSubtree(Node* node, int budget) {
  if (budget < 1) return 0;
  // Costs one unit of budget even if the cache already holds the position, so a well-cached
  // subtree cannot keep the walk going without end.
  if (!node || node->StartedVisits() == 0) {
    QueueForEvaluation(node, false);
    return 1;
  }
  // Started but unfinished visits mean that a worker may be filling in this node's edges without
  // the lock, so they are not read. A decided node has nothing below it to evaluate.
  if (node->visits() == 0 || node->terminal()) return 0;
  const float puct_mult = PuctMultiplier(settings_, *node);
  const float fpu = settings_.FpuFor(*node, node == search_->root_);
  struct Scored {
    float score;
    ChildRef child;
  };
  std::vector<Scored> scored;
  scored.reserve(node->edge_count());
  for (const ChildRef& child : node->Children()) {
    // A decoded prior is never exactly 0, so every child takes part.
    const float score = child.QOr(fpu) +
                        child.Prior() * puct_mult / (child.StartedVisits() + 1);
    scored.push_back({score, child});
  }
  const auto by_score = [](const Scored& a, const Scored& b) {
    return a.score > b.score;
  };
  size_t sorted = 0;
  int total = 0;
  for (size_t i = 0; i < scored.size(); ++i) {
    if (budget <= 0 || search_->stop_.load(std::memory_order_acquire)) break;
    // Sort lazily: the next few entries only when they are about to be used.
    if (i + 2 >= sorted) {
      // Position i + 1 must be in order as well, because its score is read below. Example with
      // chunk 3: i = 0 sorts three entries, and at i = 1 the test 3 >= 3 sorts the next three.
      const size_t chunk = budget < 2 ? 2 : 3;
      do {
        const size_t upto = std::min(scored.size(), sorted + chunk);
        std::partial_sort(scored.begin() + sorted, scored.begin() + upto,
                          scored.end(), by_score);
        sorted = upto;
      } while (sorted < scored.size() && sorted < i + 2);
    }
    const ChildRef& child = scored[i].child;
    int child_budget = budget;
    if (i + 1 < scored.size()) {
      const float next = scored[i + 1].score;
      const float q = child.QOr(fpu);
      if (next > q) {
        // Limits the child to roughly the visits it would get before the next one overtakes it.
        // Example: 2.0 / 0.25 - 3 = 5, so the child budget is at most 6.
        const float room = child.Prior() * puct_mult / (next - q) -
                           static_cast<float>(child.StartedVisits());
        // Converting a float outside the range of int is undefined, so large values are replaced
        // first; the added 1 still fits.
        const int capped = room >= 1e9f ? 1000000000 : static_cast<int>(room);
        child_budget = std::min(budget, capped + 1);
      }
    }
    history_.Append(child.edge->move);
    const int used = PrefetchSubtree(child.node, child_budget);
    // Undoes the append above, so that each sibling starts from node's own position.
    history_.Truncate(history_.Size() - 1);
    budget -= used;
    total += used;
  }
  return total;
}

void PlayoutWorker::ReadBatchResults() {
  int i = 0;
  for (PickedNode& e : batch_) {
    if (e.nn_queried) {
      // i advances only for queried entries, since collisions and decided leaves have no sample.
      // Prefetched samples come after these and are not read here.
      ReadResult(e, i++);
    } else {
      ReadResult(e, -1);
    }
  }
}

void PlayoutWorker::ReadResult(PickedNode& e, int i) {
  Node* node = e.node;
  // Decided leaves and collisions carry the node's own q, which BackUpOne
  // reads under the tree lock (other threads may be backing it up now).
  if (!e.nn_queried) return;
  // The sign change turns the value for the side to move into the one for the player who moved
  // into node.
  e.v = -computation_->Value(i);
  const float temperature = settings_.policy_softmax_temp();
  float sum = 0.0f;
  for (int k = 0; k < node->edge_count(); ++k) {
    Edge& edge = node->edge(k);
    const float p = ApplyPolicyTemperature(
        computation_->Prior(i, NetworkIndex(edge.move)), temperature);
    edge.prior = EncodePrior(p);
    // Sums the priors as stored, after encoding, so the scale below also makes up for rounding.
    // Example: 0.3 and 0.1 sum to 0.4, and the scale 2.5 gives 0.75 and 0.25.
    sum += DecodePrior(edge.prior);
  }
  if (sum > 0.0f) {
    const float scale = 1.0f / sum;
    for (int k = 0; k < node->edge_count(); ++k) {
      Edge& edge = node->edge(k);
      edge.prior = EncodePrior(DecodePrior(edge.prior) * scale);
    }
  }
  // Comes after the scaling, so the noise is mixed into priors that already sum to about 1. It
  // applies only when the root itself was the evaluated leaf.
  if (settings_.noise() && node == search_->root_) {
    AddRootNoise(node, kRootNoiseEpsilon, kRootNoiseAlpha);
  }
}

void PlayoutWorker::BackUpBatch() {
  std::unique_lock<TreeLock> lock(search_->tree_lock_);
  for (const PickedNode& e : batch_) BackUpOne(e);
}

void PlayoutWorker::BackUpOne(const PickedNode& e) {
  Node* const root = search_->root_;
  if (e.collision) {
    // Gives back what SelectLeaf reserved on the ancestors (nothing for a
    // collision at the root itself).
    for (Node* n = e.node; n != root;) {
      // Steps to the parent first, because the colliding node never received a visit from this
      // descent. Each ancestor holds 1 from the descent plus multivisit - 1 added at the
      // collision.
      n = n->parent();
      n->CancelInFlight(e.multivisit);
    }
    return;
  }
  float v = e.nn_queried ? e.v : e.node->q();
  for (Node* n = e.node;; n = n->parent()) {
    n->AddVisitResult(v, e.multivisit);
    // Visits grow only along this path, so the best root child can change only if the child just
    // updated has reached the current best's count.
    if (n->parent() == root && n->visits() >= search_->current_best_.Visits()) {
      search_->current_best_ = search_->MostVisitedChild(root);
    }
    // Each level up belongs to the other player, so the value changes sign. The root is updated
    // before the loop ends.
    v = -v;
    if (n == root) break;
  }
  search_->playouts_ += e.multivisit;
  search_->depth_sum_ += static_cast<uint64_t>(e.depth) * e.multivisit;
  search_->max_depth_ = std::max(search_->max_depth_, e.depth);
}

}  // namespace torvex
