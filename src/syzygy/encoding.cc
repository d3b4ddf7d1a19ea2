/*
 * Turns a placement of chess pieces into its index in a Syzygy endgame table. ComputeGroupLayout
 * comes first: it splits the pieces into groups, gives each group a multiplier and gets the table
 * size as the product of the group sizes. EncodePieces or EncodePawns then takes that layout,
 * moves the squares by symmetry into a standard form, ranks the leading group through tables built
 * at compile time and has EncodeRuns add the later runs of equal pieces. The square array is
 * changed in place.
 */
#include "syzygy/encoding.h"

#include <algorithm>
#include <utility>

namespace torvex {
namespace syzygy {
namespace {

constexpr int kMaxLeadingPawns = 6;

constexpr int RankOfSq(int s) { return s >> 3; }
constexpr int FileOfSq(int s) { return s & 7; }
// Positive above the a1-h8 diagonal (rank > file), negative below, 0 on it.
constexpr int OffDiagonal(int s) { return RankOfSq(s) - FileOfSq(s); }
constexpr int MirrorDiagonal(int s) { return FileOfSq(s) * 8 + RankOfSq(s); }

// Folds files e-h onto d-a and numbers ranks 2 to 7 within a file: a2 is 0, a7 is 5, b2 is 6, and
// d7 and e7 are both 23.
constexpr int FlapOf(int s) {
  const int f = FileOfSq(s);
  return (f < 4 ? f : 7 - f) * 6 + RankOfSq(s) - 1;
}
// Gives the 48 pawn squares distinct values from 47 down, edge files first and mirror squares
// adjacent: a2 is 47, h2 46, a3 45, and e7 is 0.
constexpr int PawnTwistOf(int s) {
  const int f = FileOfSq(s);
  if (f < 4) return 47 - 12 * f - 2 * (RankOfSq(s) - 1);
  return 47 - 12 * (7 - f) - 2 * (RankOfSq(s) - 1) - 1;
}

// In the signed tables -1 marks a square or pair that has no code. The pawn tables are indexed by
// the number of leading pawns minus one.
struct Tables {
  uint64_t binomial[64][kMaxTablePieces + 1] = {};
  int8_t triangle[64] = {};
  int8_t diagonal[64] = {};
  int8_t below[64] = {};
  int16_t king_pair[10][64] = {};
  int8_t flap[64] = {};
  int8_t ptwist[64] = {};
  uint64_t pawn_index[kMaxLeadingPawns][24] = {};
  uint64_t pawn_file_size[kMaxLeadingPawns][4] = {};
};

// The six squares below the diagonal come first (codes 0 to 5), then a1, b2, c3, d4 (6 to 9).
// EncodeThreeLeaders multiplies by the code of an off-diagonal square, so this order matters.
constexpr int kTriangleSquares[10] = {1, 2, 3, 10, 11, 19, 0, 9, 18, 27};

// Pascal's triangle. Entries with k > n come out as 0, which the rankings need: a lone piece on
// square 0 adds C(0, 1) = 0.
constexpr void FillBinomials(Tables& t) {
  for (int n = 0; n < 64; ++n) {
    for (int k = 0; k <= kMaxTablePieces; ++k) {
      if (k == 0) {
        t.binomial[n][k] = 1;
      } else if (n == 0) {
        t.binomial[n][k] = 0;
      } else {
        t.binomial[n][k] = t.binomial[n - 1][k - 1] + t.binomial[n - 1][k];
      }
    }
  }
}

constexpr void FillSquareTables(Tables& t) {
  int below = 0;
  for (int s = 0; s < 64; ++s) {
    t.triangle[s] = -1;
    t.diagonal[s] = OffDiagonal(s) == 0 ? static_cast<int8_t>(RankOfSq(s)) : -1;
    t.below[s] = -1;
    t.flap[s] = -1;
    t.ptwist[s] = -1;
  }
  for (int r = 0; r < 8; ++r) {
    for (int f = r + 1; f < 8; ++f)
      t.below[r * 8 + f] = static_cast<int8_t>(below++);
  }
  for (int i = 0; i < 10; ++i)
    t.triangle[kTriangleSquares[i]] = static_cast<int8_t>(i);
  for (int s = 8; s < 56; ++s) {
    t.flap[s] = static_cast<int8_t>(FlapOf(s));
    t.ptwist[s] = static_cast<int8_t>(PawnTwistOf(s));
  }
}

constexpr bool Touching(int a, int b) {
  const int dr = RankOfSq(a) - RankOfSq(b);
  const int df = FileOfSq(a) - FileOfSq(b);
  return dr >= -1 && dr <= 1 && df >= -1 && df <= 1;
}

constexpr void FillKingPairs(Tables& t) {
  int aside_t[64] = {};
  int aside_s[64] = {};
  int num_aside = 0;
  int code = 0;
  for (int i = 0; i < 10; ++i) {
    for (int s = 0; s < 64; ++s) t.king_pair[i][s] = -1;
  }
  for (int i = 0; i < 10; ++i) {
    const int s1 = kTriangleSquares[i];
    for (int s2 = 0; s2 < 64; ++s2) {
      if (Touching(s1, s2)) continue;  // Includes s2 == s1.
      // With the first king on the diagonal, a second king above it is the mirror image of one
      // below, so it gets no code of its own.
      if (OffDiagonal(s1) == 0 && OffDiagonal(s2) > 0) continue;
      if (OffDiagonal(s1) == 0 && OffDiagonal(s2) == 0) {
        // Pairs with both kings on the diagonal are held back and numbered after all the others.
        aside_t[num_aside] = i;
        aside_s[num_aside++] = s2;
        continue;
      }
      t.king_pair[i][s2] = static_cast<int16_t>(code++);
    }
  }
  for (int a = 0; a < num_aside; ++a) {
    t.king_pair[aside_t[a]][aside_s[a]] = static_cast<int16_t>(code++);
  }
}

// PI and P: within a file, the flap indices in increasing order each open a
// block of C(ptwist, t) index values.
constexpr void FillPawnTables(Tables& t) {
  for (int lp = 0; lp < kMaxLeadingPawns; ++lp) {
    for (int file = 0; file < 4; ++file) {
      uint64_t sum = 0;
      for (int j = file * 6; j < file * 6 + 6; ++j) {
        t.pawn_index[lp][j] = sum;
        const int square = (j % 6 + 1) * 8 + file;
        // C(twist, lp) counts the ways to put the other lp pawns on squares of lower twist. For
        // two pawns on file a the blocks are 47, 45, 43, 41, 39 and 37 long, 252 in total.
        sum += t.binomial[t.ptwist[square]][lp];
      }
      t.pawn_file_size[lp][file] = sum;
    }
  }
}

// FillPawnTables reads the binomials and twists, so it must run after the first two.
constexpr Tables BuildTables() {
  Tables t;
  FillBinomials(t);
  FillSquareTables(t);
  FillKingPairs(t);
  FillPawnTables(t);
  return t;
}

constexpr Tables kTables = BuildTables();

static_assert(kTables.king_pair[9][63] == 461, "462 king pairs expected");

// Adds the runs of equal pieces from piece `start` on.
void EncodeRuns(const GroupLayout& layout, int start,
                std::array<int, kMaxTablePieces>& sq, uint64_t* index) {
  const int n = layout.num_pieces;
  for (int i = start; i < n;) {
    const int k = layout.group_size[i];
    std::sort(sq.begin() + i, sq.begin() + i + k);
    uint64_t s = 0;
    for (int m = i; m < i + k; ++m) {
      int below = 0;
      // Squares taken by earlier groups are skipped. With those on 0 and 5, a run on 3 and 9
      // counts as 2 and 7 and ranks C(2,1) + C(7,2) = 23. Sorting makes the order of equal pieces
      // irrelevant.
      for (int l = 0; l < i; ++l) below += sq[l] < sq[m];
      s += kTables.binomial[sq[m] - below][m - i + 1];
    }
    *index += s * layout.factor[i];
    i += k;
  }
}

// Four cases follow one another without gaps: 6*63*62 = 23436 codes with the first piece off the
// diagonal, 4*28*62 with the second, 4*7*28 with the third, then 4*7*6 with none. The adjustments
// close the holes left by squares already occupied.
uint64_t EncodeThreeLeaders(const std::array<int, kMaxTablePieces>& sq) {
  const int s0 = sq[0], s1 = sq[1], s2 = sq[2];
  const int adjust1 = s0 < s1;
  const int adjust2 = (s1 < s2) + (s0 < s2);
  if (OffDiagonal(s0) != 0) {
    return (uint64_t(kTables.triangle[s0]) * 63 + s1 - adjust1) * 62 + s2 -
           adjust2;
  }
  if (OffDiagonal(s1) != 0) {
    return 23436 + uint64_t(kTables.diagonal[s0]) * 1736 +
           uint64_t(kTables.below[s1]) * 62 + s2 - adjust2;
  }
  const uint64_t p =
      uint64_t(kTables.diagonal[s0]) * 7 + kTables.diagonal[s1] - adjust1;
  if (OffDiagonal(s2) != 0) return (p + 1085) * 28 + kTables.below[s2];
  return (p + 5194) * 6 + kTables.diagonal[s2] - adjust2;
}

}  // namespace

uint64_t Binomial(int n, int k) {
  if (n < 0 || n >= 64 || k < 0 || k > kMaxTablePieces) return 0;
  return kTables.binomial[n][k];
}

int Flap(int square) { return kTables.flap[square]; }
int PawnTwist(int square) { return kTables.ptwist[square]; }
uint64_t LeadingPawnIndex(int leading_pawns, int flap) {
  return kTables.pawn_index[leading_pawns - 1][flap];
}
uint64_t LeadingPawnFileSize(int leading_pawns, int file) {
  return kTables.pawn_file_size[leading_pawns - 1][file];
}

bool ComputeGroupLayout(const PieceGrouping& grouping, GroupLayout* layout) {
  const int n = grouping.num_pieces;
  *layout = GroupLayout();
  layout->num_pieces = n;
  auto& gs = layout->group_size;
  int start;
  uint64_t lead_size;
  if (grouping.has_pawns) {
    if (grouping.leading_pawns < 1 ||
        grouping.leading_pawns > kMaxLeadingPawns) {
      return false;
    }
    if (grouping.file < 0 || grouping.file > 3) return false;
    // An order2 of 15 stands for no second pawn group, so it has to agree with other_pawns.
    if ((grouping.other_pawns > 0) != (grouping.order2 < 15)) return false;
    gs[0] = static_cast<uint8_t>(grouping.leading_pawns);
    if (grouping.other_pawns > 0)
      gs[grouping.leading_pawns] = grouping.other_pawns;
    start = grouping.leading_pawns + grouping.other_pawns;
    lead_size = LeadingPawnFileSize(grouping.leading_pawns, grouping.file);
  } else {
    gs[0] = grouping.king_pair ? 2 : 3;
    start = gs[0];
    lead_size = grouping.king_pair ? kKingPairSize : kThreePieceSize;
  }
  if (start > n || n > kMaxTablePieces) return false;
  for (int i = start; i < n;) {
    int j = i;
    while (j < n && grouping.pieces[j] == grouping.pieces[i]) ++j;
    gs[i] = static_cast<uint8_t>(j - i);
    i = j;
  }

  int i = grouping.has_pawns ? gs[0] : start;
  if (grouping.has_pawns && grouping.other_pawns > 0) i += gs[i];
  // Squares of the leaders and of all pawns are excluded whatever the order, because EncodeRuns
  // also skips every earlier square.
  int free_squares = 64 - i;
  uint64_t f = 1;
  bool lead_placed = false;
  bool other_placed = grouping.other_pawns == 0 || !grouping.has_pawns;
  // Step k places the group whose turn it is, with the product so far as its factor. Four pawnless
  // pieces with three leaders and order 1 give factor[3] = 1 and factor[0] = 61. An order beyond
  // the reachable steps ends the loop early, and the layout is rejected.
  for (int k = 0;
       k < 16 && (i < n || k == grouping.order || k == grouping.order2); ++k) {
    if (k == grouping.order) {
      layout->factor[0] = f;
      f *= lead_size;
      lead_placed = true;
    } else if (grouping.has_pawns && k == grouping.order2) {
      layout->factor[grouping.leading_pawns] = f;
      f *= Binomial(48 - grouping.leading_pawns, grouping.other_pawns);
      other_placed = true;
    } else {
      if (i >= n) return false;
      layout->factor[i] = f;
      f *= Binomial(free_squares, gs[i]);
      free_squares -= gs[i];
      i += gs[i];
    }
  }
  if (!lead_placed || !other_placed || i < n) return false;
  layout->table_size = f;
  return true;
}

bool EncodePieces(const GroupLayout& layout, bool king_pair,
                  std::array<int, kMaxTablePieces>& sq, uint64_t* index) {
  const int n = layout.num_pieces;
  // The two flips bring the first piece to files a-d and ranks 1-4; every piece moves along, so
  // the position stays equivalent.
  if (sq[0] & 4) {
    for (int i = 0; i < n; ++i) sq[i] ^= 7;
  }
  if (sq[0] & 0x20) {
    for (int i = 0; i < n; ++i) sq[i] ^= 0x38;
  }
  const int leaders = king_pair ? 2 : 3;
  // The first leader off the diagonal decides whether the board is mirrored. Leaders before it lie
  // on the diagonal and do not move.
  for (int i = 0; i < leaders; ++i) {
    const int d = OffDiagonal(sq[i]);
    if (d == 0) continue;
    if (d > 0) {
      for (int j = 0; j < n; ++j) sq[j] = MirrorDiagonal(sq[j]);
    }
    break;
  }
  uint64_t idx;
  if (king_pair) {
    const int code = kTables.king_pair[kTables.triangle[sq[0]]][sq[1]];
    // Touching kings have no code; the index is then left unset, though the squares may already
    // have been moved.
    if (code < 0) return false;
    idx = static_cast<uint64_t>(code);
  } else {
    idx = EncodeThreeLeaders(sq);
  }
  idx *= layout.factor[0];
  EncodeRuns(layout, leaders, sq, &idx);
  *index = idx;
  return true;
}

bool EncodePawns(const GroupLayout& layout, int leading_pawns, int other_pawns,
                 std::array<int, kMaxTablePieces>& sq, uint64_t* index) {
  const int n = layout.num_pieces;
  if (sq[0] & 4) {
    for (int i = 0; i < n; ++i) sq[i] ^= 7;
  }
  // sq[0] stays in place and must already be the leading pawn of highest twist; otherwise the sum
  // below leaves its block. Pawns on a3 and b2 give 47 + C(35, 1) = 82.
  std::sort(sq.begin() + 1, sq.begin() + leading_pawns,
            [](int a, int b) { return kTables.ptwist[a] > kTables.ptwist[b]; });
  const int t = leading_pawns - 1;
  uint64_t idx = kTables.pawn_index[t][kTables.flap[sq[0]]];
  for (int k = 1; k <= t; ++k) {
    idx += kTables.binomial[kTables.ptwist[sq[k]]][t + 1 - k];
  }
  idx *= layout.factor[0];
  int i = leading_pawns;
  if (other_pawns > 0) {
    std::sort(sq.begin() + i, sq.begin() + i + other_pawns);
    uint64_t s = 0;
    for (int m = i; m < i + other_pawns; ++m) {
      int below = 0;
      for (int l = 0; l < i; ++l) below += sq[l] < sq[m];
      // Pawns never stand on the first rank, so 8 is subtracted to rank them among the 48 pawn
      // squares less those of the leading pawns.
      s += kTables.binomial[sq[m] - below - 8][m - i + 1];
    }
    idx += s * layout.factor[i];
    i += other_pawns;
  }
  EncodeRuns(layout, i, sq, &idx);
  *index = idx;
  return true;
}

}  // namespace syzygy
}  // namespace torvex
