#include "syzygy/probe_search.h"

#include "syzygy/registry.h"

namespace torvex {
namespace syzygy {
namespace {

// Below every WDL value: "no capture seen yet".
constexpr int kNoValue = -3;
constexpr int kNoDtz = 65535;
// The other-side search recurses into positions of the stored side, one
// level; the bound only protects against inconsistent files.
constexpr int kMaxOtherSideDepth = 4;

bool IsPawnMove(const Board& b, Move m) { return b.Pawns().get(m.from()); }

// Onto an enemy piece, or a pawn changing file onto an empty square (en
// passant).
bool IsCapture(const Board& b, Move m) {
  if (b.theirs.get(m.to())) return true;
  return IsPawnMove(b, m) && FileOf(m.from()) != FileOf(m.to());
}

Board After(const Board& b, Move m, bool* zeroing = nullptr) {
  Board child = b;
  const bool z = child.DoMove(m);
  if (zeroing != nullptr) *zeroing = z;
  child.Flip();
  return child;
}

int Sign(int v) { return (v > 0) - (v < 0); }

bool IsCheckmate(const Board& b) {
  Move moves[kMaxLegalMoves];
  return b.IsUnderCheck() && b.GenerateLegalMoves(moves) == 0;
}

}  // namespace

int DtzBeforeZeroing(int wdl) {
  switch (wdl) {
    case -2:
      return -1;
    case -1:
      return -101;
    case 1:
      return 101;
    case 2:
      return 1;
    default:
      return 0;
  }
}

bool ProbeSearch::TooManyPieces(const Board& board) const {
  // One piece above the tables can still be answered through captures;
  // beyond that a capture search could grow without bound.
  return board.Occupied().count() > largest_ + 1;
}

int ProbeSearch::TableWdl(const Board& board, bool* ok) const {
  ProbeStatus state = kProbeOk;
  const int v =
      registry_.ProbeTable(PieceSetsOf(board), TableKind::kWdl, 0, &state);
  if (state == kProbeFailed || state == kProbeOtherSide) *ok = false;
  return v;
}

// Fail-hard alpha-beta over captures: exact inside (alpha, beta), a bound
// outside. Only capture sequences are searched; the table answers the rest.
int ProbeSearch::AlphaBeta(const Board& board, int alpha, int beta,
                           bool* ok) const {
  Move moves[kMaxLegalMoves];
  const int n = board.GenerateLegalMoves(moves);
  int captures = 0;
  for (int i = 0; i < n; ++i) {
    if (!IsCapture(board, moves[i])) continue;
    ++captures;
    const int v = -AlphaBeta(After(board, moves[i]), -beta, -alpha, ok);
    if (!*ok) return 0;
    if (v > alpha) {
      if (v >= beta) return v;
      alpha = v;
    }
  }
  if (captures > 0 && captures == n) return alpha;
  const int v = TableWdl(board, ok);
  if (!*ok) return 0;
  return alpha >= v ? alpha : v;
}

// The WDL value with the zeroing moves searched first: captures, and pawn
// moves too when `pawn_moves`. *state becomes kProbeZeroingBestMove when a
// zeroing move is best and wins (or every move zeroes).
int ProbeSearch::ZeroingSearch(const Board& board, bool pawn_moves,
                               ProbeStatus* state) const {
  Move moves[kMaxLegalMoves];
  const int n = board.GenerateLegalMoves(moves);
  int best = kNoValue;
  int zeroing = 0;
  for (int i = 0; i < n; ++i) {
    const Move m = moves[i];
    if (!IsCapture(board, m) && !(pawn_moves && IsPawnMove(board, m))) {
      continue;
    }
    ++zeroing;
    bool ok = true;
    const int v = -AlphaBeta(After(board, m), -kWdlWin, -best, &ok);
    if (!ok) {
      *state = kProbeFailed;
      return 0;
    }
    if (v > best) {
      best = v;
      if (best >= kWdlWin) {
        *state = kProbeZeroingBestMove;
        return best;
      }
    }
  }
  if (zeroing > 0 && zeroing == n) {
    *state = kProbeZeroingBestMove;
    return best;
  }
  bool ok = true;
  const int v = TableWdl(board, &ok);
  if (!ok) {
    *state = kProbeFailed;
    return 0;
  }
  if (best >= v) {
    *state = best > 0 ? kProbeZeroingBestMove : kProbeOk;
    return best;
  }
  *state = kProbeOk;
  return v;
}

int ProbeSearch::Wdl(const Board& board, ProbeStatus* state) const {
  if (TooManyPieces(board)) {
    *state = kProbeFailed;
    return 0;
  }
  return ZeroingSearch(board, false, state);
}

int ProbeSearch::Dtz(const Board& board, ProbeStatus* state) const {
  return DtzAt(board, 0, state);
}

int ProbeSearch::DtzAt(const Board& board, int depth,
                       ProbeStatus* state) const {
  *state = kProbeOk;
  if (TooManyPieces(board)) {
    *state = kProbeFailed;
    return 0;
  }
  const int wdl = ZeroingSearch(board, true, state);
  if (*state == kProbeFailed || wdl == 0) return 0;
  if (*state == kProbeZeroingBestMove) return DtzBeforeZeroing(wdl);

  ProbeStatus table_state = kProbeOk;
  const int dtz = registry_.ProbeTable(PieceSetsOf(board), TableKind::kDtz, wdl,
                                       &table_state);
  if (table_state == kProbeFailed) {
    *state = kProbeFailed;
    return 0;
  }
  if (table_state != kProbeOtherSide) {
    *state = kProbeOk;
    const int step = (wdl == 1 || wdl == -1) ? 101 : 1;
    return (dtz + step) * Sign(wdl);
  }
  return OtherSideDtz(board, wdl, depth, state);
}

// The table holds the other side to move: the best DTZ over one ply, the
// shortest win or the longest loss.
int ProbeSearch::OtherSideDtz(const Board& board, int wdl, int depth,
                              ProbeStatus* state) const {
  if (depth >= kMaxOtherSideDepth) {
    *state = kProbeFailed;
    return 0;
  }
  Move moves[kMaxLegalMoves];
  const int n = board.GenerateLegalMoves(moves);
  int best = kNoDtz;
  for (int i = 0; i < n; ++i) {
    bool zeroing;
    const Board child = After(board, moves[i], &zeroing);
    ProbeStatus child_state = kProbeOk;
    int child_dtz;
    int v;
    if (zeroing) {
      const int child_wdl = ZeroingSearch(child, false, &child_state);
      child_dtz = DtzBeforeZeroing(child_wdl);
      v = -child_dtz;
    } else {
      child_dtz = DtzAt(child, depth + 1, &child_state);
      v = -child_dtz;
      v += Sign(v);
    }
    if (child_state == kProbeFailed) {
      *state = kProbeFailed;
      return 0;
    }
    if (child_dtz == -1 && IsCheckmate(child)) best = 1;
    if (v < best && Sign(v) == Sign(wdl)) best = v;
  }
  *state = kProbeOk;
  return best == kNoDtz ? -1 : best;
}

}  // namespace syzygy
}  // namespace torvex
