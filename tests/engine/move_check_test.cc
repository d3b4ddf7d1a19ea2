/*
 * Replays move lists from a FEN through CheckGameMoves and pins down both outcomes. Accepted games
 * must return one Move per input move, compared by its text and castling flag, while refused games
 * must throw an Exception with an exact message. Each outcome has its own parameterized suite, so
 * a new case is just another table row.
 */
#include "engine/move_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/exception.h"

namespace torvex {
namespace {

// Both sides keep all castling rights and have empty squares between king and rooks, so one
// position serves castling on either wing.
const std::string kCastlingFen =
    "r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 1";

// The vectors are parallel: castling needs an entry for each entry of expected, because the test
// checks only the length of expected before indexing both.
struct GoodCase {
  std::string name;
  std::string fen;
  std::vector<std::string> moves;
  std::vector<std::string> expected;  // Texts of the checked moves.
  std::vector<bool> castling;         // Castling flag of each checked move.
};

class CheckGameMovesTest : public ::testing::TestWithParam<GoodCase> {};

TEST_P(CheckGameMovesTest, GivesTheGeneratedMoves) {
  const GoodCase& c = GetParam();
  const std::vector<Move> checked = CheckGameMoves(c.fen, c.moves);
  // Must be fatal: the loop below would otherwise index past the end of expected when too many
  // moves come back.
  ASSERT_EQ(checked.size(), c.expected.size());
  for (size_t i = 0; i < checked.size(); ++i) {
    EXPECT_EQ(Text(checked[i]), c.expected[i]) << i;
    EXPECT_EQ(checked[i].is_castling(), c.castling[i]) << i;
  }
}

// Expected text differs from the input where a spelling is normalized: the king-takes-rook form
// e1a1 comes back as e1c1, e8h8 as e8g8, and a7a8Q as a7a8q.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckGameMovesTest,
    ::testing::Values(
        GoodCase{"NoMoves", kStartposFen, {}, {}, {}},
        GoodCase{"OpeningMoves",
                 kStartposFen,
                 {"e2e4", "e7e5", "g1f3"},
                 {"e2e4", "e7e5", "g1f3"},
                 {false, false, false}},
        GoodCase{"KingStepCastling",
                 kCastlingFen,
                 {"e1g1", "e8c8"},
                 {"e1g1", "e8c8"},
                 {true, true}},
        GoodCase{"KingTakesRookCastling",
                 kCastlingFen,
                 {"e1a1", "e8h8"},
                 {"e1c1", "e8g8"},
                 {true, true}},
        GoodCase{"UpperCasePromotion",
                 "8/P6k/8/8/8/8/8/K7 w - - 0 1",
                 {"a7a8Q"},
                 {"a7a8q"},
                 {false}},
        GoodCase{"EnPassant",
                 "rnbqkbnr/ppp1pppp/8/8/3pP3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 3",
                 {"d4e3"},
                 {"d4e3"},
                 {false}}),
    [](const ::testing::TestParamInfo<GoodCase>& info) {
      return info.param.name;
    });

struct BadCase {
  std::string name;
  std::string fen;
  std::vector<std::string> moves;
  std::string message;
};

class CheckGameMovesErrorTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(CheckGameMovesErrorTest, ThrowsNamingTheProblem) {
  const BadCase& c = GetParam();
  try {
    CheckGameMoves(c.fen, c.moves);
    // Returns from the test at once; without it, a call that accepts the bad input would pass
    // unnoticed.
    FAIL() << "no exception";
  } catch (const Exception& error) {
    EXPECT_EQ(std::string(error.what()), c.message);
  }
}

// "Bad move" marks text that cannot be parsed, "Illegal move" a well-formed move the position does
// not allow. In WrongSideMoves, d2d4 fails only because e2e4 has already passed the turn to Black.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckGameMovesErrorTest,
    ::testing::Values(
        BadCase{"BadFen", "xyz", {}, "Bad fen string: xyz"},
        BadCase{"MalformedMove", kStartposFen, {"e2e4", "e7"}, "Bad move: e7"},
        BadCase{
            "BadPromotionLetter", kStartposFen, {"e2e4x"}, "Bad move: e2e4x"},
        BadCase{
            "PawnJumpsTooFar", kStartposFen, {"e2e5"}, "Illegal move: e2e5"},
        BadCase{"WrongSideMoves",
                kStartposFen,
                {"e2e4", "d2d4"},
                "Illegal move: d2d4"},
        BadCase{"NullMove", kStartposFen, {"a1a1"}, "Illegal move: a1a1"},
        // Castling without the right, and a rook capture that is not castling.
        BadCase{"CastlingWithoutRight",
                "r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w kq - 0 1",
                {"e1g1"},
                "Illegal move: e1g1"},
        BadCase{"KingTakesRookWithoutRight",
                "r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w Qkq - 0 1",
                {"e1h1"},
                "Illegal move: e1h1"},
        BadCase{"PromotionWithoutLetterIsNotAPawnPush",
                "8/P6k/8/8/8/8/8/K7 w - - 0 1",
                {"a7a8"},
                "Illegal move: a7a8"},
        BadCase{"MoveAfterMate",
                "rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3",
                {"e2e4"},
                "Illegal move: e2e4"}),
    [](const ::testing::TestParamInfo<BadCase>& info) {
      // GoogleTest requires these names to be unique within the suite and free of spaces and
      // punctuation.
      return info.param.name;
    });

}  // namespace
}  // namespace torvex
