/*
 * Decides whether the root can be filtered at all, then lets fast play or the repetition scan
 * choose how wins are ranked, trying the DTZ ranking first and the WDL ranking when that fails.
 */
#include "syzygy/root_filter.h"

namespace torvex {

bool RepeatedSinceLastZeroing(const GameHistory& history) {
  for (int i = history.Size() - 1; i >= 0; --i) {
    const Position& p = history[i];
    if (p.repetitions > 0) return true;
    // Tested after the repetition count, so the position right after the zeroing move is still
    // examined before the scan stops.
    if (p.rule50_ply == 0) return false;
  }
  return false;
}

bool TablebaseRootFilter(const SyzygyTablebase* tablebase,
                         const GameHistory& history, bool syzygy_fast_play,
                         MoveList* moves) {
  moves->clear();
  if (tablebase == nullptr || history.Size() == 0) return false;
  const Position& root = history.Last();
  if (root.board.castling_rights != 0 ||
      root.board.Occupied().count() > tablebase->LargestPieceCount()) {
    return false;
  }
  const bool use_rule50 = syzygy_fast_play || RepeatedSinceLastZeroing(history);
  if (tablebase->RankRootMovesByDtz(root, use_rule50, moves)) return true;
  if (tablebase->RankRootMovesByWdl(root, moves)) return true;
  moves->clear();
  return false;
}

}  // namespace torvex
