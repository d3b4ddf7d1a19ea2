// The engine controller of the UCI mode: everything that lives between
// searches (network, evaluation cache, tablebases, node tree, the current
// search) and the operations that the UCI commands map onto.
//
// Threads. Every operation runs on the UCI thread. The search threads only
// call the callbacks; the one that reports the best move also adds the
// time saved against the deadline to saved_time_ms_. Every operation that
// changes the tree or the time balance first destroys the previous search
// (abort and join), so no search thread runs while they are read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chess/uciloop.h"
#include "engine/busy_lock.h"
#include "engine/engine_options.h"
#include "engine/ponder_translator.h"
#include "mcts/node.h"
#include "mcts/search.h"
#include "neural/cache.h"
#include "neural/network.h"
#include "utils/optionsdict.h"
#include "utils/optionsparser.h"

namespace torvex {

class SyzygyTablebase;

class EngineCore {
 public:
  // `options` is the default context of the mode's parser; it is read on
  // every operation and must outlive the core. Nothing is loaded yet.
  // `on_failure` hears the message of a search that stopped on an error
  // (a backend that failed, say); such a search reports no best move.
  EngineCore(const OptionsDict& options, BestMoveCallback on_best_move,
             ThinkingCallback on_info, FailureCallback on_failure = {});
  // Ends a running search (no best move is reported) before the tree and
  // the network go.
  ~EngineCore();
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  // The engine's options (before the network, search and configuration-file
  // options).
  static void DeclareOptions(OptionsParser* parser);

  // "isready": returns once no position or option change is in progress.
  void WaitUntilReady();
  // "ucinewgame": forgets the game, the tree and the saved time, then loads
  // what the options ask for.
  void StartNewGame();
  // "position": checks and remembers the game; the tree follows at "go".
  // Throws Exception for a bad FEN or a malformed or illegal move; the
  // engine then refuses to search until the next good position (or
  // "ucinewgame").
  void StorePosition(const std::string& fen,
                     const std::vector<std::string>& moves);
  // "go": starts a search and returns once its threads run. A search that
  // fails later reports its message to on_failure and then still a best
  // move (see Search::AnswerFailures).
  void StartSearch(const GoCommand& go);
  // After StartSearch (or ResumeAfterPonder) threw for `go`: answers with
  // the first legal move of the position the "go" was for (the all-zero
  // move when it has none or was refused), at once, or for "go ponder" and
  // "go infinite" at the next "stop" (a "ponderhit" searches again), as a
  // search would have answered.
  void AnswerFailedGo(const GoCommand& go);
  // "ponderhit": the ponder move was played; searches on under the normal
  // limits of the last "go". Ignored when no ponder search was started.
  void ResumeAfterPonder();
  // "stop": asks a running search to report its best move, or sends the
  // answer kept by AnswerFailedGo.
  void StopSearch();
  // After "setoption": options that may change during a search (MultiPV,
  // score type, temperature, prefetch, verbose statistics) reach the
  // current search. Other options take effect at the next search.
  void ReloadLiveOptions();
  // Aborts and joins a running search; nothing more is reported. For the end
  // of the session, before the callbacks' target goes away.
  void EndSearch();

  // The limits of a search for `go` at a position with `ply` half-moves and
  // the given side to move, whose clock started at `start`. Spends and
  // books saved time.
  GoLimits ComputeLimits(int32_t ply, bool is_black, const GoCommand& go,
                         SearchClock::time_point start);

  // For tests and diagnostics.
  int64_t saved_time_ms() const { return saved_time_ms_.load(); }
  void set_saved_time_ms(int64_t ms) { saved_time_ms_.store(ms); }
  const Network* network() const { return network_.get(); }
  const NodeTree* tree() const { return tree_.get(); }
  const NNCache& cache() const { return cache_; }
  const SyzygyTablebase* tablebase() const { return tablebase_.get(); }
  const Search* search() const { return search_.get(); }
  // Waits until the current search (if any) has ended by itself.
  void WaitForSearchEnd();

 private:
  struct PendingPosition {
    std::string fen;
    std::vector<std::string> moves;
  };

  // Loads the tablebases and the network when their options changed, and
  // sizes the cache.
  void ApplyOptions();
  // Sets the tree up for the search of `go`: the stored position (the one
  // before the ponder move when pondering on one, which is returned), else
  // the start position or the tree as it is.
  std::optional<PonderMove> PrepareTreeFor(const GoCommand& go);
  // Moves the tree to the game (reusing what it can of the old tree).
  void PrepareTree(const std::string& fen,
                   const std::vector<std::string>& moves);
  void LoadTablebasesIfChanged();
  void LoadNetworkIfChanged();
  // Throws Exception (the cache keeps its old size) when the memory for
  // `capacity` entries cannot be had.
  void ResizeCache(int capacity);
  void DestroySearch();
  // Starts the watchdog and `threads` workers of search_; with fewer (at
  // least one) when the system refuses more. Throws Exception when not even
  // one worker starts.
  void LaunchSearchThreads(int threads);
  // The first legal move (absolute) of the position a "go" now would
  // search; the all-zero move when there is none or no position was given.
  Move FirstLegalMove() const;
  // Wraps the best-move callback so that the time left before `deadline`
  // is saved for later moves.
  BestMoveCallback SavingWrapper(BestMoveCallback inner,
                                 SearchClock::time_point deadline);

  const OptionsDict& options_;
  const BestMoveCallback on_best_move_;
  const ThinkingCallback on_info_;
  const FailureCallback on_failure_;
  // Held shared by the changes of position and options, exclusively by
  // "isready". Nothing else is locked while it is held.
  BusyLock busy_lock_;
  std::unique_ptr<Search> search_;
  std::unique_ptr<NodeTree> tree_;
  std::unique_ptr<SyzygyTablebase> tablebase_;
  std::unique_ptr<Network> network_;
  NNCache cache_;
  std::string tablebase_paths_;
  NetworkConfig network_config_;
  std::optional<PendingPosition> pending_position_;
  // Why the last "position" was refused; set until a good one arrives.
  std::optional<std::string> position_error_;
  GoCommand last_go_;
  // The current search was started by "go ponder" and no "ponderhit",
  // "stop" or new position has come since.
  bool pondering_ = false;
  // The answer to a "go ponder" or "go infinite" that failed before its
  // search started, kept for the "stop"; with the failed "go ponder" itself,
  // which a "ponderhit" tries again. Cleared with the search.
  std::optional<BestMoveInfo> deferred_answer_;
  std::optional<GoCommand> failed_ponder_go_;
  // Written by the reporting search thread and by the UCI thread, never at
  // the same time (see the top of the file); atomic so that a stray report
  // can never tear it.
  std::atomic<int64_t> saved_time_ms_{0};
  // Set by a search thread when the current search failed; read and
  // cleared by the UCI thread once that search is destroyed.
  std::atomic<bool> search_failed_{false};
  SearchClock::time_point clock_start_;
};

}  // namespace torvex
