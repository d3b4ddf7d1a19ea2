// Boards used from another file's static initialiser, before the attack
// tables' own file has been initialised, must see complete tables, and the
// tables must not be wiped when that file's initialisation runs later.
#include <gtest/gtest.h>

#include "chess/board.h"

namespace torvex {
namespace {

constexpr const char* kStartFen =
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

size_t CountStartMoves() {
  Board board;
  board.LoadFen(kStartFen);
  return board.ListLegalMoves().size();
}

// Runs during static initialisation of this test binary; test objects are
// linked before the chess library, so this comes first.
const size_t kCountedAtStaticInit =
    (InitializeSliderAttacks(), CountStartMoves());

TEST(ChessStaticInitTest, TablesBuiltDuringStaticInitialisationSurvive) {
  EXPECT_EQ(kCountedAtStaticInit, 20u);
  EXPECT_EQ(CountStartMoves(), 20u);
  Board board;
  board.LoadFen("4k3/8/8/8/8/8/8/R3K2R w KQ - 0 1");
  EXPECT_EQ(board.ListLegalMoves().size(), 26u);
}

}  // namespace
}  // namespace torvex
