#include "engine/time_manager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "utils/exception.h"

namespace torvex {
namespace {

using Milliseconds = std::chrono::milliseconds;

// Truncates toward zero, saturating at the limits of T; NaN gives `nan`.
// A plain conversion of an out-of-range float is undefined.
template <typename T>
T SaturatingTruncate(float value, T nan) {
  if (std::isnan(value)) return nan;
  // Both limits are powers of two (or one less), so the floats are exact
  // bounds.
  constexpr float kMin = static_cast<float>(std::numeric_limits<T>::min());
  constexpr float kMax = static_cast<float>(std::numeric_limits<T>::max());
  if (value <= kMin) return std::numeric_limits<T>::min();
  if (value >= kMax) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

// The side to move's increment; missing and negative increments count as 0.
int32_t IncrementFor(const GoCommand& go, bool is_black) {
  const std::optional<int64_t>& inc = is_black ? go.binc : go.winc;
  if (!inc || *inc <= 0) return 0;
  return static_cast<int32_t>(*inc);
}

// Splits the remaining clock time into this move's deadline. Updates
// saved_time_ms and fills `out`.
SearchClock::time_point ClockDeadline(const TimeSettings& settings, int32_t ply,
                                      int64_t time, int32_t increment,
                                      const GoCommand& go,
                                      SearchClock::time_point start,
                                      int64_t* saved_time_ms, TimeBudget* out) {
  const int64_t overhead = settings.move_overhead_ms;
  const float slowmover = settings.slowmover;

  float movestogo =
      EstimateMovesLeft(ply, settings.midpoint_move, settings.steepness);
  if (go.movestogo && *go.movestogo > 0) {
    movestogo = std::min(movestogo, static_cast<float>(*go.movestogo));
  }

  float total = std::max(
      0.0f, (movestogo - 1.0f) * static_cast<float>(increment) +
                static_cast<float>(time) - static_cast<float>(overhead));

  // Part of the time saved by earlier moves is spent at once; the rest
  // stays in the clock time and is spread over the remaining moves.
  int32_t squander = 0;
  if (*saved_time_ms > 0) {
    // Saturates: the balance may exceed 32 bits after very long deadlines.
    squander = SaturatingTruncate<int32_t>(
        settings.immediate_time_use * static_cast<float>(*saved_time_ms), 0);
    *saved_time_ms -= squander;
    total -= static_cast<float>(squander);
  }

  float budget = total / movestogo;
  if (slowmover < 1.0f || budget * slowmover > kSlowmoverThresholdMs) {
    budget *= slowmover;
    // The extra (or spared) time is booked against the later moves.
    *saved_time_ms = SaturatingTruncate<int64_t>(
        static_cast<float>(*saved_time_ms) - (slowmover - 1.0f) * budget,
        *saved_time_ms);
  }

  const int64_t elapsed =
      std::chrono::duration_cast<Milliseconds>(SearchClock::now() - start)
          .count();
  TORVEX_LOG << "Budgeted time for the move: " << budget << "ms(+" << squander
             << "ms to squander -" << elapsed
             << "ms already passed). Remaining time " << time << "ms(-"
             << overhead << "ms overhead)";

  if (out) *out = TimeBudget{movestogo, total, squander, budget};
  budget += static_cast<float>(squander);
  // The clock caps the budget, also when the budget is not a number.
  const int64_t cap = time - overhead;
  return start +
         Milliseconds(std::min(cap, SaturatingTruncate<int64_t>(budget, cap)));
}

}  // namespace

float EstimateMovesLeft(int32_t ply, float midpoint, float steepness) {
  const float move = static_cast<float>(ply) * 0.5f;
  const float ratio = move / midpoint;
  const float base = 1.0f + 2.0f * std::pow(ratio, steepness);
  if (std::isinf(base)) {
    // Steep curves overflow late in long games; the same value computed as
    // move * (ratio^-steepness + 2)^(1 / steepness) - move stays finite.
    return move *
               std::pow(std::pow(ratio, -steepness) + 2.0f, 1.0f / steepness) -
           move;
  }
  return midpoint * std::pow(base, 1.0f / steepness) - move;
}

std::optional<int64_t> RamNodeLimit(const TimeSettings& settings) {
  const int64_t ram = settings.ram_limit_mb;
  if (ram == 0) return std::nullopt;
  const int64_t cache_bytes = settings.cache_size * kCacheEntryBytes;
  int64_t node_limit = (ram * 1000000 - cache_bytes) / kNodeBytes;
  TORVEX_LOG << "RAM limit " << ram << "MB. Cache takes "
             << cache_bytes / 1000000 << "MB. Remaining memory is enough for "
             << node_limit << " nodes.";
  return std::max<int64_t>(node_limit, 0);
}

GoLimits ComputeGoLimits(const TimeSettings& settings, int32_t ply,
                         bool is_black, const GoCommand& go,
                         SearchClock::time_point start, int64_t* saved_time_ms,
                         TimeBudget* budget) {
  GoLimits limits;
  const std::optional<int64_t>& time = is_black ? go.btime : go.wtime;
  for (const std::string& text : go.searchmoves) {
    limits.searchmoves.push_back(ParseMove(text, is_black));
  }
  limits.infinite = go.infinite || go.ponder;
  if (go.movetime && !limits.infinite) {
    limits.deadline =
        start + Milliseconds(*go.movetime - settings.move_overhead_ms);
  }
  // A negative node count would mean "no limit" to the search: count it as
  // 0, so that the search answers at once instead of running forever.
  limits.visits =
      go.nodes ? std::max<int64_t>(*go.nodes, 0) : kDefaultVisitsLimit;
  if (const std::optional<int64_t> nodes = RamNodeLimit(settings)) {
    limits.visits = std::min(limits.visits, *nodes);
  }
  limits.depth = go.depth ? *go.depth : -1;
  if (limits.infinite || !time) return limits;

  // The clock budget replaces a movetime deadline.
  limits.deadline =
      ClockDeadline(settings, ply, *time, IncrementFor(go, is_black), go, start,
                    saved_time_ms, budget);
  limits.infinite = false;
  return limits;
}

}  // namespace torvex
