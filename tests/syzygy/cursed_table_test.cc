// Cursed wins and blessed losses. No table of up to four pieces holds one
// (every such win is converted well inside the fifty-move limit), so these
// tests write tiny KQvK tables by hand in which every position has the same
// value: a WDL table of one value per side to move, and a DTZ table of one
// value that goes through the value maps, one map entry per WDL value.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "syzygy/syzygy.h"
#include "syzygy_test_util.h"

namespace torvex {
namespace {

using syzygy_test::MoveTexts;
using syzygy_test::PositionFromFen;
using syzygy_test::ScratchDir;
using ::testing::UnorderedElementsAreArray;

// Pieces of the KQvK tables in indexing order, for both sides' lists: black
// king (14), white king (6), white queen (5); then the padding byte.
constexpr unsigned char kKqkPieces[] = {0x00, 0xEE, 0x66, 0x55, 0x00};

std::vector<char> Padded(std::vector<unsigned char> bytes) {
  // The (empty) data area starts at the next 64-byte boundary, which must
  // lie inside the file.
  bytes.resize(64, 0);
  return std::vector<char>(bytes.begin(), bytes.end());
}

// WDL: white to move is a cursed win (stored value 3), black to move a
// blessed loss (stored value 1).
std::vector<char> CursedWdlTable() {
  std::vector<unsigned char> b = {0x71, 0xE8, 0x23, 0x5D, 0x01};  // split
  b.insert(b.end(), std::begin(kKqkPieces), std::end(kKqkPieces));
  b.insert(b.end(), {0x80, 0x03, 0x80, 0x01});
  return Padded(b);
}

// DTZ stored for one side to move (0 white, 1 black): a single value that
// is looked up in the maps for win (7 moves), loss (8), cursed win (5) and
// blessed loss (6); the map entries count moves, so they are doubled.
std::vector<char> CursedDtzTable(int stored_side) {
  std::vector<unsigned char> b = {0xD7, 0x66, 0x0C, 0xA5, 0x00};
  b.insert(b.end(), std::begin(kKqkPieces), std::end(kKqkPieces) - 1);
  b.push_back(0x00);  // Padding to an even offset.
  b.push_back(static_cast<unsigned char>(0x80 | 0x02 | stored_side));
  b.push_back(0x00);
  // Maps in file order: win, loss, cursed win, blessed loss.
  b.insert(b.end(), {1, 7, 1, 8, 1, 5, 1, 6});
  return Padded(b);
}

// Queen and king against a lone king in the middle: no captures, no mate
// in one, no stalemate; Qd5 and Qe6 would give the queen away.
constexpr const char* kWhiteToMove = "8/8/8/4k3/8/8/Q7/1K6 w - - 0 1";
constexpr const char* kBlackToMove = "8/8/8/4k3/8/8/Q7/1K6 b - - 0 1";

class CursedTableTest : public ::testing::Test {
 protected:
  void SetUp() override { InitializeSliderAttacks(); }
  void Load(int dtz_stored_side) {
    dir_.Write("KQvK.rtbw", CursedWdlTable());
    dir_.Write("KQvK.rtbz", CursedDtzTable(dtz_stored_side));
    ASSERT_TRUE(tb_.Load(dir_.path()));
  }
  int Wdl(const char* fen) {
    ProbeStatus state = kProbeOk;
    const int wdl = tb_.LookupWdl(PositionFromFen(fen), &state);
    EXPECT_NE(state, kProbeFailed) << fen;
    return wdl;
  }
  int Dtz(const char* fen) {
    ProbeStatus state = kProbeOk;
    const int dtz = tb_.LookupDtz(PositionFromFen(fen), &state);
    EXPECT_NE(state, kProbeFailed) << fen;
    return dtz;
  }
  ScratchDir dir_;
  SyzygyTablebase tb_;
};

// The stored side is read from its table: the cursed-win map gives 5 moves
// = 10 plies, beyond the 100 plies of the fifty-move rule: 111. The other
// side gets one ply more, from the best move into the stored side.
TEST_F(CursedTableTest, DtzOfACursedWinLiesBeyondOneHundredPlies) {
  Load(0);
  EXPECT_EQ(Wdl(kWhiteToMove), kWdlCursedWin);
  EXPECT_EQ(Wdl(kBlackToMove), kWdlBlessedLoss);
  EXPECT_EQ(Dtz(kWhiteToMove), 111);
  EXPECT_EQ(Dtz(kBlackToMove), -112);
}

// The blessed-loss map gives 6 moves = 12 plies: -113; white, to move in a
// table stored for black, takes the one ply more: 114.
TEST_F(CursedTableTest, DtzOfABlessedLossLiesBeyondOneHundredPlies) {
  Load(1);
  EXPECT_EQ(Dtz(kBlackToMove), -113);
  EXPECT_EQ(Dtz(kWhiteToMove), 114);
}

// A cursed win still ranks above a draw at the root: every move that keeps
// the queen (DTZ 113 from the root, rank 1000 - 113) is kept, the two that
// give it away (a draw, rank 0) are not; the WDL ranking agrees.
TEST_F(CursedTableTest, RootKeepsTheCursedWinsOverDraws) {
  Load(0);
  const Position root = PositionFromFen(kWhiteToMove);
  std::vector<std::string> expected;
  for (const std::string& text : MoveTexts(root, root.board.ListLegalMoves())) {
    if (text != "a2d5" && text != "a2e6") expected.push_back(text);
  }
  ASSERT_GT(expected.size(), 10u);
  MoveList moves;
  ASSERT_TRUE(tb_.RankRootMovesByDtz(root, false, &moves));
  EXPECT_THAT(MoveTexts(root, moves), UnorderedElementsAreArray(expected));
  ASSERT_TRUE(tb_.RankRootMovesByWdl(root, &moves));
  EXPECT_THAT(MoveTexts(root, moves), UnorderedElementsAreArray(expected));
}

}  // namespace
}  // namespace torvex
