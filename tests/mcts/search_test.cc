/*
 * Runs searches on the random backend and checks when they stop, which move they report and what
 * visit counts they leave in the tree. The usual path sets options, position and network on a
 * SearchSetup, builds a Search from it, launches workers, then joins them or waits for the
 * recorder's best move. That setup comes before MakeSearch, which passes the network pointer and
 * option values to the Search. Tree and recorder belong to the setup, so a second search on it
 * continues from the first one's visits and adds to the same list of answers. Tests of evaluation
 * and remaining playouts launch no workers and set the state by hand.
 */
#include "mcts/search.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "search_test_helpers.h"

namespace torvex {
namespace {

using namespace std::chrono_literals;
using search_testing::CountInconsistentNodes;
using search_testing::SearchSetup;
using search_testing::VisitsLimit;

// Generous: only a hang should ever reach it.
constexpr auto kPatience = 60s;

// A limit left unset still prints, as playouts:-1 does here, whereas the deadline field appears
// only once a deadline is set.
TEST(GoLimitsTest, DebugTextListsTheLimits) {
  GoLimits limits;
  limits.visits = 800;
  limits.depth = 7;
  limits.infinite = true;
  EXPECT_EQ(limits.DebugText(), "visits:800 playouts:-1 depth:7 infinite:1");
  limits.deadline = SearchClock::now() + 5s;
  // The deadline comes from the current time, so only its shape can be checked: date, time and six
  // fractional digits.
  EXPECT_TRUE(std::regex_match(
      limits.DebugText(),
      std::regex("visits:800 playouts:-1 depth:7 infinite:1 "
                 "search_deadline:[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\."
                 "[0-9]{6}")))
      << limits.DebugText();
}

// A limit of -1 is off, and its checks are skipped. Visits include those the root already had,
// playouts only the new ones: with 800 prior visits, a visits limit of 1000 leaves at most 200 to
// make, while 300 playouts on top of 500 prior visits end near 800.
struct LimitCase {
  const char* name;
  int64_t visits;
  int64_t playouts;
  int64_t prior_visits;  // Visits of the root before the search.
  int threads;
};

class SearchLimitConcurrentTest : public ::testing::TestWithParam<LimitCase> {};

// Stops at the limit, overshooting by at most one batch per thread.
TEST_P(SearchLimitConcurrentTest, StopsAtTheLimit) {
  const LimitCase& c = GetParam();
  constexpr int kBatch = 16;
  SearchSetup setup;
  setup.SetOption("MinibatchSize", std::to_string(kBatch));
  // With pruning on, the search could stop early once no other move can catch up, and the lower
  // bounds below would fail.
  setup.SetOption("SmartPruningFactor", "0");
  if (c.prior_visits > 0) setup.RunSearch(VisitsLimit(c.prior_visits));
  // Read from the tree because the first search may itself overshoot prior_visits.
  const int64_t initial = setup.root()->visits();
  ASSERT_GE(initial, c.prior_visits);

  GoLimits limits;
  limits.visits = c.visits;
  limits.playouts = c.playouts;
  auto search = setup.MakeSearch(limits);
  search->LaunchThreads(c.threads);
  search->JoinThreads();
  const int64_t playouts = search->GetPlayouts();
  // The tolerated overshoot is two batches per thread: 32 playouts for one thread, 64 for two.
  const int64_t slack = 2 * kBatch * c.threads;
  if (c.visits >= 0) {
    EXPECT_GE(playouts + initial, c.visits);
    EXPECT_LE(playouts + initial, c.visits + slack);
  }
  if (c.playouts >= 0) {
    EXPECT_GE(playouts, c.playouts);
    EXPECT_LE(playouts, c.playouts + slack);
  }
  EXPECT_EQ(static_cast<int64_t>(setup.root()->visits()), initial + playouts);
  // One answer per search on the shared recorder: 2 - 1 = 1 without a preparatory search,
  // otherwise 2.
  EXPECT_EQ(setup.recorder().best_moves().size(), 2u - (c.prior_visits == 0));
  EXPECT_EQ(CountInconsistentNodes(setup.root()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SearchLimitConcurrentTest,
    ::testing::Values(LimitCase{"Visits", 1000, -1, 0, 1},
                      LimitCase{"VisitsOnReusedTree", 1000, -1, 800, 1},
                      LimitCase{"PlayoutsOnReusedTree", -1, 300, 500, 1},
                      LimitCase{"VisitsTwoThreads", 1000, -1, 0, 2}),
    [](const ::testing::TestParamInfo<LimitCase>& info) {
      // GoogleTest appends this to the test name, so it must be unique within the suite and hold
      // only letters, digits and underscores.
      return std::string(info.param.name);
    });

TEST(SearchConcurrentTest, DeadlineStopsTheSearch) {
  SearchSetup setup;
  setup.UseNetwork(std::make_unique<RandomNetwork>(2, 0));
  GoLimits limits;
  // No visits limit may end the search before the deadline does.
  limits.visits = -1;
  const auto deadline = SearchClock::now() + 200ms;
  limits.deadline = deadline;
  auto search = setup.MakeSearch(limits);
  search->LaunchThreads(2);
  ASSERT_TRUE(setup.recorder().WaitForBestMove(kPatience));
  // Taken before JoinThreads, so the time the workers need to finish is not counted as a late
  // answer.
  const auto answered = SearchClock::now();
  // Whole milliseconds to the deadline are truncated: it may fire up to 1 ms
  // early. The watchdog answers at the deadline; anything near a minute
  // later is a hang.
  EXPECT_GE(answered, deadline - 1ms);
  EXPECT_LT(answered, deadline + 30s);
  search->JoinThreads();
  EXPECT_EQ(setup.recorder().best_moves().size(), 1u);
}

// The rook on g1 covers g7 and g8, so Kh7 is the only legal move. The limit of a million visits is
// far out of reach of the final bound of 9, which allows the root alone plus one batch of 8.
TEST(SearchConcurrentTest, OneLegalMoveStopsAfterTheFirstRootScoring) {
  SearchSetup setup;
  setup.SetOption("MinibatchSize", "8");
  setup.SetPosition("7k/8/8/8/8/8/8/6RK b - - 0 1");
  setup.RunSearch(VisitsLimit(1000000));
  const auto best = setup.recorder().best_moves();
  ASSERT_EQ(best.size(), 1u);
  EXPECT_EQ(Text(best[0].bestmove), "h8h7");
  // The first iteration evaluates the root, the second scores it.
  EXPECT_LE(setup.root()->visits(), 1u + 8u);
}

TEST(SearchConcurrentTest, OneLegalMoveDoesNotStopAnInfiniteSearch) {
  SearchSetup setup;
  setup.SetOption("MinibatchSize", "8");
  setup.SetPosition("7k/8/8/8/8/8/8/6RK b - - 0 1");
  GoLimits limits = VisitsLimit(200);
  limits.infinite = true;
  // Declared after setup and therefore destroyed first, while the network and the recorder it
  // points to still exist.
  auto search = setup.MakeSearch(limits);
  search->LaunchThreads(1);
  // Wait until the visits limit is reached; no answer may come.
  while (search->GetPlayouts() < 200) std::this_thread::sleep_for(5ms);
  // The recorder keeps its answers, so this also fails if a best move came before the wait began.
  EXPECT_FALSE(setup.recorder().WaitForBestMove(150ms));
  EXPECT_GE(search->GetPlayouts(), 200);
  search->RequestStop();
  ASSERT_TRUE(setup.recorder().WaitForBestMove(kPatience));
  EXPECT_EQ(Text(setup.recorder().best_moves()[0].bestmove), "h8h7");
}

TEST(SearchConcurrentTest, InfiniteSearchAnswersOnlyAfterStop) {
  SearchSetup setup;
  GoLimits limits;
  limits.infinite = true;
  limits.visits = -1;
  auto search = setup.MakeSearch(limits);
  search->LaunchThreads(2);
  // The wait doubles as the search's running time, which the playout check below relies on.
  EXPECT_FALSE(setup.recorder().WaitForBestMove(300ms));
  EXPECT_GT(search->GetPlayouts(), 0);
  search->RequestStop();
  ASSERT_TRUE(setup.recorder().WaitForBestMove(kPatience));
  search->JoinThreads();
  const auto best = setup.recorder().best_moves();
  ASSERT_EQ(best.size(), 1u);
  EXPECT_EQ(best[0].bestmove, search->BestMovePair().first);
  EXPECT_FALSE(best[0].bestmove.is_null());
}

// Unlike RequestStop, AbortSearch must end the workers without any best move being reported.
TEST(SearchConcurrentTest, AbortBeforeTheStopReportsNothing) {
  SearchSetup setup;
  GoLimits limits;
  limits.visits = -1;
  limits.infinite = true;
  auto search = setup.MakeSearch(limits);
  search->LaunchThreads(2);
  std::this_thread::sleep_for(50ms);
  search->AbortSearch();
  search->JoinThreads();
  // Destroyed before the checks, so an answer sent from the destructor would be caught too. The
  // tree belongs to setup and outlives the search; the node check also shows that no visit stayed
  // in flight.
  search.reset();
  EXPECT_TRUE(setup.recorder().best_moves().empty());
  EXPECT_EQ(CountInconsistentNodes(setup.root()), 0);
}

// White is checkmated, so there is no move to choose, yet the callback must still come exactly
// once or a caller waiting for it would hang.
TEST(SearchConcurrentTest, MatedRootReportsTheNullMove) {
  SearchSetup setup;
  setup.SetPosition(
      "rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3");
  setup.RunSearch(VisitsLimit(50));
  const auto best = setup.recorder().best_moves();
  ASSERT_EQ(best.size(), 1u);
  EXPECT_TRUE(best[0].bestmove.is_null());
  EXPECT_TRUE(best[0].ponder.is_null());
}

// An empty allowed list means that the filter should have no effect and any legal move is
// accepted.
struct SearchMovesCase {
  const char* name;
  const char* fen;
  std::vector<std::string> searchmoves;  // Absolute coordinates.
  std::vector<std::string> allowed;      // Possible best moves.
};

class SearchMovesConcurrentTest
    : public ::testing::TestWithParam<SearchMovesCase> {};

TEST_P(SearchMovesConcurrentTest, BestMoveComesFromTheSearchMoves) {
  const SearchMovesCase& c = GetParam();
  SearchSetup setup;
  setup.SetPosition(c.fen);
  const bool black = setup.tree().IsBlackToMove();
  GoLimits limits = VisitsLimit(300);
  for (const std::string& text : c.searchmoves) {
    limits.searchmoves.push_back(ParseMove(text, black));
  }
  setup.RunSearch(limits);
  const auto best = setup.recorder().best_moves();
  ASSERT_EQ(best.size(), 1u);
  const std::string text = Text(best[0].bestmove);
  if (c.allowed.empty()) {
    // Unfiltered: any legal move.
    bool legal = false;
    for (Move m : setup.tree().history().Last().board.ListLegalMoves()) {
      // The board lists moves from the mover's side, while the reported move is absolute, so
      // black's moves are flipped before comparing.
      const Move absolute = black ? Flip(m) : m;
      legal |= absolute.SameIgnoringCastling(best[0].bestmove);
    }
    EXPECT_TRUE(legal) << text;
  } else {
    EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), text),
              c.allowed.end())
        << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Filters, SearchMovesConcurrentTest,
    ::testing::Values(
        SearchMovesCase{"OneMove", kStartposFen, {"a2a3"}, {"a2a3"}},
        SearchMovesCase{
            "TwoMoves", kStartposFen, {"h2h3", "b1a3"}, {"h2h3", "b1a3"}},
        SearchMovesCase{"BlackToMove",
                        "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq "
                        "- 0 1",
                        {"h7h6"},
                        {"h7h6"}},
        SearchMovesCase{"TypedCastling",
                        "4k3/8/8/8/8/8/8/4K2R w K - 0 1",
                        {"e1g1"},
                        {"e1g1"}},
        // A list without a legal move filters nothing.
        SearchMovesCase{"NoLegalMove", kStartposFen, {"e2e5"}, {}}),
    [](const ::testing::TestParamInfo<SearchMovesCase>& info) {
      return std::string(info.param.name);
    });

TEST(SearchConcurrentTest, BlackMovesAreReportedInAbsoluteCoordinates) {
  SearchSetup setup;
  setup.SetPosition(kStartposFen, {"e2e4"});
  setup.RunSearch(VisitsLimit(300));
  const auto best = setup.recorder().best_moves();
  ASSERT_EQ(best.size(), 1u);
  // Ranks count from 0, so black's pieces start on 6 and 7. A move left in the mover's own view
  // would start on 0 or 1 instead.
  const int from_rank = RankOf(best[0].bestmove.from());
  EXPECT_TRUE(from_rank == 6 || from_rank == 7) << Text(best[0].bestmove);
  // The ponder move is white's.
  ASSERT_FALSE(best[0].ponder.is_null());
  // White's reply starts on ranks 0 or 1, or on 3 with the e4 pawn.
  EXPECT_LE(RankOf(best[0].ponder.from()), 3) << Text(best[0].ponder);
}

TEST(SearchConcurrentTest, BestEvalIsTheBestChildValue) {
  SearchSetup setup;
  auto search = setup.MakeSearch(VisitsLimit(300));
  search->LaunchThreads(1);
  search->JoinThreads();
  // Looked up after the join, when no worker can still change which child has the most visits.
  const ChildRef best = search->MostVisitedChild(setup.root());
  ASSERT_TRUE(best.node);
  EXPECT_FLOAT_EQ(search->BestEval(), best.node->q());
  EXPECT_GE(search->BestEval(), -1.0f);
  EXPECT_LE(search->BestEval(), 1.0f);
  // The move chosen when the search stopped.
  const auto reported = setup.recorder().best_moves();
  ASSERT_EQ(reported.size(), 1u);
  const auto [move, ponder] = search->BestMovePair();
  EXPECT_EQ(move, reported[0].bestmove);
  EXPECT_EQ(ponder, reported[0].ponder);
}

// A fresh root being evaluated is its worker's until the first backup:
// whatever that worker has written so far is not read.
TEST(SearchTest, BestEvalOfARootBeingEvaluatedIsNeutral) {
  SearchSetup setup;
  setup.SetPosition(
      "rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3");
  auto search = setup.MakeSearch(VisitsLimit(100));
  // Imitates a worker that has claimed the root but not backed it up: one visit in flight, none
  // completed.
  setup.root()->AddVisitsInFlight(1);
  setup.root()->SetTerminal(1.0f);  // Its worker found the mate.
  EXPECT_EQ(search->BestEval(), 0.0f);
  // Completes that visit. The value 1 belongs to the player who gave mate, so the evaluation for
  // the mated side to move becomes -1.
  setup.root()->AddVisitResult(1.0f, 1);
  EXPECT_EQ(search->BestEval(), -1.0f);
}

// INT64_MAX means that no estimate has been made yet. On a fresh tree with no playouts the update
// gives 1000 - 1 + 16 - 0 - 0 = 1015.
TEST(SearchTest, RemainingPlayoutsFollowTheVisitsLimit) {
  SearchSetup setup;
  setup.SetOption("MinibatchSize", "16");
  auto search = setup.MakeSearch(VisitsLimit(1000));
  EXPECT_EQ(search->GetRemainingPlayouts(), INT64_MAX);
  search->UpdateRemainingPlayouts();
  // visits - 1 + batch - playouts - initial visits.
  EXPECT_EQ(search->GetRemainingPlayouts(), 1000 - 1 + 16);
}

// A factor of 0 makes the update leave INT64_MAX in place, so no move can look out of reach for
// lack of remaining playouts.
TEST(SearchTest, SmartPruningOffKeepsTheEstimate) {
  SearchSetup setup;
  setup.SetOption("SmartPruningFactor", "0");
  auto search = setup.MakeSearch(VisitsLimit(1000));
  search->UpdateRemainingPlayouts();
  EXPECT_EQ(search->GetRemainingPlayouts(), INT64_MAX);
}

// With visits off, RunSearch returns only because the depth limit ends the search. The last record
// may be deeper than 3, since a batch can pass the limit before it is checked.
TEST(SearchConcurrentTest, DepthLimitStopsTheSearch) {
  SearchSetup setup;
  setup.SetOption("MinibatchSize", "8");
  GoLimits limits;
  limits.visits = -1;
  limits.depth = 3;
  setup.RunSearch(limits);
  ASSERT_EQ(setup.recorder().best_moves().size(), 1u);
  const auto records = setup.recorder().AllRecords();
  ASSERT_FALSE(records.empty());
  EXPECT_GE(records.back().depth, 3);
}

}  // namespace
}  // namespace torvex
