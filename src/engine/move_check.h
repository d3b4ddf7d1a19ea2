// Checks the moves of a "position" command before they reach the tree: the
// board plays whatever it is given, so an illegal move would corrupt it.
#pragma once

#include <string>
#include <vector>

#include "chess/bitboard.h"
#include "chess/board.h"

namespace torvex {

// The legal move of `board` (seen from the side to move) that `typed` (in
// the same orientation) names, as the move generator makes it. Castling may
// be typed as the king's two-square move ("e1g1") or as the king taking its
// own rook ("e1h1"). The all-zero move when none matches.
Move FindLegalMove(const Board& board, Move typed);

// The moves of a game from `fen`, each checked against the legal moves of
// the position it is played in, in absolute coordinates as generated.
// Throws Exception for a bad FEN ("Bad fen string: ..."), a malformed move
// ("Bad move: ...") or an illegal one ("Illegal move: " + text).
std::vector<Move> CheckGameMoves(const std::string& fen,
                                 const std::vector<std::string>& moves);

// The first legal move, in absolute coordinates, of the position the game
// reaches after `moves`; the all-zero move when that position has none.
// Throws as CheckGameMoves.
Move FirstLegalMoveAfter(const std::string& fen,
                         const std::vector<std::string>& moves);

}  // namespace torvex
