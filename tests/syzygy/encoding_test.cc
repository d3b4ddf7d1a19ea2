/*
 * Checks the arithmetic that turns piece placements into table indices, and the material names
 * that say which tables exist. The encoding tests fill in a PieceGrouping by hand, let
 * ComputeGroupLayout derive the factors and table size from it, and pass the layout to an encoder
 * with squares in the same order as the grouping's pieces. They then run through many placements
 * and collect the indices in a set: with each index below the size, a full set proves that no
 * index is left out. The last test works on names alone and compares the parsed properties with
 * known counts and examples.
 */
#include "syzygy/encoding.h"

#include <gtest/gtest.h>

#include <set>

#include "syzygy/registry.h"

namespace torvex {
namespace syzygy {
namespace {

// Squares count from a1 = 0 along the ranks, so b2 is 9. Flap folds the board left to right and
// numbers six ranks per file: b2 is 6, d2 and e2 are both 18. PawnTwist keeps mirrored squares
// apart: d2 is 11, e2 is 10.
TEST(SyzygyEncodingTest, PawnSquareTables) {
  struct Case {
    int square;
    int flap;
    int twist;
  };
  // a2, a7, b2, d2, d7, e2, e7, h7.
  for (const Case& c :
       {Case{8, 0, 47}, Case{48, 5, 37}, Case{9, 6, 35}, Case{11, 18, 11},
        Case{51, 23, 1}, Case{12, 18, 10}, Case{52, 23, 0}, Case{55, 5, 36}}) {
    EXPECT_EQ(Flap(c.square), c.flap) << c.square;
    EXPECT_EQ(PawnTwist(c.square), c.twist) << c.square;
  }
  EXPECT_EQ(Binomial(5, 2), 10u);
  // Choosing more items than there are must give zero.
  EXPECT_EQ(Binomial(2, 5), 0u);
  EXPECT_EQ(Binomial(63, 7), 553270671u);
  // One leading pawn: six ranks per file.
  EXPECT_EQ(LeadingPawnFileSize(1, 0), 6u);
  EXPECT_EQ(LeadingPawnIndex(1, 9), 3u);
}

// The leading-group encodings are bijections of the canonical placements
// onto 0..size-1: every index below the size is met, none above.
TEST(SyzygyEncodingTest, ThreeLeadersFillTheirIndexSpace) {
  PieceGrouping grouping;
  grouping.num_pieces = 3;
  grouping.pieces = {6, 5, 14};  // K Q k
  GroupLayout layout;
  ASSERT_TRUE(ComputeGroupLayout(grouping, &layout));
  ASSERT_EQ(layout.table_size, kThreePieceSize);
  std::set<uint64_t> seen;
  for (int a = 0; a < 64; ++a) {
    for (int b = 0; b < 64; ++b) {
      for (int c = 0; c < 64; ++c) {
        // Two pieces never share a square, which leaves 64 * 63 * 62 = 249984 ordered placements.
        // Mirrored and rotated ones share an index, so the set ends up far smaller.
        if (a == b || a == c || b == c) continue;
        std::array<int, kMaxTablePieces> sq{a, b, c};
        uint64_t index;
        ASSERT_TRUE(EncodePieces(layout, false, sq, &index));
        ASSERT_LT(index, kThreePieceSize);
        seen.insert(index);
      }
    }
  }
  EXPECT_EQ(seen.size(), kThreePieceSize);
}

TEST(SyzygyEncodingTest, KingPairFillsItsIndexSpace) {
  PieceGrouping grouping;
  grouping.num_pieces = 4;
  grouping.pieces = {6, 14, 5, 5};  // K k Q Q
  grouping.king_pair = true;
  GroupLayout layout;
  ASSERT_TRUE(ComputeGroupLayout(grouping, &layout));
  ASSERT_EQ(layout.factor[0], 1u);
  EXPECT_EQ(layout.factor[2], kKingPairSize);
  // The two queens are alike, so they count as an unordered pair on the 62 squares the kings leave
  // free: 62 * 61 / 2 = 1891.
  EXPECT_EQ(layout.table_size, kKingPairSize * Binomial(62, 2));
  std::set<uint64_t> kings;
  int rejected = 0;
  for (int a = 0; a < 64; ++a) {
    for (int b = 0; b < 64; ++b) {
      if (a == b) continue;
      // Two queens out of the way of both kings.
      int q1 = 0;
      while (q1 == a || q1 == b) ++q1;
      // The search starts above q1, so the queens differ too. With kings on 1 and 2 they stand on
      // 0 and 3.
      int q2 = q1 + 1;
      while (q2 == a || q2 == b) ++q2;
      std::array<int, kMaxTablePieces> sq{a, b, q1, q2};
      uint64_t index;
      if (!EncodePieces(layout, true, sq, &index)) {
        ++rejected;
        continue;
      }
      ASSERT_LT(index, layout.table_size);
      // The kings' group has factor 1 and the queens' group a multiple of kKingPairSize, so the
      // remainder is the index of the kings alone.
      kings.insert(index % kKingPairSize);
    }
  }
  EXPECT_EQ(kings.size(), kKingPairSize);
  // 64 * 63 ordered pairs; those with touching kings are invalid.
  EXPECT_EQ(rejected, 420);
}

TEST(SyzygyEncodingTest, PawnIndicesStayInTheirSubTable) {
  PieceGrouping grouping;
  grouping.num_pieces = 4;
  grouping.pieces = {1, 9, 6, 14};  // P p K k
  grouping.has_pawns = true;
  grouping.leading_pawns = 1;
  grouping.other_pawns = 1;
  grouping.order = 0;
  grouping.order2 = 1;
  // Four files are enough because the leading pawn is mirrored onto files a to d. Each file has
  // its own sub-table and layout.
  for (int file = 0; file < 4; ++file) {
    grouping.file = file;
    GroupLayout layout;
    ASSERT_TRUE(ComputeGroupLayout(grouping, &layout));
    // Six ranks for the leading pawn, 47 of the 48 pawn squares for the other, then 62 and 61
    // squares for the two kings.
    EXPECT_EQ(layout.table_size, 6u * 47u * 62u * 61u);
    std::set<uint64_t> seen;
    for (int rank = 1; rank < 7; ++rank) {
      for (int other = 8; other < 56; ++other) {
        const int lead = rank * 8 + file;
        if (other == lead) continue;
        // The kings stay on a1 and h8, where no pawn can stand, so they never collide with one and
        // only the pawns change the index.
        std::array<int, kMaxTablePieces> sq{lead, other, 0, 63};
        uint64_t index;
        ASSERT_TRUE(EncodePawns(layout, 1, 1, sq, &index));
        ASSERT_LT(index, layout.table_size);
        seen.insert(index);
      }
    }
    EXPECT_EQ(seen.size(), 6u * 47u);  // Distinct pawn placements.
  }
}

// Three unlike leaders form a single group, so place 0 is the only one in the order. Any other
// value names a place that is never reached, and the layout must fail instead of leaving the group
// without a factor.
TEST(SyzygyEncodingTest, DamagedOrderNibblesAreRejected) {
  PieceGrouping grouping;
  grouping.num_pieces = 3;
  grouping.pieces = {6, 5, 14};
  for (int order : {1, 7, 15}) {
    grouping.order = order;
    GroupLayout layout;
    EXPECT_FALSE(ComputeGroupLayout(grouping, &layout)) << order;
  }
}

TEST(SyzygyMaterialTest, NamesKeysAndLayout) {
  const auto names = AllMaterialNames();
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  // Materials with 3, 4, 5, 6 and 7 pieces.
  int by_size[8] = {};
  // The name has one letter per piece plus the "v", so "KQvK" has length 4 and counts as 3 pieces.
  for (const auto& name : names) ++by_size[name.size() - 1];
  EXPECT_EQ(by_size[3], 5);
  // Two extra pieces of five kinds: 15 pairs on one side, or 15 ways to give each side one, with
  // colour-swapped twins counted once.
  EXPECT_EQ(by_size[4], 30);
  EXPECT_EQ(by_size[5], 110);
  EXPECT_EQ(by_size[6], 365);
  EXPECT_EQ(by_size[7], 1001);
  for (const char* name :
       {"KQvK", "KRvKR", "KQRvKP", "KPPPPPvK", "KRRvKRR", "KQRvKQ"}) {
    EXPECT_TRUE(unique.count(name)) << name;
  }
  // In turn: letters out of order, the weaker side first (twice), and eight pieces.
  for (const char* name : {"KRQvKP", "KPvKQ", "KRRvKQR", "KQQQQQQvK"}) {
    EXPECT_FALSE(unique.count(name)) << name;
  }
  Material m;
  ASSERT_TRUE(ParseMaterialName("KRPvKPPP", &m));
  EXPECT_EQ(m.num_pieces, 7);
  EXPECT_TRUE(m.has_pawns);
  EXPECT_EQ(m.lead_colour, 0);  // White has fewer pawns: white leads.
  EXPECT_EQ(m.leading_pawns, 1);
  EXPECT_EQ(m.other_pawns, 3);
  ASSERT_TRUE(ParseMaterialName("KRPPvKP", &m));
  EXPECT_EQ(m.lead_colour, 1);
  // With two like queens only the kings are unique, so they lead as a pair. KQvKR has at least
  // three unique pieces, which lead instead.
  ASSERT_TRUE(ParseMaterialName("KQQvK", &m));
  EXPECT_TRUE(m.king_pair);
  ASSERT_TRUE(ParseMaterialName("KQvKR", &m));
  EXPECT_FALSE(m.king_pair);
  EXPECT_FALSE(m.symmetric);
  ASSERT_TRUE(ParseMaterialName("KRvKR", &m));
  EXPECT_TRUE(m.symmetric);
  EXPECT_EQ(MaterialKey(m.counts), MaterialKey({m.counts[1], m.counts[0]}));
  // In turn: empty, no separator, two separators, an unknown letter, a side without a king, and
  // eight pieces.
  for (const char* bad : {"", "KQ", "KQvKvK", "KXvK", "QvK", "KQQQQQQvK"}) {
    EXPECT_FALSE(ParseMaterialName(bad, &m)) << bad;
  }
}

}  // namespace
}  // namespace syzygy
}  // namespace torvex
