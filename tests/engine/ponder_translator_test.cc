/*
 * Checks how the results of a search started before the opponent's expected move are turned into
 * results for the side that will answer that move. One suite sends records through a translator
 * built for e7e5 and catches the single record it passes on, and a separate test covers the same
 * step for the final best move. The remaining tests resolve a typed move on a board and replay it
 * with the fallback reply, which is the move to answer with when the search gives no usable reply.
 * The tests share no state.
 */
#include "engine/ponder_translator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/move_check.h"
#include "utils/exception.h"

namespace torvex {
namespace {

// Moves are parsed unflipped for both sides, so black's e7e5 and white's g1f3 come back from
// Text() exactly as written and can be compared as strings.
std::vector<Move> Moves(const std::vector<std::string>& texts) {
  std::vector<Move> moves;
  for (const auto& text : texts) moves.push_back(ParseMove(text, false));
  return moves;
}

std::vector<std::string> Texts(const std::vector<Move>& moves) {
  std::vector<std::string> texts;
  for (Move m : moves) texts.push_back(Text(m));
  return texts;
}

ThinkingInfo Record(int depth, int seldepth, std::optional<int> score,
                    int multipv, const std::vector<std::string>& pv) {
  ThinkingInfo info;
  info.depth = depth;
  info.seldepth = seldepth;
  info.score = score;
  info.multipv = multipv;
  info.pv = Moves(pv);
  // Ties the node count to the depth, so the output shows which record supplied the numbers: with
  // inputs of depth 6 and 7, 1006 means the first one was used.
  info.nodes = 1000 + depth;
  info.time = 50;
  return info;
}

// Filled by position in the suite below. The neighbouring depth and seldepth are both int, so
// swapping them would still compile.
struct TranslateCase {
  std::string name;
  std::vector<ThinkingInfo> input;
  // Expected fields of the single record.
  int depth;
  int seldepth;
  std::optional<int> score;
  std::vector<std::string> pv;
  int64_t nodes;
};

class PonderTranslatorTest : public ::testing::TestWithParam<TranslateCase> {};

TEST_P(PonderTranslatorTest, ReadsAsIfThePonderMoveWasPlayed) {
  const TranslateCase& c = GetParam();
  // Declared before the translator because the callback writes to it by reference.
  std::vector<std::vector<ThinkingInfo>> sent;
  const ThinkingCallback translator = MakePonderTranslator(
      [&sent](const std::vector<ThinkingInfo>& infos) {
        sent.push_back(infos);
      },
      "e7e5");
  translator(c.input);
  // An empty report must also produce one call with one record. Both size checks are fatal because
  // sent[0][0] is read next.
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 1u);
  const ThinkingInfo& out = sent[0][0];
  // One ply has been played, so 5 becomes 4, but 1 and the unset -1 stay as they are.
  EXPECT_EQ(out.depth, c.depth);
  EXPECT_EQ(out.seldepth, c.seldepth);
  // The score changes sides, so 31 becomes -31, while a missing score stays missing.
  EXPECT_EQ(out.score, c.score);
  // The PV loses its first move when that is the ponder move: e7e5 g1f3 b8c6 leaves g1f3 b8c6. A
  // line starting with another move gives nothing.
  EXPECT_EQ(Texts(out.pv), c.pv);
  EXPECT_EQ(out.nodes, c.nodes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PonderTranslatorTest,
    ::testing::Values(
        TranslateCase{"MainLineStartingWithThePonderMove",
                      {Record(5, 9, 31, -1, {"e7e5", "g1f3", "b8c6"})},
                      4,
                      8,
                      -31,
                      {"g1f3", "b8c6"},
                      1005},
        TranslateCase{"OtherFirstMoveGivesNoPv",
                      {Record(5, 9, -20, -1, {"d7d5", "e4d5"})},
                      4,
                      8,
                      20,
                      {},
                      1005},
        TranslateCase{"DepthsOfOneAndUnsetStay",
                      {Record(1, 1, std::nullopt, -1, {"e7e5"})},
                      1,
                      1,
                      std::nullopt,
                      {},
                      1001},
        TranslateCase{
            "UnsetDepthsStay", {Record(-1, -1, 0, -1, {})}, -1, -1, 0, {}, 999},
        // The main line's record gives the numbers, a second PV line that
        // starts with the ponder move gives the PV.
        TranslateCase{"SecondLineGivesThePv",
                      {Record(6, 10, 15, 1, {"d7d5", "e4d5"}),
                       Record(7, 11, 12, 2, {"e7e5", "g1f3"})},
                      5,
                      9,
                      -15,
                      {"g1f3"},
                      1006},
        // A later main-line record replaces the earlier one and clears the
        // PV found before it.
        TranslateCase{"LaterMainLineRecordWins",
                      {Record(3, 4, 1, 2, {"e7e5", "a2a3"}),
                       Record(6, 8, 2, 1, {"c7c5"})},
                      5,
                      7,
                      -2,
                      {},
                      1006},
        TranslateCase{
            "EmptyReportGivesAFreshRecord", {}, -1, -1, std::nullopt, {}, -1}),
    [](const ::testing::TestParamInfo<TranslateCase>& info) {
      // GoogleTest needs names that are unique within the suite and made of letters, digits and
      // underscores.
      return info.param.name;
    });

TEST(PonderBestMoveTest, AnswersWithTheReplyToThePonderMove) {
  const Move ponder = ParseMove("e7e5", false);
  const Move fallback = ParseMove("a2a3", false);
  BestMoveInfo chose_ponder;
  chose_ponder.bestmove = ponder;
  chose_ponder.ponder = ParseMove("g1f3", false);
  BestMoveInfo out = TranslatePonderBestMove(chose_ponder, ponder, fallback);
  EXPECT_EQ(Text(out.bestmove), "g1f3");
  // The reply has moved up to become the best move, and nothing is left to ponder on.
  EXPECT_TRUE(out.ponder.is_null());

  // The search preferred another opponent move, or found no reply.
  BestMoveInfo other = chose_ponder;
  // The copy still carries g1f3, but that answers e7e5, not d7d5, so it must not be played.
  other.bestmove = ParseMove("d7d5", false);
  out = TranslatePonderBestMove(other, ponder, fallback);
  EXPECT_EQ(Text(out.bestmove), "a2a3");
  BestMoveInfo no_reply;
  no_reply.bestmove = ponder;
  EXPECT_EQ(Text(TranslatePonderBestMove(no_reply, ponder, fallback).bestmove),
            "a2a3");
}

}  // namespace
}  // namespace torvex

namespace torvex {
namespace {

struct ResolveCase {
  std::string name;
  std::string fen;
  // May differ from the resolved text: castling typed as e1h1 is reported as e1g1.
  std::string typed;
  std::string text;     // Expected text of the resolved move.
  bool reply_expected;  // Whether a legal reply exists.
};

class ResolvePonderMoveTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolvePonderMoveTest, GivesTheMoveAndALegalReply) {
  const ResolveCase& c = GetParam();
  const PonderMove ponder = ResolvePonderMove(Board::FromFen(c.fen), c.typed);
  EXPECT_EQ(ponder.text, c.text);
  EXPECT_EQ(Text(ponder.move), c.text);
  // Fatal on a mismatch, because the reply is turned into text and played below. After mate the
  // reply must be null.
  ASSERT_EQ(!ponder.fallback_reply.is_null(), c.reply_expected);
  if (c.reply_expected) {
    // Replays the move as typed, not as resolved, so the game check has to accept the
    // king-takes-rook form as well.
    EXPECT_NO_THROW(
        CheckGameMoves(c.fen, {c.typed, Text(ponder.fallback_reply)}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolvePonderMoveTest,
    ::testing::Values(
        ResolveCase{"BlackPonderMove",
                    "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 "
                    "1",
                    "e7e5", "e7e5", true},
        ResolveCase{"CastlingAsKingTakesRook",
                    "r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 1",
                    "e1h1", "e1g1", true},
        ResolveCase{"MateLeavesNoReply",
                    "rnbqkbnr/pppp1ppp/8/4p3/6P1/5P2/PPPPP2P/RNBQKBNR b KQkq "
                    "- 0 2",
                    "d8h4", "d8h4", false}),
    [](const ::testing::TestParamInfo<ResolveCase>& info) {
      return info.param.name;
    });

TEST(ResolvePonderMoveErrorTest, IllegalPonderMoveThrows) {
  // The first move is well formed but illegal, the second is not a complete move; both must end in
  // the same exception type.
  EXPECT_THROW(ResolvePonderMove(Board::Startpos(), "e2e5"), Exception);
  EXPECT_THROW(ResolvePonderMove(Board::Startpos(), "e2"), Exception);
}

}  // namespace
}  // namespace torvex
