// A tournament of self-play games between two players, "player1" and
// "player2", several games at a time on worker threads, with alternating
// colours, training data for every finished game and a running score.
//
// Locks, in this order:
//  1. lock_ (the tournament lock): next_player1_black_, games_started_,
//     abort_, the failure fields, games_ and info_. Held while on_tournament
//     runs, so score lines come out one at a time and in the order of the
//     counts. A worker never holds it while it plays.
//  2. a game's own lock (MatchGame): taken inside lock_ by Abort.
// workers_lock_ guards workers_ only and is never held with the others.
// on_game, on_best_move and on_info are called without lock_, from worker
// threads and from the games' search threads.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcts/search.h"
#include "neural/cache.h"
#include "neural/network.h"
#include "selfplay/match_game.h"
#include "utils/optionsdict.h"
#include "utils/optionsparser.h"

namespace torvex {

// The running score.
struct TournamentInfo {
  // Set once the tournament has ended without an abort.
  bool finished = false;
  // [outcome for player1: 0 win, 1 draw, 2 loss][player1's colour: 0
  // white, 1 black].
  int32_t results[3][2] = {{0, 0}, {0, 0}, {0, 0}};
};

using GameCallback = std::function<void(const GameInfo&)>;
using TournamentCallback = std::function<void(const TournamentInfo&)>;

class Tournament {
 public:
  static const OptionSpec kShareTreesId;
  static const OptionSpec kGamesId;
  static const OptionSpec kParallelismId;
  static const OptionSpec kThreadsId;
  static const OptionSpec kNNCacheId;
  static const OptionSpec kPlayoutsId;
  static const OptionSpec kVisitsId;
  static const OptionSpec kMoveTimeId;
  static const OptionSpec kTrainingId;
  static const OptionSpec kVerboseThinkingId;
  static const OptionSpec kResignPlaythroughId;

  // Reads a copy of `options` (the common values with the contexts
  // "player1" and "player2"; later changes to them do not reach the
  // tournament), checks the training directory (with Training), loads the
  // networks and makes the caches. Throws Exception when a player has no
  // limit, the training directory cannot take files (before any network is
  // loaded or game played) or a network cannot be loaded. The
  // dictionary's parents (the declared defaults) must outlive the
  // tournament.
  Tournament(const OptionsDict& options, BestMoveCallback on_best_move,
             ThinkingCallback on_info, GameCallback on_game,
             TournamentCallback on_tournament);
  // Call only after RunToEnd has returned (or was never called).
  ~Tournament();
  Tournament(const Tournament&) = delete;
  Tournament& operator=(const Tournament&) = delete;

  // The contexts, the tournament options, the network, search and game
  // options, then the self-play defaults of some of them.
  static void DeclareOptions(OptionsParser* parser);

  // Plays every game and returns when they are done or the tournament was
  // aborted; a tournament that was not aborted reports its final score.
  // When a game failed (an exception on its thread), the other games are
  // aborted and, once every worker has stopped, the first failure is thrown
  // as Exception.
  void RunToEnd();
  // From any thread: no new game starts and the running ones stop without
  // being reported.
  void Abort();

 private:
  void GameWorkerLoop();
  void PlaySingleGame(int32_t game_number);
  // The player's setup for game n, with its colour; the callbacks tag the
  // search output with player, game and colour.
  PlayerSetup MakePlayerSetup(
      int player, int32_t game_number, bool black,
      std::shared_ptr<std::vector<ThinkingInfo>> pending) const;
  // Counts a finished game and reports the score. Caller holds lock_.
  void CountResultLocked(GameOutcome result, bool player1_black);
  // Keeps the first failure and aborts the tournament.
  void Fail(const char* message) noexcept;
  // Caller holds lock_.
  void AbortLocked();

  std::mutex lock_;
  bool next_player1_black_ = false;
  int32_t games_started_ = 0;
  bool abort_ = false;
  std::optional<std::string> failure_;
  // A failure came when even its message could not be kept.
  bool failure_without_message_ = false;
  std::list<std::unique_ptr<MatchGame>> games_;
  TournamentInfo info_;

  std::mutex workers_lock_;
  std::vector<std::thread> workers_;

  // Read-only once constructed (the games read them from several threads).
  OptionsDict options_;
  std::shared_ptr<Network> networks_[2];
  std::shared_ptr<NNCache> caches_[2];
  const OptionsDict* player_options_[2];
  PlayerLimits player_limits_[2];
  const BestMoveCallback on_best_move_;
  const ThinkingCallback on_info_;
  const GameCallback on_game_;
  const TournamentCallback on_tournament_;
  int32_t player_threads_[2];
  bool player_verbose_[2];
  int32_t total_games_;
  bool share_trees_;
  int32_t parallelism_;
  bool training_;
  float resign_playthrough_;
};

}  // namespace torvex
