// Encodings per second of EncodePosition over positions with a full
// 8-position history. The peer is a straightforward encoder of the same
// planes that visits the board square by square, run in the same process on
// the same histories.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "chess/board.h"
#include "chess/position.h"
#include "neural/encoder.h"

namespace torvex::bench {
namespace {

// A game whose positions all have at least 7 predecessors from move 8 on.
const char* const kGame[] = {
    "e2e4", "c7c5", "g1f3", "d7d6", "d2d4", "c5d4", "f3d4", "g8f6",
    "b1c3", "a7a6", "c1e3", "e7e5", "d4b3", "c8e6", "f2f3", "f8e7",
    "d1d2", "e8g8", "e1c1", "b8d7", "g2g4", "b7b5", "g4g5", "b5b4",
    "c3e2", "f6e8", "f3f4", "a6a5", "f4f5", "e6b3", "a2b3", "a5a4"};

std::vector<GameHistory> MakeHistories() {
  GameHistory history;
  history.Reset(Board::Startpos(), 0, 0);
  std::vector<GameHistory> histories;
  for (const char* move : kGame) {
    history.Append(ParseMove(move, history.IsBlackToMove()));
    if (history.Size() > 8) histories.push_back(history);
  }
  return histories;
}

// The peer: every piece plane filled square by square.
PlaneList EncodeSquareBySquare(const GameHistory& history) {
  PlaneList planes(kInputPlanes);
  const Board& current = history.Last().board;
  if (current.we_can_castle_queenside()) planes[104].Fill(1);
  if (current.we_can_castle_kingside()) planes[105].Fill(1);
  if (current.they_can_castle_queenside()) planes[106].Fill(1);
  if (current.they_can_castle_kingside()) planes[107].Fill(1);
  if (current.black_to_move) planes[108].Fill(1);
  planes[109].Fill(history.Last().rule50_ply);
  planes[111].Fill(1);
  for (int slot = 0; slot < 8; ++slot) {
    const Position& position = history[history.Size() - 1 - slot];
    const Board& board = slot % 2 ? position.mirrored_board : position.board;
    InputPlane* out = &planes[slot * 13];
    for (int s = 0; s < 64; ++s) {
      const Square sq = static_cast<Square>(s);
      int side;
      if (board.ours.get(sq)) {
        side = 0;
      } else if (board.theirs.get(sq)) {
        side = 6;
      } else {
        continue;
      }
      int piece;
      if (sq == board.our_king || sq == board.their_king) {
        piece = 5;
      } else if (board.Pawns().get(sq)) {
        piece = 0;
      } else if (board.rook_movers.get(sq) && board.bishop_movers.get(sq)) {
        piece = 4;
      } else if (board.rook_movers.get(sq)) {
        piece = 3;
      } else if (board.bishop_movers.get(sq)) {
        piece = 2;
      } else {
        piece = 1;
      }
      out[side + piece].mask |= uint64_t{1} << s;
    }
    if (position.repetitions >= 1) out[12].Fill(1);
  }
  return planes;
}

}  // namespace

bool RunEncoderBenchmarks() {
  InitializeSliderAttacks();
  const std::vector<GameHistory> histories = MakeHistories();
  // The peer must produce the same planes, or the comparison means nothing.
  for (const GameHistory& history : histories) {
    if (EncodePosition(history, HistoryFillMode::kAlways) !=
        EncodeSquareBySquare(history)) {
      std::printf("encoder peer disagrees with EncodePosition\n");
      return false;
    }
  }
  const long per_call = histories.size();
  volatile uint64_t sink = 0;
  const double encoder = ItemsPerSecond(
      [&] {
        for (const GameHistory& history : histories) {
          sink = EncodePosition(history, HistoryFillMode::kAlways)[0].mask;
        }
      },
      per_call);
  const double peer = ItemsPerSecond(
      [&] {
        for (const GameHistory& history : histories) {
          sink = EncodeSquareBySquare(history)[0].mask;
        }
      },
      per_call);
  std::printf("encoder: %.0f encodings per second (8-position histories)\n",
              encoder);
  std::printf(
      "encoder peer (square by square): %.0f encodings per second, "
      "ratio %.2f\n",
      peer, encoder / peer);
  return true;
}

}  // namespace torvex::bench
