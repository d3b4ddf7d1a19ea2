// Move-path enumeration ("perft"): counts the leaf positions of the legal
// move tree to a fixed depth. Used to check move generation against known
// counts and to measure its speed.
#pragma once

#include <cstdint>

#include "chess/board.h"

namespace torvex {

// Number of legal move sequences of length depth from board (1 for depth 0).
// Boards are copied per move (copy-make); the last ply only counts moves.
uint64_t Perft(const Board& board, int depth);

}  // namespace torvex
