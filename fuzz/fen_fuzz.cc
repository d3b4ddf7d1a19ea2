// libFuzzer target: any text given to LoadFen (and ParseMove) must either be
// rejected with an Exception or give a board on which move generation and
// playing moves keep the board consistent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "chess/board.h"
#include "chess/position.h"
#include "fuzz_check.h"
#include "utils/exception.h"

namespace {

// Invariants every reachable board keeps.
void CheckBoard(const torvex::Board& b) {
  FUZZ_CHECK((b.ours & b.theirs).empty());
  FUZZ_CHECK(b.ours.get(b.our_king) && b.theirs.get(b.their_king));
  FUZZ_CHECK(
      ((b.rook_movers | b.bishop_movers | b.Pawns()) - b.Occupied()).empty());
  FUZZ_CHECK(b.EnPassantMarkers().count() <= 1);
  torvex::Board twice = b;
  twice.Flip();
  twice.Flip();
  FUZZ_CHECK(twice == b && twice.Hash() == b.Hash());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  torvex::InitializeSliderAttacks();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    torvex::ParseMove(text, size % 2 == 1);
  } catch (const torvex::Exception&) {
  }
  torvex::Board board;
  int rule50 = 0;
  int moves = 0;
  try {
    board.LoadFen(text, &rule50, &moves);
  } catch (const torvex::Exception&) {
    return 0;
  }
  torvex::GameHistory history;
  history.Reset(board, rule50, 0);
  // Walk a game picking moves by the input bytes.
  for (size_t ply = 0; ply < 40; ++ply) {
    const torvex::Board& current = history.Last().board;
    CheckBoard(current);
    const torvex::MoveList legal = current.ListLegalMoves();
    FUZZ_CHECK(legal.size() <= static_cast<size_t>(torvex::kMaxLegalMoves));
    for (torvex::Move m : legal) {
      FUZZ_CHECK(m.NetworkIndex() < torvex::kNumMoveIndices);
      torvex::Board child = current;
      child.DoMove(m);
      // A legal move never leaves our king attacked.
      FUZZ_CHECK(!child.IsAttacked(child.our_king));
    }
    history.DecideOutcome();
    history.HashLast(8);
    if (legal.empty()) break;
    history.Append(legal[data[ply % size] % legal.size()]);
  }
  return 0;
}
