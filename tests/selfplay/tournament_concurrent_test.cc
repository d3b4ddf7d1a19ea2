// Whole tournaments in the interactive selfplay mode: games, colours,
// scores, training files, and the ways a tournament ends early. The games
// run on their own threads, so CI also runs these under ThreadSanitizer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "chess/board.h"
#include "chess/position.h"
#include "selfplay/training_data.h"
#include "selfplay_test_helpers.h"

namespace torvex {
namespace {

using selfplay_testing::kFailingBackend;
using selfplay_testing::RecordingSelfPlayLoop;
using selfplay_testing::SmallWeightsFile;
using selfplay_testing::Split;
using selfplay_testing::StartsWith;
using ::testing::HasSubstr;

// One "gameready" line, taken apart.
struct GameLine {
  std::string training_file;
  // Stays -1 when the line has no gameid, so a missing id cannot be mistaken for game 0.
  int game_id = -1;
  std::string player1;
  std::string result;
  std::vector<std::string> moves;
};

// Starts at token 1 to skip the word gameready, then reads keyword and value pairs in any order.
// Each keyword must be followed by its value, which ++i consumes. Fields whose keyword is absent
// keep their defaults, which is how a test sees that no training file was reported.
GameLine ParseGameLine(const std::string& line) {
  const std::vector<std::string> tokens = Split(line);
  GameLine game;
  for (size_t i = 1; i < tokens.size(); ++i) {
    if (tokens[i] == "trainingfile") game.training_file = tokens[++i];
    if (tokens[i] == "gameid") game.game_id = std::stoi(tokens[++i]);
    if (tokens[i] == "player1") game.player1 = tokens[++i];
    if (tokens[i] == "result") game.result = tokens[++i];
    // The move list has no end marker, so it takes all the remaining tokens and must come last in
    // the line.
    if (tokens[i] == "moves") {
      game.moves.assign(tokens.begin() + i + 1, tokens.end());
      break;
    }
  }
  return game;
}

// Games played by the sum of the six numbers of a "tournamentstatus" line.
int CountedGames(const std::string& status) {
  // Tokens that start with a digit are added up and words such as win or final are skipped. For
  // example, "tournamentstatus final win 3 2 lose 1 2 draw 4 4" gives 16.
  int total = 0;
  for (const std::string& token : Split(status)) {
    if (!token.empty() && std::isdigit(static_cast<unsigned char>(token[0]))) {
      total += std::stoi(token);
    }
  }
  return total;
}

bool HasFinal(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (StartsWith(line, "tournamentstatus final")) return true;
  }
  return false;
}

// A loop set up for quick games with the random backend.
void Configure(RecordingSelfPlayLoop* loop,
               const std::vector<std::pair<std::string, std::string>>& more) {
  std::vector<std::pair<std::string, std::string>> options = {
      {"WeightsFile", SmallWeightsFile()},
      {"Backend", "random"},
      {"Visits", "4"},
      {"MinibatchSize", "4"},
      // Games stay short: every side resigns at move 20 (its evaluation is
      // always below 100%) unless the rules end the game sooner.
      {"ResignPercentage", "100"},
      {"ResignEarliestMove", "20"},
  };
  // The caller's options go after the defaults and are sent in that order, so a repeated name
  // replaces the earlier value: Visits 4 followed by Visits -1 leaves -1.
  options.insert(options.end(), more.begin(), more.end());
  for (const auto& [name, value] : options) {
    loop->ProcessLine("setoption name " + name + " value " + value);
  }
  // A fatal gtest assertion needs a function that returns void, which is why the loop is filled
  // through a pointer. It catches a misspelt or rejected option before the tournament starts.
  ASSERT_THAT(loop->LinesStartingWith("error"), ::testing::IsEmpty());
}

TEST(TournamentConcurrentTest, PlaysEveryGameAndReportsTheFinalScore) {
  // One worker plays the games one after another, while three play them concurrently and may
  // finish them in any order. The checks below must therefore hold without relying on the order of
  // the games.
  for (const char* parallelism : {"1", "3"}) {
    SCOPED_TRACE(parallelism);
    RecordingSelfPlayLoop loop;
    Configure(
        &loop,
        {{"Games", "4"}, {"Parallelism", parallelism}, {"Training", "true"}});
    loop.ProcessLine("start");
    ASSERT_TRUE(loop.WaitFor("tournamentstatus final"));
    // Ends the tournament before the lines are read, so that the counts below are taken from
    // complete output.
    loop.StopTournament();

    const std::vector<std::string> games = loop.LinesStartingWith("gameready");
    const std::vector<std::string> status =
        loop.LinesStartingWith("tournamentstatus");
    ASSERT_EQ(games.size(), 4u);
    // Four games give five status lines: one after each game and the final one.
    ASSERT_EQ(status.size(), 5u);
    for (size_t i = 0; i < status.size(); ++i) {
      // The totals must run 1, 2, 3, 4, 4. The final line at index 4 repeats the full score, hence
      // the minimum of i + 1 and 4.
      EXPECT_EQ(CountedGames(status[i]), static_cast<int>(std::min(i + 1, 4ul)))
          << status[i];
    }
    EXPECT_TRUE(StartsWith(status.back(), "tournamentstatus final"));

    // Sets drop duplicates, so a game id or a training file used twice shows up later as a wrong
    // set or a size below 4.
    std::set<int> ids;
    std::map<std::string, int> player1_colours;
    std::set<std::string> files;
    for (const std::string& line : games) {
      SCOPED_TRACE(line);
      const GameLine game = ParseGameLine(line);
      ids.insert(game.game_id);
      ++player1_colours[game.player1];
      files.insert(game.training_file);
      ASSERT_FALSE(game.moves.empty());
      ASSERT_THAT(game.result,
                  ::testing::AnyOf("whitewon", "blackwon", "draw"));

      // The game's training file: one record per searched move, each from
      // its side to move's view; a side that resigned searched once more.
      ASSERT_THAT(game.training_file,
                  HasSubstr(TrainingDirectory() + "/game_"));
      const std::vector<TrainingRecord> records =
          ReadTrainingFile(game.training_file);
      // Replays the moves from the start position to find out how the game ended. The side to move
      // has to come from the history, because ParseMove is told for each move whether black plays
      // it.
      GameHistory history;
      history.Reset(Board::Startpos(), 0, 0);
      for (const std::string& move : game.moves) {
        history.Append(ParseMove(move, history.IsBlackToMove()));
      }
      // The report does not say whether a side resigned. If the rules leave the position undecided
      // after the last move, the game can only have ended by resignation.
      const bool resigned = history.DecideOutcome() == GameOutcome::kUndecided;
      // A resigning side has searched but made no move, which leaves one record more than there
      // are moves: 20 moves and then a resignation give 21 records.
      ASSERT_EQ(records.size(), game.moves.size() + (resigned ? 1 : 0));
      for (size_t i = 0; i < records.size(); ++i) {
        // White moves first from the start position, so even records are white's and odd ones
        // black's.
        const bool black = i % 2 == 1;
        EXPECT_EQ(records[i].black_to_move, black ? 1 : 0);
        // The outcome is seen from the side to move. After whitewon, records 0, 1, 2 hold 1, -1,
        // 1; after blackwon the signs are swapped; a draw keeps 0 throughout.
        int expected = 0;
        if (game.result == "whitewon") expected = black ? -1 : 1;
        if (game.result == "blackwon") expected = black ? 1 : -1;
        EXPECT_EQ(records[i].outcome, expected) << i;
      }
    }
    // Compared as a set because three workers may finish the games out of order, yet the ids must
    // still be 0 to 3 without gaps.
    EXPECT_EQ(ids, (std::set<int>{0, 1, 2, 3}));
    EXPECT_EQ(files.size(), 4u);
    // Over an even number of games player1 must get both colours equally often, whatever the
    // number of workers.
    EXPECT_EQ(player1_colours["white"], 2);
    EXPECT_EQ(player1_colours["black"], 2);

    // Search output is tagged with player, game and colour.
    for (const std::string& line : loop.LinesStartingWith("bestmove")) {
      EXPECT_THAT(line, ::testing::MatchesRegex(
                            "bestmove [a-h1-8qrbn]+( ponder [a-h1-8qrbn]+)? "
                            "player [12] gameid [0-3] side (white|black)"));
    }
  }
}

TEST(TournamentConcurrentTest, OneWorkerPlaysInOrderWithAlternatingColours) {
  RecordingSelfPlayLoop loop;
  Configure(&loop, {{"Games", "4"}, {"Parallelism", "1"}});
  loop.ProcessLine("start");
  ASSERT_TRUE(loop.WaitFor("tournamentstatus final"));
  loop.StopTournament();
  const std::vector<std::string> games = loop.LinesStartingWith("gameready");
  ASSERT_EQ(games.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    const GameLine game = ParseGameLine(games[i]);
    // With a single worker each game ends before the next begins, so the order of the report lines
    // is also the order of the ids.
    EXPECT_EQ(game.game_id, i);
    // Training was not switched on, so the report must not name a file.
    EXPECT_TRUE(game.training_file.empty());
    // The modulo also compares the last game with the first. With strict alternation over four
    // games these two differ as well.
    EXPECT_NE(game.player1, ParseGameLine(games[(i + 1) % 4]).player1);
  }
  // Quiet players: exactly one report before each best move.
  const std::vector<std::string> lines = loop.Lines();
  // Counts the info lines since the last bestmove and starts again after each one. A search that
  // reported twice, or not at all, would give 2 or 0 here.
  int infos = 0;
  for (const std::string& line : lines) {
    if (StartsWith(line, "info")) ++infos;
    if (StartsWith(line, "bestmove")) {
      EXPECT_EQ(infos, 1) << line;
      infos = 0;
    }
  }
}

// Every game is decided at once: white resigns at its first move (its
// evaluation is below 100%), so black wins. Over two games player1 plays
// each colour once: one loss as white, one win as black, whichever colour
// it starts with.
TEST(TournamentConcurrentTest, ScoreCountsPlayer1sResultByItsColour) {
  RecordingSelfPlayLoop loop;
  Configure(
      &loop,
      {{"Games", "2"}, {"Parallelism", "1"}, {"ResignEarliestMove", "1"}});
  loop.ProcessLine("start");
  ASSERT_TRUE(loop.WaitFor("tournamentstatus final"));
  loop.StopTournament();
  const std::vector<std::string> games = loop.LinesStartingWith("gameready");
  ASSERT_EQ(games.size(), 2u);
  const GameLine first = ParseGameLine(games[0]);
  const GameLine second = ParseGameLine(games[1]);
  EXPECT_EQ(first.result, "blackwon");
  EXPECT_EQ(second.result, "blackwon");
  // The expected lines below rely on player1 changing colour, so the test stops here if it did
  // not.
  ASSERT_NE(first.player1, second.player1);
  // In each pair the first number counts games with player1 as white and the second those as
  // black. Black wins both games, so if player1 starts as white the first line shows "lose 1 0",
  // otherwise "win 0 1".
  const std::string after_first = first.player1 == "white"
                                      ? "tournamentstatus win 0 0 lose 1 0 "
                                        "draw 0 0"
                                      : "tournamentstatus win 0 1 lose 0 0 "
                                        "draw 0 0";
  // Whichever colour comes first, both games together give the same score, so the second and the
  // final line are fixed.
  EXPECT_EQ(loop.LinesStartingWith("tournamentstatus"),
            (std::vector<std::string>{
                after_first, "tournamentstatus win 0 1 lose 1 0 draw 0 0",
                "tournamentstatus final win 0 1 lose 1 0 draw 0 0"}));
}

TEST(TournamentConcurrentTest, SingleGamePlayer1IsWhiteAndOtherWorkersIdle) {
  RecordingSelfPlayLoop loop;
  // There are more workers than games. The seven that find no game left must neither start one nor
  // keep the tournament from finishing.
  Configure(&loop, {{"Games", "1"}, {"Parallelism", "8"}});
  loop.ProcessLine("start");
  ASSERT_TRUE(loop.WaitFor("tournamentstatus final"));
  loop.StopTournament();
  const std::vector<std::string> games = loop.LinesStartingWith("gameready");
  ASSERT_EQ(games.size(), 1u);
  EXPECT_EQ(ParseGameLine(games[0]).player1, "white");
  EXPECT_EQ(ParseGameLine(games[0]).game_id, 0);
}

TEST(TournamentConcurrentTest, SecondStartIsIgnored) {
  RecordingSelfPlayLoop loop;
  Configure(&loop, {{"Games", "2"}, {"Parallelism", "2"}});
  loop.ProcessLine("start");
  // Arrives while the first tournament may still be running; it must not add games to it or start
  // another.
  loop.ProcessLine("start");
  ASSERT_TRUE(loop.WaitFor("tournamentstatus final"));
  // Even after the final score a further start is ignored in silence. The counts below would catch
  // additional games, a second final line or an error.
  loop.ProcessLine("start");
  loop.StopTournament();
  EXPECT_EQ(loop.LinesStartingWith("gameready").size(), 2u);
  EXPECT_EQ(loop.LinesStartingWith("tournamentstatus final").size(), 1u);
  EXPECT_THAT(loop.LinesStartingWith("error"), ::testing::IsEmpty());
}

TEST(TournamentConcurrentTest, PlaythroughGamesCarryAResignReport) {
  RecordingSelfPlayLoop loop;
  // At a ResignPlaythrough of 100 each game is expected to carry a threshold, so the test does not
  // depend on chance.
  Configure(
      &loop,
      {{"Games", "2"}, {"Parallelism", "2"}, {"ResignPlaythrough", "100"}});
  loop.ProcessLine("start");
  ASSERT_TRUE(loop.WaitFor("tournamentstatus final"));
  loop.StopTournament();
  const std::vector<std::string> lines = loop.Lines();
  int games = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!StartsWith(lines[i], "gameready")) continue;
    ++games;
    // The index is unsigned, so i - 1 would wrap around if gameready were the very first line.
    ASSERT_GT(i, 0u);
    // With two workers the pair stays adjacent because the recorder appends the lines of one
    // WriteLines call under a single lock. Sending them in separate calls would let the other
    // game's output slip in between.
    EXPECT_THAT(
        lines[i - 1],
        ::testing::MatchesRegex("resign_report fp_threshold [0-9]\\.[0-9]{6}"));
  }
  EXPECT_EQ(games, 2);
}

TEST(TournamentConcurrentTest, MissingLimitIsAnErrorAndACorrectedStartWorks) {
  RecordingSelfPlayLoop loop;
  Configure(&loop, {{"Games", "1"}, {"Visits", "-1"}});
  loop.ProcessLine("start");
  // The refusal is written before ProcessLine returns, so no wait is needed.
  EXPECT_EQ(loop.Lines().back(),
            "error Please define --visits, --playouts or --movetime, "
            "otherwise it's not clear when to stop search.");
  // Player2 alone without a limit is refused as well.
  loop.ProcessLine("setoption name Visits context player1 value 3");
  loop.ProcessLine("start");
  EXPECT_THAT(loop.Lines().back(), HasSubstr("error Please define"));
  // The two players may use different kinds of limit: player1 now has visits and player2 has
  // playouts, while the common visits stay at -1.
  loop.ProcessLine("setoption name Playouts context player2 value 3");
  // A refused start must not count as the tournament's one start, or this one would be ignored
  // like the repeated starts in SecondStartIsIgnored.
  loop.ProcessLine("start");
  ASSERT_TRUE(loop.WaitFor("tournamentstatus final"));
  loop.StopTournament();
  EXPECT_EQ(loop.LinesStartingWith("gameready").size(), 1u);
}

TEST(TournamentConcurrentTest, StoppingMidTournamentReportsNoUnfinishedGame) {
  RecordingSelfPlayLoop loop;
  // Endless tournament, and searches that only an abort ends.
  Configure(&loop, {{"Games", "-1"},
                    {"Parallelism", "2"},
                    {"Visits", "-1"},
                    {"MoveTime", "100000"}});
  loop.ProcessLine("start");
  // Gives the workers time to get into their searches, so that the stop has something to
  // interrupt.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  loop.StopTournament();
  // The bound is loose on purpose: it tells an aborted search from one that runs on, and does not
  // measure speed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_THAT(loop.LinesStartingWith("gameready"), ::testing::IsEmpty());
  // No game was completed, so there is no score to report, and an aborted tournament must not
  // write a final line either.
  EXPECT_THAT(loop.LinesStartingWith("tournamentstatus"), ::testing::IsEmpty());
  EXPECT_THAT(loop.LinesStartingWith("error"), ::testing::IsEmpty());
}

TEST(TournamentConcurrentTest, FailingBackendStopsTheTournamentWithAnError) {
  for (const char* parallelism : {"1", "3"}) {
    SCOPED_TRACE(parallelism);
    RecordingSelfPlayLoop loop;
    // The failing backend comes after "random" in the option list and so replaces it. Six games
    // are more than the three workers can hold at once, so the failure must also keep further
    // games from starting.
    Configure(&loop, {{"Games", "6"},
                      {"Parallelism", parallelism},
                      {"Backend", kFailingBackend}});
    loop.ProcessLine("start");
    ASSERT_TRUE(loop.WaitFor("error "));
    loop.StopTournament();
    // All three workers can hit the exception at about the same time, but its message may be
    // reported just once.
    EXPECT_THAT(loop.LinesStartingWith("error"),
                ::testing::ElementsAre("error The backend broke down."));
    EXPECT_THAT(loop.LinesStartingWith("gameready"), ::testing::IsEmpty());
    EXPECT_FALSE(HasFinal(loop.Lines()));
  }
}

}  // namespace
}  // namespace torvex
