// One search of the current head of a NodeTree: its limits, its worker and
// watchdog threads, the stop decision, smart pruning, reporting and the
// final move choice.
//
// Locks, always taken in this order:
//  1. tree_lock_ (writer-preferring readers-writer lock): the tree below the
//     root and the counters marked "tree_lock_" below.
//  2. counters_mutex_: the stop state, the final moves and the order in
//     which the callbacks are called. The callbacks run with both locks held
//     and must never call back into the search.
// threads_mutex_ is independent of both and only guards the thread list.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chess/bitboard.h"
#include "chess/uciloop.h"
#include "mcts/node.h"
#include "mcts/params.h"
#include "mcts/tree_lock.h"
#include "neural/cache.h"
#include "neural/network.h"

namespace torvex {

class SyzygyTablebase;
class PlayoutWorker;

using SearchClock = std::chrono::steady_clock;

// When a search stops.
struct GoLimits {
  // Stop when playouts plus the root's initial visits reach this; -1 none.
  int64_t visits = 4000000000;
  // Stop after this many playouts of this search; -1 none.
  int64_t playouts = -1;
  // Stop when the average playout depth reaches this; -1 none.
  int32_t depth = -1;
  // Stop when this time has passed.
  std::optional<SearchClock::time_point> deadline;
  // The best move is reported only after an outside stop (RequestStop).
  bool infinite = false;
  // If not empty, only these root moves are searched (root's side-to-move
  // orientation).
  std::vector<Move> searchmoves;

  // "visits:V playouts:P depth:D infinite:0|1[ search_deadline:MMDD ...]".
  std::string DebugText() const;
};

using BestMoveCallback = std::function<void(const BestMoveInfo&)>;
using ThinkingCallback = std::function<void(const std::vector<ThinkingInfo>&)>;
// Told the message of the exception that stopped a search; called once, on
// the search thread that failed, with no lock of the search held.
using FailureCallback = std::function<void(const std::string&)>;

class Search {
 public:
  // Nothing runs until LaunchThreads. The tree, network, cache, tablebase
  // and options must outlive the search; the tree must not be changed while
  // the search exists.
  Search(NodeTree& tree, Network* network, BestMoveCallback best_move_callback,
         ThinkingCallback info_callback, const GoLimits& limits,
         const OptionsDict& options, NNCache* cache,
         SyzygyTablebase* tablebase);
  // Aborts (no best move is reported unless it is already due) and joins.
  ~Search();
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  // Starts the watchdog (once) and workers until there are n of them.
  // Returns at once.
  void LaunchThreads(int n);
  // Waits for every thread of the search to end.
  void JoinThreads();
  // An outside "stop": the best move is reported within the watchdog period.
  void RequestStop();
  // Stops without reporting a best move, unless one is already due.
  void AbortSearch();
  // The message of the first exception that a search thread raised, if
  // any. Such a search stops at once and reports no best move of its own
  // (see AnswerFailures); its tree may hold visits that were never
  // completed, so it should not be searched again.
  std::optional<std::string> Failure();
  // Who is told of a failure as it happens; set before LaunchThreads.
  void SetFailureCallback(FailureCallback callback) {
    failure_callback_ = std::move(callback);
  }
  // Makes a failed search still report a best move, after its failure
  // callback: the most visited root move if any has a completed visit, else
  // the first legal root move (the first of the root move filter when there
  // is one), else the all-zero move. It is reported as soon as a best move
  // is due, at once or at the RequestStop of an infinite search, because a
  // protocol client has no other way to learn that the search is over. Set
  // before LaunchThreads.
  void AnswerFailures() { answer_failures_ = true; }

  // The chosen move and the expected reply, in absolute coordinates.
  std::pair<Move, Move> BestMovePair();
  // Value of the best move for the side to move at the root, in [-1, 1].
  float BestEval();

  const SearchSettings& settings() const { return settings_; }
  const GoLimits& limits() const { return limits_; }
  Node* root() const { return root_; }
  // Playouts completed so far (takes tree_lock_ shared).
  int64_t GetPlayouts();
  // The smart-pruning estimate of the playouts still possible (takes
  // tree_lock_ shared).
  int64_t GetRemainingPlayouts();
  // Re-reads the options that apply during a running search (MultiPV,
  // temperature, ...). Call from the thread that writes the options.
  void ReloadLiveOptions() { settings_.ReloadLiveValues(); }

  // --- Used by the workers (each takes the locks it needs itself).

  // Stops the search when a limit is reached and reports the best move once
  // it is due.
  void CheckStopConditions();
  // Refreshes the smart-pruning estimate of the playouts still possible.
  void UpdateRemainingPlayouts();
  // Sends info when the best move or the depths changed, or every 5 s.
  void ReportIfChanged();

  // Root moves the search may choose (empty: all) and whether a tablebase
  // ranking produced them. Computed once when the search is created.
  const std::vector<Move>& RootMoveFilter() const { return root_filter_; }
  bool RootFilterProbed() const { return root_filter_probed_; }

  // The k best children of parent by visits, then Q, then prior, then the
  // later edge (root children restricted by the root filter); none while
  // parent is being evaluated (its worker may be expanding it without the
  // lock). Caller holds tree_lock_.
  std::vector<ChildRef> TopChildren(Node* parent, int k) const;
  // The first of TopChildren(parent, 1), or an empty ChildRef.
  ChildRef MostVisitedChild(Node* parent) const;
  // The first of `children` (children of parent) in the order of
  // TopChildren, or an empty ChildRef when there are none.
  ChildRef MostVisitedAmong(Node* parent,
                            const std::vector<ChildRef>& children) const;
  // A child of parent drawn with weights (visits + offset)^(1/temperature),
  // skipping children whose Q is too far below the best (TempValueCutoff).
  // Caller holds tree_lock_.
  ChildRef SampleChildByTemperature(Node* parent, float temperature) const;

  // Move statistics of node's children, worst first (see reporting.h for
  // the columns). black: black is to move at node. Caller holds tree_lock_.
  std::vector<std::string> MoveStatsLines(Node* node, bool black) const;

  int64_t ElapsedMs() const;
  // Whole milliseconds until the deadline (negative once passed), 0 when
  // there is none.
  int64_t MsToDeadline() const;

 private:
  friend class PlayoutWorker;

  void WatchdogLoop();
  void WatchdogIterations();
  void WorkerLoop();
  // Caller holds counters_mutex_.
  void SignalStop();
  // Keeps the first failure message and stops without a best move (but see
  // AnswerFailures). Takes counters_mutex_.
  void RecordFailure(const char* message) noexcept;
  // Reports the best move of a failed search if one is due and none has
  // been sent (AnswerFailures). Takes tree_lock_, then counters_mutex_.
  void ReportFailedSearchMove();
  // Computes the root move filter from the limits and the tablebase.
  void ComputeRootMoveFilter();
  // Caller holds both locks (reporting.cc).
  void BuildAndSendInfo();
  void ChooseFinalMove();
  void ReportMoveStats();
  // Caller holds tree_lock_ and counters_mutex_; returns true if it fired.
  bool CheckLimitsLocked();
  // Absolute-coordinate moves of the final choice.
  std::pair<Move, Move> FinalMovesLocked() const;
  // History of the game up to node (node must lie at or below the root).
  GameHistory HistoryAt(Node* node) const;

  // Guards the fields marked "counters_mutex_". Taken after tree_lock_.
  std::mutex counters_mutex_;
  // Written under counters_mutex_, read by the workers without it.
  std::atomic<bool> stop_{false};
  // Wakes the watchdog early (used with counters_mutex_).
  std::condition_variable watchdog_wakeup_;
  bool may_send_bestmove_;         // counters_mutex_
  bool bestmove_sent_ = false;     // counters_mutex_
  bool single_candidate_ = false;  // counters_mutex_
  ChildRef final_best_;            // counters_mutex_ (and tree_lock_)
  ChildRef final_ponder_;          // counters_mutex_ (and tree_lock_)
  // The first exception of a search thread (counters_mutex_), and whether
  // one came when even its message could not be kept.
  std::optional<std::string> failure_;
  bool failure_without_message_ = false;
  bool failed_ = false;  // counters_mutex_
  // Set before the threads start, then only read.
  FailureCallback failure_callback_;
  bool answer_failures_ = false;

  // Guards threads_ only; independent of the other locks.
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;  // The watchdog first, then workers.

  Node* const root_;
  NNCache* const cache_;
  SyzygyTablebase* const tablebase_;
  const GameHistory& played_history_;
  Network* const network_;
  const GoLimits limits_;
  const SearchClock::time_point start_time_;
  const int64_t initial_visits_;
  // Read-only after construction.
  std::vector<Move> root_filter_;
  bool root_filter_probed_ = false;

  // Guards the tree and every field marked "tree_lock_".
  mutable TreeLock tree_lock_;
  std::optional<SearchClock::time_point> rate_start_time_;  // tree_lock_
  ChildRef current_best_;                                   // tree_lock_
  const Edge* last_reported_best_edge_ = nullptr;  // tree_lock_ + counters
  ThinkingInfo last_info_;                         // tree_lock_ + counters
  int64_t playouts_ = 0;                           // tree_lock_
  int64_t remaining_playouts_ = INT64_MAX;         // tree_lock_
  uint16_t max_depth_ = 0;                         // tree_lock_
  uint64_t depth_sum_ = 0;                         // tree_lock_
  std::atomic<int32_t> tb_hits_{0};

  const BestMoveCallback on_best_move_;
  const ThinkingCallback on_info_;
  SearchSettings settings_;
};

}  // namespace torvex
