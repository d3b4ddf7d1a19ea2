#include "syzygy/root_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "syzygy_test_util.h"

namespace torvex {
namespace {

using syzygy_test::MoveTexts;
using syzygy_test::PositionFromFen;
using syzygy_test::ScratchDir;
using syzygy_test::TablesDir;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

constexpr const char* kKqkFen = "8/8/8/8/8/2Q5/1K6/3k4 w - - 0 1";
// Winning moves of kKqkFen; Qe1, Qd2 and Qe3 throw the win away.
const std::vector<std::string> kKqkWins = {
    "b2a1", "b2b1", "b2a2", "b2a3", "b2b3", "c3c1", "c3c2", "c3a3", "c3b3",
    "c3d3", "c3f3", "c3g3", "c3h3", "c3b4", "c3c4", "c3d4", "c3a5", "c3c5",
    "c3e5", "c3c6", "c3f6", "c3c7", "c3g7", "c3c8", "c3h8"};

class SyzygyRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TORVEX_REQUIRE_TABLES();
    InitializeSliderAttacks();
    ASSERT_TRUE(tb_.Load(TablesDir()));
  }
  // Root moves as ranked by DTZ.
  std::vector<std::string> ByDtz(const std::string& fen, bool use_rule50) {
    const Position root = PositionFromFen(fen);
    MoveList moves;
    EXPECT_TRUE(tb_.RankRootMovesByDtz(root, use_rule50, &moves));
    return MoveTexts(root, moves);
  }
  SyzygyTablebase tb_;
};

TEST_F(SyzygyRootTest, AllWinsInsideTheFiftyMoveLimitRankEqually) {
  EXPECT_THAT(ByDtz(kKqkFen, false), UnorderedElementsAreArray(kKqkWins));
  const Position root = PositionFromFen(kKqkFen);
  MoveList moves;
  ASSERT_TRUE(tb_.RankRootMovesByWdl(root, &moves));
  EXPECT_THAT(MoveTexts(root, moves), UnorderedElementsAreArray(kKqkWins));
}

TEST_F(SyzygyRootTest, FastPlayKeepsTheShortestWins) {
  const Position root = PositionFromFen(kKqkFen);
  const std::vector<std::string> fastest = ByDtz(kKqkFen, true);
  ASSERT_FALSE(fastest.empty());
  EXPECT_LT(fastest.size(), kKqkWins.size());
  // Every kept move reaches the shortest DTZ among all the winning moves.
  int best = 1000;
  for (Move m : root.board.ListLegalMoves()) {
    ProbeStatus state = kProbeOk;
    const int d = tb_.LookupDtz(Position(root, m), &state);
    ASSERT_NE(state, kProbeFailed);
    if (d < 0) best = std::min(best, 1 - d);
  }
  for (const std::string& text : fastest) {
    Move m = ParseMove(text, false);
    ProbeStatus state = kProbeOk;
    EXPECT_EQ(1 - tb_.LookupDtz(Position(root, m), &state), best) << text;
  }
}

TEST_F(SyzygyRootTest, MatingMoveRanksFirst) {
  EXPECT_THAT(ByDtz("k7/8/1K6/8/8/8/8/6Q1 w - - 0 1", true),
              ElementsAre("g1g8"));
}

TEST_F(SyzygyRootTest, LongFiftyMoveCountRanksWinsByDistance) {
  // 95 plies played: only the fastest wins keep a chance within the limit.
  const std::string late = "8/8/8/8/8/2Q5/1K6/3k4 w - - 95 1";
  EXPECT_EQ(ByDtz(late, false), ByDtz(kKqkFen, true));
}

TEST_F(SyzygyRootTest, LosingSideKeepsItsOnlyMove) {
  EXPECT_THAT(ByDtz("8/8/8/8/8/2Q5/1K6/3k4 b - - 0 1", false),
              ElementsAre("d1e2"));
}

// The root ranking near the fifty-move limit, without fast play. A win of
// DTZ d ranks 1000 while d + cnt50 < 100, else 1000 - d - cnt50; a loss of
// DTZ d ranks -1000 unless cnt50 - 2d >= 100, then cnt50 - d - 1000.
//   KQvK, white: c3e5 wins in 7 plies, c3c2, c3d3 and c3f3 in 9, the other
//   wins in 11 or more.
//   KRvK, black: d5e4 loses in 26 plies, the other seven moves in 28.
struct FiftyMoveCase {
  const char* fen;
  std::vector<std::string> kept;
};

class SyzygyFiftyMoveTest
    : public SyzygyRootTest,
      public ::testing::WithParamInterface<FiftyMoveCase> {};

TEST_P(SyzygyFiftyMoveTest, RanksByTheRemainingPlies) {
  EXPECT_THAT(ByDtz(GetParam().fen, false),
              UnorderedElementsAreArray(GetParam().kept))
      << GetParam().fen;
}

const std::vector<std::string> kSlowLosses = {"d5c6", "d5d6", "d5e6", "d5c5",
                                              "d5e5", "d5c4", "d5d4"};
std::vector<std::string> AllKrkMoves() {
  std::vector<std::string> all = kSlowLosses;
  all.push_back("d5e4");
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    Horizon, SyzygyFiftyMoveTest,
    ::testing::Values(
        // 9 + 90 < 100: the four fastest wins rank equally.
        FiftyMoveCase{"8/8/8/8/8/2Q5/1K6/3k4 w - - 90 1",
                      {"c3e5", "c3c2", "c3d3", "c3f3"}},
        // 9 + 91 = 100 exactly: those wins are ranked by distance (900)
        // below the one that stays inside the limit (1000).
        FiftyMoveCase{"8/8/8/8/8/2Q5/1K6/3k4 w - - 91 1", {"c3e5"}},
        // 43 + 56 < 100: no loss can be saved, all rank equally.
        FiftyMoveCase{"8/8/8/3k4/8/8/8/R3K3 b - - 43 1", AllKrkMoves()},
        // 44 + 56 = 100: the 28-ply losses may still be saved (-928); the
        // 26-ply loss may not (-1000).
        FiftyMoveCase{"8/8/8/3k4/8/8/8/R3K3 b - - 44 1", kSlowLosses},
        // 48: every loss may be saved; the slowest ranks highest (-924
        // against -926).
        FiftyMoveCase{"8/8/8/3k4/8/8/8/R3K3 b - - 48 1", kSlowLosses},
        // At 0 every loss ranks -1000.
        FiftyMoveCase{"8/8/8/3k4/8/8/8/R3K3 b - - 0 1", AllKrkMoves()}));

class SyzygyRootFilterTest : public SyzygyRootTest {
 protected:
  GameHistory HistoryFromFen(const std::string& fen) {
    const Position p = PositionFromFen(fen);
    GameHistory history;
    history.Reset(p.board, p.rule50_ply, p.ply);
    return history;
  }
  std::vector<std::string> Filter(const GameHistory& history, bool fast_play,
                                  bool* probed) {
    MoveList moves;
    *probed = TablebaseRootFilter(&tb_, history, fast_play, &moves);
    return MoveTexts(history.Last(), moves);
  }
};

TEST_F(SyzygyRootFilterTest, FiltersByDtzWithFastPlayOrAfterRepetition) {
  bool probed = false;
  EXPECT_THAT(Filter(HistoryFromFen(kKqkFen), false, &probed),
              UnorderedElementsAreArray(kKqkWins));
  EXPECT_TRUE(probed);
  const std::vector<std::string> fastest = ByDtz(kKqkFen, true);
  EXPECT_EQ(Filter(HistoryFromFen(kKqkFen), true, &probed), fastest);
  EXPECT_TRUE(probed);

  // The same position reached again after four king moves.
  GameHistory repeated = HistoryFromFen(kKqkFen);
  for (const char* text : {"b2b1", "d1e2", "b1b2", "e2d1"}) {
    repeated.Append(ParseMove(text, repeated.IsBlackToMove()));
  }
  ASSERT_GT(repeated.Last().repetitions, 0);
  EXPECT_TRUE(RepeatedSinceLastZeroing(repeated));
  EXPECT_EQ(Filter(repeated, false, &probed), fastest);
  EXPECT_TRUE(probed);
}

TEST_F(SyzygyRootFilterTest, NoFilterWhenTablesCannotDecide) {
  struct Case {
    const char* what;
    const char* fen;
  };
  for (const Case& c : {
           Case{"castling right left", "4k3/8/8/8/8/8/8/R3K3 w Q - 0 1"},
           Case{"more pieces than the tables",
                "4k3/8/8/8/8/8/PP6/R3K3 w - - 0 1"},
       }) {
    bool probed = true;
    EXPECT_THAT(Filter(HistoryFromFen(c.fen), false, &probed),
                ::testing::IsEmpty())
        << c.what;
    EXPECT_FALSE(probed) << c.what;
  }
  MoveList moves = {Move(1, 2)};
  EXPECT_FALSE(
      TablebaseRootFilter(nullptr, HistoryFromFen(kKqkFen), false, &moves));
  EXPECT_TRUE(moves.empty());
}

TEST_F(SyzygyRootFilterTest, NoFilterWhenAChildHasNoTable) {
  ScratchDir dir;
  dir.Copy("KQvKR.rtbw");
  dir.Copy("KQvKR.rtbz");
  SyzygyTablebase partial;
  ASSERT_TRUE(partial.Load(dir.path()));
  // Qxa8 leads to KQvK, which has no table here.
  MoveList moves;
  EXPECT_FALSE(TablebaseRootFilter(
      &partial, HistoryFromFen("r3k3/8/8/8/8/8/8/Q3K3 w - - 0 1"), false,
      &moves));
  EXPECT_TRUE(moves.empty());
}

TEST_F(SyzygyRootFilterTest, FallsBackToWdlWithoutDtzFiles) {
  ScratchDir dir;
  dir.Copy("KQvK.rtbw");
  SyzygyTablebase wdl_only;
  ASSERT_TRUE(wdl_only.Load(dir.path()));
  MoveList moves;
  // Fast play asks for the shortest wins, but only WDL can rank them.
  ASSERT_TRUE(
      TablebaseRootFilter(&wdl_only, HistoryFromFen(kKqkFen), true, &moves));
  EXPECT_THAT(MoveTexts(PositionFromFen(kKqkFen), moves),
              UnorderedElementsAreArray(kKqkWins));
}

}  // namespace
}  // namespace torvex
