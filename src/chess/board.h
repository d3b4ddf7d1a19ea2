// The chess board, always seen from the side to move: "ours" is the side to
// move and plays up the board (rank 1 toward rank 8) whatever its colour;
// black_to_move records that the real side to move is black and everything
// is flipped top to bottom. Playing a move is DoMove followed by Flip, so the
// next mover again sees itself at the bottom.
//
// The slider-attack tables are built by InitializeSliderAttacks() before any
// board is used; afterwards they are only read (from any thread).
#pragma once

#include <cstdint>
#include <string>

#include "chess/bitboard.h"

namespace torvex {

// Builds the magic-multiplication attack tables for rooks and bishops.
// Throws Exception("Invalid magic number!") if a multiplier collides (never
// with the built-in ones). The tables are built only once (also during static
// initialisation); further calls return at once, from any thread.
void InitializeSliderAttacks();

// Room for every legal move of any board LoadFen accepts: at most 15 pieces
// besides the king (27 moves each at most) and the king's 10 (the maximum
// known for a reachable position is 218).
inline constexpr int kMaxLegalMoves = 512;

// Uninitialised room for one generation's moves (GenerateLegalMoves fills
// it), so that hot loops do not clear a kilobyte per call.
class MoveBuffer {
 public:
  MoveBuffer() {}
  Move* data() { return moves_; }
  Move operator[](int i) const { return moves_[i]; }

 private:
  union {
    Move moves_[kMaxLegalMoves];
  };
};

inline constexpr const char* kStartposFen =
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

// A plain, copyable position without move counters. Fields in this order.
struct Board {
  // Castling-right bits.
  static constexpr uint8_t kWeKingSide = 1;
  static constexpr uint8_t kWeQueenSide = 2;
  static constexpr uint8_t kTheyKingSide = 4;
  static constexpr uint8_t kTheyQueenSide = 8;
  // Ranks 2-7: where real pawns stand. Rank 1 / rank 8 bits of `pawns` are
  // en-passant markers.
  static constexpr uint64_t kPawnRanks = 0x00FFFFFFFFFFFF00ULL;

  // Squares of the side to move's pieces (king included).
  Bitboard ours;
  // Squares of the opponent's pieces (king included).
  Bitboard theirs;
  // Rooks and queens of both sides.
  Bitboard rook_movers;
  // Bishops and queens of both sides.
  Bitboard bishop_movers;
  // Pawns of both sides on ranks 2-7, plus the en-passant marker: square
  // 56 + f means that the side to move may capture en passant toward file f.
  Bitboard pawns;
  Square our_king = 0;
  Square their_king = 0;
  // Bit 0: we may castle king side, bit 1: we queen side, bit 2: they king
  // side, bit 3: they queen side.
  uint8_t castling_rights = 0;
  // The board is flipped because black is to move.
  bool black_to_move = false;

  // Reads a FEN. Optionally returns the rule-50 ply count and the full-move
  // number. Throws Exception("Bad fen string: " + fen) for any malformed or
  // unrepresentable FEN (pieces off the board, a rank count other than 8 or a
  // rank not of 8 squares, unknown characters, not exactly one king per side,
  // pawns on the first or last rank, more than 16 pieces or 8 pawns for a
  // side, the side not to move in check (its king could be captured), bad
  // castling field, an en-passant field that is not a square or without the
  // pawn that just moved two steps, missing or non-numeric counters, counters
  // above one million), and Exception("Bad fen string: " + fen + " wrong en
  // passant rank") when the en-passant rank digit is not 3 or 6. Castling
  // rights whose king or rook is not on its home square are dropped. On
  // failure the board is unspecified and must not be used.
  void LoadFen(const std::string& fen, int* rule50_ply = nullptr,
               int* full_moves = nullptr);
  // A board read from a FEN (counters discarded).
  static Board FromFen(const std::string& fen);
  // The start position.
  static const Board& Startpos();

  // All legal moves of the side to move, in the fixed generation order:
  // pieces by ascending square; king steps then castling; rook lines then
  // (queens) bishop lines; pawn push (promotions q, r, b, n), double step,
  // capture toward file - 1 then file + 1; knight jumps; targets ascending.
  MoveList ListLegalMoves() const;
  // The same moves in the same order, written to out (room for
  // kMaxLegalMoves); returns their number.
  int GenerateLegalMoves(Move* out) const;

  // Plays a move of the side to move without flipping. Does not check
  // legality. Returns true when the move captured or moved a pawn (resets the
  // rule-50 count). "e1g1" castles with or without the castling bit.
  bool DoMove(Move m);
  // Turns the board to the other side's view.
  void Flip();

  // Whether the opponent attacks square s in the current occupancy.
  bool IsAttacked(Square s) const;
  // Whether our king is attacked.
  bool IsUnderCheck() const { return IsAttacked(our_king); }
  bool EnoughMaterialToMate() const;
  uint64_t Hash() const;

  // Piece sets of both sides (intersect with ours / theirs for one side).
  Bitboard Occupied() const { return ours | theirs; }
  Bitboard Pawns() const { return pawns & Bitboard(kPawnRanks); }
  Bitboard Queens() const { return rook_movers & bishop_movers; }
  Bitboard Rooks() const { return rook_movers - bishop_movers; }
  Bitboard Bishops() const { return bishop_movers - rook_movers; }
  Bitboard Kings() const { return SquareBit(our_king) | SquareBit(their_king); }
  Bitboard Knights() const {
    return Occupied() - rook_movers - bishop_movers - Pawns() - Kings();
  }
  // The en-passant markers (ranks 1 and 8 of pawns).
  Bitboard EnPassantMarkers() const { return pawns - Bitboard(kPawnRanks); }

  bool we_can_castle_kingside() const { return castling_rights & kWeKingSide; }
  bool we_can_castle_queenside() const {
    return castling_rights & kWeQueenSide;
  }
  bool they_can_castle_kingside() const {
    return castling_rights & kTheyKingSide;
  }
  bool they_can_castle_queenside() const {
    return castling_rights & kTheyQueenSide;
  }

  // Placement, side, castling and en-passant fields of the FEN, in absolute
  // coordinates, followed by the given counters.
  std::string Fen(int rule50_ply = 0, int full_moves = 1) const;

  // Equal when all nine fields are equal.
  bool operator==(const Board&) const = default;
};

}  // namespace torvex
