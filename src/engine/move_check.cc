#include "engine/move_check.h"

#include "utils/exception.h"

namespace torvex {
namespace {

// Whether `typed` is the king-takes-rook form of the generated castling move
// `legal`: same king square, the rook's home square as target.
bool IsRookFormOfCastling(Move legal, Move typed) {
  if (!legal.is_castling() || typed.from() != legal.from()) return false;
  const Square rook = MakeSquare(0, legal.to() > legal.from() ? 7 : 0);
  return typed.to() == rook && typed.promotion() == Promotion::kNone;
}

}  // namespace

Move FindLegalMove(const Board& board, Move typed) {
  for (Move legal : board.ListLegalMoves()) {
    if (legal.SameIgnoringCastling(typed) ||
        IsRookFormOfCastling(legal, typed)) {
      return legal;
    }
  }
  return Move();
}

namespace {

// Plays the checked moves of a game from `fen` on `board`; appends them to
// `checked` in absolute coordinates.
void PlayGameMoves(const std::string& fen,
                   const std::vector<std::string>& moves, Board* board,
                   std::vector<Move>* checked) {
  board->LoadFen(fen);
  checked->reserve(moves.size());
  for (const std::string& text : moves) {
    const Move legal =
        FindLegalMove(*board, ParseMove(text, board->black_to_move));
    if (legal.is_null()) throw Exception("Illegal move: " + text);
    checked->push_back(board->black_to_move ? Flip(legal) : legal);
    board->DoMove(legal);
    board->Flip();
  }
}

}  // namespace

std::vector<Move> CheckGameMoves(const std::string& fen,
                                 const std::vector<std::string>& moves) {
  Board board;
  std::vector<Move> checked;
  PlayGameMoves(fen, moves, &board, &checked);
  return checked;
}

Move FirstLegalMoveAfter(const std::string& fen,
                         const std::vector<std::string>& moves) {
  Board board;
  std::vector<Move> checked;
  PlayGameMoves(fen, moves, &board, &checked);
  const std::vector<Move> legal = board.ListLegalMoves();
  if (legal.empty()) return Move();
  return board.black_to_move ? Flip(legal.front()) : legal.front();
}

}  // namespace torvex
