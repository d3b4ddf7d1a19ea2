// Pure pieces of the search's reporting and move choice: the score units,
// the temperature schedule and the move-statistics line layout. The Search
// operations that use them (ReportIfChanged, BuildAndSendInfo,
// ChooseFinalMove, ReportMoveStats) are defined in reporting.cc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "chess/bitboard.h"

namespace torvex {

// The reported score of a move with value q (root player's view) in the
// unit of the ScoreType option: "centipawn", "win_percentage" or "Q" (times
// 100 in hundredths). Any other unit reports no score.
std::optional<int32_t> ScoreForQ(float q, const std::string& score_type);

// The temperature for the move after `ply` plies: the endgame temperature
// from move `cutoff_move` on (when not 0), else `temperature` decaying
// linearly to 0 over `decay_moves` full moves (when not 0).
float MoveTemperature(float temperature, int32_t decay_moves,
                      int32_t cutoff_move, float endgame_temperature,
                      int32_t ply);

// One row of the move statistics, already in absolute coordinates.
struct MoveStatsRow {
  Move move;
  uint16_t network_index = 0;
  uint32_t visits = 0;
  uint32_t visits_in_flight = 0;
  float prior = 0.0f;
  float q = 0.0f;
  float u = 0.0f;
  std::optional<float> v;  // Unknown when the position is not cached.
  bool terminal = false;
};

// "e2e4  (322 ) N:     123 (+ 0) (P: 12.34%) (Q:  0.12345) (U: 0.12345)
// (Q+U:  0.24690) (V:  0.1234) " (one line; "(T) " appended for terminal
// children, " -.----" for an unknown V).
std::string FormatMoveStatsLine(const MoveStatsRow& row);

}  // namespace torvex
