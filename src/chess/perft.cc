/*
 * Counts by recursion, playing each move on a copy and flipping it so the next level again
 * generates for its mover.
 */
#include "chess/perft.h"

namespace torvex {

uint64_t Perft(const Board& board, int depth) {
  if (depth <= 0) return 1;
  MoveBuffer moves;
  const int n = board.GenerateLegalMoves(moves.data());
  // The legal move count is already the leaf count here, so the last ply plays no moves.
  if (depth == 1) return n;
  uint64_t nodes = 0;
  for (int i = 0; i < n; ++i) {
    Board child = board;
    child.DoMove(moves[i]);
    child.Flip();
    nodes += Perft(child, depth - 1);
  }
  return nodes;
}

}  // namespace torvex
