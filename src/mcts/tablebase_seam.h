// The search's only contact with the endgame tablebases: the piece limit,
// the WDL probe of new leaves and the ranking of the root moves. Keeping it
// in one place lets the search build and run without the prober.
#pragma once

#include <optional>
#include <vector>

#include "chess/bitboard.h"
#include "chess/position.h"

namespace torvex {

class SyzygyTablebase;

// Largest number of pieces (kings included) the loaded tables cover.
int TablebasePieceLimit(const SyzygyTablebase& tablebase);

// WDL value of a position for its side to move (-2 loss ... 2 win), or
// nothing when the probe fails.
std::optional<int> ProbeLeafWdl(const SyzygyTablebase& tablebase,
                                const Position& position);

// Value of a leaf decided by its WDL value (for its side to move, -2 loss
// ... 2 win), for the player who moved into it: a win for the side to move
// is -1, a loss 1. A cursed win or blessed loss is a draw under the
// fifty-move rule, like a draw, and is 0.
float TerminalValueForWdl(int wdl);

// The root moves the tablebase ranks best for the last position of the
// played history, by DTZ and else by WDL; nothing when the position is not
// covered (castling rights, too many pieces) or both rankings fail.
// fast_play: rank winning moves by distance (SyzygyFastPlay); distances are
// also used after a repetition since the last capture or pawn move.
std::optional<std::vector<Move>> RankRootMovesForFilter(
    const SyzygyTablebase& tablebase, const GameHistory& played,
    bool fast_play);

}  // namespace torvex
