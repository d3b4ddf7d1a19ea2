/*
 * Pins down the encodings that the chess code and the network interface share: squares, bitboards,
 * 16-bit moves, move text, the network's move indices and hashes. Expected values are mostly
 * written out as literal numbers, so a change of layout fails here even if the code stays
 * consistent with itself. Moves are held from the mover's side, which is why parsing takes a
 * colour and Flip converts between the two views. The index tests build on the parsing and text
 * functions tested before them.
 */
#include "chess/bitboard.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "utils/exception.h"

namespace torvex {
namespace {

// A square is rank * 8 + file, both from 0: e4 is 3 * 8 + 4 = 28. Flipping mirrors the rank and
// keeps the file, so e2 (12) becomes e7 (52).
TEST(SquareTest, TextAndFlip) {
  EXPECT_EQ(SquareText(0), "a1");
  EXPECT_EQ(SquareText(7), "h1");
  EXPECT_EQ(SquareText(28), "e4");
  EXPECT_EQ(SquareText(63), "h8");
  EXPECT_EQ(FlipSquare(MakeSquare(1, 4)), MakeSquare(6, 4));
  EXPECT_EQ(RankOf(60), 7);
  EXPECT_EQ(FileOf(60), 4);
}

TEST(BitboardTest, SetOperationsAndIteration) {
  Bitboard b;
  EXPECT_TRUE(b.empty());
  b.set(63);
  b.set(0);
  b.set(28);
  EXPECT_EQ(b.count(), 3);
  EXPECT_TRUE(b.get(28));
  EXPECT_FALSE(b.get(27));
  // Iteration goes from the lowest square up, whatever the order of insertion (here 63, 0, 28).
  std::vector<Square> members(b.begin(), b.end());
  EXPECT_EQ(members, (std::vector<Square>{0, 28, 63}));
  b.reset(28);
  EXPECT_FALSE(b.get(28));
  // Bitboard(1) is a mask holding a1, not square 1; taking it away leaves h8 alone.
  EXPECT_EQ((b - Bitboard(1)).as_int(), uint64_t{1} << 63);
  EXPECT_EQ((Bitboard(0b1100) & Bitboard(0b1010)).as_int(), 0b1000u);
  EXPECT_EQ((Bitboard(0b1100) | Bitboard(0b1010)).as_int(), 0b1110u);
  // many() means at least two members: 0b110 has two, 0b100 has one.
  EXPECT_TRUE(Bitboard(0b110).many());
  EXPECT_FALSE(Bitboard(0b100).many());
}

TEST(BitboardTest, FlipReversesRanks) {
  // a1, b2 and h3 become a8, b7 and h6.
  const Bitboard b = SquareBit(0) | SquareBit(9) | SquareBit(23);
  // The file stays and the rank becomes 7 minus itself: b2 is 1 * 8 + 1 = 9 and turns into 6 * 8 +
  // 1 = 49.
  EXPECT_EQ(Flip(b), SquareBit(56) | SquareBit(49) | SquareBit(47));
  EXPECT_EQ(Flip(Flip(b)), b);
}

TEST(MoveTest, FieldsAndBits) {
  const Move m(MakeSquare(6, 0), MakeSquare(7, 1), Promotion::kKnight);
  EXPECT_EQ(m.from(), 48);
  EXPECT_EQ(m.to(), 57);
  EXPECT_EQ(m.promotion(), Promotion::kKnight);
  EXPECT_FALSE(m.is_castling());
  // Target in bits 0 to 5, origin in bits 6 to 11, promotion code from bit 12: 57 + 3072 + 16384 =
  // 19513.
  EXPECT_EQ(m.raw(), 57 | (48 << 6) | (4 << 12));
  const Move castle(4, 6, Promotion::kNone, true);
  // Castling is the top bit, 0x8000. It takes part in equality, so comparing a generated castling
  // move with typed text needs SameIgnoringCastling.
  EXPECT_EQ(castle.raw(), 0x8000 | 6 | (4 << 6));
  EXPECT_NE(castle, Move(4, 6));
  EXPECT_TRUE(castle.SameIgnoringCastling(Move(4, 6)));
  EXPECT_TRUE(Move().is_null());
  EXPECT_EQ(sizeof(Move), 2u);
}

TEST(MoveTest, Text) {
  struct Case {
    Move move;
    const char* text;
  };
  // The null move has both squares 0 and prints as a1a1. Promotion codes 5 and 7 have no letter
  // and give "Error!" instead of throwing.
  const Case cases[] = {
      {Move(), "a1a1"},
      {Move(12, 28), "e2e4"},
      {Move(4, 6, Promotion::kNone, true), "e1g1"},
      {Move(52, 60, Promotion::kQueen), "e7e8q"},
      {Move(52, 61, Promotion::kRook), "e7f8r"},
      {Move(52, 59, Promotion::kBishop), "e7d8b"},
      {Move(48, 56, Promotion::kKnight), "a7a8n"},
      {Move(static_cast<uint16_t>(5 << 12)), "Error!"},
      {Move(static_cast<uint16_t>(7 << 12)), "Error!"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.move.Text(), c.text);
    EXPECT_EQ(Text(c.move), c.text);
  }
}

TEST(MoveTest, ParseMove) {
  struct Case {
    const char* text;
    bool black;
    Move expected;
  };
  // Black's text is flipped to the mover's side: e7e5 is 52 to 36 on the board and becomes 12 to
  // 28. Promotion letters may be upper or lower case. Only the form is checked, so a1h8 and even
  // e2e4q parse without regard to any position.
  const Case cases[] = {
      {"e2e4", false, Move(12, 28)},
      {"e7e5", true, Move(12, 28)},
      {"a1h8", false, Move(0, 63)},
      {"e2e4q", false, Move(12, 28, Promotion::kQueen)},
      {"b7a8R", false, Move(49, 56, Promotion::kRook)},
      {"g7g8b", false, Move(54, 62, Promotion::kBishop)},
      {"h2h1N", true, Move(55, 63, Promotion::kKnight)},
      {"e1g1", false, Move(4, 6)},  // Never carries the castling bit.
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseMove(c.text, c.black), c.expected) << c.text;
  }
  EXPECT_EQ(Flip(ParseMove("e7e5", true)), ParseMove("e7e5", false));
}

TEST(MoveTest, ParseMoveRejectsBadText) {
  // Wrong lengths, files and ranks just outside the board, upper-case squares, shifted characters
  // and bytes above 127, which are negative where char is signed.
  const char* bad[] = {"",     "e2e",   "e2e4x", "e2e4qq", "i2e4",
                       "e0e4", "e9e4",  "e2e@",  "E2E4",   "e2 e4",
                       "2e4e", "a1a9q", "h8i8",  "e2e4 ",  "\xff\xff\xff\xff"};
  for (const char* text : bad) {
    try {
      ParseMove(text, false);
      // Reached only when ParseMove returns normally; the loop still goes on to the remaining
      // texts.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Bad move: ") + text);
    }
  }
}

TEST(MoveTest, FlipKeepsPromotionAndCastling) {
  const Move m(52, 60, Promotion::kRook, true);
  const Move f = Flip(m);
  EXPECT_EQ(f.from(), 12);
  EXPECT_EQ(f.to(), 4);
  EXPECT_EQ(f.promotion(), Promotion::kRook);
  EXPECT_TRUE(f.is_castling());
  EXPECT_EQ(Flip(f), m);
}

TEST(MoveIndexTest, TableLayout) {
  const auto& table = MoveIndexTable();
  const char* first[] = {"a1b1", "a1c1", "a1d1", "a1e1", "a1f1",
                         "a1g1", "a1h1", "a1a2", "a1b2", "a1c2",
                         "a1a3", "a1b3", "a1c3", "a1a4", "a1d4"};
  // Targets ascend by square and are limited to queen lines and knight jumps, so from a1 the
  // second rank gives a2, b2 and c2 but not d2.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(table[i].Text(), first[i]) << i;
  // The promotions start after the 1792 plain moves.
  EXPECT_EQ(table[1791].Text(), "h8g8");
  const char* promotions[] = {"a7a8q", "a7a8r", "a7a8b", "a7b8q",
                              "a7b8r", "a7b8b", "b7a8q"};
  for (int i = 0; i < 7; ++i) {
    // Each pawn step or capture takes three entries, q, r, b. The a and h files have 2 targets and
    // the six others 3, so 22 * 3 = 66 entries fill 1792 to 1857.
    EXPECT_EQ(table[1792 + i].Text(), promotions[i]) << i;
  }
  EXPECT_EQ(table[1857].Text(), "h7h8b");
  EXPECT_EQ(MoveFromNetworkIndex(1857), table[1857]);
  // Every entry is distinct and maps back to its own index.
  std::set<uint16_t> raw;
  for (int i = 0; i < kNumMoveIndices; ++i) {
    raw.insert(table[i].raw());
    EXPECT_EQ(NetworkIndex(table[i]), i) << table[i].Text();
  }
  EXPECT_EQ(raw.size(), static_cast<size_t>(kNumMoveIndices));
}

TEST(MoveIndexTest, SpecialMoves) {
  auto index = [](const char* text) {
    return NetworkIndex(ParseMove(text, false));
  };
  EXPECT_EQ(index("a1b1"), 0);
  EXPECT_EQ(index("h7h8b"), 1857);
  // Knight promotions share the plain move's index.
  EXPECT_EQ(index("a7a8n"), index("a7a8"));
  // The shared index also holds for captures. An index alone therefore can't tell a knight
  // promotion from the plain move.
  EXPECT_EQ(index("c7b8n"), index("c7b8"));
  EXPECT_NE(index("a7a8q"), index("a7a8"));
  // Generated castling moves map to king-takes-rook.
  const Move short_castle(4, 6, Promotion::kNone, true);
  const Move long_castle(4, 2, Promotion::kNone, true);
  EXPECT_EQ(NetworkIndex(short_castle), index("e1h1"));
  EXPECT_EQ(NetworkIndex(long_castle), index("e1a1"));
  // The castling bit decides the mapping, not the squares: a bare e1g1 keeps its own index, as it
  // could be another piece's move.
  EXPECT_EQ(NetworkIndex(Move(4, 6)), index("e1g1"));
  EXPECT_NE(index("e1g1"), index("e1h1"));
  EXPECT_EQ(short_castle.NetworkIndex(), NetworkIndex(short_castle));
}

TEST(HashTest, MixAndCombine) {
  // Values derived by hand from the mixing formula.
  EXPECT_EQ(MixHash(0), 0xd2880490db6b617fULL);
  // Input 0 leaves just the additive constant, 1 adds the first multiplier once, and bit 31 brings
  // in a further constant. The sums wrap modulo 2^64, as unsigned arithmetic does.
  EXPECT_EQ(MixHash(1), 0xfad0d7f2fbb059f1ULL + 0xd2880490db6b617fULL);
  EXPECT_EQ(MixHash(uint64_t{1} << 31),
            (uint64_t{1} << 31) * 0xfad0d7f2fbb059f1ULL +
                0x7acec0050bf82f43ULL + 0xd2880490db6b617fULL);
  // With a zero seed the shifted terms vanish and the mixed value is left unchanged.
  EXPECT_EQ(CombineInto(0, 5), MixHash(5));
  const uint64_t h = 0x123456789abcdef0ULL;
  EXPECT_EQ(CombineInto(h, 7), h ^ ((h >> 2) + (h << 6) + MixHash(7)));
  // Values are folded in from left to right starting at 0, which makes the result depend on their
  // order.
  EXPECT_EQ(CombineHashes(uint64_t{3}, uint64_t{9}),
            CombineInto(CombineInto(0, 3), 9));
  EXPECT_NE(CombineHashes(uint64_t{3}, uint64_t{9}),
            CombineHashes(uint64_t{9}, uint64_t{3}));
  // Signed inputs are sign-extended, unsigned ones zero-extended.
  EXPECT_EQ(CombineHashes(int32_t{-1}), CombineHashes(~uint64_t{0}));
  EXPECT_EQ(CombineHashes(uint32_t{0xffffffff}),
            CombineHashes(uint64_t{0xffffffff}));
  EXPECT_EQ(CombineHashes(Bitboard(42)), CombineHashes(uint64_t{42}));
}

}  // namespace
}  // namespace torvex
