// The search with the endgame tablebases of the shared test data.
#include <gtest/gtest.h>

#include <algorithm>

#if __has_include("syzygy/syzygy.h")

#include "../utils/test_helpers.h"
#include "mcts/search.h"
#include "mcts/tablebase_seam.h"
#include "mcts/worker.h"
#include "search_test_helpers.h"
#include "syzygy/root_filter.h"
#include "syzygy/syzygy.h"

namespace torvex {
namespace {

using search_testing::SearchSetup;
using search_testing::VisitsLimit;

class TablebaseSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializeSliderAttacks();
    if (!tablebase_.Load(SyzygyTestTablesDir())) {
      GTEST_SKIP() << SyzygySkipMessage();
    }
    setup_.UseTablebase(&tablebase_);
  }

  SyzygyTablebase tablebase_;
  SearchSetup setup_;
};

struct WdlCase {
  WdlValue wdl;  // For the side to move in the leaf.
  float value;   // For the player who moved into it.
};

class TerminalValueForWdlTest : public ::testing::TestWithParam<WdlCase> {};

// Only real wins and losses decide a leaf as won or lost; the fifty-move
// rule turns cursed wins and blessed losses into draws.
TEST_P(TerminalValueForWdlTest, MapsTheResultToTheMoversValue) {
  EXPECT_EQ(TerminalValueForWdl(GetParam().wdl), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Results, TerminalValueForWdlTest,
                         ::testing::Values(WdlCase{kWdlWin, -1.0f},
                                           WdlCase{kWdlCursedWin, 0.0f},
                                           WdlCase{kWdlDraw, 0.0f},
                                           WdlCase{kWdlBlessedLoss, 0.0f},
                                           WdlCase{kWdlLoss, 1.0f}));

struct LeafCase {
  const char* name;
  const char* child_move;
  bool terminal;
  float q;
};

class TablebaseLeafTest : public TablebaseSearchTest,
                          public ::testing::WithParamInterface<LeafCase> {};

// KQ against KR; capturing the rook leaves KQ against K, which the tables
// decide. A quiet move is not probed (rule-50 counter above 0).
TEST_P(TablebaseLeafTest, ProbesLeavesAfterCapturesOnly) {
  const LeafCase& c = GetParam();
  setup_.SetPosition("4k3/8/8/8/8/8/3r4/3QK3 w - - 0 1");
  auto search = setup_.MakeSearch(VisitsLimit(100));
  PlayoutWorker worker(search.get());
  worker.BeginIteration();
  Node* root = setup_.root();
  worker.ExpandLeaf(root);
  Node* leaf = nullptr;
  for (int i = 0; i < root->edge_count(); ++i) {
    if (Text(root->edge(i).move) == c.child_move) leaf = root->SpawnChild(i);
  }
  ASSERT_NE(leaf, nullptr);
  worker.ExpandLeaf(leaf);
  EXPECT_EQ(leaf->terminal(), c.terminal);
  if (c.terminal) {
    EXPECT_FLOAT_EQ(leaf->q(), c.q);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Leaves, TablebaseLeafTest,
    ::testing::Values(LeafCase{"QueenTakesRook", "d1d2", true, 1.0f},
                      LeafCase{"KingTakesRook", "e1d2", true, 1.0f},
                      LeafCase{"QuietKingMove", "e1f1", false, 0.0f}),
    [](const ::testing::TestParamInfo<LeafCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(TablebaseSearchTest, RootFilterKeepsTheBestRankedMoves) {
  setup_.SetPosition("4k3/8/8/8/8/8/8/3QK3 w - - 0 1");
  MoveList allowed;
  ASSERT_TRUE(TablebaseRootFilter(&tablebase_, setup_.tree().history(), true,
                                  &allowed));
  ASSERT_FALSE(allowed.empty());
  auto search = setup_.MakeSearch(VisitsLimit(100));
  EXPECT_TRUE(search->RootFilterProbed());
  std::vector<Move> filter = search->RootMoveFilter();
  std::vector<Move> expected(allowed.begin(), allowed.end());
  std::sort(filter.begin(), filter.end(),
            [](Move a, Move b) { return a.raw() < b.raw(); });
  std::sort(expected.begin(), expected.end(),
            [](Move a, Move b) { return a.raw() < b.raw(); });
  EXPECT_EQ(filter, expected);
}

TEST_F(TablebaseSearchTest, SearchMovesTakePrecedenceOverTheTables) {
  setup_.SetPosition("4k3/8/8/8/8/8/8/3QK3 w - - 0 1");
  GoLimits limits = VisitsLimit(100);
  limits.searchmoves = {ParseMove("e1f1", false)};
  auto search = setup_.MakeSearch(limits);
  EXPECT_FALSE(search->RootFilterProbed());
  ASSERT_EQ(search->RootMoveFilter().size(), 1u);
  EXPECT_EQ(Text(search->RootMoveFilter()[0]), "e1f1");
}

TEST_F(TablebaseSearchTest, CastlingRightsDisableTheRootFilter) {
  setup_.SetPosition("4k3/8/8/8/8/8/8/R3K3 w Q - 0 1");
  auto search = setup_.MakeSearch(VisitsLimit(100));
  EXPECT_FALSE(search->RootFilterProbed());
  EXPECT_TRUE(search->RootMoveFilter().empty());
}

class TablebaseConcurrentTest : public TablebaseSearchTest {};

// A search whose root the tables rank: the answer is a ranked move and the
// tablebase hits are reported.
TEST_F(TablebaseConcurrentTest, SearchPlaysARankedMoveAndCountsHits) {
  setup_.SetPosition("4k3/8/8/8/8/8/3r4/3QK3 w - - 0 1");
  auto search = setup_.MakeSearch(VisitsLimit(300));
  const std::vector<Move> filter = search->RootMoveFilter();
  ASSERT_FALSE(filter.empty());
  search->LaunchThreads(2);
  search->JoinThreads();
  const auto best = setup_.recorder().best_moves();
  ASSERT_EQ(best.size(), 1u);
  EXPECT_NE(std::find(filter.begin(), filter.end(), best[0].bestmove),
            filter.end())
      << Text(best[0].bestmove);
  const auto records = setup_.recorder().AllRecords();
  ASSERT_FALSE(records.empty());
  EXPECT_GE(records.back().tbhits, 1);
}

// KQ against K: no capture leaves anything but a dead draw, so the root
// ranking is the only probe of the search, counted once for all workers.
TEST_F(TablebaseConcurrentTest, RootRankingCountsOneHitForAllWorkers) {
  setup_.SetPosition("4k3/8/8/8/8/8/8/3QK3 w - - 0 1");
  auto search = setup_.MakeSearch(VisitsLimit(300));
  ASSERT_TRUE(search->RootFilterProbed());
  search->LaunchThreads(3);
  search->JoinThreads();
  const auto records = setup_.recorder().AllRecords();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().tbhits, 1);
}

}  // namespace
}  // namespace torvex

#endif  // __has_include("syzygy/syzygy.h")
