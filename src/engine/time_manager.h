// The time manager: turns a "go" command into the limits of one search,
// spending the clock time by the expected number of moves still to play.
//
// Everything here is plain arithmetic on its arguments (no clock is read
// except for one log figure), so callers and tests fix the start time.
#pragma once

#include <cstdint>
#include <optional>

#include "chess/uciloop.h"
#include "mcts/search.h"

namespace torvex {

// Estimated size in bytes of one evaluation-cache entry and of one tree node
// with its edges; the RAM limit converts megabytes into nodes with them.
inline constexpr int64_t kCacheEntryBytes = 312;
inline constexpr int64_t kNodeBytes = 192;
// Visits limit of a search that has no "nodes" limit.
inline constexpr int64_t kDefaultVisitsLimit = 4000000000;
// A budget multiplied by Slowmover (>= 1) is used only above this many ms.
inline constexpr float kSlowmoverThresholdMs = 200.0f;

// The option values the time manager reads.
struct TimeSettings {
  int64_t move_overhead_ms = 200;
  float slowmover = 1.0f;
  float midpoint_move = 51.5f;
  float steepness = 7.0f;
  float immediate_time_use = 1.0f;
  int64_t ram_limit_mb = 0;
  int64_t cache_size = 200000;
};

// The figures behind a clock budget, for the log line and for tests.
struct TimeBudget {
  float moves_left = 0.0f;
  float total_ms = 0.0f;
  int32_t squander_ms = 0;
  // After Slowmover, before the squandered time is added.
  float budget_ms = 0.0f;
};

// Mean number of moves still to play after `ply` half-moves, from a
// log-logistic distribution of game lengths with median `midpoint` moves.
// With the defaults (51.5, 7) it falls from 51.5 at ply 0 to about 8.2 near
// ply 150 and grows again in very long games.
float EstimateMovesLeft(int32_t ply, float midpoint, float steepness);

// The node limit that RamLimitMb leaves after the cache (never negative),
// or nothing when RamLimitMb is 0. Logs the estimate.
std::optional<int64_t> RamNodeLimit(const TimeSettings& settings);

// The limits of one search for `go` at a position with `ply` half-moves
// played and the given side to move; the clock started at `start`.
// `saved_time_ms` is the time that earlier searches of the game saved
// (positive) or overspent (negative): part of it is spent now and the
// Slowmover correction is booked against it. A negative "nodes" counts as
// 0 (the search answers at once). Throws Exception only for a
// malformed "searchmoves" entry. `budget`, when given, receives the figures
// of a clock budget (untouched when the clock is not used).
GoLimits ComputeGoLimits(const TimeSettings& settings, int32_t ply,
                         bool is_black, const GoCommand& go,
                         SearchClock::time_point start, int64_t* saved_time_ms,
                         TimeBudget* budget = nullptr);

}  // namespace torvex
