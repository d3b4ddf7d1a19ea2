// The move searches around the table lookups: captures (and, for DTZ, pawn
// moves) are tried before a table is trusted, because the tables do not
// know en passant and may hold any value where a capture is best; DTZ
// tables stored for the other side to move are answered by a one-ply
// search.
#pragma once

#include "chess/board.h"
#include "syzygy/syzygy.h"

namespace torvex {
namespace syzygy {

class Registry;

// The DTZ of a position whose best move zeroes the fifty-move counter, by
// its WDL value: loss -1, blessed loss -101, draw 0, cursed win 101, win 1.
int DtzBeforeZeroing(int wdl);

class ProbeSearch {
 public:
  ProbeSearch(const Registry& registry, int largest_piece_count)
      : registry_(registry), largest_(largest_piece_count) {}

  // LookupWdl and LookupDtz on a board; *state must be kProbeOk on entry.
  int Wdl(const Board& board, ProbeStatus* state) const;
  int Dtz(const Board& board, ProbeStatus* state) const;

 private:
  int AlphaBeta(const Board& board, int alpha, int beta, bool* ok) const;
  int ZeroingSearch(const Board& board, bool pawn_moves,
                    ProbeStatus* state) const;
  int DtzAt(const Board& board, int depth, ProbeStatus* state) const;
  int OtherSideDtz(const Board& board, int wdl, int depth,
                   ProbeStatus* state) const;
  int TableWdl(const Board& board, bool* ok) const;
  bool TooManyPieces(const Board& board) const;

  const Registry& registry_;
  const int largest_;
};

}  // namespace syzygy
}  // namespace torvex
