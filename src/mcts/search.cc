#include "mcts/search.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <exception>
#include <limits>
#include <new>
#include <shared_mutex>

#include "mcts/tablebase_seam.h"
#include "mcts/worker.h"
#include "utils/exception.h"

namespace torvex {
namespace {

// The failure of a search thread that ran out of memory.
constexpr const char* kOutOfMemoryMessage = "Not enough memory for the search.";

constexpr int kWatchdogPeriodMs = 100;

// "MMDD HH:MM:SS.uuuuuu" in local time, like a log line's prefix.
std::string FormatWallClock(std::chrono::system_clock::time_point t) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          t.time_since_epoch())
                          .count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%m%d %T", &local);
  char out[48];
  std::snprintf(out, sizeof(out), "%s.%06lld", text,
                static_cast<long long>(micros % 1000000));
  return out;
}

// Ordering of TopChildren: visits, then Q, then prior descending, then the
// later edge first.
struct ChildRank {
  uint32_t n;
  float q;
  float p;
  int index;
  ChildRef child;
  bool operator<(const ChildRank& o) const {  // "ranks before"
    if (n != o.n) return n > o.n;
    if (q != o.q) return q > o.q;
    if (p != o.p) return p > o.p;
    return index > o.index;
  }
};

}  // namespace

std::string GoLimits::DebugText() const {
  std::string text = "visits:" + std::to_string(visits) +
                     " playouts:" + std::to_string(playouts) +
                     " depth:" + std::to_string(depth) +
                     " infinite:" + (infinite ? "1" : "0");
  if (deadline) {
    const auto wall =
        std::chrono::system_clock::now() +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            *deadline - SearchClock::now());
    text += " search_deadline:" + FormatWallClock(wall);
  }
  return text;
}

Search::Search(NodeTree& tree, Network* network,
               BestMoveCallback best_move_callback,
               ThinkingCallback info_callback, const GoLimits& limits,
               const OptionsDict& options, NNCache* cache,
               SyzygyTablebase* tablebase)
    : may_send_bestmove_(!limits.infinite),
      root_(tree.current_head()),
      cache_(cache),
      tablebase_(tablebase),
      played_history_(tree.history()),
      network_(network),
      limits_(limits),
      start_time_(SearchClock::now()),
      initial_visits_(tree.current_head()->visits()),
      on_best_move_(std::move(best_move_callback)),
      on_info_(std::move(info_callback)),
      settings_(options) {
  ComputeRootMoveFilter();
}

Search::~Search() {
  AbortSearch();
  JoinThreads();
  TORVEX_LOG << "Search destroyed.";
}

void Search::ComputeRootMoveFilter() {
  std::vector<Move> wanted = limits_.searchmoves;
  if (wanted.empty() && tablebase_) {
    std::optional<std::vector<Move>> ranked = RankRootMovesForFilter(
        *tablebase_, played_history_, settings_.syzygy_fast_play());
    if (ranked) {
      wanted = std::move(*ranked);
      root_filter_probed_ = true;
      // One ranking per search, one hit, however many workers share it.
      tb_hits_.fetch_add(1);
    }
  }
  if (wanted.empty()) return;
  // Keep the legal root moves that the list names, as generated (a typed
  // "e1g1" matches the generated castling move). A list that names no legal
  // move would leave selection without a child, so it filters nothing.
  for (Move legal : played_history_.Last().board.ListLegalMoves()) {
    for (Move m : wanted) {
      if (legal.SameIgnoringCastling(m)) {
        root_filter_.push_back(legal);
        break;
      }
    }
  }
}

void Search::LaunchThreads(int n) {
  std::lock_guard<std::mutex> lock(threads_mutex_);
  if (threads_.empty()) threads_.emplace_back([this] { WatchdogLoop(); });
  while (static_cast<int>(threads_.size()) < n + 1) {
    threads_.emplace_back([this] { WorkerLoop(); });
  }
}

void Search::JoinThreads() {
  std::lock_guard<std::mutex> lock(threads_mutex_);
  while (!threads_.empty()) {
    threads_.back().join();
    threads_.pop_back();
  }
}

void Search::WorkerLoop() {
  // An exception must not leave the thread (that would end the process):
  // the search stops instead and keeps the message for its owner.
  try {
    PlayoutWorker worker(this);
    worker.RunIteration();
    while (!stop_.load(std::memory_order_acquire)) worker.RunIteration();
  } catch (const std::bad_alloc&) {
    // Its what() ("std::bad_alloc") would tell a user nothing.
    RecordFailure(kOutOfMemoryMessage);
  } catch (const std::exception& error) {
    RecordFailure(error.what());
  }
}

void Search::RecordFailure(const char* message) noexcept {
  // Nothing here may throw: the failure is often a lack of memory, and an
  // exception leaving the thread would end the process.
  try {
    TORVEX_LOG << "Search failed: " << message;
  } catch (...) {
  }
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(counters_mutex_);
    first = !failure_ && !failure_without_message_;
    if (first) {
      try {
        failure_ = message;
      } catch (...) {
        failure_without_message_ = true;
      }
    }
    // A failed search reports no best move of its own: its tree statistics
    // are incomplete. With AnswerFailures, ReportFailedSearchMove gives one.
    failed_ = true;
    if (!answer_failures_) bestmove_sent_ = true;
    SignalStop();
  }
  if (!first) return;
  if (failure_callback_) {
    try {
      failure_callback_(message);
    } catch (...) {
      // The owner could not be told; Failure() still holds the message.
    }
  }
  if (answer_failures_) {
    try {
      ReportFailedSearchMove();
    } catch (...) {
      // Nothing more can be done from this thread; a later RequestStop
      // tries again.
    }
  }
}

void Search::ReportFailedSearchMove() {
  std::unique_lock<TreeLock> tree(tree_lock_);
  std::lock_guard<std::mutex> counters(counters_mutex_);
  if (!failed_ || bestmove_sent_ || !may_send_bestmove_) return;
  const bool black = played_history_.IsBlackToMove();
  BestMoveInfo info;
  const ChildRef best = MostVisitedChild(root_);
  if (best && best.Visits() > 0) {
    info.bestmove = best.MoveAs(black);
  } else {
    const std::vector<Move> legal =
        played_history_.Last().board.ListLegalMoves();
    const std::vector<Move>& candidates =
        root_filter_.empty() ? legal : root_filter_;
    if (!candidates.empty()) {
      info.bestmove = black ? Flip(candidates.front()) : candidates.front();
    }
  }
  // Sent only once the callback has returned, so that a callback that
  // failed leaves the answer due for a later RequestStop.
  on_best_move_(info);
  bestmove_sent_ = true;
  watchdog_wakeup_.notify_all();
}

std::optional<std::string> Search::Failure() {
  std::lock_guard<std::mutex> lock(counters_mutex_);
  if (failure_without_message_ && !failure_) {
    return std::string(kOutOfMemoryMessage);
  }
  return failure_;
}

void Search::WatchdogLoop() {
  // As in the workers: a failure stops the search instead of the process.
  try {
    WatchdogIterations();
  } catch (const std::bad_alloc&) {
    RecordFailure(kOutOfMemoryMessage);
  } catch (const std::exception& error) {
    RecordFailure(error.what());
  }
}

void Search::WatchdogIterations() {
  TORVEX_LOG << "Start a watchdog thread.";
  while (true) {
    CheckStopConditions();
    ReportIfChanged();
    std::unique_lock<std::mutex> lock(counters_mutex_);
    // A failed search's answer is sent by the failing thread or by
    // RequestStop; there is nothing left to watch.
    if (bestmove_sent_ || failed_) break;
    int64_t wait_ms = kWatchdogPeriodMs;
    if (limits_.deadline) {
      wait_ms = std::clamp<int64_t>(MsToDeadline(), 1, kWatchdogPeriodMs);
    }
    const auto period = std::chrono::milliseconds(wait_ms);
    if (stop_.load()) {
      // Already stopped but the answer is not due yet (no playout so far, or
      // an infinite search): sleep the period instead of spinning; a
      // RequestStop or the final report still wakes us.
      watchdog_wakeup_.wait_for(lock, period);
    } else {
      watchdog_wakeup_.wait_for(lock, period, [this] { return stop_.load(); });
    }
  }
  TORVEX_LOG << "End a watchdog thread.";
}

void Search::SignalStop() {
  stop_.store(true, std::memory_order_release);
  watchdog_wakeup_.notify_all();
}

void Search::RequestStop() {
  bool failed = false;
  {
    std::lock_guard<std::mutex> lock(counters_mutex_);
    may_send_bestmove_ = true;
    SignalStop();
    failed = failed_ && answer_failures_ && !bestmove_sent_;
  }
  TORVEX_LOG << "Stopping search due to `stop` uci command.";
  // An infinite search that failed has kept its answer until now.
  if (failed) ReportFailedSearchMove();
}

void Search::AbortSearch() {
  {
    std::lock_guard<std::mutex> lock(counters_mutex_);
    if (!stop_.load() || (!bestmove_sent_ && !may_send_bestmove_)) {
      bestmove_sent_ = true;
      SignalStop();
    }
  }
  TORVEX_LOG << "Aborting search, if it is still active.";
}

int64_t Search::ElapsedMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             SearchClock::now() - start_time_)
      .count();
}

int64_t Search::MsToDeadline() const {
  if (!limits_.deadline) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             *limits_.deadline - SearchClock::now())
      .count();
}

int64_t Search::GetPlayouts() {
  std::shared_lock<TreeLock> lock(tree_lock_);
  return playouts_;
}

int64_t Search::GetRemainingPlayouts() {
  std::shared_lock<TreeLock> lock(tree_lock_);
  return remaining_playouts_;
}

bool Search::CheckLimitsLocked() {
  bool fired = false;
  if (single_candidate_) {
    TORVEX_LOG << "Stopped search: Only one move candidate left.";
    fired = true;
  }
  if (limits_.playouts >= 0 && playouts_ >= limits_.playouts) {
    TORVEX_LOG << "Stopped search: Reached playouts limit: " << playouts_
               << ">=" << limits_.playouts;
    fired = true;
  }
  if (limits_.visits >= 0 && playouts_ + initial_visits_ >= limits_.visits) {
    TORVEX_LOG << "Stopped search: Reached visits limit: "
               << playouts_ + initial_visits_ << ">=" << limits_.visits;
    fired = true;
  }
  if (limits_.deadline && MsToDeadline() <= 0) {
    TORVEX_LOG << "Stopped search: Ran out of time.";
    fired = true;
  }
  if (limits_.depth >= 0 &&
      depth_sum_ / static_cast<uint64_t>(std::max<int64_t>(playouts_, 1)) >=
          static_cast<uint64_t>(limits_.depth)) {
    TORVEX_LOG << "Stopped search: Reached depth.";
    fired = true;
  }
  if (fired) SignalStop();
  return fired;
}

void Search::CheckStopConditions() {
  std::unique_lock<TreeLock> tree(tree_lock_);
  std::lock_guard<std::mutex> counters(counters_mutex_);
  if (bestmove_sent_ || failed_ || playouts_ == 0) return;
  if (!stop_.load()) CheckLimitsLocked();
  if (stop_.load() && may_send_bestmove_ && !bestmove_sent_) {
    BuildAndSendInfo();
    ChooseFinalMove();
    ReportMoveStats();
    BestMoveInfo info;
    std::tie(info.bestmove, info.ponder) = FinalMovesLocked();
    on_best_move_(info);
    bestmove_sent_ = true;
    current_best_ = ChildRef();
    watchdog_wakeup_.notify_all();
  }
}

void Search::UpdateRemainingPlayouts() {
  const float factor = settings_.smart_pruning_factor();
  if (factor <= 0.0f) return;
  std::unique_lock<TreeLock> tree(tree_lock_);
  int64_t r = std::numeric_limits<int32_t>::max();
  if (limits_.deadline) {
    const auto now = SearchClock::now();
    if (!rate_start_time_) {
      rate_start_time_ = now;
    } else {
      const int64_t elapsed_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(
              now - *rate_start_time_)
              .count();
      if (elapsed_ns >= 201000000) {
        const int64_t rate = (playouts_ + 300) * 1000 / (elapsed_ns / 1000000);
        const double t =
            static_cast<float>(MsToDeadline() * (rate + 1)) / factor / 1000.0;
        r = std::min(r, static_cast<int64_t>(t));
      }
    }
  }
  const int64_t batch = settings_.minibatch_size();
  if (limits_.visits >= 0) {
    r = std::min(r, limits_.visits - 1 + batch - playouts_ - initial_visits_);
  }
  if (limits_.playouts >= 0) {
    r = std::min(r, limits_.playouts + 1 + batch - playouts_);
  }
  remaining_playouts_ = std::max<int64_t>(r, 1);
  root_->ClearCachedBest();
}

std::vector<ChildRef> Search::TopChildren(Node* parent, int k) const {
  static const std::vector<Move> kNoFilter;
  // A node being evaluated is being expanded by its worker without the tree
  // lock: its edges must not be read yet.
  if (parent->IsBeingEvaluated()) return {};
  const std::vector<Move>& filter = parent == root_ ? root_filter_ : kNoFilter;
  std::vector<ChildRank> ranks;
  int index = 0;
  for (const ChildRef& child : parent->Children()) {
    const int i = index++;
    if (!filter.empty() && std::find(filter.begin(), filter.end(),
                                     child.edge->move) == filter.end()) {
      continue;
    }
    ranks.push_back({child.Visits(), child.QOr(0.0f), child.Prior(), i, child});
  }
  const size_t count = std::min<size_t>(ranks.size(), std::max(k, 0));
  std::partial_sort(ranks.begin(), ranks.begin() + count, ranks.end());
  std::vector<ChildRef> result;
  result.reserve(count);
  for (size_t i = 0; i < count; ++i) result.push_back(ranks[i].child);
  return result;
}

ChildRef Search::MostVisitedChild(Node* parent) const {
  if (parent->IsBeingEvaluated()) return ChildRef();  // See TopChildren.
  const bool filtered = parent == root_ && !root_filter_.empty();
  std::optional<ChildRank> best;
  int index = 0;
  for (const ChildRef& child : parent->Children()) {
    const int i = index++;
    if (filtered && std::find(root_filter_.begin(), root_filter_.end(),
                              child.edge->move) == root_filter_.end()) {
      continue;
    }
    ChildRank rank{child.Visits(), child.QOr(0.0f), child.Prior(), i, child};
    if (!best || rank < *best) best = rank;
  }
  return best ? best->child : ChildRef();
}

ChildRef Search::MostVisitedAmong(Node* parent,
                                  const std::vector<ChildRef>& children) const {
  std::optional<ChildRank> best;
  for (const ChildRef& child : children) {
    const int index = static_cast<int>(child.edge - parent->edges());
    ChildRank rank{child.Visits(), child.QOr(0.0f), child.Prior(), index,
                   child};
    if (!best || rank < *best) best = rank;
  }
  return best ? best->child : ChildRef();
}

std::pair<Move, Move> Search::FinalMovesLocked() const {
  const bool black = played_history_.IsBlackToMove();
  const Move best = final_best_ ? final_best_.MoveAs(black) : Move();
  const Move ponder = final_ponder_ ? final_ponder_.MoveAs(!black) : Move();
  return {best, ponder};
}

std::pair<Move, Move> Search::BestMovePair() {
  std::unique_lock<TreeLock> tree(tree_lock_);
  std::lock_guard<std::mutex> counters(counters_mutex_);
  ChooseFinalMove();
  return FinalMovesLocked();
}

float Search::BestEval() {
  std::shared_lock<TreeLock> tree(tree_lock_);
  std::lock_guard<std::mutex> counters(counters_mutex_);
  // Until its first backup the root belongs to the worker expanding it
  // without the tree lock (which may be fixing its value as mate right
  // now); a root without visits still has the value 0 of a fresh node.
  if (root_->visits() == 0) return 0.0f;
  float eval = -root_->q();
  if (root_->HasEdges()) {
    const ChildRef best = MostVisitedChild(root_);
    if (best.node && best.node->visits() > 0) eval = best.node->q();
  }
  return eval;
}

GameHistory Search::HistoryAt(Node* node) const {
  std::vector<Move> path;
  for (Node* n = node; n != root_; n = n->parent()) {
    path.push_back(n->parent()->edge(n->edge_index()).move);
  }
  GameHistory history = played_history_;
  for (auto it = path.rbegin(); it != path.rend(); ++it) history.Append(*it);
  return history;
}

}  // namespace torvex
