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

// A WDL table in which every position has one stored value (WDL + 2) per
// side to move, over `pieces` (piece codes: 1..6 white pawn to king, +8 for
// black), the same list for both sides.
std::vector<char> SingleValueWdlTable(const std::vector<unsigned char>& pieces,
                                      int white_stored, int black_stored) {
  std::vector<unsigned char> b = {0x71, 0xE8, 0x23, 0x5D, 0x01};  // split
  b.push_back(0x00);  // Group order.
  for (unsigned char piece : pieces) {
    b.push_back(static_cast<unsigned char>(piece | (piece << 4)));
  }
  if (b.size() % 2) b.push_back(0x00);
  b.insert(b.end(), {0x80, static_cast<unsigned char>(white_stored), 0x80,
                     static_cast<unsigned char>(black_stored)});
  return Padded(b);
}

// Queen and king against king and knight, white to move: Qxa5 gives a
// position of the cursed KQvK table (a cursed win), the moves that keep the
// queen out of the knight's and the king's reach give KQvKN positions that
// black loses (wins), the others lose the queen (draws). Only the wins stay.
TEST(CursedRootTest, WdlRankingKeepsTheWinsOverACursedWin) {
  InitializeSliderAttacks();
  ScratchDir dir;
  dir.Write("KQvK.rtbw", CursedWdlTable());
  // Black king 14, white king 6, white queen 5, black knight 10.
  dir.Write("KQvKN.rtbw", SingleValueWdlTable({14, 6, 5, 10}, 4, 0));
  dir.Write("KNvK.rtbw", SingleValueWdlTable({14, 6, 2}, 2, 2));
  SyzygyTablebase tb;
  ASSERT_TRUE(tb.Load(dir.path()));
  const Position root = PositionFromFen("8/8/8/n3k3/8/8/Q7/1K6 w - - 0 1");

  // What each child is, from black's side: the capture leaves a blessed
  // loss (a cursed win for white).
  ProbeStatus state = kProbeOk;
  MoveList capture;
  for (Move m : root.board.ListLegalMoves()) {
    if (MoveTexts(root, {m})[0] == "a2a5") capture.push_back(m);
  }
  ASSERT_EQ(capture.size(), 1u);
  EXPECT_EQ(tb.LookupWdl(Position(root, capture[0]), &state), kWdlBlessedLoss);

  MoveList moves;
  ASSERT_TRUE(tb.RankRootMovesByWdl(root, &moves));
  EXPECT_THAT(MoveTexts(root, moves),
              UnorderedElementsAreArray(std::vector<std::string>{
                  // The king's moves.
                  "b1a1", "b1b2", "b1c1", "b1c2",
                  // The queen's, away from the knight's squares (b3, c4, c6,
                  // b7) and from the black king, and not onto a5.
                  "a2a1", "a2a3", "a2a4", "a2b2", "a2c2", "a2d2", "a2e2",
                  "a2f2", "a2g2", "a2h2", "a2f7", "a2g8"}));
  for (Move m : moves) {
    EXPECT_EQ(tb.LookupWdl(Position(root, m), &state), kWdlLoss)
        << MoveTexts(root, {m})[0];
  }
}

}  // namespace
}  // namespace torvex
