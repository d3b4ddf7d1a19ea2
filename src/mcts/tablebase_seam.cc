/*
 * Forwards the search's tablebase questions to the Syzygy prober when both of its headers are
 * found at compile time, and otherwise answers as if no tables were there, with a piece limit of 0
 * and empty results. Both variants share the same signatures, so callers need no conditional code.
 */
#include "mcts/tablebase_seam.h"

#if __has_include("syzygy/syzygy.h") && __has_include("syzygy/root_filter.h")
#include "syzygy/root_filter.h"
#include "syzygy/syzygy.h"
#define TORVEX_HAVE_SYZYGY 1
#else
#define TORVEX_HAVE_SYZYGY 0
#endif

namespace torvex {

float TerminalValueForWdl(int wdl) {
  // Example: a cursed win (1) fails both tests and falls through to 0, as -1 and 0 do.
  if (wdl >= 2) return -1.0f;
  if (wdl <= -2) return 1.0f;
  return 0.0f;
}

#if TORVEX_HAVE_SYZYGY

int TablebasePieceLimit(const SyzygyTablebase& tablebase) {
  return tablebase.LargestPieceCount();
}

std::optional<int> ProbeLeafWdl(const SyzygyTablebase& tablebase,
                                const Position& position) {
  ProbeStatus state = kProbeOk;
  const WdlValue wdl = tablebase.LookupWdl(position, &state);
  // Only a failed probe yields nothing; with any other status the WDL value is passed on.
  if (state == kProbeFailed) return std::nullopt;
  return static_cast<int>(wdl);
}

std::optional<std::vector<Move>> RankRootMovesForFilter(
    const SyzygyTablebase& tablebase, const GameHistory& played,
    bool fast_play) {
  MoveList moves;
  if (!TablebaseRootFilter(&tablebase, played, fast_play, &moves)) {
    return std::nullopt;
  }
  return std::vector<Move>(moves.begin(), moves.end());
}

#else
// Built without the prober: no position is ever covered.
int TablebasePieceLimit(const SyzygyTablebase&) { return 0; }

std::optional<int> ProbeLeafWdl(const SyzygyTablebase&, const Position&) {
  return std::nullopt;
}

std::optional<std::vector<Move>> RankRootMovesForFilter(const SyzygyTablebase&,
                                                        const GameHistory&,
                                                        bool) {
  return std::nullopt;
}
#endif

}  // namespace torvex
