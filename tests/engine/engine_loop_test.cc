/*
 * Sends UCI commands to an engine loop that records its responses, and compares the lines that
 * come back. No test here runs a search: the commands either need no network or fail while loading
 * one. The tests therefore cover the option listing, option changes, error lines, the log file
 * switch and the state left after a failure. An error is reported as a line starting with "error",
 * and the loop must accept further commands after it.
 */
#include "engine/engine_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "chess/board.h"
#include "engine_test_helpers.h"

namespace torvex {
namespace {

using engine_testing::RecordingEngineLoop;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Returns the whole file, or an empty string if it cannot be opened. A missing log therefore fails
// the checks for text it must contain, not the checks for text it must lack.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(EngineLoopTest, UciAnswersIdentityOptionsAndUciok) {
  RecordingEngineLoop loop;
  const auto lines = loop.Send("uci");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "id name Torvex v0.20.2");
  EXPECT_EQ(lines[1], "id author The Torvex Authors.");
  EXPECT_EQ(lines.back(), "uciok");
  // The engine's options first, in their order, then the network and
  // search options, the configuration file and the log file.
  ASSERT_GE(lines.size(), 10u);
  EXPECT_THAT(
      std::vector<std::string>(lines.begin() + 2, lines.begin() + 10),
      ElementsAre("option name Threads type spin default 2 min 1 max 128",
                  "option name NNCacheSize type spin default 200000 min 0 "
                  "max 999999999",
                  "option name Slowmover type string default 1.000000",
                  "option name MoveOverheadMs type spin default 200 min 0 "
                  "max 100000000",
                  "option name SyzygyPath type string default ",
                  "option name Ponder type check default true",
                  "option name ImmediateTimeUse type string default 1.000000",
                  "option name RamLimitMb type spin default 0 min 0 max "
                  "100000000"));
  EXPECT_THAT(lines, Contains("option name LogFile type string default "));
  EXPECT_THAT(lines, Contains("option name ConfigFile type string default "
                              "torvex.config"));
  EXPECT_THAT(lines, Contains(HasSubstr("option name WeightsFile ")));
  EXPECT_THAT(lines, Contains(HasSubstr("option name MinibatchSize ")));
  // Hidden ones stay out of the listing.
  EXPECT_THAT(lines, Not(Contains(HasSubstr("TimeMidpointMove"))));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("TimeSteepness"))));
  // Skips the two identity lines and stops before the final uciok, so anything else printed
  // between them fails.
  for (size_t i = 2; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("option name ", 0), 0u) << lines[i];
  }
}

TEST(EngineLoopTest, HelpTextsOfTheEngineOptions) {
  RecordingEngineLoop loop;
  const std::string help = loop.options().HelpText();
  for (const std::string text :
       {"Number of (CPU) worker threads to use.",
        "This option is ignored. Here to please chess GUIs.",
        "--syzygy-paths=STRING", "--ramlimit-mb", "--immediate-time-use",
        "(\";\" for Windows, \":\" for Linux)."}) {
    EXPECT_THAT(help, HasSubstr(text)) << text;
  }
  // An option hidden from the UCI listing must be missing from the help text too.
  EXPECT_THAT(help, Not(HasSubstr("--time-midpoint-move")));
}

TEST(EngineLoopTest, SetOptionChangesTheListedValueIgnoringNameCase) {
  RecordingEngineLoop loop;
  // The names are sent in lower and upper case, while the listing keeps the declared spelling and
  // shows the new value.
  EXPECT_THAT(loop.Send("setoption name configfile value other.cfg"),
              ElementsAre());
  EXPECT_THAT(loop.Send("setoption name THREADS value 3"), ElementsAre());
  const auto lines = loop.Send("uci");
  EXPECT_THAT(lines,
              Contains("option name ConfigFile type string default other.cfg"));
  EXPECT_THAT(
      lines, Contains("option name Threads type spin default 3 min 1 max 128"));
}

TEST(EngineLoopTest, UnknownOptionIsAnErrorAndTheLoopGoesOn) {
  RecordingEngineLoop loop;
  EXPECT_THAT(loop.Send("setoption name Foo value 1"),
              ElementsAre("error Unknown option: Foo"));
  // Without a name the option is looked up as an empty string, so the message ends right after the
  // colon and space.
  EXPECT_THAT(loop.Send("setoption value 1"),
              ElementsAre("error Unknown option: "));
  EXPECT_THAT(loop.Send("xyzzy"), ElementsAre("Nothing happens."));
}

TEST(EngineLoopTest, CommandsThatNeedNoSearchAnswerAtOnce) {
  RecordingEngineLoop loop;
  // Nothing is loaded by these, and none of them may fail without a search.
  EXPECT_THAT(loop.Send("isready"), ElementsAre("readyok"));
  EXPECT_THAT(loop.Send("stop"), ElementsAre());
  EXPECT_THAT(loop.Send("ponderhit"), ElementsAre());
  EXPECT_THAT(loop.Send("position startpos moves e2e4"), ElementsAre());
  EXPECT_THAT(loop.Send("start"), ElementsAre("error Not supported"));
  // The missing value is reported while the command is being parsed, before any weights are
  // loaded, which is why the network below is still null.
  EXPECT_THAT(loop.Send("go wtime"),
              ElementsAre("error expected value after wtime"));
  EXPECT_EQ(loop.core().network(), nullptr);
  // The position command alone does not build a tree either.
  EXPECT_EQ(loop.core().tree(), nullptr);
}

TEST(EngineLoopTest, SetOptionLogFileSwitchesTheLogAtOnce) {
  // The process id keeps test runs going on at the same time from sharing the files.
  const std::string base =
      ::testing::TempDir() + "engine_loop_test_" + std::to_string(getpid());
  const std::string first = base + "_1.log", second = base + "_2.log";
  // Text left from an earlier run could satisfy or break the checks below.
  std::remove(first.c_str());
  std::remove(second.c_str());

  // The recording loop does not log its responses, so the commands (">> ")
  // mark which file received what.
  RecordingEngineLoop loop;
  // Each marker is sent after a switch, so it shows which log was active at that moment: one in
  // the first file, two in the second, three in neither.
  loop.Send("setoption name LogFile value " + first);
  loop.Send("setoption name ConfigFile value marker-one");
  loop.Send("setoption name LogFile value " + second);
  loop.Send("setoption name ConfigFile value marker-two");
  loop.Send("setoption name LogFile value");  // Back to buffering.
  loop.Send("setoption name ConfigFile value marker-three");

  // The files are read while the loop still exists, so the lines must have reached them without
  // waiting for its destruction.
  const std::string one = ReadFile(first), two = ReadFile(second);
  EXPECT_THAT(one, HasSubstr("============= Log started. ============="));
  EXPECT_THAT(one, HasSubstr("] >> setoption name ConfigFile value "
                             "marker-one\n"));
  EXPECT_THAT(one, Not(HasSubstr("marker-two")));
  EXPECT_THAT(two, HasSubstr("============= Log started. ============="));
  EXPECT_THAT(two, HasSubstr("] >> setoption name ConfigFile value "
                             "marker-two\n"));
  EXPECT_THAT(two, Not(HasSubstr("marker-one")));
  EXPECT_THAT(one + two, Not(HasSubstr("marker-three")));
  std::remove(first.c_str());
  std::remove(second.c_str());
}

TEST(EngineLoopTest, StartNewGameWithoutWeightsReportsTheLoaderError) {
  RecordingEngineLoop loop;
  // Setting the path succeeds even though the file does not exist, because loading waits for a
  // command that needs the network.
  loop.Send("setoption name WeightsFile value /no/such/dir/weights.pb.gz");
  EXPECT_THAT(loop.Send("ucinewgame"),
              ElementsAre("error Cannot read weights from "
                          "/no/such/dir/weights.pb.gz"));
  // The earlier failure is not remembered as a finished load: go reports the same error instead of
  // searching without a network.
  EXPECT_THAT(loop.Send("go nodes 10"),
              ElementsAre("error Cannot read weights from "
                          "/no/such/dir/weights.pb.gz"));
  EXPECT_EQ(loop.core().network(), nullptr);
  EXPECT_THAT(loop.Send("isready"), ElementsAre("readyok"));
}

}  // namespace
}  // namespace torvex
