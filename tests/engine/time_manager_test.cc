/*
 * Checks how the limits of a "go" command become search limits: a deadline, a visit cap, a depth
 * and a list of allowed moves. The first tests pin the curve that estimates how many moves are
 * left, since the clock budget divides the remaining time by that estimate. The clock cases then
 * follow one command each through ComputeGoLimits(), which also updates a balance of saved time
 * that the caller owns. The last tests cover limits without a clock, including the visit cap
 * derived from a memory limit.
 */
#include "engine/time_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "chess/board.h"

namespace torvex {
namespace {

using std::chrono::milliseconds;

struct MovesLeftCase {
  // Counted in half-moves, so ply 300 is move 150 in the formulas below.
  int ply;
  float expected;
};

class EstimateMovesLeftTest : public ::testing::TestWithParam<MovesLeftCase> {};

// The default curve falls to a minimum and rises again in long games.
TEST_P(EstimateMovesLeftTest, MatchesTheDefaultCurve) {
  // The arguments after the ply are the midpoint, in moves, and the steepness.
  EXPECT_NEAR(EstimateMovesLeft(GetParam().ply, 51.5f, 7.0f),
              GetParam().expected, 0.01f)
      << "ply " << GetParam().ply;
}

// Early on the estimate drops by one for each full move: ply 20 is 10 moves, and 51.5 becomes
// 41.5. The later points bracket the minimum, with 9.12 at ply 100, 8.23 at ply 150 and 10.48 at
// ply 200.
INSTANTIATE_TEST_SUITE_P(
    Defaults, EstimateMovesLeftTest,
    ::testing::Values(MovesLeftCase{0, 51.5f}, MovesLeftCase{20, 41.5f},
                      MovesLeftCase{60, 21.83f}, MovesLeftCase{100, 9.12f},
                      MovesLeftCase{150, 8.23f}, MovesLeftCase{200, 10.48f}));

TEST(EstimateMovesLeftShapeTest, SteepnessAndMidpointMoveTheCurve) {
  // At ply 0 the estimate is the midpoint whatever the steepness.
  EXPECT_FLOAT_EQ(EstimateMovesLeft(0, 30.0f, 3.0f), 30.0f);
  // A flatter curve leaves more moves for later in the game.
  EXPECT_GT(EstimateMovesLeft(100, 51.5f, 2.0f),
            EstimateMovesLeft(100, 51.5f, 7.0f));
}

// The two plies lie on either side of the float limit of about 3.4e38. At ply 248 the power is
// (124 / 51.5)^100, about 1.4e38, which still fits; at ply 300 it does not. Both must follow the
// same limit formula, so the switch between them leaves no jump.
TEST(EstimateMovesLeftShapeTest, SteepCurveStaysFiniteInLongGames) {
  // (150 / 51.5)^100 does not fit a float; the estimate tends to
  // move * (2^(1/100) - 1) and must not become infinite.
  EXPECT_NEAR(EstimateMovesLeft(300, 51.5f, 100.0f), 1.0433f, 0.001f);
  // Just below the overflow the curve has the same shape.
  EXPECT_NEAR(EstimateMovesLeft(248, 51.5f, 100.0f), 124.0f * 0.0069555f,
              0.001f);
}

// One "go" on a clock, checked by its deadline relative to the start.
struct ClockCase {
  std::string name;
  TimeSettings settings;
  // Independent of the side to move: the black increment case uses ply 60, like the white one, so
  // both must reach the same 2319 ms.
  int ply;
  bool black;
  GoCommand go;
  // Balance in milliseconds carried over from earlier moves; it may be negative.
  int64_t saved_before;
  // Expected results.
  std::optional<int64_t> deadline_ms;  // Empty: no deadline.
  // Not the same as having no deadline: a command with only the other side's clock has no deadline
  // and is still not infinite. Pondering sets this flag too.
  bool infinite;
  // Whole milliseconds with the fraction dropped toward zero, so -112.5 is expected as -112 and
  // 47.57 as 47.
  int64_t saved_after;
  // Leaves out the saved time being spent, so with 1000 ms saved it is 271.84 while the deadline
  // is 1271 ms.
  float budget_ms;  // After Slowmover, before squander; < 0: not checked.
};

// Arguments are positional, and {} leaves a field absent, which is not the same as 0: an absent
// clock gives no clock budget, while a movestogo of 0 is present but ignored.
GoCommand Go(std::optional<int64_t> wtime, std::optional<int64_t> btime = {},
             std::optional<int64_t> winc = {}, std::optional<int64_t> binc = {},
             std::optional<int32_t> movestogo = {},
             std::optional<int64_t> movetime = {}) {
  GoCommand go;
  go.wtime = wtime;
  go.btime = btime;
  go.winc = winc;
  go.binc = binc;
  go.movestogo = movestogo;
  go.movetime = movetime;
  return go;
}

// Changes one setting and keeps the other defaults, on which the expected numbers rest: 200 ms
// overhead and the 51.5 midpoint. The amount booked as saved is the budget change multiplied by
// the factor once more: (150 - 225) * 1.5 = -112.5, and (190.29 - 95.15) * 0.5 = 47.57.
TimeSettings Slowmover(float value) {
  TimeSettings settings;
  settings.slowmover = value;
  return settings;
}

// The fraction of a positive balance spent on this move. That part is taken off the clock before
// the division and added back whole afterwards, so with 0.5 and 1000 ms saved, 500 ms are spent
// and 500 stay booked.
TimeSettings ImmediateUse(float value) {
  TimeSettings settings;
  settings.immediate_time_use = value;
  return settings;
}

// Used with 100 at ply 300 to carry the overflow case of the curve through to a finite deadline.
TimeSettings Steepness(float value) {
  TimeSettings settings;
  settings.steepness = value;
  return settings;
}

// With no overhead the whole clock is divided: 51500 / 51.5 = 1000 ms.
TimeSettings Overhead(int64_t ms) {
  TimeSettings settings;
  settings.move_overhead_ms = ms;
  return settings;
}

// Works on its own copy of the command. The cases set a clock and a movetime as well, to show that
// either flag overrides both.
GoCommand Flagged(GoCommand go, bool infinite, bool ponder) {
  go.infinite = infinite;
  go.ponder = ponder;
  return go;
}

class ClockBudgetTest : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ClockBudgetTest, GivesTheDeadlineAndBooksSavedTime) {
  const ClockCase& c = GetParam();
  // Taken once and passed in, so the deadline can be compared exactly, however long the call
  // takes.
  const SearchClock::time_point start = SearchClock::now();
  // Read and updated through the pointer, so each case needs its own copy of the starting balance.
  int64_t saved = c.saved_before;
  TimeBudget budget;
  // A value no checked case expects. If the call left the budget unwritten, even the case
  // expecting 0 would fail.
  budget.budget_ms = -1.0f;
  const GoLimits limits =
      ComputeGoLimits(c.settings, c.ply, c.black, c.go, start, &saved, &budget);
  // Fatal, because the deadline is dereferenced below whenever one is expected.
  ASSERT_EQ(limits.deadline.has_value(), c.deadline_ms.has_value());
  if (c.deadline_ms) {
    // The cast drops the fraction, so a budget of 1161.17 ms is compared as 1161. A negative
    // result is valid: a movetime of 50 ms less 200 ms overhead gives a deadline 150 ms before the
    // start.
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(*limits.deadline - start)
                  .count(),
              *c.deadline_ms);
  }
  EXPECT_EQ(limits.infinite, c.infinite);
  // Also checked where nothing is spent. With a balance of 3000000000 ms, taking off 2147483647
  // must leave 852516353, which needs 64-bit arithmetic.
  EXPECT_EQ(saved, c.saved_after);
  // Cases without a clock budget skip this, as does any case where the clock cap decides the
  // deadline and the budget is given as negative.
  if (c.budget_ms >= 0.0f) {
    EXPECT_NEAR(budget.budget_ms, c.budget_ms, 0.01f);
  }
}

// Budgets at ply 0 with a 15200 ms clock and 200 ms overhead: 15000 / 51.5
// = 291.26 ms; with 10000 ms: 9800 / 51.5 = 190.29 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClockBudgetTest,
    ::testing::Values(
        ClockCase{"WhiteClockAtPlyZero",
                  {},
                  0,
                  false,
                  Go(60000),
                  0,
                  1161,
                  false,
                  0,
                  1161.17f},
        ClockCase{"IncrementAtPlySixty",
                  {},
                  60,
                  false,
                  Go(30000, {}, 1000),
                  0,
                  2319,
                  false,
                  0,
                  2319.37f},
        ClockCase{"BlackUsesItsOwnClockAndIncrement",
                  {},
                  60,
                  true,
                  Go(1000, 30000, 50000, 1000),
                  0,
                  2319,
                  false,
                  0,
                  2319.37f},
        ClockCase{"NegativeIncrementCountsAsZero",
                  {},
                  0,
                  false,
                  Go(60000, {}, -5000),
                  0,
                  1161,
                  false,
                  0,
                  1161.17f},
        ClockCase{"MovesToGoCapsTheEstimate",
                  {},
                  0,
                  false,
                  Go(10200, {}, {}, {}, 5),
                  0,
                  2000,
                  false,
                  0,
                  2000.0f},
        ClockCase{"MovesToGoZeroIsIgnored",
                  {},
                  0,
                  false,
                  Go(60000, {}, {}, {}, 0),
                  0,
                  1161,
                  false,
                  0,
                  1161.17f},
        ClockCase{"MovesToGoNegativeIsIgnored",
                  {},
                  0,
                  false,
                  Go(60000, {}, {}, {}, -3),
                  0,
                  1161,
                  false,
                  0,
                  1161.17f},
        ClockCase{"MovesToGoAboveTheEstimateChangesNothing",
                  {},
                  0,
                  false,
                  Go(60000, {}, {}, {}, 80),
                  0,
                  1161,
                  false,
                  0,
                  1161.17f},
        ClockCase{"ClockReplacesMovetime",
                  {},
                  0,
                  false,
                  Go(60000, {}, {}, {}, {}, 5000),
                  0,
                  1161,
                  false,
                  0,
                  1161.17f},
        ClockCase{"MovetimeAloneMinusOverhead",
                  {},
                  0,
                  false,
                  Go({}, {}, {}, {}, {}, 5000),
                  0,
                  4800,
                  false,
                  0,
                  -1.0f},
        ClockCase{"MovetimeBelowOverheadGivesPastDeadline",
                  {},
                  0,
                  false,
                  Go({}, {}, {}, {}, {}, 50),
                  0,
                  -150,
                  false,
                  0,
                  -1.0f},
        ClockCase{"OtherSidesClockOnlyGivesNoDeadline",
                  {},
                  0,
                  true,
                  Go(60000),
                  0,
                  std::nullopt,
                  false,
                  0,
                  -1.0f},
        ClockCase{"InfiniteSetsNoDeadline",
                  {},
                  0,
                  false,
                  Flagged(Go(60000, {}, {}, {}, {}, 5000), true, false),
                  0,
                  std::nullopt,
                  true,
                  0,
                  -1.0f},
        ClockCase{"PonderSetsNoDeadline",
                  {},
                  0,
                  false,
                  Flagged(Go(60000, {}, {}, {}, {}, 5000), false, true),
                  0,
                  std::nullopt,
                  true,
                  0,
                  -1.0f},
        // 150 ms budget: 150 * 1.5 = 225 > 200, applied; saved = -112.5.
        ClockCase{"SlowmoverAboveThresholdIsApplied", Slowmover(1.5f), 0, false,
                  Go(7925), 0, 225, false, -112, 225.0f},
        // 120 ms budget: 180 <= 200, not applied.
        ClockCase{"SlowmoverBelowThresholdIsNotApplied", Slowmover(1.5f), 0,
                  false, Go(6380), 0, 120, false, 0, 120.0f},
        // Below 1 it always applies: 190.29 * 0.5 = 95.15; saved gets
        // +47.57.
        ClockCase{"SlowmoverBelowOneAlwaysApplies", Slowmover(0.5f), 0, false,
                  Go(10000), 0, 95, false, 47, 95.15f},
        // All 1000 saved ms are spent now: (15000 - 1000) / 51.5 + 1000.
        ClockCase{"SavedTimeIsSquandered",
                  {},
                  0,
                  false,
                  Go(15200),
                  1000,
                  1271,
                  false,
                  0,
                  271.84f},
        // Half of it: (15000 - 500) / 51.5 + 500.
        ClockCase{"ImmediateTimeUseSpendsAFraction", ImmediateUse(0.5f), 0,
                  false, Go(15200), 1000, 781, false, 500, 281.55f},
        ClockCase{"ImmediateTimeUseZeroSpendsNothingNow", ImmediateUse(0.0f), 0,
                  false, Go(15200), 1000, 291, false, 1000, 291.26f},
        ClockCase{"NegativeSavedTimeStaysAndIsNotSpent",
                  {},
                  0,
                  false,
                  Go(15200),
                  -300,
                  291,
                  false,
                  -300,
                  291.26f},
        // The budget never exceeds the clock minus the overhead.
        ClockCase{"DeadlineCappedByTheClock",
                  {},
                  0,
                  false,
                  Go(1200),
                  5000,
                  1000,
                  false,
                  0,
                  -1.0f},
        ClockCase{"ClockBelowOverheadGivesPastDeadline",
                  {},
                  0,
                  false,
                  Go(100),
                  0,
                  -100,
                  false,
                  0,
                  0.0f},
        ClockCase{"OverheadZero", Overhead(0), 0, false, Go(51500), 0, 1000,
                  false, 0, 1000.0f},
        // 1.0433 moves left: (0.0433 * 1000 + 59800) / 1.0433. An infinite
        // estimate made the budget NaN.
        ClockCase{"SteepCurveLateInALongGame", Steepness(100.0f), 300, false,
                  Go(60000, {}, 1000), 0, 57358, false, 0, 57358.56f},
        // A balance beyond 32 bits squanders 2^31 - 1 ms and keeps the
        // rest; the clock still caps the deadline.
        ClockCase{"SavedTimeBeyond32BitsSaturates",
                  {},
                  0,
                  false,
                  Go(60000),
                  3000000000,
                  59800,
                  false,
                  3000000000 - 2147483647,
                  -1.0f}),
    [](const ::testing::TestParamInfo<ClockCase>& info) {
      return info.param.name;
    });

TEST(GoLimitsTest, NodesDepthAndDefaults) {
  const SearchClock::time_point start = SearchClock::now();
  int64_t saved = 0;
  GoCommand go;
  // An empty command with default settings. The budget pointer is optional and is left out here.
  GoLimits limits = ComputeGoLimits({}, 0, false, go, start, &saved);
  // This default is above the 32-bit signed range, so the visit limit needs a wider type.
  EXPECT_EQ(limits.visits, 4000000000);
  // For playouts and depth, -1 means no limit was given.
  EXPECT_EQ(limits.playouts, -1);
  EXPECT_EQ(limits.depth, -1);
  EXPECT_FALSE(limits.deadline);
  EXPECT_FALSE(limits.infinite);

  go.nodes = 1234;
  go.depth = 7;
  // Both limits come from one command and must be kept side by side, neither replacing the other.
  limits = ComputeGoLimits({}, 0, false, go, start, &saved);
  EXPECT_EQ(limits.visits, 1234);
  EXPECT_EQ(limits.depth, 7);
}

TEST(GoLimitsTest, SearchMovesAreReadForTheSideToMove) {
  const SearchClock::time_point start = SearchClock::now();
  int64_t saved = 0;
  GoCommand go;
  go.searchmoves = {"e7e5", "g8f6"};
  const GoLimits limits = ComputeGoLimits({}, 1, true, go, start, &saved);
  // Black's moves are seen from black's side: e7e5 becomes e2e4.
  ASSERT_EQ(limits.searchmoves.size(), 2u);
  // The ranks are mirrored and the files stay: e7 becomes e2 and e5 becomes e4. Text() prints the
  // stored squares, so it shows the mirrored move.
  EXPECT_EQ(Text(limits.searchmoves[0]), "e2e4");
  EXPECT_EQ(Text(limits.searchmoves[1]), "g1f3");

  // The first move can be read and the second cannot. The whole command must be refused, not
  // searched with the readable part of the list.
  go.searchmoves = {"e2e4", "zz"};
  EXPECT_THROW(ComputeGoLimits({}, 0, false, go, start, &saved), Exception);
}

struct RamCase {
  // Counted in units of 1000000 bytes; 0 turns the limit off.
  int64_t ram_mb;
  int64_t cache_size;
  // Empty when the command has no node limit, leaving the memory limit or the default to decide.
  std::optional<int32_t> nodes;  // The "go nodes" value.
  int64_t expected_visits;
};

class RamLimitTest : public ::testing::TestWithParam<RamCase> {};

TEST_P(RamLimitTest, CapsTheVisits) {
  TimeSettings settings;
  settings.ram_limit_mb = GetParam().ram_mb;
  settings.cache_size = GetParam().cache_size;
  GoCommand go;
  // Copies the optional as it is, so a missing limit stays missing and does not turn into 0.
  go.nodes = GetParam().nodes;
  int64_t saved = 0;
  const GoLimits limits =
      ComputeGoLimits(settings, 0, false, go, SearchClock::now(), &saved);
  EXPECT_EQ(limits.visits, GetParam().expected_visits);
}

// The cache is charged before the nodes: 200000 * 312 = 62400000, leaving 37600000 of 100 MB, and
// dividing by 192 gives 195833, rounded down. With 10 MB the cache alone exceeds the limit, and
// the result must stop at 0, not go negative. Without a cache, 1000000 / 192 gives 5208.
INSTANTIATE_TEST_SUITE_P(
    Cases, RamLimitTest,
    ::testing::Values(
        // 0: no limit.
        RamCase{0, 200000, {}, 4000000000},
        // (100e6 - 200000 * 312) / 192.
        RamCase{100, 200000, {}, 195833},
        // The smaller of the node limit and "go nodes".
        RamCase{100, 200000, 1000, 1000}, RamCase{100, 200000, 500000, 195833},
        // A cache larger than the limit leaves no node.
        RamCase{10, 200000, {}, 0}, RamCase{1, 0, {}, 5208},
        // A negative "go nodes" counts as 0 instead of
        // lifting the limit.
        RamCase{0, 200000, -5, 0}, RamCase{100, 200000, -5, 0}));

}  // namespace
}  // namespace torvex
