/*
 * Feeds command text to the UCI loop and checks the answers, with no engine behind it. Two
 * subclasses take the engine's place: one gathers response lines in a vector, the other also
 * writes handler calls down as strings, so that tests compare plain lists of text. Depending on
 * how much of the path a test covers, text enters through ParseCommand, Dispatch, ProcessLine or
 * RunLoop, while outgoing records go straight to the formatting functions. The loops are local to
 * their tests and share nothing; the last test alone goes through real standard output and the
 * shared log sink, and has to put both back.
 */
#include "chess/uciloop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "utils/exception.h"

namespace torvex {
namespace {

using ::testing::ElementsAre;

// A loop that keeps its responses instead of printing them; no handler is
// overridden, so every engine command answers "Not supported".
class CapturingLoop : public UciLoop {
 public:
  // Appends, so the answers to several commands pile up in the order they were given. Where one
  // batch ended and the next began is not kept: one call with two lines looks the same as two
  // calls with one line.
  void WriteLines(const std::vector<std::string>& lines) override {
    output.insert(output.end(), lines.begin(), lines.end());
  }
  // Nothing clears this list, so a test that wants the answer to a single line has to use a fresh
  // loop for it.
  std::vector<std::string> output;
};

// A loop that records what its handlers received.
class RecordingLoop : public CapturingLoop {
 public:
  // The brackets make empty arguments and inner blanks visible: "setoption name Ponder" is
  // recorded as "setoption [Ponder] [] []". The context is written last here although it may come
  // first on the command line.
  void OnSetOption(const std::string& name, const std::string& value,
                   const std::string& context) override {
    calls.push_back("setoption [" + name + "] [" + value + "] [" + context +
                    "]");
  }
  // The start position arrives as an empty fen and is recorded as "position []". Each move adds a
  // blank and its text, so a call without moves ends at the bracket.
  void OnPosition(const std::string& fen,
                  const std::vector<std::string>& moves) override {
    std::string call = "position [" + fen + "]";
    for (const auto& m : moves) call += " " + m;
    calls.push_back(call);
  }
  // The fields are kept as a copy instead of being written into the string. Check calls before
  // reading last_go, because a record that was never assigned can look like a "go" without
  // keywords.
  void OnGo(const GoCommand& go) override {
    last_go = go;
    calls.push_back("go");
  }
  void OnStop() override { calls.push_back("stop"); }
  std::vector<std::string> calls;
  // Stays default-constructed until the first "go" reaches the handler; a rejected line leaves it
  // untouched.
  GoCommand last_go;
};

// Returns at "quit" or at the end of the text, whichever comes first, so a session needs no "quit"
// of its own.
void RunSession(UciLoop* loop, const std::string& input) {
  std::istringstream in(input);
  loop->RunLoop(in);
}

// The second argument is false for black's moves as well. The formatting tests rely on the text
// coming back as written, for example e7e5 after "ponder".
Move M(const char* text) { return ParseMove(text, false); }

// Splits with stream extraction instead of ParseCommand, so the expectation in the random test
// does not depend on the parser being tested. A blank line gives an empty list.
std::vector<std::string> SplitForTest(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> tokens;
  for (std::string token; in >> token;) tokens.push_back(token);
  return tokens;
}

// ------------------------------------------------------------ ParseCommand

struct ParseCase {
  std::string line;
  std::string command;
  // A keyword without a value must be listed with an empty string; leaving it out means that it
  // must be absent from the result.
  std::map<std::string, std::string> params;
};

class ParseCommandTest : public ::testing::TestWithParam<ParseCase> {};

// The returned parameters are copied into a std::map first, which gives the comparison the
// expected type and makes it independent of the order in which they come back.
TEST_P(ParseCommandTest, SplitsIntoCommandAndKeywordValues) {
  const auto& c = GetParam();
  const auto [command, params] = ParseCommand(c.line);
  EXPECT_EQ(command, c.command);
  const std::map<std::string, std::string> sorted(params.begin(), params.end());
  EXPECT_EQ(sorted, c.params);
}

// A keyword opens a value, and the following words join it with single blanks until another
// keyword appears. In "setoption name Syzygy Path value C:\tb" the words Syzygy and Path both go
// to name, and "value" ends it. In the same way fen takes six words before "moves" closes it.
// Values are still plain text at this stage, which is why the repeated wtime can yield "12".
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseCommandTest,
    ::testing::Values(
        ParseCase{"", "", {}}, ParseCase{" \t  ", "", {}},
        ParseCase{"uci", "uci", {}}, ParseCase{"  isready  ", "isready", {}},
        ParseCase{"position fen rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR "
                  "b KQkq e3 0 1 moves e7e5 g1f3",
                  "position",
                  {{"fen",
                    "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 "
                    "0 1"},
                   {"moves", "e7e5 g1f3"}}},
        ParseCase{"setoption name Syzygy Path value C:\\tb",
                  "setoption",
                  {{"name", "Syzygy Path"}, {"value", "C:\\tb"}}},
        ParseCase{
            "setoption context player1 name Visits value 100",
            "setoption",
            {{"context", "player1"}, {"name", "Visits"}, {"value", "100"}}},
        // Runs of blanks and tabs are one separator.
        ParseCase{"go \t wtime   100\tbtime 200  ",
                  "go",
                  {{"wtime", "100"}, {"btime", "200"}}},
        // A keyword followed by nothing is present with an empty value.
        ParseCase{"position startpos moves",
                  "position",
                  {{"startpos", ""}, {"moves", ""}}},
        // A repeated keyword continues its earlier value without a blank.
        ParseCase{"go wtime 1 wtime 2", "go", {{"wtime", "12"}}},
        ParseCase{"go infinite", "go", {{"infinite", ""}}},
        // Line ends from other systems are whitespace too.
        ParseCase{"isready\r", "isready", {}},
        ParseCase{"go depth 5\r", "go", {{"depth", "5"}}}));

struct ErrorCase {
  std::string line;
  // Compared with the whole exception text, so wording, colon and blanks all count.
  std::string message;
};

class ParseCommandErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// FAIL() returns from the test body instead of throwing, so the handler below cannot swallow it.
// An exception of another type is not caught here and makes the test fail.
TEST_P(ParseCommandErrorTest, ThrowsWithMessage) {
  try {
    ParseCommand(GetParam().line);
    FAIL() << "no exception for: " << GetParam().line;
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

// An unknown command is reported with the whole line, leading and double blanks included, while a
// misplaced word is reported alone. "UCI" fails because commands are case-sensitive. In "go 100
// wtime 5" the 100 comes before any keyword, so there is no value it could belong to, even though
// a valid pair follows.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseCommandErrorTest,
    ::testing::Values(ErrorCase{"foo bar", "Unknown command: foo bar"},
                      ErrorCase{"  foo  bar", "Unknown command:   foo  bar"},
                      ErrorCase{"UCI", "Unknown command: UCI"},
                      ErrorCase{"quit now", "Unexpected token: now"},
                      ErrorCase{"uci x", "Unexpected token: x"},
                      ErrorCase{"stop 1", "Unexpected token: 1"},
                      ErrorCase{"go 100 wtime 5", "Unexpected token: 100"},
                      ErrorCase{"position e2e4 startpos",
                                "Unexpected token: e2e4"}));

// ---------------------------------------------------------------- Sessions

TEST(UciLoopTest, AnswersErrorsAndGoesOn) {
  // Eight lines give six answers, since the empty and the blank line are passed over in silence.
  // "quit now" is an error and not a quit, otherwise the last "xyzzy" would go unanswered. The two
  // token errors differ by a colon: "now" after quit has no keyword before it and fails in
  // ParseCommand, whereas "now" after infinite gets the wording used for flags that take no value.
  CapturingLoop loop;
  RunSession(&loop,
             "xyzzy\n"
             "foo bar\n"
             "\n"
             "   \n"
             "quit now\n"
             "go wtime\n"
             "go infinite now\n"
             "xyzzy\n");
  EXPECT_THAT(loop.output,
              ElementsAre("Nothing happens.", "error Unknown command: foo bar",
                          "error Unexpected token: now",
                          "error expected value after wtime",
                          "error Unexpected token now", "Nothing happens."));
}

TEST(UciLoopTest, QuitStopsReadingAndEndOfInputEndsLikeQuit) {
  CapturingLoop loop;
  RunSession(&loop, "xyzzy\nquit\nxyzzy\n");
  EXPECT_THAT(loop.output, ElementsAre("Nothing happens."));

  // A second loop keeps this session's answers apart from those of the first.
  CapturingLoop unterminated;
  // The last line has no newline; it is still read, then the input ends.
  RunSession(&unterminated, "xyzzy\nxyzzy");
  EXPECT_THAT(unterminated.output,
              ElementsAre("Nothing happens.", "Nothing happens."));
}

TEST(UciLoopTest, HandlersNotProvidedAnswerNotSupported) {
  // "quit" and "xyzzy" are left out because they work without a handler. The entries carry valid
  // arguments, so that a complaint about arguments cannot take the place of the expected answer.
  const std::vector<std::string> commands = {
      "uci",        "isready",           "setoption name X value 1",
      "ucinewgame", "position startpos", "go",
      "stop",       "ponderhit",         "start"};
  for (const auto& command : commands) {
    CapturingLoop loop;
    // True means go on reading: a command that fails does not end the session.
    EXPECT_TRUE(loop.ProcessLine(command));
    EXPECT_THAT(loop.output, ElementsAre("error Not supported")) << command;
  }
}

// Calls Dispatch directly, because ParseCommand already refuses an unknown name and ProcessLine
// would report that error instead. Dispatch has no input line to quote, so its message holds the
// command alone.
TEST(UciLoopTest, DispatchRejectsCommandOutsideTheTable) {
  CapturingLoop loop;
  try {
    loop.Dispatch("fly", {});
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Unknown command: fly");
  }
  // The result tells the caller whether to go on: false for quit, true for a command that was
  // carried out.
  EXPECT_FALSE(loop.Dispatch("quit", {}));
  EXPECT_TRUE(loop.Dispatch("xyzzy", {}));
}

// --------------------------------------------------- position and setoption

struct CallCase {
  std::string line;
  std::string expected;  // The recorded call, or "error ..." output.
};

class DispatchCallTest : public ::testing::TestWithParam<CallCase> {};

TEST_P(DispatchCallTest, PassesCheckedArguments) {
  RecordingLoop loop;
  EXPECT_TRUE(loop.ProcessLine(GetParam().line));
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. The prefix decides which list must hold the single entry and which must be empty; a
  // rejected line must not reach a handler at all.
  if (GetParam().expected.rfind("error ", 0) == 0) {
    EXPECT_TRUE(loop.calls.empty());
    EXPECT_THAT(loop.output, ElementsAre(GetParam().expected));
  } else {
    EXPECT_TRUE(loop.output.empty());
    EXPECT_THAT(loop.calls, ElementsAre(GetParam().expected));
  }
}

// Exactly one of fen and startpos has to be present, so both together fail just as neither does.
// Presence counts, not content: in "position fen moves e2e4" the fen is empty but given, and the
// handler receives the same empty string as for startpos. Handlers therefore cannot tell these two
// apart.
INSTANTIATE_TEST_SUITE_P(
    Lines, DispatchCallTest,
    ::testing::Values(
        CallCase{"position startpos", "position []"},
        CallCase{"position startpos moves", "position []"},
        CallCase{"position startpos moves e2e4 e7e5", "position [] e2e4 e7e5"},
        // Tokens after "startpos" that are no keyword are ignored.
        CallCase{"position startpos junk moves e2e4", "position [] e2e4"},
        CallCase{"position fen 8/8/8/8/8/8/8/K6k w - - 0 1 moves a1a2",
                 "position [8/8/8/8/8/8/8/K6k w - - 0 1] a1a2"},
        CallCase{"position fen moves e2e4", "position [] e2e4"},
        CallCase{"position startpos fen x",
                 "error Position requires either fen or startpos"},
        CallCase{"position moves e2e4",
                 "error Position requires either fen or startpos"},
        CallCase{"position", "error Position requires either fen or startpos"},
        CallCase{"setoption name Threads value 4",
                 "setoption [Threads] [4] []"},
        CallCase{"setoption name Syzygy Path value /tb/a b",
                 "setoption [Syzygy Path] [/tb/a b] []"},
        CallCase{"setoption name Ponder", "setoption [Ponder] [] []"},
        CallCase{"setoption context player2 name Visits value 10",
                 "setoption [Visits] [10] [player2]"},
        CallCase{"stop", "stop"}));

// ---------------------------------------------------------------------- go

TEST(GoCommandTest, ReadsEveryField) {
  // The line mixes ordinary values with edge cases. A negative btime is passed on, "7x" gives
  // depth 7, and the list after searchmoves stops at "ponder", which sets the flag instead of
  // becoming a third move.
  RecordingLoop loop;
  loop.ProcessLine(
      "go wtime 60000 btime -50 winc 1000 binc 0 movestogo 20 depth 7x "
      "nodes 1000 movetime 500 searchmoves e2e4 d2d4 ponder");
  // ASSERT ends the test here if the line was refused, so the checks below do not run on a record
  // that was never filled.
  ASSERT_THAT(loop.calls, ElementsAre("go"));
  const GoCommand& go = loop.last_go;
  EXPECT_EQ(go.wtime, 60000);
  EXPECT_EQ(go.btime, -50);
  EXPECT_EQ(go.winc, 1000);
  EXPECT_EQ(go.binc, 0);
  EXPECT_EQ(go.movestogo, 20);
  EXPECT_EQ(go.depth, 7);
  EXPECT_EQ(go.nodes, 1000);
  EXPECT_EQ(go.movetime, 500);
  EXPECT_THAT(go.searchmoves, ElementsAre("e2e4", "d2d4"));
  EXPECT_TRUE(go.ponder);
  EXPECT_FALSE(go.infinite);
}

TEST(GoCommandTest, AbsentKeywordsStayUnset) {
  RecordingLoop loop;
  loop.ProcessLine("go infinite");
  ASSERT_THAT(loop.calls, ElementsAre("go"));
  const GoCommand& go = loop.last_go;
  EXPECT_TRUE(go.infinite);
  EXPECT_FALSE(go.ponder);
  // The fields are tested in one expression, so a failure says that one of them was set but not
  // which.
  EXPECT_FALSE(go.wtime || go.btime || go.winc || go.binc || go.movestogo ||
               go.depth || go.nodes || go.movetime);
  EXPECT_TRUE(go.searchmoves.empty());
}

struct GoNumberCase {
  std::string value;
  int64_t expected;
};

class GoNumberTest : public ::testing::TestWithParam<GoNumberCase> {};

// Only movetime is tried here.
TEST_P(GoNumberTest, ReadsLikeTextToInt) {
  RecordingLoop loop;
  loop.ProcessLine("go movetime " + GetParam().value);
  ASSERT_THAT(loop.calls, ElementsAre("go")) << GetParam().value;
  EXPECT_EQ(loop.last_go.movetime, GetParam().expected);
}

// Reading takes an optional sign and the leading digits and stops at the first other character. In
// "12 34" both words belong to movetime, giving the text "12 34", of which 12 is read. The last
// two rows are the ends of the signed 32-bit range and are still accepted; GoErrorTest covers the
// values one step outside.
INSTANTIATE_TEST_SUITE_P(
    Values, GoNumberTest,
    ::testing::Values(GoNumberCase{"0", 0}, GoNumberCase{"+15", 15},
                      GoNumberCase{"-100", -100}, GoNumberCase{"7x", 7},
                      GoNumberCase{"12 34", 12}, GoNumberCase{"007", 7},
                      GoNumberCase{"2147483647", 2147483647},
                      GoNumberCase{"-2147483648", -2147483648LL}));

// Reuses CallCase, but here the expected text is an error line in every row.
class GoErrorTest : public ::testing::TestWithParam<CallCase> {};

TEST_P(GoErrorTest, RejectsWithoutStartingTheSearch) {
  RecordingLoop loop;
  EXPECT_TRUE(loop.ProcessLine(GetParam().line));
  EXPECT_TRUE(loop.calls.empty());
  EXPECT_THAT(loop.output, ElementsAre(GetParam().expected));
}

// A value can be missing, can have no digits where the number should start, or can lie outside 32
// bits. One bad field rejects the whole command: in "go depth 3 nodes" the valid depth is not
// passed on. The range error repeats the text as typed, so even a number too long for 64 bits is
// shown in full.
INSTANTIATE_TEST_SUITE_P(
    Lines, GoErrorTest,
    ::testing::Values(
        CallCase{"go wtime", "error expected value after wtime"},
        CallCase{"go depth 3 nodes", "error expected value after nodes"},
        CallCase{"go wtime abc", "error invalid value abc"},
        CallCase{"go btime -", "error invalid value -"},
        CallCase{"go winc x5", "error invalid value x5"},
        CallCase{"go infinite now", "error Unexpected token now"},
        CallCase{"go ponder 1", "error Unexpected token 1"},
        CallCase{"go wtime 99999999999",
                 "error value out of range for wtime: 99999999999"},
        CallCase{"go nodes 2147483648",
                 "error value out of range for nodes: 2147483648"},
        CallCase{"go movestogo -2147483649",
                 "error value out of range for movestogo: -2147483649"},
        CallCase{"go depth 100000000000000000000000000000",
                 "error value out of range for depth: "
                 "100000000000000000000000000000"}));

// Random lines built from command words, keywords, numbers and junk: every
// line is answered by at most one response and nothing escapes the loop.
TEST(UciLoopTest, RandomLinesNeverEscapeTheLoop) {
  // Besides real words the list holds numbers just outside the range, bytes that are not valid
  // UTF-8, and empty or blank entries that produce runs of separators.
  const std::vector<std::string> vocabulary = {
      "go",          "position",    "setoption",
      "uci",         "quit",        "wtime",
      "btime",       "movestogo",   "depth",
      "nodes",       "infinite",    "ponder",
      "searchmoves", "fen",         "startpos",
      "moves",       "name",        "value",
      "context",     "e2e4",        "-",
      "+",           "-0",          "99999999999999999999",
      "2147483648",  "-2147483649", "12ab",
      "\t",          "\xff\xfe",    "",
      " ",           "xyzzy"};
  // The seed is fixed and the standard defines this generator's sequence, so a failing line comes
  // up again on the next run.
  std::mt19937 random(12345);
  for (int i = 0; i < 2000; ++i) {
    std::string line;
    // Between 0 and 7 words; 0 gives an empty line.
    const int tokens = random() % 8;
    for (int t = 0; t < tokens; ++t) {
      line += vocabulary[random() % vocabulary.size()];
      line += (random() % 4 == 0) ? "\t" : " ";
    }
    // A new loop for each line, so that the count below belongs to that line alone.
    RecordingLoop loop;
    bool go_on = false;
    ASSERT_NO_THROW(go_on = loop.ProcessLine(line)) << line;
    // A handler call counts as the answer, because the recording handlers write no output. The
    // count may be zero: blank lines and "quit" produce neither.
    EXPECT_LE(loop.output.size() + loop.calls.size(), 1u) << line;
    // Only a well-formed "quit" ends the loop.
    EXPECT_EQ(go_on, SplitForTest(line) != std::vector<std::string>{"quit"})
        << line;
  }
}

// -------------------------------------------------------------- Formatting

struct BestMoveCase {
  BestMoveInfo info;
  std::string line;
};

// The default -1 leaves player and gameid out of the line, while 0 is a real id and is printed.
// Without a value for black the side is omitted, and a null ponder leaves that move as
// constructed, so no "ponder" is printed.
BestMoveInfo MakeBest(const char* best, const char* ponder, int player = -1,
                      int gameid = -1, std::optional<bool> black = {}) {
  BestMoveInfo info;
  info.bestmove = M(best);
  if (ponder) info.ponder = M(ponder);
  info.player = player;
  info.gameid = gameid;
  info.black_side = black;
  return info;
}

TEST(FormatTest, BestMoveLines) {
  const std::vector<BestMoveCase> cases = {
      {MakeBest("e2e4", "e7e5"), "bestmove e2e4 ponder e7e5"},
      {MakeBest("e2e4", nullptr), "bestmove e2e4"},
      {MakeBest("a7a8q", nullptr), "bestmove a7a8q"},
      {MakeBest("g1f3", nullptr, 1, 12, false),
       "bestmove g1f3 player 1 gameid 12 side white"},
      {MakeBest("g8f6", "b1c3", 2, 0, true),
       "bestmove g8f6 ponder b1c3 player 2 gameid 0 side black"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBestMove(c.info), c.line);
}

// Default values must count as not set for every field; otherwise each info line would carry
// numbers that nobody reported.
TEST(FormatTest, FreshInfoRecordPrintsNoField) {
  EXPECT_EQ(FormatThinkingInfo(ThinkingInfo()), "info");
}

// The same record is formatted twice. The fields added in between land in three places: player,
// gameid and side right after "info", multipv just before pv, and the text at the very end, since
// in UCI "string" takes the rest of the line.
TEST(FormatTest, InfoFieldsInProtocolOrder) {
  ThinkingInfo info;
  info.pv = {M("e2e4"), M("e7e5"), M("g1f3")};
  info.tbhits = 0;
  info.nps = 2331;
  info.hashfull = 12;
  info.score = 31;
  info.nodes = 2411;
  info.time = 1034;
  info.seldepth = 12;
  info.depth = 5;
  EXPECT_EQ(FormatThinkingInfo(info),
            "info depth 5 seldepth 12 time 1034 nodes 2411 score cp 31 "
            "hashfull 12 nps 2331 tbhits 0 pv e2e4 e7e5 g1f3");

  info.text = "hello world";
  info.multipv = 2;
  info.score = -250;
  info.player = 1;
  info.gameid = 7;
  info.black_side = true;
  EXPECT_EQ(FormatThinkingInfo(info),
            "info player 1 gameid 7 side black depth 5 seldepth 12 time 1034 "
            "nodes 2411 score cp -250 hashfull 12 nps 2331 tbhits 0 multipv 2 "
            "pv e2e4 e7e5 g1f3 string hello world");
}

// Whether a field was set decides, not whether it is nonzero: black_side = false prints "side
// white", while the untouched seldepth and time stay out.
TEST(FormatTest, ZeroValuesAreSetAndScoreZeroIsPrinted) {
  ThinkingInfo info;
  info.depth = 0;
  info.nodes = 0;
  info.score = 0;
  info.black_side = false;
  EXPECT_EQ(FormatThinkingInfo(info),
            "info side white depth 0 nodes 0 score cp 0");
}

TEST(UciLoopTest, ReportInfoWritesOneBatchOfLines) {
  // Each record has a different single field, so a swapped order would show in the output.
  std::vector<ThinkingInfo> infos(2);
  infos[0].depth = 3;
  infos[1].text = "x";
  CapturingLoop loop;
  loop.ReportInfo(infos);
  loop.ReportBestMove(MakeBest("d2d4", nullptr));
  EXPECT_THAT(loop.output,
              ElementsAre("info depth 3", "info string x", "bestmove d2d4"));
}

// ------------------------------------------- standard output and the log

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened gives an empty string, which then fails at the first search in
  // the log.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(UciLoopOutputTest, WritesToStandardOutputAndLogsTraffic) {
  // The process id in the name keeps test runs going on at the same time from using one log file.
  const std::string log_path = ::testing::TempDir() + "uciloop_test_" +
                               std::to_string(getpid()) + ".log";
  std::remove(log_path.c_str());
  LogSink::Get().SetLogFile(log_path);

  // The plain base class is used because its own writer is what is being tested; the capturing
  // subclass would replace it.
  UciLoop loop;
  ::testing::internal::CaptureStdout();
  std::istringstream in("uci\nxyzzy\nfoo\n");
  loop.RunLoop(in);
  loop.WriteIdentity();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The sink is shared by the whole process, so it is pointed away from this file before the file
  // is read and deleted.
  LogSink::Get().SetLogFile("");

  EXPECT_EQ(out,
            "error Not supported\n"
            "Nothing happens.\n"
            "error Unknown command: foo\n"
            "id name Torvex v0.20.2\n"
            "id author The Torvex Authors.\n");
  const std::string log = ReadFile(log_path);
  // The pieces start at the closing bracket, so whatever a log line holds before it is not
  // compared. ">>" marks a line read and "<<" a line written; an exception is logged between the
  // two.
  const std::vector<std::string> in_order = {
      "] >> uci\n",
      "] Exception: Not supported\n",
      "] << error Not supported\n",
      "] >> xyzzy\n",
      "] << Nothing happens.\n",
      "] >> foo\n",
      "] Exception: Unknown command: foo\n",
      "] << error Unknown command: foo\n",
      "] << id name Torvex v0.20.2\n"};
  size_t pos = 0;
  for (const auto& piece : in_order) {
    const size_t found = log.find(piece, pos);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << piece;
    // Moving past the match makes the list an ordered one and keeps one log line from satisfying
    // two entries. Other log lines may stand in between.
    pos = found + piece.size();
  }
  std::remove(log_path.c_str());
}

}  // namespace
}  // namespace torvex
