// A game as a starting board plus moves: positions with the counters the
// rules and the network need, repetition detection, the game result and the
// hash of the last few positions (the evaluation cache key).
#pragma once

#include <cstdint>
#include <vector>

#include "chess/bitboard.h"
#include "chess/board.h"

namespace torvex {

enum class GameOutcome : uint8_t {
  kUndecided = 0,
  kWhiteWon = 1,
  kDraw = 2,
  kBlackWon = 3,
};

// A board with its counters. Fields in this order.
struct Position {
  Position() = default;
  // A position from a board; repetitions = 0.
  Position(const Board& board, int rule50_ply, int ply);
  // The position after playing move (in the parent's side-to-move
  // orientation) in parent; repetitions = 0 (GameHistory sets it).
  Position(const Position& parent, Move move);

  // CombineHashes(board.Hash(), repetitions as unsigned 32 bits).
  uint64_t Hash() const;
  bool IsBlackToMove() const { return board.black_to_move; }

  // Seen from the side to move.
  Board board;
  // Seen from the other side; always Flip of board.
  Board mirrored_board;
  // Plies since the last capture or pawn move.
  int32_t rule50_ply = 0;
  // Earlier occurrences of this position in the history (0 = first).
  int32_t repetitions = 0;
  // Plies since the start of the game: 0 for white's first move.
  int32_t ply = 0;
};

// The positions of one game, oldest first; never empty once reset. Used by
// one thread at a time.
class GameHistory {
 public:
  GameHistory() = default;

  // The history becomes the single position made from board.
  void Reset(const Board& board, int rule50_ply, int ply);
  // Appends the position after move (in the last position's side-to-move
  // orientation) and sets its repetition count.
  void Append(Move move);
  // Drops every position after the first n (n < 1 keeps the first one).
  void Truncate(int n);
  void Reserve(int n) { positions_.reserve(n); }

  const Position& Last() const { return positions_.back(); }
  int Size() const { return static_cast<int>(positions_.size()); }
  const Position& GetPositionAt(int index) const { return positions_[index]; }
  const Position& operator[](int index) const { return positions_[index]; }
  const std::vector<Position>& positions() const { return positions_; }
  bool IsBlackToMove() const { return Last().IsBlackToMove(); }

  // Checkmate, stalemate, insufficient material, the 50-move rule (rule-50
  // count >= 100), the ply limit (ply >= 450) and threefold repetition.
  // Mate is tested first.
  GameOutcome DecideOutcome() const;

  // Key of the last position with its recent history: covers the last n
  // boards with their repetition counts, n itself and the rule-50 count.
  uint64_t HashLast(int n) const;

 private:
  std::vector<Position> positions_;
};

}  // namespace torvex
