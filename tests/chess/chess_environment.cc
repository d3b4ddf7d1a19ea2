// Builds the slider-attack tables once before any chess test runs, as the
// program's entry point does.
#include <gtest/gtest.h>

#include "chess/board.h"

namespace {

class ChessEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { torvex::InitializeSliderAttacks(); }
};

[[maybe_unused]] ::testing::Environment* const kChessEnvironment =
    ::testing::AddGlobalTestEnvironment(new ChessEnvironment);

}  // namespace
