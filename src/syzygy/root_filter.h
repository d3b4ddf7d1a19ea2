// The tablebase part of the search's root filter, usable without the
// search's own types: which root moves the tablebases allow.
#pragma once

#include "chess/position.h"
#include "syzygy/syzygy.h"

namespace torvex {

// Restricts the root moves of the last position of `history` by the
// tablebases: by DTZ, else by WDL. Returns true when a ranking succeeded;
// `moves` then holds the allowed moves (it is left empty, meaning every move
// is allowed, otherwise). No filter when `tablebase` is null, the root keeps
// a castling right, or it has more pieces than the tables. Wins are ranked
// by distance when `syzygy_fast_play` is set or a position repeated since
// the last zeroing move. Search moves given by the user are the caller's
// business and take precedence.
bool TablebaseRootFilter(const SyzygyTablebase* tablebase,
                         const GameHistory& history, bool syzygy_fast_play,
                         MoveList* moves);

// Whether some position, from the last one back to the last zeroing move
// (included), has occurred before.
bool RepeatedSinceLastZeroing(const GameHistory& history);

}  // namespace torvex
