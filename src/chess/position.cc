#include "chess/position.h"

namespace torvex {

namespace {

// A game reaching this ply is drawn (225 moves by each side).
constexpr int kMaxGamePly = 450;

}  // namespace

Position::Position(const Board& board, int rule50_ply, int ply)
    : board(board),
      mirrored_board(board),
      rule50_ply(rule50_ply),
      repetitions(0),
      ply(ply) {
  mirrored_board.Flip();
}

Position::Position(const Position& parent, Move move)
    : mirrored_board(parent.board),
      rule50_ply(parent.rule50_ply + 1),
      repetitions(0),
      ply(parent.ply + 1) {
  if (mirrored_board.DoMove(move)) rule50_ply = 0;
  board = mirrored_board;
  board.Flip();
}

uint64_t Position::Hash() const {
  return CombineHashes(board.Hash(), static_cast<uint32_t>(repetitions));
}

void GameHistory::Reset(const Board& board, int rule50_ply, int ply) {
  positions_.clear();
  positions_.emplace_back(board, rule50_ply, ply);
}

void GameHistory::Append(Move move) {
  positions_.emplace_back(positions_.back(), move);
  Position& p = positions_.back();
  if (p.rule50_ply < 4) return;
  // Only positions with the same side to move can repeat; a position with a
  // rule-50 count below 2 was reached by a capture or pawn move, so nothing
  // before it can be equal.
  for (int i = Size() - 3; i >= 0; i -= 2) {
    const Position& earlier = positions_[i];
    if (earlier.board == p.board) {
      p.repetitions = earlier.repetitions + 1;
      return;
    }
    if (earlier.rule50_ply < 2) return;
  }
}

void GameHistory::Truncate(int n) {
  // The history never becomes empty: the first position always stays.
  if (n < 1) n = 1;
  if (n < Size()) positions_.resize(n);
}

GameOutcome GameHistory::DecideOutcome() const {
  const Position& p = Last();
  MoveBuffer moves;
  if (p.board.GenerateLegalMoves(moves.data()) == 0) {
    if (!p.board.IsUnderCheck()) return GameOutcome::kDraw;
    return p.IsBlackToMove() ? GameOutcome::kWhiteWon : GameOutcome::kBlackWon;
  }
  if (!p.board.EnoughMaterialToMate() || p.rule50_ply >= 100 ||
      p.ply >= kMaxGamePly || p.repetitions >= 2) {
    return GameOutcome::kDraw;
  }
  return GameOutcome::kUndecided;
}

uint64_t GameHistory::HashLast(int n) const {
  uint64_t h = static_cast<uint64_t>(static_cast<int64_t>(n));
  for (int i = Size() - 1, left = n; i >= 0 && left > 0; --i, --left) {
    h = CombineInto(h, positions_[i].Hash());
  }
  return CombineInto(
      h, static_cast<uint64_t>(static_cast<int64_t>(Last().rule50_ply)));
}

}  // namespace torvex
