// One self-play game between two players, each with its own network, cache,
// options and limits: one full search per move, optional resignation, and
// one training record per searched move.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chess/bitboard.h"
#include "chess/position.h"
#include "mcts/node.h"
#include "mcts/search.h"
#include "neural/cache.h"
#include "neural/network.h"
#include "selfplay/training_data.h"
#include "utils/optionsdict.h"
#include "utils/optionsparser.h"

namespace torvex {

// The limits of every move of a player: the search limits, and a time per
// move in milliseconds (-1: none) from which each move's deadline is set.
struct PlayerLimits : GoLimits {
  int64_t movetime = -1;
};

// One player of a game. The pointers are not owned and must outlive the
// game.
struct PlayerSetup {
  Network* network = nullptr;
  BestMoveCallback on_best_move;
  ThinkingCallback on_info;
  NNCache* cache = nullptr;
  // Search options and the game options below.
  const OptionsDict* options = nullptr;
  PlayerLimits limits;
};

// The report of one finished game.
struct GameInfo {
  GameOutcome result = GameOutcome::kUndecided;
  // Empty when no training data was written.
  std::string training_file;
  // In absolute coordinates, first to last.
  std::vector<Move> moves;
  int32_t game_number = -1;
  std::optional<bool> player1_black;
  // For a game played without resignation: the lowest own win probability
  // of the side that did not lose (LowestNonLoserEval).
  std::optional<float> fp_threshold;
};

class MatchGame {
 public:
  static const OptionSpec kReuseTreeId;
  static const OptionSpec kResignPercentageId;
  static const OptionSpec kResignEarliestMoveId;

  // Both players start from the standard start position, on one shared tree
  // or on a tree each.
  MatchGame(const PlayerSetup& white, const PlayerSetup& black,
            bool share_trees);
  MatchGame(const MatchGame&) = delete;
  MatchGame& operator=(const MatchGame&) = delete;

  // Declares "reuse-tree", "resign-percentage" and "resign-earliest-move".
  static void DeclareOptions(OptionsParser* parser);

  // Plays on the calling thread until the rules decide the game, a player
  // resigns, or Abort is called. Throws Exception when a search fails (its
  // message) or when a finished search cannot give a training record.
  void PlayToEnd(int white_threads, int black_threads, bool training,
                 bool enable_resign);
  // From any thread: stops the running search and any later one;
  // PlayToEnd returns soon after without making another move.
  void Abort();
  // Writes the records with the outcome filled in from each position's
  // side to move.
  void SaveRecords(TrainingFileWriter* writer);

  // The moves played, in absolute coordinates, first to last.
  std::vector<Move> PlayedMoves() const;
  // The lowest win probability that the winner's own searches reported; in
  // a draw or an undecided game, the lowest of both sides.
  float LowestNonLoserEval() const;
  GameOutcome FinalResult() const { return result_; }

  // For tests.
  const NodeTree& tree(int colour) const { return *trees_[colour]; }
  const std::vector<TrainingRecord>& records() const { return records_; }

 private:
  // Creates the search of the mover under lock_; false when aborted.
  bool StartSearch(int idx);

  PlayerSetup players_[2];
  std::shared_ptr<NodeTree> trees_[2];
  // Guards search_ (the pointer, not the search, which locks itself) and
  // abort_. A leaf below the tournament's lock: Abort is called with the
  // tournament lock held, and nothing else is locked while it is held
  // except the search's own locks inside AbortSearch.
  std::mutex lock_;
  std::unique_ptr<Search> search_;
  // Written under lock_; read without it by the game thread between
  // searches (hence atomic).
  std::atomic<bool> abort_{false};
  // The fields below belong to the game thread (PlayToEnd), and to the
  // caller after PlayToEnd has returned.
  GameOutcome result_ = GameOutcome::kUndecided;
  float lowest_eval_[2] = {1.0f, 1.0f};
  std::vector<TrainingRecord> records_;
};

}  // namespace torvex
