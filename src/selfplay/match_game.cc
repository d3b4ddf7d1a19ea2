/*
 * Plays one game by running a fresh Search for each move and applying the chosen move to the tree
 * or trees. PlayToEnd drives the game on its own thread, while Abort may come from another; lock_
 * covers the creation and destruction of search_ so that the two never disagree about which search
 * exists. Each finished search can leave a training record and updates the mover's lowest
 * evaluation. SaveRecords, PlayedMoves and LowestNonLoserEval then read what the game left behind,
 * so they belong after PlayToEnd has returned.
 */
#include "selfplay/match_game.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>

#include "chess/board.h"
#include "utils/exception.h"

namespace torvex {

const OptionSpec MatchGame::kReuseTreeId{
    "reuse-tree", "ReuseTree", "Reuse the search tree between moves."};
const OptionSpec MatchGame::kResignPercentageId{
    "resign-percentage", "ResignPercentage",
    "Resign when win percentage drops below specified value."};
const OptionSpec MatchGame::kResignEarliestMoveId{
    "resign-earliest-move", "ResignEarliestMove",
    "Earliest move that resign is allowed."};

MatchGame::MatchGame(const PlayerSetup& white, const PlayerSetup& black,
                     bool share_trees)
    : players_{white, black} {
  trees_[0] = std::make_shared<NodeTree>();
  trees_[0]->SetPosition(kStartposFen, {});
  if (share_trees) {
    // Both slots then hold the same pointer, which PlayToEnd compares to avoid playing a move
    // twice on one tree.
    trees_[1] = trees_[0];
  } else {
    trees_[1] = std::make_shared<NodeTree>();
    trees_[1]->SetPosition(kStartposFen, {});
  }
}

void MatchGame::DeclareOptions(OptionsParser* parser) {
  parser->Add<BoolOption>(kReuseTreeId) = false;
  parser->Add<FloatOption>(kResignPercentageId, 0.0f, 100.0f) = 0.0f;
  parser->Add<IntOption>(kResignEarliestMoveId, 0, 1000) = 0;
}

bool MatchGame::StartSearch(int idx) {
  const PlayerSetup& p = players_[idx];
  std::lock_guard<std::mutex> lock(lock_);
  // Checking abort_ and creating the search under one lock leaves no gap: an Abort before this
  // point prevents the search, and a later one finds search_ set and stops it.
  if (abort_) return false;
  search_ = std::make_unique<Search>(*trees_[idx], p.network, p.on_best_move,
                                     p.on_info, p.limits, *p.options, p.cache,
                                     nullptr);
  return true;
}

void MatchGame::PlayToEnd(int white_threads, int black_threads, bool training,
                          bool enable_resign) {
  bool blacks_move = false;
  while (true) {
    if (abort_) return;
    // Tree 0 is enough for both players, because every move is played on each distinct tree.
    result_ = trees_[0]->history().DecideOutcome();
    if (result_ != GameOutcome::kUndecided) return;

    const int idx = blacks_move ? 1 : 0;
    PlayerSetup& p = players_[idx];
    NodeTree& tree = *trees_[idx];
    {
      // The previous search still points into the tree that is about to
      // change; it has ended, so it goes now rather than at step 6.
      std::lock_guard<std::mutex> lock(lock_);
      search_.reset();
    }
    if (!p.options->Value<bool>(OptionKey(kReuseTreeId))) tree.ClearHead();
    // The deadline is absolute, so it is renewed for each move just before the search is created
    // and takes its copy of the limits. A movetime of 0 gives a deadline of now; -1 leaves the
    // deadline alone.
    if (p.limits.movetime >= 0) {
      p.limits.deadline =
          SearchClock::now() + std::chrono::milliseconds(p.limits.movetime);
    }
    if (!StartSearch(idx)) return;

    // search_ changes only on this thread, so it is read without the lock.
    try {
      search_->LaunchThreads(blacks_move ? black_threads : white_threads);
    } catch (const std::system_error& error) {
      // Threads already started end with the search.
      throw Exception(std::string("Cannot start the search threads: ") +
                      error.what());
    }
    // lock_ is not held while waiting here, so Abort can get in and stop the search.
    search_->JoinThreads();
    if (const auto failure = search_->Failure()) throw Exception(*failure);
    if (abort_) return;

    // The record is taken before the move is played, while the head is still the searched node,
    // and before the resignation check, so the position a player resigns in is recorded too.
    if (training) {
      records_.push_back(
          MakeTrainingRecord(*tree.current_head(), tree.history(),
                             search_->settings().history_fill()));
    }
    // Maps an evaluation in [-1, 1] to a win probability: -0.9 becomes 0.05. It is tracked even
    // when resignation is off.
    const float eval = (search_->BestEval() + 1.0f) / 2.0f;
    lowest_eval_[idx] = std::min(lowest_eval_[idx], eval);

    if (enable_resign) {
      // 1 for white's first move, 2 for black's first and white's second...
      const int move_number = trees_[0]->history().Size() / 2 + 1;
      const int earliest =
          p.options->Value<int>(OptionKey(kResignEarliestMoveId));
      const float threshold =
          p.options->Value<float>(OptionKey(kResignPercentageId)) / 100.0f;
      // The comparison is strict, so at 5 percent an evaluation of exactly 0.05 plays on, and the
      // default of 0 percent resigns no evaluation of 0 or more. The mover is the one who resigns,
      // so the other side wins.
      if (move_number >= earliest && eval < threshold) {
        result_ = blacks_move ? GameOutcome::kWhiteWon : GameOutcome::kBlackWon;
        return;
      }
    }

    const Move best = search_->BestMovePair().first;
    // Only a search that never got past its root has no move; playing the
    // empty move would corrupt the game.
    if (best.is_null()) {
      throw Exception(
          "Search found no move to play; give every move more than one "
          "visit.");
    }
    trees_[0]->PlayMove(best);
    if (trees_[1] != trees_[0]) trees_[1]->PlayMove(best);
    blacks_move = !blacks_move;
  }
}

void MatchGame::Abort() {
  std::lock_guard<std::mutex> lock(lock_);
  abort_ = true;
  // search_ is null between moves; then the flag alone ends the game, at the next check in
  // PlayToEnd or StartSearch.
  if (search_) search_->AbortSearch();
}

void MatchGame::SaveRecords(TrainingFileWriter* writer) {
  FillOutcomes(&records_, result_,
               trees_[0]->history().GetPositionAt(0).IsBlackToMove());
  for (const TrainingRecord& record : records_) writer->WriteRecord(record);
}

std::vector<Move> MatchGame::PlayedMoves() const {
  const NodeTree& tree = *trees_[0];
  std::vector<Move> moves;
  // The move into the head was made by the side not to move there.
  bool black_moved = !tree.IsBlackToMove();
  // Collects from the head back to the start and reverses at the end. Edges hold moves from the
  // mover's point of view, so black's are flipped into absolute coordinates. After two plies white
  // is to move, so the first move collected is black's and the second white's.
  for (const Node* node = tree.current_head(); node != tree.game_begin();
       node = node->parent()) {
    const Move move = node->parent()->edge(node->edge_index()).move;
    moves.push_back(black_moved ? Flip(move) : move);
    black_moved = !black_moved;
  }
  std::reverse(moves.begin(), moves.end());
  return moves;
}

// Shows whether resigning would have cost a result: if the winner once fell to 0.03, a 5 percent
// threshold would have resigned a won game. A side that never searched keeps the initial 1.0.
float MatchGame::LowestNonLoserEval() const {
  if (result_ == GameOutcome::kWhiteWon) return lowest_eval_[0];
  if (result_ == GameOutcome::kBlackWon) return lowest_eval_[1];
  return std::min(lowest_eval_[0], lowest_eval_[1]);
}

}  // namespace torvex
