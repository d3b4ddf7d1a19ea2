// Scripted UCI sessions against EngineLoop with the random backend. Every
// search runs real threads, hence the "Concurrent" suites.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "chess/board.h"
#include "engine_test_helpers.h"
#include "mcts/node.h"

namespace torvex {
namespace {

using engine_testing::AllLegal;
using engine_testing::ExpectLegalBestMove;
using engine_testing::RecordingEngineLoop;
using engine_testing::Split;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kCastlingFen =
    "r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 1";

class EngineSessionConcurrentTest : public ::testing::Test {
 protected:
  void SetUp() override { loop_.UseRandomBackend(); }

  // Sends "go ..." and returns the best move it reports.
  std::string GoAndWait(const std::string& go) {
    const size_t from = loop_.LineCount();
    EXPECT_THAT(loop_.Send(go), IsEmpty()) << go;
    const std::string best = loop_.WaitFor("bestmove ", from);
    EXPECT_FALSE(best.empty()) << "no best move for " << go;
    return best;
  }

  RecordingEngineLoop loop_;
};

// Options that may change during a search reach the running one at once;
// the search never reads the options dictionary itself.
TEST_F(EngineSessionConcurrentTest, SetOptionReachesTheRunningSearch) {
  EXPECT_THAT(loop_.Send("go infinite"), IsEmpty());
  ASSERT_NE(loop_.core().search(), nullptr);
  EXPECT_EQ(loop_.core().search()->settings().GetMultiPv(), 1);
  EXPECT_THAT(loop_.Send("setoption name MultiPV value 3"), IsEmpty());
  EXPECT_EQ(loop_.core().search()->settings().GetMultiPv(), 3);
  const size_t from = loop_.LineCount();
  EXPECT_THAT(loop_.Send("stop"), IsEmpty());
  EXPECT_FALSE(loop_.WaitFor("bestmove ", from).empty());
}

struct PositionCase {
  std::string name;
  std::string command;  // The "position" line.
  std::string fen;
  std::vector<std::string> moves;
};

class EnginePositionConcurrentTest
    : public EngineSessionConcurrentTest,
      public ::testing::WithParamInterface<PositionCase> {};

TEST_P(EnginePositionConcurrentTest, GoNodesReportsALegalBestMove) {
  const PositionCase& c = GetParam();
  EXPECT_THAT(loop_.Send(c.command), IsEmpty());
  ExpectLegalBestMove(GoAndWait("go nodes 150"), c.fen, c.moves);
  // Info lines come before the best move and name legal moves.
  const auto infos = loop_.LinesStartingWith("info ");
  ASSERT_FALSE(infos.empty());
  for (const std::string& info : infos) {
    const auto tokens = Split(info);
    const auto pv = std::find(tokens.begin(), tokens.end(), "pv");
    if (pv == tokens.end()) continue;
    EXPECT_TRUE(AllLegal(c.fen, c.moves,
                         std::vector<std::string>(pv + 1, tokens.end())))
        << info;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnginePositionConcurrentTest,
    ::testing::Values(
        PositionCase{"StartPosition", "position startpos", kStartposFen, {}},
        PositionCase{"BlackToMove",
                     "position startpos moves e2e4",
                     kStartposFen,
                     {"e2e4"}},
        PositionCase{"FenWithMoves",
                     "position fen " + kCastlingFen + " moves e1h1 e8c8",
                     kCastlingFen,
                     {"e1h1", "e8c8"}},
        // An empty FEN value stands for the start position.
        PositionCase{
            "EmptyFen", "position fen moves g1f3", kStartposFen, {"g1f3"}}),
    [](const ::testing::TestParamInfo<PositionCase>& info) {
      return info.param.name;
    });

TEST_F(EngineSessionConcurrentTest, GoWithoutPositionSearchesTheStartPosition) {
  ExpectLegalBestMove(GoAndWait("go nodes 50"), kStartposFen, {});
  ASSERT_NE(loop_.core().tree(), nullptr);
  // A second "go" on the same tree while the first search still runs: the
  // first one is ended (silently) before the second starts.
  EXPECT_THAT(loop_.Send("go infinite"), IsEmpty());
  ExpectLegalBestMove(GoAndWait("go nodes 50"), kStartposFen, {});
  EXPECT_EQ(loop_.LinesStartingWith("bestmove ").size(), 2u);
}

TEST_F(EngineSessionConcurrentTest, IsReadyDuringASearchAndStop) {
  EXPECT_THAT(loop_.Send("position startpos moves d2d4"), IsEmpty());
  EXPECT_THAT(loop_.Send("go infinite"), IsEmpty());
  EXPECT_THAT(loop_.Send("isready"), ElementsAre("readyok"));
  // An infinite search reports only after "stop".
  EXPECT_THAT(loop_.LinesStartingWith("bestmove "), IsEmpty());
  const size_t from = loop_.LineCount();
  EXPECT_THAT(loop_.Send("stop"), IsEmpty());
  ExpectLegalBestMove(loop_.WaitFor("bestmove ", from), kStartposFen, {"d2d4"});
  // Stopping again reports nothing more.
  EXPECT_THAT(loop_.Send("stop"), IsEmpty());
  EXPECT_THAT(loop_.Send("ponderhit"), IsEmpty());
  ExpectLegalBestMove(GoAndWait("go nodes 20"), kStartposFen, {"d2d4"});
  EXPECT_EQ(loop_.LinesStartingWith("bestmove ").size(), 2u);
}

TEST_F(EngineSessionConcurrentTest, PonderhitSearchesOnUnderTheLimits) {
  const std::vector<std::string> game = {"e2e4", "e7e5"};
  EXPECT_THAT(loop_.Send("position startpos moves e2e4 e7e5"), IsEmpty());
  EXPECT_THAT(loop_.Send("go ponder nodes 300"), IsEmpty());
  // Pondering waits for "ponderhit" whatever its limits.
  EXPECT_FALSE(loop_.WaitFor("info ").empty());
  EXPECT_THAT(loop_.LinesStartingWith("bestmove "), IsEmpty());
  const size_t from = loop_.LineCount();
  EXPECT_THAT(loop_.Send("ponderhit"), IsEmpty());
  ExpectLegalBestMove(loop_.WaitFor("bestmove ", from), kStartposFen, game);
  // The translated lines read as if e7e5 was played.
  for (const std::string& info : loop_.LinesStartingWith("info ")) {
    const auto tokens = Split(info);
    const auto pv = std::find(tokens.begin(), tokens.end(), "pv");
    if (pv == tokens.end()) continue;
    EXPECT_TRUE(AllLegal(kStartposFen, game,
                         std::vector<std::string>(pv + 1, tokens.end())))
        << info;
  }
  // Once the ponder search is gone, another "ponderhit" does nothing.
  EXPECT_THAT(loop_.Send("ponderhit"), IsEmpty());
  EXPECT_THAT(loop_.Send("isready"), ElementsAre("readyok"));
  EXPECT_EQ(loop_.LinesStartingWith("bestmove ").size(), 1u);
}

TEST_F(EngineSessionConcurrentTest, StoppedPonderSearchAnswersALegalMove) {
  // The GUI's position contains the ponder move g8f6; a stop (ponder miss)
  // must still answer with a move that is legal there.
  const std::vector<std::string> game = {"d2d4", "g8f6"};
  EXPECT_THAT(loop_.Send("position startpos moves d2d4 g8f6"), IsEmpty());
  EXPECT_THAT(loop_.Send("go ponder wtime 60000 btime 60000"), IsEmpty());
  EXPECT_FALSE(loop_.WaitFor("info ").empty());
  const size_t from = loop_.LineCount();
  EXPECT_THAT(loop_.Send("stop"), IsEmpty());
  const std::string best = loop_.WaitFor("bestmove ", from);
  ExpectLegalBestMove(best, kStartposFen, game);
  EXPECT_EQ(Split(best).size(), 2u) << "no ponder move expected: " << best;
}

TEST_F(EngineSessionConcurrentTest, PonderWithoutMovesSearchesThePosition) {
  EXPECT_THAT(loop_.Send("position startpos"), IsEmpty());
  EXPECT_THAT(loop_.Send("go ponder"), IsEmpty());
  const size_t from = loop_.LineCount();
  EXPECT_THAT(loop_.Send("ponderhit"), IsEmpty());
  EXPECT_THAT(loop_.Send("stop"), IsEmpty());
  ExpectLegalBestMove(loop_.WaitFor("bestmove ", from), kStartposFen, {});
}

TEST_F(EngineSessionConcurrentTest, UciNewGameForgetsTheGame) {
  EXPECT_THAT(loop_.Send("position startpos moves e2e4"), IsEmpty());
  GoAndWait("go nodes 30");
  EXPECT_NE(loop_.core().tree(), nullptr);
  const Network* network = loop_.core().network();
  ASSERT_NE(network, nullptr);
  EXPECT_THAT(loop_.Send("ucinewgame"), IsEmpty());
  EXPECT_EQ(loop_.core().tree(), nullptr);
  EXPECT_EQ(loop_.core().cache().Size(), 0);
  // The network stays: its options did not change.
  EXPECT_EQ(loop_.core().network(), network);
  // The stored position is gone too: "go" searches the start position.
  ExpectLegalBestMove(GoAndWait("go nodes 30"), kStartposFen, {});
  EXPECT_EQ(loop_.core().tree()->GetPlyCount(), 0);
}

TEST_F(EngineSessionConcurrentTest, SavedTimeLastsForTheGameOnly) {
  loop_.Send("setoption name ImmediateTimeUse value 0");
  EXPECT_THAT(loop_.Send("position startpos moves e2e4"), IsEmpty());
  // A clock of about 28 hours: the nodes limit ends the search long before
  // the deadline, and the rest is saved.
  GoAndWait("go wtime 100000000 btime 100000000 nodes 40");
  loop_.core().WaitForSearchEnd();
  const int64_t saved = loop_.core().saved_time_ms();
  EXPECT_GT(saved, 0);
  // The same game goes on: the balance stays (nothing is spent at once, and
  // a search without a clock saves nothing).
  EXPECT_THAT(loop_.Send("position startpos moves e2e4 e7e5"), IsEmpty());
  GoAndWait("go nodes 40");
  EXPECT_EQ(loop_.core().saved_time_ms(), saved);
  // Another game resets it.
  EXPECT_THAT(loop_.Send("position startpos moves d2d4"), IsEmpty());
  GoAndWait("go nodes 40");
  EXPECT_EQ(loop_.core().saved_time_ms(), 0);
  loop_.core().set_saved_time_ms(1234);
  EXPECT_THAT(loop_.Send("ucinewgame"), IsEmpty());
  EXPECT_EQ(loop_.core().saved_time_ms(), 0);
}

struct SearchMovesCase {
  std::string position;
  std::string go;
  std::string expected;
};

class EngineSearchMovesConcurrentTest
    : public EngineSessionConcurrentTest,
      public ::testing::WithParamInterface<SearchMovesCase> {};

TEST_P(EngineSearchMovesConcurrentTest, OnlyTheNamedMovesAreChosen) {
  EXPECT_THAT(loop_.Send(GetParam().position), IsEmpty());
  EXPECT_EQ(GoAndWait(GetParam().go).substr(0, 13),
            "bestmove " + GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineSearchMovesConcurrentTest,
    ::testing::Values(SearchMovesCase{"position startpos",
                                      "go nodes 100 searchmoves g1f3", "g1f3"},
                      // Black's moves are given in absolute coordinates too.
                      SearchMovesCase{"position startpos moves e2e4",
                                      "go nodes 100 searchmoves c7c5", "c7c5"},
                      SearchMovesCase{"position fen " + kCastlingFen,
                                      "go nodes 100 searchmoves e1c1",
                                      "e1c1"}));

TEST_F(EngineSessionConcurrentTest, MalformedSearchMoveIsAnError) {
  EXPECT_THAT(loop_.Send("go nodes 10 searchmoves e2e4 zz"),
              ElementsAre("error Bad move: zz"));
  ExpectLegalBestMove(GoAndWait("go nodes 10"), kStartposFen, {});
}

TEST_F(EngineSessionConcurrentTest, RamLimitEndsASearchWithoutOtherLimits) {
  // No cache: 1 MB is enough for 5208 nodes, so the search stops by itself.
  loop_.Send("setoption name NNCacheSize value 0");
  loop_.Send("setoption name RamLimitMb value 1");
  ExpectLegalBestMove(GoAndWait("go"), kStartposFen, {});
}

TEST_F(EngineSessionConcurrentTest, SyzygyPathLoadsOnceAndStaysLoaded) {
  const std::string paths = SyzygyTestTablesDir();
  if (access((paths + "/KRvK.rtbw").c_str(), R_OK) != 0) {
    GTEST_SKIP() << SyzygySkipMessage();
  }
  const std::string krk = "8/8/4k3/8/8/8/8/4K2R w - - 0 1";
  // A path without tables: the search runs without them.
  loop_.Send("setoption name SyzygyPath value /no/such/tablebases");
  GoAndWait("go nodes 20");
  EXPECT_EQ(loop_.core().tablebase(), nullptr);

  loop_.Send("setoption name SyzygyPath value " + paths);
  EXPECT_THAT(loop_.Send("position fen " + krk), IsEmpty());
  ExpectLegalBestMove(GoAndWait("go nodes 200"), krk, {});
  const SyzygyTablebase* loaded = loop_.core().tablebase();
  ASSERT_NE(loaded, nullptr);
  // Neither an empty path nor the same path again reloads.
  for (const std::string& value : {std::string(), paths}) {
    loop_.Send("setoption name SyzygyPath value " + value);
    ExpectLegalBestMove(GoAndWait("go nodes 50"), krk, {});
    EXPECT_EQ(loop_.core().tablebase(), loaded) << "path '" << value << "'";
  }
}

struct BadPositionCase {
  std::string command;
  std::string error;
};

class EngineBadPositionConcurrentTest
    : public EngineSessionConcurrentTest,
      public ::testing::WithParamInterface<BadPositionCase> {};

TEST_P(EngineBadPositionConcurrentTest, AnswersAnErrorAndStaysUsable) {
  const BadPositionCase& c = GetParam();
  EXPECT_THAT(loop_.Send("position startpos moves e2e4"), IsEmpty());
  GoAndWait("go nodes 20");
  EXPECT_THAT(loop_.Send(c.command), ElementsAre("error " + c.error));
  // The refused position is not searched, nor the one before it; the "go"
  // is answered without a move.
  EXPECT_THAT(loop_.Send("go nodes 20"),
              ElementsAre("error No position to search: " + c.error));
  EXPECT_EQ(loop_.LinesStartingWith("bestmove ").back(), "bestmove 0000");
  EXPECT_THAT(loop_.Send("isready"), ElementsAre("readyok"));
  EXPECT_THAT(loop_.Send("position startpos moves g1f3"), IsEmpty());
  ExpectLegalBestMove(GoAndWait("go nodes 20"), kStartposFen, {"g1f3"});
  EXPECT_EQ(loop_.LinesStartingWith("bestmove ").size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineBadPositionConcurrentTest,
    ::testing::Values(
        BadPositionCase{"position fen 8/8/8 w - - 0 1",
                        "Bad fen string: 8/8/8 w - - 0 1"},
        BadPositionCase{"position fen xyz moves e2e4", "Bad fen string: xyz"},
        BadPositionCase{"position startpos moves e2e4 e7", "Bad move: e7"},
        BadPositionCase{"position startpos moves e2e5", "Illegal move: e2e5"},
        BadPositionCase{"position startpos moves e2e4 e2e4",
                        "Illegal move: e2e4"},
        BadPositionCase{
            "position fen " + kCastlingFen + " moves e1f1 e8g8 f1h1",
            "Illegal move: f1h1"}));

struct BadNetworkCase {
  std::string option;
  std::string bad_value;
  std::string good_value;
  std::string error;
};

class EngineBadNetworkConcurrentTest
    : public EngineSessionConcurrentTest,
      public ::testing::WithParamInterface<BadNetworkCase> {};

TEST_P(EngineBadNetworkConcurrentTest, KeepsThePreviousNetwork) {
  const BadNetworkCase& c = GetParam();
  GoAndWait("go nodes 20");
  const Network* network = loop_.core().network();
  ASSERT_NE(network, nullptr);

  EXPECT_THAT(
      loop_.Send("setoption name " + c.option + " value " + c.bad_value),
      IsEmpty());
  for (const std::string command : {"go nodes 20", "ucinewgame"}) {
    EXPECT_THAT(loop_.Send(command), ElementsAre("error " + c.error))
        << command;
    EXPECT_EQ(loop_.core().network(), network);
  }
  EXPECT_THAT(loop_.Send("isready"), ElementsAre("readyok"));
  // Back to the loaded configuration: the same network is used again.
  EXPECT_THAT(
      loop_.Send("setoption name " + c.option + " value " + c.good_value),
      IsEmpty());
  ExpectLegalBestMove(GoAndWait("go nodes 20"), kStartposFen, {});
  EXPECT_EQ(loop_.core().network(), network);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineBadNetworkConcurrentTest,
    ::testing::Values(
        BadNetworkCase{"WeightsFile", "/no/such/file.pb.gz",
                       engine_testing::SmallWeightsFile(),
                       "Cannot read weights from /no/such/file.pb.gz"},
        BadNetworkCase{
            "BackendOptions", "a=(", "",
            "Unable to parse config at offset 2: a=( (Expected value)"}));

TEST_F(EngineSessionConcurrentTest, GoAndStopStormsLeaveTheEngineUsable) {
  EXPECT_THAT(loop_.Send("position startpos moves e2e4 c7c5"), IsEmpty());
  for (int i = 0; i < 15; ++i) {
    EXPECT_THAT(loop_.Send("go nodes 100000"), IsEmpty());
    EXPECT_THAT(loop_.Send("stop"), IsEmpty());
    EXPECT_THAT(loop_.Send("stop"), IsEmpty());
    EXPECT_THAT(loop_.Send("go infinite"), IsEmpty());
    EXPECT_THAT(loop_.Send("go movetime 250"), IsEmpty());
    EXPECT_THAT(loop_.Send("isready"), ElementsAre("readyok"));
  }
  for (int i = 0; i < 15; ++i) EXPECT_THAT(loop_.Send("stop"), IsEmpty());
  ExpectLegalBestMove(GoAndWait("go nodes 30"), kStartposFen, {"e2e4", "c7c5"});
  loop_.core().WaitForSearchEnd();
  for (const std::string& best : loop_.LinesStartingWith("bestmove ")) {
    ExpectLegalBestMove(best, kStartposFen, {"e2e4", "c7c5"});
  }
}

}  // namespace
}  // namespace torvex
