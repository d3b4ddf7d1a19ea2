// The selfplay mode's report lines and options.
#include "selfplay/selfplay_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chess/bitboard.h"
#include "mcts/params.h"
#include "neural/factory.h"
#include "selfplay_test_helpers.h"

namespace torvex {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// Passes false as ParseMove's black-to-move flag for each text, black's replies included. The
// report lines below therefore expect c7c5 to be printed just as it was written, not mirrored for
// black.
std::vector<Move> MovesOf(const std::vector<std::string>& texts) {
  std::vector<Move> moves;
  for (const auto& text : texts) moves.push_back(ParseMove(text, false));
  return moves;
}

// Covers a GameInfo with all the fields used here set, an untouched one and a partly filled one,
// because FormatGameReport leaves out the words of fields that were not set. A threshold adds a
// separate resign_report line, which comes before the gameready line.
TEST(SelfPlayReportTest, GameLines) {
  GameInfo full;
  full.result = GameOutcome::kDraw;
  full.training_file = "./data-abcdefghijkl/game_000003.gz";
  full.game_number = 3;
  full.player1_black = false;
  full.moves = MovesOf({"e2e4", "c7c5", "g1f3"});
  full.fp_threshold = 0.351234f;
  EXPECT_THAT(FormatGameReport(full),
              ElementsAre("resign_report fp_threshold 0.351234",
                          "gameready trainingfile "
                          "./data-abcdefghijkl/game_000003.gz gameid 3 "
                          "player1 white result draw moves e2e4 c7c5 g1f3"));

  // With nothing set, neither a resign_report line nor any keyword may appear, just the bare word
  // gameready.
  EXPECT_THAT(FormatGameReport(GameInfo()), ElementsAre("gameready"));

  GameInfo partial;
  partial.result = GameOutcome::kBlackWon;
  // Game number 0 is a real id and must be printed, so "not set" cannot be represented by zero.
  // The training file and the moves stay unset here and their keywords must vanish.
  partial.game_number = 0;
  partial.player1_black = true;
  EXPECT_THAT(FormatGameReport(partial),
              ElementsAre("gameready gameid 0 player1 black result blackwon"));
  partial.result = GameOutcome::kWhiteWon;
  // The threshold is printed with six decimals even for a whole number, so 1.0f becomes 1.000000.
  partial.fp_threshold = 1.0f;
  EXPECT_THAT(FormatGameReport(partial),
              ElementsAre("resign_report fp_threshold 1.000000",
                          "gameready gameid 0 player1 black result whitewon"));
}

TEST(SelfPlayReportTest, TournamentLine) {
  TournamentInfo info;
  EXPECT_EQ(FormatTournamentStatus(info),
            "tournamentstatus win 0 0 lose 0 0 draw 0 0");
  info.finished = true;
  // The first index is the result: 0 for win, 1 for draw, 2 for lose. The line prints win, lose,
  // draw instead, so row 2 comes out before row 1. The second index picks the position within each
  // pair, so 3 and 2 in row 0 give "win 3 2".
  info.results[0][0] = 3;
  info.results[0][1] = 2;
  info.results[2][0] = 1;
  info.results[2][1] = 2;
  info.results[1][0] = 4;
  info.results[1][1] = 4;
  EXPECT_EQ(FormatTournamentStatus(info),
            "tournamentstatus final win 3 2 lose 1 2 draw 4 4");
}

TEST(SelfPlayOptionsTest, SelfPlayDefaultsAndPlayerContexts) {
  SelfPlayLoop loop;
  OptionsParser& parser = loop.options();
  ASSERT_TRUE(parser.ParseArguments(
      {"--visits=7", "--player1.visits=5", "--player2.threads=3"}));
  const OptionsDict& common = parser.Values();
  using S = SearchSettings;
  // None of the options checked on the common dictionary was on the command line, so these values
  // are the defaults of the selfplay mode.
  EXPECT_EQ(common.Value<int>(OptionKey(S::kMiniBatchSizeId)), 32);
  EXPECT_FLOAT_EQ(common.Value<float>(OptionKey(S::kCpuctId)), 1.2f);
  EXPECT_FLOAT_EQ(common.Value<float>(OptionKey(S::kTemperatureId)), 1.0f);
  EXPECT_TRUE(common.Value<bool>(OptionKey(S::kNoiseId)));
  EXPECT_FALSE(common.Value<bool>(OptionKey(S::kOutOfOrderEvalId)));
  EXPECT_EQ(common.Value<int>(OptionKey(S::kCacheHistoryLengthId)), 7);
  EXPECT_EQ(common.Value<std::string>(OptionKey(S::kHistoryFillId)), "no");
  EXPECT_EQ(common.Value<std::string>(OptionKey(kBackendOptionId)),
            "multiplexing");
  EXPECT_EQ(common.Value<int>(OptionKey(Tournament::kParallelismId)), 8);
  EXPECT_EQ(common.Value<int>(OptionKey(Tournament::kGamesId)), -1);
  EXPECT_TRUE(common.Value<bool>(OptionKey(Tournament::kShareTreesId)));

  const OptionsDict& p1 = parser.Values("player1");
  const OptionsDict& p2 = parser.Values("player2");
  // Player1 has its own visits, 5, while player2 has none and falls back to the common 7. Threads
  // work the other way round: player2 gets its own 3 and player1 the default 1.
  EXPECT_EQ(p1.Value<int>(OptionKey(Tournament::kVisitsId)), 5);
  EXPECT_EQ(p2.Value<int>(OptionKey(Tournament::kVisitsId)), 7);
  EXPECT_EQ(p1.Value<int>(OptionKey(Tournament::kThreadsId)), 1);
  EXPECT_EQ(p2.Value<int>(OptionKey(Tournament::kThreadsId)), 3);
  // Threads per game are limited to 8 in this mode.
  EXPECT_FALSE(parser.ParseArguments({"--threads=9"}));
}

TEST(SelfPlayOptionsTest, UciListsTheOptionsAndOtherCommandsAreRefused) {
  selfplay_testing::RecordingSelfPlayLoop loop;
  loop.ProcessLine("uci");
  const std::vector<std::string> lines = loop.Lines();
  // Stops the test before front() and back() are called on an empty vector.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "id name Torvex v0.20.2");
  EXPECT_EQ(lines.back(), "uciok");
  EXPECT_THAT(lines, Contains("option name Games type spin default -1 min -1 "
                              "max 999999"));
  EXPECT_THAT(lines, Contains("option name Training type check default false"));
  loop.ProcessLine("go nodes 5");
  // Reading the last line straight after ProcessLine works because the refusal is written before
  // that call returns.
  EXPECT_EQ(loop.Lines().back(), "error Not supported");
  loop.ProcessLine("setoption name NoSuchOption value 1");
  EXPECT_EQ(loop.Lines().back(), "error Unknown option: NoSuchOption");
}

}  // namespace
}  // namespace torvex
