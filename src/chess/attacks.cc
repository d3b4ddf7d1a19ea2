/*
 * Builds the attack tables that the inline lookups in the header read. Knight, king and pawn sets
 * are computed at compile time from step lists. Rook and bishop sets are found by walking rays at
 * run time and stored in two shared arrays, where a masked occupancy times the square's
 * multiplier, shifted right, gives the slot. The same run fills gBetween and gLine.
 * InitializeSliderAttacks starts all of this under a once flag, and the slider and line tables
 * hold no usable data until it has finished.
 */
#include "chess/attacks.h"

#include <cstring>
#include <mutex>

#include "chess/board.h"
#include "utils/exception.h"

namespace torvex {

namespace {

// Rank and file are tested separately so that a step past the h-file is dropped instead of
// wrapping to the next rank.
constexpr bool OnBoard(int rank, int file) {
  return rank >= 0 && rank < 8 && file >= 0 && file < 8;
}

// Attack set of a stepping piece with the given (rank, file) offsets.
template <size_t N>
constexpr std::array<Bitboard, 64> StepAttacks(const int (&steps)[N][2]) {
  std::array<Bitboard, 64> table{};
  for (int s = 0; s < 64; ++s) {
    for (const auto& step : steps) {
      const int r = RankOf(s) + step[0];
      const int f = FileOf(s) + step[1];
      // For a knight on a1 (square 0) only steps (1, 2) and (2, 1) stay on the board, giving c2
      // (10) and b3 (17).
      if (OnBoard(r, f)) table[s].set(MakeSquare(r, f));
    }
  }
  return table;
}

constexpr int kKnightSteps[8][2] = {{-2, -1}, {-2, 1}, {-1, -2}, {-1, 2},
                                    {1, -2},  {1, 2},  {2, -1},  {2, 1}};
// In the king's step order; ascending in square offset.
constexpr int kKingSteps[8][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1},
                                  {0, 1},   {1, -1}, {1, 0},  {1, 1}};
constexpr int kPawnSteps[2][2] = {{1, -1}, {1, 1}};

constexpr std::array<Bitboard, 64> PawnAttackTable() {
  std::array<Bitboard, 64> table = StepAttacks(kPawnSteps);
  // Pawns never attack from rank 7 (they promote) or rank 8.
  for (int s = 48; s < 64; ++s) table[s] = 0;
  return table;
}

// (rank change, file change).
constexpr int kRookDirections[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
constexpr int kBishopDirections[4][2] = {{1, 1}, {-1, 1}, {1, -1}, {-1, -1}};

// One multiplier per square, usable only with the masks RelevantMask produces. BuildSliderTable
// tests each of them and throws on a bad one; the build also runs during static initialisation,
// where an uncaught exception ends the program through std::terminate.
constexpr uint64_t kRookMultipliers[64] = {
    0x88000102088c001ULL,  0x10c0200040001000ULL, 0x83001041000b2000ULL,
    0x180100180080004ULL,  0x280022800140080ULL,  0x850004000822a100ULL,
    0x40008021020a421ULL,  0x2480044880002100ULL, 0x31802240008000ULL,
    0x2480802000400080ULL, 0x4012004022001080ULL, 0x202004200100821ULL,
    0x202002012000408ULL,  0x4806002810220004ULL, 0x3004002124085002ULL,
    0x12000100804422ULL,   0x1000208000804000ULL, 0x2000828020034010ULL,
    0x30410011002004ULL,   0x8008010100201000ULL, 0x4008010005008910ULL,
    0x2011010002040008ULL, 0x40002813008ULL,      0x8020000841267ULL,
    0x2000400080008020ULL, 0x10004040002002ULL,   0xe0c0100080200080ULL,
    0x408008480100108ULL,  0x4004080080800400ULL, 0x2000020080800400ULL,
    0x404010a400210208ULL, 0x921051200008964ULL,  0x400020800081ULL,
    0x8080200080804000ULL, 0x200088801000ULL,     0x2120100021000900ULL,
    0x20040080800800ULL,   0x4000800200800400ULL, 0x44614804001210ULL,
    0x28004082000401ULL,   0x640a748040028001ULL, 0x840004081050022ULL,
    0x8090040800a0a000ULL, 0x100100021010008ULL,  0x20004100a0020ULL,
    0x2012044010080120ULL, 0x100011082040028ULL,  0x1406008420420001ULL,
    0x41298010400180ULL,   0x8040002000500040ULL, 0x12001044802200ULL,
    0x100080080080ULL,     0x8400080004008080ULL, 0x2000400028080ULL,
    0x8016002184280200ULL, 0x2080408100540a00ULL, 0x1c84c35102002082ULL,
    0x1014002608013ULL,    0x60102000084101ULL,   0x21001000062009ULL,
    0x44a2000990042002ULL, 0x1002000401100802ULL, 0x208110020804ULL,
    0x500040020408102ULL,
};

constexpr uint64_t kBishopMultipliers[64] = {
    0x8201802242020ULL,    0x21040424806220ULL,   0x4006360602013080ULL,
    0x802424248002092bULL, 0x140c504028126040ULL, 0x80890b4840508048ULL,
    0x202cc1088082000ULL,  0x40a108090082000ULL,  0x2000084810008208ULL,
    0x1005002b0890201ULL,  0x404008a05a0ULL,      0x4600110412820000ULL,
    0x110011040820040ULL,  0x402010402400428ULL,  0x680088808084480ULL,
    0x800810400848418ULL,  0x8010824002020410ULL, 0x50000404480040ULL,
    0x2010468808002420ULL, 0x1114200202020000ULL, 0x84000202a210a0ULL,
    0x2200801240504008ULL, 0x421000064102400ULL,  0x2000508420200ULL,
    0x210404810644d04ULL,  0x2b02d02820010200ULL, 0x80009202500c0011ULL,
    0x108080020202020ULL,  0x5001004453004010ULL, 0x2122002009000ULL,
    0x4012004002180204ULL, 0x1044001040080ULL,    0x1901020410404ULL,
    0x8204012001442400ULL, 0x4001040200404084ULL, 0x1a8080800860a00ULL,
    0x10400080203a0021ULL, 0xa430010108021000ULL, 0x14409080c0110ULL,
    0x5601411200002200ULL, 0x248011008319010ULL,  0x1001009014809100ULL,
    0x2001041082101004ULL, 0x1200d4200802810ULL,  0xa0120c000484ULL,
    0x4081010112002900ULL, 0x5448080080801423ULL, 0x84010411000023ULL,
    0x9002028228c19218ULL, 0x9010121208000ULL,    0x4008900411010a8ULL,
    0x4020882000ULL,       0x100441082020410ULL,  0x40910010800ULL,
    0x8088481000821048ULL, 0x4040c524205a1ULL,    0x2c0420804010400ULL,
    0x400082104100490ULL,  0x80080010cb082100ULL, 0x28022004420880ULL,
    0x124000a00410440cULL, 0x40002164040820ULL,   0x210240430047100ULL,
    0x204200404108015ULL,
};

// The sum over all squares of 2 to the number of mask squares. For rooks that is 4 corners of
// 4096, 24 other edge squares of 2048 and 36 inner squares of 1024, together 102400.
constexpr int kRookTableSize = 102400;
constexpr int kBishopTableSize = 5248;
constinit Bitboard gRookTable[kRookTableSize];
constinit Bitboard gBishopTable[kBishopTableSize];

// Mask squares: every square reached from s except the last one before the
// edge in each direction.
Bitboard RelevantMask(Square s, const int (&dirs)[4][2]) {
  Bitboard mask;
  for (const auto& d : dirs) {
    int r = RankOf(s) + d[0];
    int f = FileOf(s) + d[1];
    // Tests the square after (r, f), so the last square of a ray stays out of the mask. A piece
    // there cannot change the attack set, since the ray ends there anyway. A rook on a1 gets b1 to
    // g1 and a2 to a7, 12 squares.
    while (OnBoard(r + d[0], f + d[1])) {
      mask.set(MakeSquare(r, f));
      r += d[0];
      f += d[1];
    }
  }
  return mask;
}

// Squares stepped over from s up to and including the first occupied one.
Bitboard SlowSliderAttacks(Square s, Bitboard occupied,
                           const int (&dirs)[4][2]) {
  Bitboard attacks;
  for (const auto& d : dirs) {
    int r = RankOf(s) + d[0];
    int f = FileOf(s) + d[1];
    while (OnBoard(r, f)) {
      const Square t = MakeSquare(r, f);
      attacks.set(t);
      // The break comes after the set, so the blocker itself counts as attacked, whichever side it
      // belongs to.
      if (occupied.get(t)) break;
      r += d[0];
      f += d[1];
    }
  }
  return attacks;
}

// Gives each square a block of 1 << n slots, n being its number of mask squares, packed one after
// another in table. Each possible occupancy of the mask is then run through the same index formula
// as SliderAttacks, and its ray-walked result is stored there. The two formulas must stay
// identical.
void BuildSliderTable(const int (&dirs)[4][2], const uint64_t* multipliers,
                      Bitboard* table, int table_size, MagicEntry* entries) {
  int offset = 0;
  for (int s = 0; s < 64; ++s) {
    MagicEntry& e = entries[s];
    e.mask = RelevantMask(s, dirs);
    const int n = e.mask.count();
    // Keeps the top n bits of the product as the index. With 12 mask squares the shift is 52 and
    // the index runs from 0 to 4095, which fits the block exactly.
    e.shift = static_cast<uint8_t>(64 - n);
    e.magic = multipliers[s];
    // Checked before the block is touched, so nothing is written past the end of the table.
    if (offset + (1 << n) > table_size)
      throw Exception("Invalid magic number!");
    Bitboard* block = table + offset;
    e.attacks = block;
    // An empty slot means "not yet used" below, so the block must start out zeroed, even if an
    // earlier build stopped halfway with an exception.
    std::memset(static_cast<void*>(block), 0, sizeof(Bitboard) << n);
    for (int i = 0; i < (1 << n); ++i) {
      // The occupancy made of the mask squares picked by the bits of i.
      Bitboard occupied;
      int k = 0;
      for (Square m : e.mask) {
        // With i = 5 (binary 101) the first and third mask squares are occupied.
        if ((i >> k++) & 1) occupied.set(m);
      }
      const Bitboard attacks = SlowSliderAttacks(s, occupied, dirs);
      Bitboard& slot = block[(occupied.as_int() * e.magic) >> e.shift];
      // A slider attacks at least one neighbouring square from anywhere, so a filled slot is never
      // empty. Two occupancies may share a slot if their attacks are equal; differing attacks
      // would make lookups wrong, hence the throw.
      if (!slot.empty() && slot != attacks) {
        throw Exception("Invalid magic number!");
      }
      slot = attacks;
    }
    offset += 1 << n;
  }
}

// Walks the eight rays from each square a. Pairs that share no line, and a paired with itself,
// keep the empty sets written first.
void BuildLines() {
  constexpr int kAllDirections[8][2] = {{1, 0}, {-1, 0}, {0, 1},  {0, -1},
                                        {1, 1}, {-1, 1}, {1, -1}, {-1, -1}};
  for (int a = 0; a < 64; ++a) {
    for (int b = 0; b < 64; ++b) {
      gBetween[a][b] = 0;
      gLine[a][b] = 0;
    }
    for (const auto& d : kAllDirections) {
      // The ray from a in direction d, and back through a.
      Bitboard ray;
      int r = RankOf(a) + d[0];
      int f = FileOf(a) + d[1];
      Bitboard between;
      for (; OnBoard(r, f); r += d[0], f += d[1]) {
        const Square b = MakeSquare(r, f);
        // Stored before b is added, so b itself is left out: from a1 to d4 the set is b2 and c3,
        // and for adjacent squares it is empty.
        gBetween[a][b] = between;
        between.set(b);
        ray.set(b);
      }
      Bitboard back;
      for (r = RankOf(a) - d[0], f = FileOf(a) - d[1]; OnBoard(r, f);
           r -= d[0], f -= d[1]) {
        back.set(MakeSquare(r, f));
      }
      const Bitboard line = ray | back | SquareBit(a);
      // Only the squares ahead of a are filled here; those behind it get the same line when the
      // opposite direction is walked. For b2 and c3 the line is the whole diagonal from a1 to h8.
      for (Square b : ray) gLine[a][b] = line;
    }
  }
}

}  // namespace

// These three are compile-time constants, so they can be read without calling
// InitializeSliderAttacks.
constinit const std::array<Bitboard, 64> kKnightAttacks = StepAttacks(kKnightSteps);
constinit const std::array<Bitboard, 64> kKingAttacks = StepAttacks(kKingSteps);
constinit const std::array<Bitboard, 64> kPawnAttacks = PawnAttackTable();

constinit Bitboard gBetween[64][64];
constinit Bitboard gLine[64][64];
constinit MagicEntry gRookMagics[64];
constinit MagicEntry gBishopMagics[64];

void InitializeSliderAttacks() {
  // Built once: later calls neither rebuild nor race with readers.
  static std::once_flag once;
  // Concurrent callers wait here until the running build is done. If the build throws, the flag
  // stays unset, the exception reaches the caller and the next call builds again.
  std::call_once(once, [] {
    BuildSliderTable(kRookDirections, kRookMultipliers, gRookTable,
                     kRookTableSize, gRookMagics);
    BuildSliderTable(kBishopDirections, kBishopMultipliers, gBishopTable,
                     kBishopTableSize, gBishopMagics);
    BuildLines();
  });
}

namespace {
// Also built during static initialisation, so that a board read before the
// entry point's call (a static in another file, a test without the call)
// does not meet empty tables.
[[maybe_unused]] const bool kBuiltAtStartup = (InitializeSliderAttacks(), true);
}  // namespace

}  // namespace torvex
