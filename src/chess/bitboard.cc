/*
 * Converts moves between three forms: the packed Move, coordinate text such as "e7e8q", and the
 * index used for the network. Two tables built at compile time serve the index: kMoveTable lists
 * the moves in index order, and kReverseTable, derived from it, maps a packed move back to its
 * index. Moves are held from the mover's side, so ParseMove mirrors the ranks for black, while
 * Text prints the squares as they are stored.
 */
#include "chess/bitboard.h"

#include "utils/exception.h"

namespace torvex {

// Square 28 has rank 3 and file 4, counted from 0, and gives "e4".
std::string SquareText(Square s) {
  return {static_cast<char>('a' + FileOf(s)),
          static_cast<char>('1' + RankOf(s))};
}

std::string Move::Text() const {
  std::string text = SquareText(from()) + SquareText(to());
  switch (promotion()) {
    case Promotion::kNone:
      return text;
    case Promotion::kQueen:
      return text + 'q';
    case Promotion::kRook:
      return text + 'r';
    case Promotion::kBishop:
      return text + 'b';
    case Promotion::kKnight:
      return text + 'n';
  }
  return "Error!";
}

std::string Text(Move m) { return m.Text(); }

namespace {

// Reads "e4"-style text at text[pos]; returns -1 for characters outside
// a..h / 1..8.
int ReadSquare(const std::string& text, size_t pos, bool black) {
  // Reads two characters without a length check; ParseMove has verified the size before calling.
  const char file = text[pos];
  const char rank = text[pos + 1];
  if (file < 'a' || file > 'h' || rank < '1' || rank > '8') return -1;
  // Black's ranks are mirrored and files kept: e7 becomes e2, so "e7e5" is held as e2e4.
  const int r = black ? '8' - rank : rank - '1';
  return MakeSquare(r, file - 'a');
}

}  // namespace

Move ParseMove(const std::string& text, bool black) {
  if (text.size() != 4 && text.size() != 5) {
    throw Exception("Bad move: " + text);
  }
  // Only the form of the text is checked, not whether the move is possible: "e2e2" parses.
  const int from = ReadSquare(text, 0, black);
  const int to = ReadSquare(text, 2, black);
  if (from < 0 || to < 0) throw Exception("Bad move: " + text);
  Promotion promotion = Promotion::kNone;
  if (text.size() == 5) {
    switch (text[4]) {
      case 'q':
      case 'Q':
        promotion = Promotion::kQueen;
        break;
      case 'r':
      case 'R':
        promotion = Promotion::kRook;
        break;
      case 'b':
      case 'B':
        promotion = Promotion::kBishop;
        break;
      case 'n':
      case 'N':
        promotion = Promotion::kKnight;
        break;
      default:
        throw Exception("Bad move: " + text);
    }
  }
  return Move(static_cast<Square>(from), static_cast<Square>(to), promotion);
}

// ------------------------------------------------------ Network move index

namespace {

// Looks at geometry alone. Queen lines and knight jumps together also cover the king, rook, bishop
// and pawn moves.
constexpr bool IsTableMove(int from, int to) {
  if (from == to) return false;
  const int dr = RankOf(to) - RankOf(from);
  const int df = FileOf(to) - FileOf(from);
  const int adr = dr < 0 ? -dr : dr;
  const int adf = df < 0 ? -df : df;
  if (dr == 0 || df == 0 || adr == adf) return true;        // Queen lines.
  return (adr == 1 && adf == 2) || (adr == 2 && adf == 1);  // Knight jumps.
}

// The loop order defines the numbering, so reordering anything here renumbers the moves. There are
// 1792 plain moves, then 66 promotions: 22 from-to pairs with three pieces each.
constexpr std::array<Move, kNumMoveIndices> BuildMoveIndexTable() {
  std::array<Move, kNumMoveIndices> table{};
  int n = 0;
  for (int from = 0; from < 64; ++from) {
    for (int to = 0; to < 64; ++to) {
      if (IsTableMove(from, to)) {
        table[n++] = Move(static_cast<Square>(from), static_cast<Square>(to));
      }
    }
  }
  // Knight is left out because a knight promotion shares the index of the plain move between the
  // same squares; PackMove relies on this.
  constexpr Promotion kTablePromotions[] = {Promotion::kQueen, Promotion::kRook,
                                            Promotion::kBishop};
  for (int file = 0; file < 8; ++file) {
    const int from = MakeSquare(6, file);
    for (int to_file = file - 1; to_file <= file + 1; ++to_file) {
      if (to_file < 0 || to_file > 7) continue;
      for (Promotion p : kTablePromotions) {
        table[n++] = Move(static_cast<Square>(from), MakeSquare(7, to_file), p);
      }
    }
  }
  // n == kNumMoveIndices is checked by the static_assert below.
  if (n != kNumMoveIndices) table[0] = Move(0xffff);
  return table;
}

constexpr std::array<Move, kNumMoveIndices> kMoveTable = BuildMoveIndexTable();
// Also fails when the count is off, since BuildMoveIndexTable then overwrites entry 0.
static_assert(kMoveTable[0] == Move(0, 1));
static_assert(kMoveTable[kNumMoveIndices - 1] ==
              Move(MakeSquare(6, 7), MakeSquare(7, 7), Promotion::kBishop));

// Packed value ((q * 64) + from) * 64 + to, q = promotion with knight as none.
constexpr int PackMove(Move m) {
  // A knight promotion e7e8 (52 to 60) packs to 52 * 64 + 60 = 3388, the same as e7e8 without a
  // promotion.
  int q = static_cast<int>(m.promotion());
  if (q == static_cast<int>(Promotion::kKnight)) q = 0;
  return (q & 3) << 12 | (m.raw() & 0x0fff);
}

// Slots for moves outside the table stay 0, which is also the index of a1b1, so 0 does not signal
// "not found".
constexpr std::array<uint16_t, 16384> BuildReverseTable() {
  std::array<uint16_t, 16384> reverse{};
  for (int i = 0; i < kNumMoveIndices; ++i) {
    reverse[PackMove(kMoveTable[i])] = static_cast<uint16_t>(i);
  }
  return reverse;
}

constexpr std::array<uint16_t, 16384> kReverseTable = BuildReverseTable();
constexpr uint16_t kKingSideCastleIndex =
    kReverseTable[PackMove(Move(MakeSquare(0, 4), MakeSquare(0, 7)))];
constexpr uint16_t kQueenSideCastleIndex =
    kReverseTable[PackMove(Move(MakeSquare(0, 4), MakeSquare(0, 0)))];

}  // namespace

const std::array<Move, kNumMoveIndices>& MoveIndexTable() { return kMoveTable; }

// The index must lie in 0 to kNumMoveIndices - 1. A knight promotion comes back as a move with no
// promotion set.
Move MoveFromNetworkIndex(int index) { return kMoveTable[index]; }

uint16_t NetworkIndex(Move m) {
  if (m.is_castling()) {
    // Only the direction from king to rook counts, so castling from a file other than e gets the
    // same two indices, those of e1h1 and e1a1.
    return FileOf(m.from()) < FileOf(m.to()) ? kKingSideCastleIndex
                                             : kQueenSideCastleIndex;
  }
  // Promotion values 5..7 do not occur; masking keeps the lookup in range.
  return kReverseTable[PackMove(m)];
}

// The qualified name is needed: plain NetworkIndex would find this member instead of the free
// function.
uint16_t Move::NetworkIndex() const { return torvex::NetworkIndex(*this); }

}  // namespace torvex
