// FEN reading and writing for Board.
#include <charconv>
#include <new>
#include <sstream>
#include <vector>

#include "chess/board.h"
#include "utils/exception.h"

namespace torvex {

namespace {

[[noreturn]] void BadFen(const std::string& fen) {
  throw Exception("Bad fen string: " + fen);
}

// Far beyond any real game, yet small enough that the ply count derived
// from the move number (2 * m) and a rule-50 count grown by every ply of a
// game or a search stay far from the int range.
constexpr int kMaxFenCounter = 1000000;

// A whole token as an int in 0..kMaxFenCounter, or -1.
int ReadCounter(const std::string& token) {
  int value = -1;
  const char* end = token.data() + token.size();
  const auto [ptr, ec] = std::from_chars(token.data(), end, value);
  if (ec != std::errc() || ptr != end || value < 0 || value > kMaxFenCounter) {
    return -1;
  }
  return value;
}

// Places one piece letter on square s of a white-oriented board; false for
// an unknown letter.
bool PlacePiece(Board* b, char c, Square s) {
  const bool white = c >= 'A' && c <= 'Z';
  switch (white ? c : static_cast<char>(c - 'a' + 'A')) {
    case 'K':
      (white ? b->our_king : b->their_king) = s;
      break;
    case 'Q':
      b->rook_movers.set(s);
      b->bishop_movers.set(s);
      break;
    case 'R':
      b->rook_movers.set(s);
      break;
    case 'B':
      b->bishop_movers.set(s);
      break;
    case 'P':
      b->pawns.set(s);
      break;
    case 'N':
      break;
    default:
      return false;
  }
  (white ? b->ours : b->theirs).set(s);
  return true;
}

// Reads the placement field; every rank must hold exactly eight squares.
void ReadPlacement(Board* b, const std::string& placement,
                   const std::string& fen) {
  int rank = 7;
  int file = 0;
  int white_kings = 0;
  int black_kings = 0;
  for (char c : placement) {
    if (c == '/') {
      if (file != 8 || rank == 0) BadFen(fen);
      --rank;
      file = 0;
    } else if (c >= '0' && c <= '9') {
      file += c - '0';
      if (file > 8) BadFen(fen);
    } else {
      if (file >= 8) BadFen(fen);
      const Square s = MakeSquare(rank, file);
      if (b->Occupied().get(s) || !PlacePiece(b, c, s)) BadFen(fen);
      white_kings += c == 'K';
      black_kings += c == 'k';
      ++file;
    }
  }
  if (rank != 0 || file != 8) BadFen(fen);
  // The board has room for exactly one king per side and no pawns on the
  // first and last ranks (those bits mark en-passant captures).
  if (white_kings != 1 || black_kings != 1) BadFen(fen);
  if (b->pawns - Bitboard(Board::kPawnRanks)) BadFen(fen);
  // At most the sixteen men of a side, eight of them pawns: this also bounds
  // the number of legal moves (kMaxLegalMoves).
  for (const Bitboard side : {b->ours, b->theirs}) {
    if (side.count() > 16 || (side & b->pawns).count() > 8) BadFen(fen);
  }
}

void ReadCastling(Board* b, const std::string& castling,
                  const std::string& fen) {
  if (castling == "-") return;
  for (char c : castling) {
    switch (c) {
      case 'K':
        b->castling_rights |= Board::kWeKingSide;
        break;
      case 'Q':
        b->castling_rights |= Board::kWeQueenSide;
        break;
      case 'k':
        b->castling_rights |= Board::kTheyKingSide;
        break;
      case 'q':
        b->castling_rights |= Board::kTheyQueenSide;
        break;
      default:
        BadFen(fen);
    }
  }
  // Castling always moves the king from e1/e8 and a rook from a/h: a right
  // without those pieces in place could only create phantom rooks.
  const Bitboard white_rooks = b->Rooks() & b->ours;
  const Bitboard black_rooks = b->Rooks() & b->theirs;
  const bool white_king_home = b->our_king == 4;
  const bool black_king_home = b->their_king == 60;
  if (!white_king_home || !white_rooks.get(7)) {
    b->castling_rights &= ~Board::kWeKingSide;
  }
  if (!white_king_home || !white_rooks.get(0)) {
    b->castling_rights &= ~Board::kWeQueenSide;
  }
  if (!black_king_home || !black_rooks.get(63)) {
    b->castling_rights &= ~Board::kTheyKingSide;
  }
  if (!black_king_home || !black_rooks.get(56)) {
    b->castling_rights &= ~Board::kTheyQueenSide;
  }
}

// Sets the en-passant marker on a white-oriented board. The square must
// be behind a pawn of the side that just moved, with the two squares it
// crossed empty.
void ReadEnPassant(Board* b, const std::string& square, bool black_to_move,
                   const std::string& fen) {
  if (square == "-") return;
  // A square whose rank digit is not 3 or 6 (9 included) names the wrong
  // rank; anything else that is not a square is plainly malformed.
  if (square.size() == 2 && square[1] >= '0' && square[1] <= '9' &&
      square[1] != '3' && square[1] != '6') {
    throw Exception("Bad fen string: " + fen + " wrong en passant rank");
  }
  if (square.size() != 2 || square[0] < 'a' || square[0] > 'h' ||
      (square[1] != '3' && square[1] != '6')) {
    BadFen(fen);
  }
  const int file = square[0] - 'a';
  const int rank = square[1] - '1';
  // White just moved for rank 3, black for rank 6.
  const bool white_moved = rank == 2;
  if (white_moved != black_to_move) BadFen(fen);
  const int dir = white_moved ? 1 : -1;
  const Square pawn = MakeSquare(rank + dir, file);
  const Bitboard movers = white_moved ? b->ours : b->theirs;
  if (!(b->Pawns() & movers).get(pawn) ||
      b->Occupied().get(MakeSquare(rank, file)) ||
      b->Occupied().get(MakeSquare(rank - dir, file))) {
    BadFen(fen);
  }
  b->pawns.set(white_moved ? MakeSquare(0, file) : MakeSquare(7, file));
}

char PieceLetter(const Board& w, Square s) {
  const Bitboard p = SquareBit(s);
  char c = 'n';
  if (s == w.our_king || s == w.their_king) {
    c = 'k';
  } else if (w.Queens() & p) {
    c = 'q';
  } else if (w.rook_movers & p) {
    c = 'r';
  } else if (w.bishop_movers & p) {
    c = 'b';
  } else if (w.Pawns() & p) {
    c = 'p';
  }
  return w.ours.get(s) ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

void Board::LoadFen(const std::string& fen, int* rule50_ply, int* full_moves) {
  // Reading a board is the usual first use of the tables; a no-op once built.
  InitializeSliderAttacks();
  *this = Board();
  std::istringstream fields(fen);
  std::string placement, side, castling, en_passant, rule50, moves;
  if (!(fields >> placement >> side >> castling >> en_passant >> rule50 >>
        moves)) {
    // A stream swallows a failed allocation and only sets badbit: that is
    // a lack of memory, not a malformed FEN.
    if (fields.bad()) throw std::bad_alloc();
    BadFen(fen);
  }
  const int rule50_value = ReadCounter(rule50);
  const int moves_value = ReadCounter(moves);
  if (rule50_value < 0 || moves_value < 0) BadFen(fen);
  const bool black = side == "b" || side == "B";

  ReadPlacement(this, placement, fen);
  ReadCastling(this, castling, fen);
  ReadEnPassant(this, en_passant, black, fen);
  if (black) Flip();
  // The side that just moved may not be in check: its king could be taken.
  Board opponent_view = *this;
  opponent_view.Flip();
  if (opponent_view.IsUnderCheck()) BadFen(fen);

  if (rule50_ply) *rule50_ply = rule50_value;
  if (full_moves) *full_moves = moves_value;
}

Board Board::FromFen(const std::string& fen) {
  Board board;
  board.LoadFen(fen);
  return board;
}

const Board& Board::Startpos() {
  static const Board kStartpos = FromFen(kStartposFen);
  return kStartpos;
}

std::string Board::Fen(int rule50_ply, int full_moves) const {
  Board w = *this;
  if (w.black_to_move) w.Flip();
  std::string out;
  for (int rank = 7; rank >= 0; --rank) {
    int empty = 0;
    for (int file = 0; file < 8; ++file) {
      const Square s = MakeSquare(rank, file);
      if (!w.Occupied().get(s)) {
        ++empty;
        continue;
      }
      if (empty) out += static_cast<char>('0' + empty);
      empty = 0;
      out += PieceLetter(w, s);
    }
    if (empty) out += static_cast<char>('0' + empty);
    if (rank) out += '/';
  }
  out += black_to_move ? " b " : " w ";
  std::string castling;
  if (w.castling_rights & kWeKingSide) castling += 'K';
  if (w.castling_rights & kWeQueenSide) castling += 'Q';
  if (w.castling_rights & kTheyKingSide) castling += 'k';
  if (w.castling_rights & kTheyQueenSide) castling += 'q';
  out += castling.empty() ? "-" : castling;
  out += ' ';
  const Bitboard markers = w.EnPassantMarkers();
  if (markers) {
    // Rank 1 markers (black to move) stand for rank 3, rank 8 for rank 6.
    const Square m = markers.lowest();
    out += SquareText(m < 8 ? MakeSquare(2, m) : MakeSquare(5, FileOf(m)));
  } else {
    out += '-';
  }
  out += ' ' + std::to_string(rule50_ply) + ' ' + std::to_string(full_moves);
  return out;
}

}  // namespace torvex
