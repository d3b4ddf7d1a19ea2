/*
 * Checks how a game history becomes the network's input planes. The tests build a GameHistory from
 * a FEN and optional moves, pass it to EncodePosition with a fill mode, and compare the resulting
 * masks and values. A slot is a run of kPlanesPerSlot planes for one position, with slot 0 the
 * newest; planes 104 and up follow the eight slots and describe the game as a whole, such as
 * castling rights and the fifty-move count. Squares are numbered from a1 = 0 to h8 = 63, as seen
 * by the side to move.
 */
#include "neural/encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chess/board.h"
#include "chess/position.h"

namespace torvex {
namespace {

// The mask of a plane that is set on the whole board.
constexpr uint64_t kAll = ~uint64_t{0};
// The one FEN here that kFenOnly does not extend with made-up history.
constexpr const char* kStartFen =
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
// Black to move after 2.e4, with a black pawn on d4 that may take on e3.
constexpr const char* kEnPassantFen =
    "rnbqkbnr/ppp1pppp/8/8/3pP3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 3";
// No en-passant square, so slots made up from this position are plain copies of it.
constexpr const char* kMiddleGameFen =
    "r1bq1rk1/pp2bppp/2n1pn2/3p4/2PP4/2N1PN2/PP3PPP/R2QKB1R w KQ - 3 8";

// A history from a FEN and moves in absolute (UCI) coordinates.
GameHistory MakeHistory(const std::string& fen,
                        const std::vector<std::string>& moves = {}) {
  // LoadFen fills the two counters as well as the board; the history needs them for the rule-50
  // plane and the ply.
  Board board;
  int rule50 = 0;
  int full_moves = 1;
  board.LoadFen(fen, &rule50, &full_moves);
  GameHistory history;
  // Turns the FEN's move number into plies from the start: move 1 with White to move gives 2 - 2 =
  // 0, move 3 with Black to move gives 6 - 1 = 5.
  history.Reset(board, rule50, 2 * full_moves - (board.black_to_move ? 1 : 2));
  for (const std::string& move : moves) {
    // The side to move changes with each appended move, so it is asked again for every one.
    history.Append(ParseMove(move, history.IsBlackToMove()));
  }
  return history;
}

// Copies the planes of one slot, slot 1 being planes 13 to 25. Since it is a copy, a test can edit
// it and use it as the expected value for another slot.
std::vector<InputPlane> Slot(const PlaneList& planes, int slot) {
  return {planes.begin() + slot * kPlanesPerSlot,
          planes.begin() + (slot + 1) * kPlanesPerSlot};
}

// Empty means equal to a default-constructed plane, a stricter test than a mask of zero.
bool SlotIsEmpty(const PlaneList& planes, int slot) {
  for (const InputPlane& plane : Slot(planes, slot)) {
    if (!(plane == InputPlane())) return false;
  }
  return true;
}

// Piece masks of a slot: our pawns, knights, bishops, rooks, queens, king,
// then theirs.
std::vector<uint64_t> Masks(const PlaneList& planes, int slot) {
  // Stops before the slot's thirteenth plane, the repetition marker, so two slots with the same
  // pieces compare equal even if just one is a repetition.
  std::vector<uint64_t> masks;
  for (int i = 0; i < 12; ++i) {
    masks.push_back(planes[slot * kPlanesPerSlot + i].mask);
  }
  return masks;
}

// The slider attacks are set up once, before the first test that uses a board. The option text
// test at the end touches no board and does without this fixture.
class EncoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitializeSliderAttacks(); }
};

TEST_F(EncoderTest, StartPositionFenOnly) {
  const PlaneList planes =
      EncodePosition(MakeHistory(kStartFen), HistoryFillMode::kFenOnly);
  ASSERT_EQ(planes.size(), static_cast<size_t>(kInputPlanes));
  // White is to move, so nothing is mirrored: 0xFF00 is the second rank, 0x42 is b1 and g1, and
  // the queen's 0x08 is d1.
  const std::vector<uint64_t> expected = {
      0x000000000000FF00ULL, 0x0000000000000042ULL, 0x0000000000000024ULL,
      0x0000000000000081ULL, 0x0000000000000008ULL, 0x0000000000000010ULL,
      0x00FF000000000000ULL, 0x4200000000000000ULL, 0x2400000000000000ULL,
      0x8100000000000000ULL, 0x0800000000000000ULL, 0x1000000000000000ULL};
  EXPECT_EQ(Masks(planes, 0), expected);
  // A plane with an empty mask still has the value 1, as the repetition plane shows here.
  for (int i = 0; i < 13; ++i) EXPECT_EQ(planes[i].value, 1.0f) << i;
  EXPECT_EQ(planes[12].mask, 0u);  // No repetition.
  for (int slot = 1; slot < kEncodedHistory; ++slot) {
    EXPECT_TRUE(SlotIsEmpty(planes, slot)) << slot;
  }
  struct Aux {
    int plane;
    uint64_t mask;
    float value;
  };
  // Planes 104 to 107 are castling rights, all present here. Plane 108 is empty because White is
  // to move. Plane 109 covers the board but carries the rule-50 count, which is 0 in this FEN.
  const Aux aux[] = {{104, kAll, 1.0f}, {105, kAll, 1.0f}, {106, kAll, 1.0f},
                     {107, kAll, 1.0f}, {108, 0, 1.0f},    {109, kAll, 0.0f},
                     {110, 0, 1.0f},    {111, kAll, 1.0f}};
  for (const Aux& a : aux) {
    EXPECT_EQ(planes[a.plane].mask, a.mask) << a.plane;
    EXPECT_EQ(planes[a.plane].value, a.value) << a.plane;
  }
}

TEST_F(EncoderTest, FillModesDecideWhichSlotsAreFilled) {
  struct Case {
    const char* fen;
    std::vector<std::string> moves;
    HistoryFillMode fill;
    int filled_slots;
  };
  // kFenOnly leaves a game from the standard start alone, since nothing came before it, but fills
  // up to eight slots for another FEN, even after moves were played. Two moves give three real
  // positions, so kNo stops at 3.
  const Case cases[] = {
      {kStartFen, {}, HistoryFillMode::kNo, 1},
      {kStartFen, {}, HistoryFillMode::kFenOnly, 1},
      {kStartFen, {}, HistoryFillMode::kAlways, 8},
      {kMiddleGameFen, {}, HistoryFillMode::kNo, 1},
      {kMiddleGameFen, {}, HistoryFillMode::kFenOnly, 8},
      {kMiddleGameFen, {}, HistoryFillMode::kAlways, 8},
      {kStartFen, {"e2e4", "e7e5"}, HistoryFillMode::kNo, 3},
      {kStartFen, {"e2e4", "e7e5"}, HistoryFillMode::kFenOnly, 3},
      {kStartFen, {"e2e4", "e7e5"}, HistoryFillMode::kAlways, 8},
      {kMiddleGameFen, {"a2a3", "a7a6"}, HistoryFillMode::kFenOnly, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fen) + " fill " +
                 std::to_string(static_cast<int>(c.fill)) + " moves " +
                 std::to_string(c.moves.size()));
    const PlaneList planes =
        EncodePosition(MakeHistory(c.fen, c.moves), c.fill);
    // The position from the FEN counts too, so two moves make three real slots, and slot 2 is the
    // oldest.
    const int real_slots = static_cast<int>(c.moves.size()) + 1;
    for (int slot = 0; slot < kEncodedHistory; ++slot) {
      if (slot >= c.filled_slots) {
        EXPECT_TRUE(SlotIsEmpty(planes, slot)) << slot;
      } else {
        EXPECT_FALSE(SlotIsEmpty(planes, slot)) << slot;
      }
      // Synthesised slots repeat the oldest position as last shown (these
      // histories hold no en-passant marker).
      if (slot >= real_slots && slot < c.filled_slots) {
        EXPECT_EQ(Slot(planes, slot), Slot(planes, real_slots - 1)) << slot;
      }
    }
  }
}

// Older positions are turned to the view of the side to move now, not of the side that moved then.
// White was to move in the start position, yet slot 1 shows it from Black's side.
TEST_F(EncoderTest, HistoryIsShownFromTheSideToMove) {
  const PlaneList planes = EncodePosition(MakeHistory(kStartFen, {"e2e4"}),
                                          HistoryFillMode::kAlways);
  // Slot 0: after 1.e4 seen by black; white's e-pawn stands on e5 there.
  const std::vector<uint64_t> after_e4 = {
      0x000000000000FF00ULL, 0x0000000000000042ULL, 0x0000000000000024ULL,
      0x0000000000000081ULL, 0x0000000000000008ULL, 0x0000000000000010ULL,
      0x00EF001000000000ULL, 0x4200000000000000ULL, 0x2400000000000000ULL,
      0x8100000000000000ULL, 0x0800000000000000ULL, 0x1000000000000000ULL};
  // Mirroring swaps ranks and keeps files, so e4 (bit 28) becomes e5 (bit 36), and the gap in 0xEF
  // is the e-file.
  EXPECT_EQ(Masks(planes, 0), after_e4);
  // Slot 1: the start position seen by black: black's pieces at the bottom.
  const std::vector<uint64_t> start_for_black = {
      0x000000000000FF00ULL, 0x0000000000000042ULL, 0x0000000000000024ULL,
      0x0000000000000081ULL, 0x0000000000000008ULL, 0x0000000000000010ULL,
      0x00FF000000000000ULL, 0x4200000000000000ULL, 0x2400000000000000ULL,
      0x8100000000000000ULL, 0x0800000000000000ULL, 0x1000000000000000ULL};
  EXPECT_EQ(Masks(planes, 1), start_for_black);
  // Two positions are real, so made-up slots start at 2 and copy slot 1, where no double step has
  // to be undone.
  for (int slot = 2; slot < kEncodedHistory; ++slot) {
    EXPECT_EQ(Slot(planes, slot), Slot(planes, 1)) << slot;
  }
  EXPECT_EQ(planes[108].mask, kAll);
}

// The e3 marker proves that White's last move was e2-e4. The position before it therefore had the
// pawn on e2, and that is what the made-up older slots have to show.
TEST_F(EncoderTest, SynthesisedSlotsUndoTheirDoubleStep) {
  const PlaneList planes =
      EncodePosition(MakeHistory(kEnPassantFen), HistoryFillMode::kFenOnly);
  constexpr uint64_t kE5 = uint64_t{1} << 36;  // e4 seen by black.
  constexpr uint64_t kE7 = uint64_t{1} << 52;  // e2 seen by black.
  // Plane 6 holds their pawns. The real slot keeps the pawn where it landed.
  EXPECT_EQ(planes[6].mask & (kE5 | kE7), kE5);
  for (int slot = 1; slot < kEncodedHistory; ++slot) {
    std::vector<InputPlane> expected = Slot(planes, 0);
    // Only this pawn moves back, from bit 36 to bit 52; the comparison covers the whole slot, so
    // any other difference fails.
    expected[6].mask = (expected[6].mask & ~kE5) | kE7;
    EXPECT_EQ(Slot(planes, slot), expected) << slot;
  }
}

TEST_F(EncoderTest, SynthesisedMirroredSlotsUndoOurDoubleStep) {
  // After 3...Nf6 white is to move; the oldest position is shown from
  // white's side, where the marked pawn is our e4 pawn.
  const PlaneList planes = EncodePosition(MakeHistory(kEnPassantFen, {"g8f6"}),
                                          HistoryFillMode::kAlways);
  constexpr uint64_t kE2 = uint64_t{1} << 12;
  constexpr uint64_t kE4 = uint64_t{1} << 28;
  // Plane 13 is the first plane of slot 1, our pawns in the FEN position.
  EXPECT_EQ(planes[13].mask & (kE2 | kE4), kE4);
  for (int slot = 2; slot < kEncodedHistory; ++slot) {
    std::vector<InputPlane> expected = Slot(planes, 1);
    // The same undoing as in the test before, but among our pawns and on White's own squares, bit
    // 28 back to bit 12.
    expected[0].mask = (expected[0].mask & ~kE4) | kE2;
    EXPECT_EQ(Slot(planes, slot), expected) << slot;
  }
}

// Both knights go out and back, so four moves give five real slots, and slots 5 to 7 are made up.
TEST_F(EncoderTest, RepetitionPlaneFollowsEachSlotsPosition) {
  const PlaneList planes =
      EncodePosition(MakeHistory(kStartFen, {"g1f3", "g8f6", "f3g1", "f6g8"}),
                     HistoryFillMode::kAlways);
  // Slots 0 and 4 show the start position; slot 0 is its second occurrence.
  EXPECT_EQ(planes[12].mask, kAll);
  EXPECT_EQ(planes[12].value, 1.0f);
  for (int slot = 1; slot < kEncodedHistory; ++slot) {
    // The start position in slot 4 is its first occurrence, so the marker stays clear there
    // although the same position is marked in slot 0.
    EXPECT_EQ(planes[slot * kPlanesPerSlot + 12].mask, 0u) << slot;
  }
  // Synthesised slots copy the oldest position (no repetition).
  EXPECT_EQ(Slot(planes, 5), Slot(planes, 4));
  EXPECT_EQ(Masks(planes, 0), Masks(planes, 4));
}

TEST_F(EncoderTest, Rule50PlaneHoldsThePlyCountUnscaled) {
  // 150 lies beyond the 100 plies of the fifty-move rule and must come through without a cap.
  for (int rule50 : {0, 1, 37, 99, 150}) {
    const std::string fen =
        "4k3/8/8/8/8/8/4P3/4K3 w - - " + std::to_string(rule50) + " 80";
    const PlaneList planes =
        EncodePosition(MakeHistory(fen), HistoryFillMode::kNo);
    EXPECT_EQ(planes[109].mask, kAll) << rule50;
    EXPECT_EQ(planes[109].value, static_cast<float>(rule50));
  }
}

TEST_F(EncoderTest, CastlingPlanesAreFromTheSideToMove) {
  struct Case {
    const char* fen;
    bool ours_queen, ours_king, theirs_queen, theirs_king, black;
  };
  // Rights follow the mover, not the colour. With Black to move, "Qk" means our king side and
  // their queen side, so planes 105 and 106 are set, and plane 108 as well.
  const Case cases[] = {
      {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", true, true, true, true, false},
      {"r3k2r/8/8/8/8/8/8/R3K2R w Kq - 0 1", false, true, true, false, false},
      {"r3k2r/8/8/8/8/8/8/R3K2R b Qk - 0 1", false, true, true, false, true},
      {"r3k2r/8/8/8/8/8/8/R3K2R b Kq - 0 1", true, false, false, true, true},
      {"r3k2r/8/8/8/8/8/8/R3K2R b - - 0 1", false, false, false, false, true},
  };
  for (const Case& c : cases) {
    const PlaneList planes =
        EncodePosition(MakeHistory(c.fen), HistoryFillMode::kNo);
    const bool expected[] = {c.ours_queen, c.ours_king, c.theirs_queen,
                             c.theirs_king, c.black};
    // The order of the expected values matches planes 104 to 108.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(planes[104 + i].mask, expected[i] ? kAll : 0) << c.fen << i;
    }
  }
}

TEST_F(EncoderTest, PieceTypesComeFromTheMoverSets) {
  // White: Kg1, Qd1, Rf1, Bc4, Nc3, pawns a2 b3; black: Kg8, Qd8, Ra8, Be7,
  // Nf6, pawns a7 f7 g7 h7.
  const PlaneList planes = EncodePosition(
      MakeHistory("r2q2k1/p3bppp/5n2/8/2B5/1PN5/P7/3Q1RK1 w - - 0 1"),
      HistoryFillMode::kNo);
  // A bit is 8 times the rank plus the file, both from zero: c4 gives 3 * 8 + 2 = 26. Both sides
  // have a queen beside other sliders, so a queen also counted as a rook or bishop would show as
  // an extra bit in those planes.
  const std::vector<uint64_t> expected = {
      (1ULL << 8) | (1ULL << 17),
      1ULL << 18,
      1ULL << 26,
      1ULL << 5,
      1ULL << 3,
      1ULL << 6,
      (1ULL << 48) | (1ULL << 53) | (1ULL << 54) | (1ULL << 55),
      1ULL << 45,
      1ULL << 52,
      1ULL << 56,
      1ULL << 59,
      1ULL << 62};
  EXPECT_EQ(Masks(planes, 0), expected);
}

// Matching is case-sensitive, and a text that does not match, such as "Always", gives kNo instead
// of an error.
TEST(HistoryFillModeTest, ParsesTheOptionTexts) {
  EXPECT_EQ(ParseHistoryFillMode("no"), HistoryFillMode::kNo);
  EXPECT_EQ(ParseHistoryFillMode("fen_only"), HistoryFillMode::kFenOnly);
  EXPECT_EQ(ParseHistoryFillMode("always"), HistoryFillMode::kAlways);
  EXPECT_EQ(ParseHistoryFillMode("Always"), HistoryFillMode::kNo);
}

}  // namespace
}  // namespace torvex
