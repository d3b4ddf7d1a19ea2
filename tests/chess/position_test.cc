/*
 * Checks the game record a search starts from: how a position derives its ply, 50-move counter and
 * two board views from its parent, and how a history counts repetitions, decides the outcome and
 * hashes its newest positions. Histories are set up from a FEN by one helper and extended by
 * another that parses coordinate moves for the side to move. The expected values follow from the
 * FEN counters plus the moves played, so changing a move list usually changes the numbers checked
 * after it.
 */
#include "chess/position.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvex {
namespace {

// A history from a FEN, set up as the engine does for "position fen".
GameHistory FromFen(const std::string& fen) {
  Board board;
  int rule50 = 0;
  int moves = 1;
  board.LoadFen(fen, &rule50, &moves);
  GameHistory history;
  // Turns the FEN move number into plies from the start of the game: move 20 with White to move
  // gives 2 * 20 - 2 = 38, move 1 with Black to move gives 2 - 1 = 1.
  history.Reset(board, rule50, 2 * moves - (board.black_to_move ? 1 : 2));
  return history;
}

// Appends moves given in absolute coordinates.
void Play(GameHistory* history, const std::vector<std::string>& moves) {
  for (const std::string& text : moves) {
    // The side is asked anew for each move, because the previous Append has changed it and
    // ParseMove needs to know whose move the text describes.
    history->Append(ParseMove(text, history->IsBlackToMove()));
  }
}

TEST(PositionTest, FromBoardAndFromParent) {
  const Position start(Board::Startpos(), 3, 0);
  EXPECT_EQ(start.rule50_ply, 3);
  EXPECT_EQ(start.ply, 0);
  EXPECT_EQ(start.repetitions, 0);
  Board flipped = Board::Startpos();
  flipped.Flip();
  EXPECT_EQ(start.mirrored_board, flipped);
  EXPECT_FALSE(start.IsBlackToMove());

  const Position knight(start, ParseMove("g1f3", false));
  EXPECT_EQ(knight.rule50_ply, 4);
  EXPECT_EQ(knight.ply, 1);
  EXPECT_TRUE(knight.IsBlackToMove());
  // DoMove leaves the board in the mover's view, which is what the new position keeps as
  // mirrored_board. Flipping it gives the view of the side now to move, kept as board.
  Board expected = Board::Startpos();
  expected.DoMove(ParseMove("g1f3", false));
  EXPECT_EQ(knight.mirrored_board, expected);
  expected.Flip();
  EXPECT_EQ(knight.board, expected);

  // A pawn move sets the 50-move counter from 4 back to 0, while the ply keeps counting.
  const Position pawn(knight, ParseMove("e7e5", true));
  EXPECT_EQ(pawn.rule50_ply, 0);
  EXPECT_EQ(pawn.ply, 2);
}

TEST(PositionTest, HashIncludesRepetitions) {
  Position p(Board::Startpos(), 0, 0);
  EXPECT_EQ(p.Hash(), CombineHashes(p.board.Hash(), uint32_t{0}));
  const uint64_t first = p.Hash();
  // The hash follows the field's current value, so the same board hashes differently once it
  // counts as repeated.
  p.repetitions = 1;
  EXPECT_NE(p.Hash(), first);
  EXPECT_EQ(p.Hash(), CombineHashes(p.board.Hash(), uint32_t{1}));
}

TEST(GameHistoryTest, PlyFromFen) {
  EXPECT_EQ(FromFen(kStartposFen).Last().ply, 0);
  EXPECT_EQ(FromFen("4k3/8/8/8/8/8/8/4K2R b - - 0 1").Last().ply, 1);
  EXPECT_EQ(FromFen("4k3/8/8/8/8/8/8/4K2R w - - 7 20").Last().ply, 38);
  EXPECT_EQ(FromFen("4k3/8/8/8/8/8/8/4K2R w - - 7 20").Last().rule50_ply, 7);
}

TEST(GameHistoryTest, Repetitions) {
  GameHistory history = FromFen(kStartposFen);
  // Both knights go out and return, so four plies restore the start position with the same side to
  // move and the same castling rights.
  const std::vector<std::string> cycle = {"g1f3", "g8f6", "f3g1", "f6g8"};
  Play(&history, cycle);
  EXPECT_EQ(history.Size(), 5);
  // The field holds the number of earlier occurrences: the second occurrence has 1, and the third,
  // four plies later, has 2 and is a draw.
  EXPECT_EQ(history.Last().repetitions, 1);
  EXPECT_EQ(history.DecideOutcome(), GameOutcome::kUndecided);
  // The position after the first knight move repeats too.
  Play(&history, {"g1f3"});
  EXPECT_EQ(history.Last().repetitions, 1);
  Play(&history, {"g8f6", "f3g1", "f6g8"});
  EXPECT_EQ(history.Last().repetitions, 2);
  EXPECT_EQ(history.DecideOutcome(), GameOutcome::kDraw);
  // Later repeats must not change entries already in the history: positions 1 to 3 were new when
  // they were appended.
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(history.GetPositionAt(i).repetitions, 0) << i;
  }
}

TEST(GameHistoryTest, PawnMoveRestartsRepetitionCount) {
  GameHistory history = FromFen("4k3/8/8/8/8/8/4P3/R3K3 w - - 0 1");
  Play(&history, {"a1a2", "e8d8", "a2a1", "d8e8"});
  EXPECT_EQ(history.Last().repetitions, 1);
  // After the pawn move only later positions count: the first return is
  // again the second occurrence, not the third.
  Play(&history, {"e2e3"});
  EXPECT_EQ(history.Last().repetitions, 0);
  // These four plies return to the position right after e2e3, so the counter is 4 and one earlier
  // occurrence is found.
  Play(&history, {"e8d8", "a1a2", "d8e8", "a2a1"});
  EXPECT_EQ(history.Last().rule50_ply, 4);
  EXPECT_EQ(history.Last().repetitions, 1);
  EXPECT_EQ(history.DecideOutcome(), GameOutcome::kUndecided);
}

TEST(GameHistoryTest, CastlingRightsAndMarkerBreakRepetition) {
  // Same placement after the king returns, but castling rights are gone.
  GameHistory history = FromFen("4k3/8/8/8/8/8/8/4K2R w K - 0 1");
  // The first king move gives up the castling right, so the board after four plies differs from
  // the start. The second round matches that later board and counts as its first repetition.
  Play(&history, {"e1f1", "e8d8", "f1e1", "d8e8"});
  EXPECT_EQ(history.Last().repetitions, 0);
  Play(&history, {"e1f1", "e8d8", "f1e1", "d8e8"});
  EXPECT_EQ(history.Last().repetitions, 1);
}

TEST(GameHistoryTest, Outcomes) {
  struct Case {
    const char* fen;
    GameOutcome outcome;
  };
  // FromFen gives a history of a single position, so no row can be drawn by repetition. The winner
  // is named by colour: when White has mated, Black is to move.
  const Case cases[] = {
      {kStartposFen, GameOutcome::kUndecided},
      // Checkmate, either colour.
      {"R5k1/5ppp/8/8/8/8/8/6K1 b - - 0 1", GameOutcome::kWhiteWon},
      {"6k1/8/8/8/8/8/5PPP/r5K1 w - - 0 1", GameOutcome::kBlackWon},
      // Mate is tested before the 50-move rule.
      {"R5k1/5ppp/8/8/8/8/8/6K1 b - - 100 80", GameOutcome::kWhiteWon},
      // Stalemate.
      {"7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", GameOutcome::kDraw},
      // Material.
      {"4k3/8/8/8/8/8/8/4K3 w - - 0 1", GameOutcome::kDraw},
      {"4k3/8/8/8/8/8/8/4KB2 w - - 0 1", GameOutcome::kDraw},
      {"4kn2/8/8/8/8/8/8/4KB2 w - - 0 1", GameOutcome::kUndecided},
      // The 50-move rule.
      {"4k3/8/8/8/8/8/8/4K2R w - - 99 80", GameOutcome::kUndecided},
      {"4k3/8/8/8/8/8/8/4K2R w - - 100 80", GameOutcome::kDraw},
      // The ply limit: ply 449 (black's 225th move) plays on, 450 is drawn.
      {"4k3/8/8/8/8/8/8/4K2R b - - 0 225", GameOutcome::kUndecided},
      {"4k3/8/8/8/8/8/8/4K2R w - - 0 226", GameOutcome::kDraw},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FromFen(c.fen).DecideOutcome(), c.outcome) << c.fen;
  }
}

TEST(GameHistoryTest, Rule50CountsToDraw) {
  GameHistory history = FromFen("4k3/8/8/8/8/8/8/4K2R w - - 98 80");
  // The counter goes from 98 to 99 with the rook move and to 100 with the king move, which is
  // where the draw starts.
  Play(&history, {"h1h2"});
  EXPECT_EQ(history.Last().rule50_ply, 99);
  EXPECT_EQ(history.DecideOutcome(), GameOutcome::kUndecided);
  Play(&history, {"e8d8"});
  EXPECT_EQ(history.DecideOutcome(), GameOutcome::kDraw);
  // A capture resets the count.
  GameHistory capture = FromFen("4k3/8/8/8/8/8/7r/4K2R w - - 98 80");
  // The rook takes on h2, so the counter becomes 0 instead of 99.
  Play(&capture, {"h1h2"});
  EXPECT_EQ(capture.Last().rule50_ply, 0);
}

TEST(GameHistoryTest, TruncateAndAccess) {
  GameHistory history = FromFen(kStartposFen);
  Play(&history, {"e2e4", "e7e5", "g1f3"});
  EXPECT_EQ(history.Size(), 4);
  EXPECT_TRUE(history.IsBlackToMove());
  // The argument is the number of positions to keep: the start and the one after e2e4 remain, so
  // Black is to move at ply 1.
  history.Truncate(2);
  EXPECT_EQ(history.Size(), 2);
  EXPECT_TRUE(history.IsBlackToMove());
  EXPECT_EQ(history.Last().ply, 1);
  EXPECT_EQ(&history[1], &history.Last());
  // A length beyond the current size changes nothing, and 0 still keeps the starting position.
  history.Truncate(10);
  EXPECT_EQ(history.Size(), 2);
  history.Truncate(0);
  EXPECT_EQ(history.Size(), 1);
  EXPECT_EQ(history.Last().board, Board::Startpos());
}

TEST(GameHistoryTest, HashLast) {
  GameHistory a = FromFen(kStartposFen);
  Play(&a, {"e2e4", "e7e5", "g1f3"});
  // The definition: n, then the newest positions backwards, then rule 50.
  uint64_t expected = 2;
  expected = CombineInto(expected, a.GetPositionAt(3).Hash());
  expected = CombineInto(expected, a.GetPositionAt(2).Hash());
  // The final 1 is the 50-move counter of the last position: g1f3 is the single ply since the pawn
  // move e7e5.
  expected = CombineInto(expected, 1);
  EXPECT_EQ(a.HashLast(2), expected);
  EXPECT_NE(a.HashLast(1), a.HashLast(2));
  // n beyond the history's start stops at the first position.
  uint64_t all = 8;
  for (int i = 3; i >= 0; --i)
    all = CombineInto(all, a.GetPositionAt(i).Hash());
  // The seed stays the requested 8 although only four positions exist.
  EXPECT_EQ(a.HashLast(8), CombineInto(all, 1));

  // The same last position (and counters) reached from different boards.
  GameHistory c = FromFen("4k3/8/8/8/8/8/8/R3K3 w - - 10 20");
  GameHistory d = FromFen("4k3/8/8/8/8/R7/8/4K3 w - - 10 20");
  // Both rooks arrive on a2 with equal counters, so the histories differ only in the position
  // before. A hash over one position cannot tell them apart, a hash over two must.
  Play(&c, {"a1a2"});
  Play(&d, {"a3a2"});
  ASSERT_EQ(c.Last().board, d.Last().board);
  EXPECT_EQ(c.HashLast(1), d.HashLast(1));
  EXPECT_NE(c.HashLast(2), d.HashLast(2));
}

}  // namespace
}  // namespace torvex
