/*
 * Turns the output of a search on the position before the ponder move into output for the position
 * after it. ResolvePonderMove runs first; its text is what the info translation matches PVs
 * against, and its move and fallback reply drive the best-move translation. The two Make functions
 * wrap a callback and keep their own copies of what they need.
 */
#include "engine/ponder_translator.h"

#include <utility>

#include "engine/move_check.h"
#include "utils/exception.h"

namespace torvex {

ThinkingInfo TranslatePonderInfo(const std::vector<ThinkingInfo>& infos,
                                 const std::string& ponder_move) {
  ThinkingInfo result;
  for (const ThinkingInfo& info : infos) {
    if (info.multipv <= 1) {
      result = info;
      // The other side is to move after the ponder move, so a score of 35 becomes -35.
      if (result.score) result.score = -*result.score;
      if (result.depth > 1) --result.depth;
      if (result.seldepth > 1) --result.seldepth;
      result.pv.clear();
    }
    // Tested for every record, not just the main line: with ponder move e7e5, a second line "e7e5
    // g1f3" supplies the PV "g1f3".
    if (!info.pv.empty() && Text(info.pv.front()) == ponder_move) {
      result.pv.assign(info.pv.begin() + 1, info.pv.end());
    }
  }
  return result;
}

ThinkingCallback MakePonderTranslator(ThinkingCallback on_info,
                                      std::string ponder_move) {
  return [on_info = std::move(on_info), ponder_move = std::move(ponder_move)](
             const std::vector<ThinkingInfo>& infos) {
    on_info({TranslatePonderInfo(infos, ponder_move)});
  };
}

BestMoveInfo TranslatePonderBestMove(const BestMoveInfo& info, Move ponder_move,
                                     Move fallback_reply) {
  BestMoveInfo result = info;
  // Without a predicted reply the fallback is used, even when the search chose the ponder move.
  const bool chose_ponder_move =
      info.bestmove.SameIgnoringCastling(ponder_move) && !info.ponder.is_null();
  result.bestmove = chose_ponder_move ? info.ponder : fallback_reply;
  result.ponder = Move();
  return result;
}

PonderMove ResolvePonderMove(const Board& board, const std::string& text) {
  const Move legal = FindLegalMove(board, ParseMove(text, board.black_to_move));
  if (legal.is_null()) throw Exception("Illegal move: " + text);
  PonderMove ponder;
  ponder.move = board.black_to_move ? Flip(legal) : legal;
  // Printed from the generated move, since castling can be typed in two ways and PVs are compared
  // as exact text.
  ponder.text = Text(ponder.move);
  Board after = board;
  after.DoMove(legal);
  after.Flip();
  const MoveList replies = after.ListLegalMoves();
  // After mate or stalemate the fallback stays all-zero.
  if (!replies.empty()) {
    ponder.fallback_reply =
        after.black_to_move ? Flip(replies.front()) : replies.front();
  }
  return ponder;
}

BestMoveCallback MakePonderBestMoveTranslator(BestMoveCallback on_best_move,
                                              const PonderMove& ponder) {
  return [on_best_move = std::move(on_best_move),
          ponder](const BestMoveInfo& reported) {
    on_best_move(
        TranslatePonderBestMove(reported, ponder.move, ponder.fallback_reply));
  };
}

}  // namespace torvex
