// The selfplay mode and the training-file dump as the user runs them: the
// built programs run as subprocesses and their output is checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "chess/board.h"
#include "chess/position.h"
#include "selfplay/training_data.h"
#include "selfplay_test_helpers.h"

namespace torvex {
namespace {

using selfplay_testing::ScratchDir;
using selfplay_testing::SmallWeightsFile;
using selfplay_testing::StartsWith;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kTorvex = TORVEX_BINARY_DIR "/torvex";
const std::string kDump = TORVEX_BINARY_DIR "/torvex-trainingdump";

std::vector<std::string> Starting(const std::vector<std::string>& lines,
                                  const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (StartsWith(line, prefix)) found.push_back(line);
  }
  return found;
}

struct RunResult {
  int status = -1;
  std::vector<std::string> out;
  std::string err;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& binary : {kTorvex, kDump}) {
      if (access(binary.c_str(), X_OK) != 0) {
        GTEST_SKIP() << binary << " is not built";
      }
    }
  }

  // Runs `program` with `args` (shell-quoted as needed) and `input` on
  // standard input, as argv[0] `program_name` (so the training directory
  // lies next to that name). A hang is cut after 120 s and fails.
  // `shell_prefix` runs first in the same shell (for example a ulimit).
  RunResult Run(const std::string& program, const std::string& program_name,
                const std::string& args, const std::string& input = "",
                const std::string& shell_prefix = "") {
    const ShellResult shell =
        RunShellCommand("timeout 120 bash -c \"" + shell_prefix + "exec -a '" +
                            program_name + "' '" + program + "' " + args + "\"",
                        input, scratch_.path());
    return {shell.status, SplitLines(shell.out), shell.err};
  }
  std::string RandomBackend() const {
    return "--backend=random --weights='" + SmallWeightsFile() + "'";
  }

  ScratchDir scratch_;
};

TEST_F(ProgramTest, SelfPlayWritesTrainingFilesAndTheFinalScore) {
  const std::string program_name = scratch_.path() + "/bin/torvex";
  std::filesystem::create_directory(scratch_.path() + "/bin");
  const RunResult r =
      Run(kTorvex, program_name,
          "selfplay " + RandomBackend() +
              " --games=3 --parallelism=2 --visits=4 --training");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_GE(r.out.size(), 5u) << r.err;
  EXPECT_EQ(r.out[0], "id name Torvex v0.20.2");
  EXPECT_EQ(r.out[1], "id author The Torvex Authors.");
  EXPECT_THAT(r.out.back(), ::testing::StartsWith("tournamentstatus final"));

  const std::vector<std::string> games = Starting(r.out, "gameready");
  ASSERT_EQ(games.size(), 3u);
  const std::regex pattern(
      "gameready trainingfile (" + scratch_.path() +
      "/bin/data-[a-z]{12}/game_00000[0-2]\\.gz) gameid [0-2] player1 "
      "(white|black) result (whitewon|blackwon|draw) moves( [a-h1-8qrbn]+)+");
  for (const std::string& line : games) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, pattern)) << line;
    const std::string file = match[1];
    // The file holds one record per move.
    const std::vector<std::string> tokens = selfplay_testing::Split(line);
    const size_t moves =
        tokens.end() - std::find(tokens.begin(), tokens.end(), "moves") - 1;
    EXPECT_EQ(ReadTrainingFile(file).size(), moves) << line;

    const RunResult dump = Run(kDump, kDump, "'" + file + "'");
    EXPECT_EQ(dump.status, 0) << dump.err;
    ASSERT_FALSE(dump.out.empty());
    EXPECT_EQ(dump.out[0],
              "file " + file + ": " + std::to_string(moves) + " records");
    EXPECT_EQ(Starting(dump.out, "record ").size(), moves);
  }
}

TEST_F(ProgramTest, UnwritableTrainingDirectoryIsAnErrorLine) {
  // The directory of the program name does not exist, so the training
  // directory cannot be made in it.
  const RunResult r =
      Run(kTorvex, "/nonexistent-torvex-dir/torvex",
          "selfplay " + RandomBackend() +
              " --games=4 --parallelism=2 --visits=4 --training");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> errors = Starting(r.out, "error");
  ASSERT_EQ(errors.size(), 1u) << r.err;
  EXPECT_THAT(errors[0], ::testing::MatchesRegex(
                             "error Cannot create directory: "
                             "/nonexistent-torvex-dir/data-[a-z]{12}"));
  EXPECT_THAT(Starting(r.out, "gameready"), IsEmpty());
  EXPECT_THAT(Starting(r.out, "tournamentstatus final"), IsEmpty());
}

TEST_F(ProgramTest, PlayersShareANetworkUnlessTheirNetworkOptionsDiffer) {
  const std::string copy = scratch_.path() + "/other.pb.gz";
  std::filesystem::copy_file(SmallWeightsFile(), copy);
  struct Case {
    std::string extra;
    int loads;
  } cases[] = {
      {"", 1},
      {" --player2.weights='" + copy + "'", 2},
      {" --player1.backend-opts=seed=3", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    const RunResult r =
        Run(kTorvex, kTorvex,
            "selfplay " + RandomBackend() + " --games=1 --visits=3" + c.extra);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out,
                Contains(::testing::StartsWith("tournamentstatus final")));
    size_t loads = 0;
    for (size_t at = r.err.find("Creating backend [random]");
         at != std::string::npos;
         at = r.err.find("Creating backend [random]", at + 1)) {
      ++loads;
    }
    EXPECT_EQ(loads, static_cast<size_t>(c.loads)) << r.err;
  }
}

TEST_F(ProgramTest, MissingLimitIsAnErrorLine) {
  const RunResult r =
      Run(kTorvex, kTorvex, "selfplay " + RandomBackend() + " --games=1");
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, Contains("error Please define --visits, --playouts or "
                              "--movetime, otherwise it's not clear when to "
                              "stop search."));
}

TEST_F(ProgramTest, WhatTheMachineCannotAffordIsAnErrorLine) {
  if (std::getenv("TORVEX_SANITIZED")) {
    GTEST_SKIP() << "sanitizers reserve more address space than the limit";
  }
  // 800 MB of address space, with the thread stack size it is measured
  // against.
  const std::string limit = "ulimit -s 8192; ulimit -v 800000; ";
  struct Case {
    std::string flags;
    std::string error;
  } cases[] = {
      {"--nncache=999999999",
       "error Not enough memory for a cache of 999999999 positions\\."},
      {"--parallelism=256 --threads=1",
       "error (Cannot start the (game|search) threads: .+|Not enough memory "
       "to play the games\\.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    const RunResult r = Run(
        kTorvex, kTorvex,
        "selfplay " + RandomBackend() + " --games=-1 --visits=200 " + c.flags,
        "", limit);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> errors = Starting(r.out, "error");
    ASSERT_EQ(errors.size(), 1u) << r.err;
    EXPECT_THAT(errors[0], ::testing::MatchesRegex(c.error));
  }
}

TEST_F(ProgramTest, InteractiveQuitStopsRunningGamesUnreported) {
  const RunResult r = Run(kTorvex, kTorvex,
                          "selfplay --interactive " + RandomBackend() +
                              " --games=-1 --parallelism=2 --movetime=100000",
                          "uci\nstart\nstart\nquit\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, Contains("uciok"));
  EXPECT_THAT(Starting(r.out, "gameready"), IsEmpty());
  EXPECT_THAT(Starting(r.out, "tournamentstatus"), IsEmpty());
  EXPECT_THAT(Starting(r.out, "error"), IsEmpty());
}

// Records with known content: a castling position, a promotion and black to
// move.
std::vector<TrainingRecord> KnownRecords() {
  auto history_of = [](const std::string& fen) {
    Board board;
    int rule50 = 0;
    board.LoadFen(fen, &rule50);
    GameHistory history;
    history.Reset(board, rule50, 0);
    return history;
  };
  std::vector<TrainingRecord> records;

  TrainingRecord castle =
      MakePositionRecord(history_of("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 5 10"),
                         HistoryFillMode::kNo);
  Move castling;
  for (Move m : Board::FromFen("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 5 10")
                    .ListLegalMoves()) {
    if (m.is_castling() && m.to() == 6) castling = m;
  }
  castle.visit_fractions[NetworkIndex(castling)] = 0.25f;
  castle.visit_fractions[NetworkIndex(ParseMove("a1a2", false))] = 0.75f;
  castle.outcome = -1;
  records.push_back(castle);

  TrainingRecord promote = MakePositionRecord(
      history_of("8/P6k/8/8/8/8/8/K7 w - - 0 1"), HistoryFillMode::kNo);
  promote.visit_fractions[NetworkIndex(ParseMove("a7a8q", false))] = 0.5f;
  promote.visit_fractions[NetworkIndex(ParseMove("a7a8n", false))] = 0.5f;
  records.push_back(promote);

  TrainingRecord black = MakePositionRecord(
      history_of("4k3/4p3/8/8/8/8/8/4K3 b - - 7 30"), HistoryFillMode::kNo);
  black.visit_fractions[NetworkIndex(ParseMove("e7e5", true))] = 1.0f;
  black.outcome = 1;
  records.push_back(black);
  return records;
}

TEST_F(ProgramTest, DumpShowsEveryRecordReadably) {
  std::string file;
  {
    TrainingFileWriter writer(0, scratch_.path());
    for (const TrainingRecord& record : KnownRecords()) {
      writer.WriteRecord(record);
    }
    writer.Close();
    file = writer.FileName();
  }
  const RunResult r = Run(kDump, kDump, "'" + file + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> expected = {
      "file " + file + ": 3 records",
      "record 0",
      "  side to move: white",
      "  castling: us-short us-long them-short them-long",
      "  rule50: 5",
      "  outcome: -1 (side to move lost)",
      "  visits: a1a2 0.7500 e1g1 0.2500",
      "    8 r . . . k . . r",
      "    7 . . . . . . . .",
      "    6 . . . . . . . .",
      "    5 . . . . . . . .",
      "    4 . . . . . . . .",
      "    3 . . . . . . . .",
      "    2 . . . . . . . .",
      "    1 R . . . K . . R",
      "      a b c d e f g h",
      "record 1",
      "  side to move: white",
      "  castling: none",
      "  rule50: 0",
      "  outcome: 0 (draw or no result)",
      // Equal fractions in index order: the knight promotion has the index
      // of the plain pawn move, before the other promotions.
      "  visits: a7a8n 0.5000 a7a8q 0.5000",
      "    8 . . . . . . . .",
      "    7 P . . . . . . k",
      "    6 . . . . . . . .",
      "    5 . . . . . . . .",
      "    4 . . . . . . . .",
      "    3 . . . . . . . .",
      "    2 . . . . . . . .",
      "    1 K . . . . . . .",
      "      a b c d e f g h",
      "record 2",
      "  side to move: black",
      "  castling: none",
      "  rule50: 7",
      "  outcome: 1 (side to move won)",
      "  visits: e7e5 1.0000",
      "    8 . . . . k . . .",
      "    7 . . . . p . . .",
      "    6 . . . . . . . .",
      "    5 . . . . . . . .",
      "    4 . . . . . . . .",
      "    3 . . . . . . . .",
      "    2 . . . . . . . .",
      "    1 . . . . K . . .",
      "      a b c d e f g h",
  };
  EXPECT_EQ(r.out, expected);
}

// A version-4 file: the same records with teacher scores (or none) show the
// same lines plus the teacher's line after the outcome.
TEST_F(ProgramTest, DumpShowsTheTeacherScoreOfVersionFourRecords) {
  std::vector<TrainingRecord> records = KnownRecords();
  SetTeacherScore(&records[0], -250, false, 200.0);
  records[1].format_version = kTeacherValueFormatVersion;  // No score.
  SetTeacherScore(&records[2], 3, true, 200.0);
  std::string file;
  {
    TrainingFileWriter writer(4, scratch_.path());
    for (const TrainingRecord& record : records) writer.WriteRecord(record);
    writer.Close();
    file = writer.FileName();
  }
  const RunResult r = Run(kDump, kDump, "'" + file + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out[0], "file " + file + ": 3 records");
  EXPECT_EQ(Starting(r.out, "  teacher: "),
            (std::vector<std::string>{"  teacher: q -0.8483 (cp -250)",
                                      "  teacher: none",
                                      "  teacher: q 1.0000 (mate 3)"}));
  EXPECT_EQ(Starting(r.out, "  visits: ").size(), 3u);
}

TEST_F(ProgramTest, DumpNamesEveryBadFileAndGoesOn) {
  const std::string dir = scratch_.path();
  const auto write_gzip = [](const std::string& path,
                             const std::string& bytes) {
    gzFile file = gzopen(path.c_str(), "wb");
    if (!file) return false;
    const bool written = gzwrite(file, bytes.data(), bytes.size()) ==
                         static_cast<int>(bytes.size());
    return gzclose(file) == Z_OK && written;
  };
  TrainingRecord record = KnownRecords()[1];
  const std::string bytes(reinterpret_cast<const char*>(&record),
                          kTrainingRecordSize);
  ASSERT_TRUE(write_gzip(dir + "/short.gz", bytes + "xy"));
  TrainingRecord unknown = record;
  unknown.format_version = 5;
  ASSERT_TRUE(write_gzip(
      dir + "/version.gz",
      std::string(reinterpret_cast<const char*>(&unknown), sizeof(unknown))));
  ASSERT_TRUE(write_gzip(dir + "/good.gz", bytes));
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);

  const RunResult r =
      Run(kDump, kDump,
          "'" + dir + "/short.gz' '" + dir + "/fifo' '" + dir +
              "/missing.gz' '" + dir + "/version.gz' '" + dir + "/good.gz'");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Training file " + dir +
                               "/short.gz holds 8278 bytes, not a whole number "
                               "of 8276-byte records"));
  // A named pipe is refused without being opened, like a missing file.
  EXPECT_THAT(r.err, HasSubstr("Cannot open training file: " + dir + "/fifo"));
  EXPECT_THAT(r.err,
              HasSubstr("Cannot open training file: " + dir + "/missing.gz"));
  EXPECT_THAT(r.err, HasSubstr("Training file " + dir +
                               "/version.gz: record 0 has version 5, "
                               "expected 3 or 4"));
  // The good file after them is still shown.
  EXPECT_THAT(r.out, Contains("file " + dir + "/good.gz: 1 records"));
}

}  // namespace
}  // namespace torvex
