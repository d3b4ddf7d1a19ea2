// While pondering, the search runs on the position before the expected
// opponent move (the ponder move). These helpers make its output read as if
// that move had already been played.
#pragma once

#include <string>
#include <vector>

#include "chess/bitboard.h"
#include "chess/board.h"
#include "chess/uciloop.h"
#include "mcts/search.h"

namespace torvex {

// One record from one report: the main line's record (multipv at most 1)
// with its score negated, depth and seldepth one lower (when above 1), and
// as PV the continuation after the ponder move of whichever record's PV
// starts with it (none if no PV does).
ThinkingInfo TranslatePonderInfo(const std::vector<ThinkingInfo>& infos,
                                 const std::string& ponder_move);

// An info callback that translates every report and passes it on.
ThinkingCallback MakePonderTranslator(ThinkingCallback on_info,
                                      std::string ponder_move);

// The ponder move of a "go ponder", resolved in the position before it.
struct PonderMove {
  std::string text;     // As the search's PVs print it.
  Move move;            // Absolute coordinates, as generated.
  Move fallback_reply;  // A legal reply (absolute); all-zero if none.
};

// Throws Exception("Illegal move: " + text) when `text` is no legal move of
// `board` (seen from its side to move).
PonderMove ResolvePonderMove(const Board& board, const std::string& text);

// The best move of a stopped ponder search is a move of the opponent. The
// GUI's position already contains the ponder move, so it is answered with
// our reply instead: the search's ponder move when the search chose the
// ponder move, else `fallback_reply` (a legal reply). No ponder move is
// given.
BestMoveInfo TranslatePonderBestMove(const BestMoveInfo& info, Move ponder_move,
                                     Move fallback_reply);

// A best-move callback that translates the report and passes it on.
BestMoveCallback MakePonderBestMoveTranslator(BestMoveCallback on_best_move,
                                              const PonderMove& ponder);

}  // namespace torvex
