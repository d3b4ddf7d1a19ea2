#include "neural/encoder.h"

#include <algorithm>
#include <bit>

#include "chess/board.h"
#include "chess/position.h"
#include "utils/exception.h"

namespace torvex {
namespace {

constexpr uint64_t kPawnRanks = Board::kPawnRanks;
// Added to a pawn set, these move a pawn of file 0 back over its double
// step (wrapping 64-bit addition; shift left by the file for other files):
// ours from rank 4 to rank 2, theirs from rank 5 to rank 7.
constexpr uint64_t kUndoOurDoubleStep = 0xFFFFFFFFFF000100ULL;
constexpr uint64_t kUndoTheirDoubleStep = 0x0000FFFF00000000ULL;

// Auxiliary plane numbers.
constexpr int kOurQueenSidePlane = 104;
constexpr int kOurKingSidePlane = 105;
constexpr int kTheirQueenSidePlane = 106;
constexpr int kTheirKingSidePlane = 107;
constexpr int kBlackToMovePlane = 108;
constexpr int kRule50Plane = 109;
constexpr int kConstantPlane = 111;

void EncodeAuxiliary(const Position& current, PlaneList* planes) {
  const Board& board = current.board;
  if (board.we_can_castle_queenside()) (*planes)[kOurQueenSidePlane].Fill(1);
  if (board.we_can_castle_kingside()) (*planes)[kOurKingSidePlane].Fill(1);
  if (board.they_can_castle_queenside()) {
    (*planes)[kTheirQueenSidePlane].Fill(1);
  }
  if (board.they_can_castle_kingside()) {
    (*planes)[kTheirKingSidePlane].Fill(1);
  }
  if (board.black_to_move) (*planes)[kBlackToMovePlane].Fill(1);
  (*planes)[kRule50Plane].Fill(static_cast<float>(current.rule50_ply));
  (*planes)[kConstantPlane].Fill(1);
}

// Writes the six piece sets of one side into planes[0..5].
void EncodeSide(const Board& board, uint64_t side, Square king,
                InputPlane* planes) {
  const uint64_t pawns = board.pawns.as_int() & kPawnRanks;
  const uint64_t rooks = board.rook_movers.as_int();
  const uint64_t bishops = board.bishop_movers.as_int();
  const uint64_t king_bit = uint64_t{1} << king;
  planes[0].mask = side & pawns;
  planes[1].mask = side & ~pawns & ~king_bit & ~rooks & ~bishops;
  planes[2].mask = side & bishops & ~rooks;
  planes[3].mask = side & rooks & ~bishops;
  planes[4].mask = side & rooks & bishops;
  planes[5].mask = king_bit;
}

// Puts back the pawn that made the double step marked on `board` (only the
// lowest marker counts), for a slot synthesised from the oldest position.
void UndoDoubleStep(const Board& board, InputPlane* slot) {
  const uint64_t markers = board.pawns.as_int() & ~kPawnRanks;
  if (markers == 0) return;
  const int square = std::countr_zero(markers);
  if (square < 8) {
    slot[0].mask += kUndoOurDoubleStep << square;
  } else {
    slot[6].mask += kUndoTheirDoubleStep << (square - 56);
  }
}

void EncodeSlot(const Position& position, bool flip, bool synthesized,
                InputPlane* slot) {
  const Board& board = flip ? position.mirrored_board : position.board;
  EncodeSide(board, board.ours.as_int(), board.our_king, slot);
  EncodeSide(board, board.theirs.as_int(), board.their_king, slot + 6);
  if (position.repetitions >= 1) slot[12].Fill(1);
  if (synthesized) UndoDoubleStep(board, slot);
}

}  // namespace

HistoryFillMode ParseHistoryFillMode(const std::string& text) {
  if (text == "fen_only") return HistoryFillMode::kFenOnly;
  if (text == "always") return HistoryFillMode::kAlways;
  return HistoryFillMode::kNo;
}

PlaneList EncodePosition(const GameHistory& history, HistoryFillMode fill) {
  if (history.Size() == 0) {
    throw Exception("Cannot encode an empty game history");
  }
  PlaneList planes(kInputPlanes);
  EncodeAuxiliary(history.Last(), &planes);

  const Position& oldest = history[0];
  const bool synthesize = fill == HistoryFillMode::kAlways ||
                          (fill == HistoryFillMode::kFenOnly &&
                           !(oldest.board == Board::Startpos()));
  int n = history.Size() - 1;
  bool flip = false;
  for (int slot = 0; slot < kEncodedHistory; ++slot) {
    if (n < 0 && !synthesize) break;
    EncodeSlot(history[std::max(n, 0)], flip, n < 0,
               &planes[slot * kPlanesPerSlot]);
    // Orientation changes only between real positions, so synthesised
    // slots repeat the oldest position as the last real slot showed it.
    if (n > 0) flip = !flip;
    --n;
  }
  return planes;
}

}  // namespace torvex
