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
#include <set>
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

TEST_F(ProgramTest, UnwritableTrainingDirectoryIsAnErrorLineBeforeAnyGame) {
  // The directory of the program name does not exist, so the training
  // directory cannot be made in it.
  const RunResult r =
      Run(kTorvex, "/nonexistent-torvex-dir/torvex",
          "selfplay " + RandomBackend() +
              " --games=4 --parallelism=2 --visits=4 --training");
  EXPECT_EQ(r.status, 1) << r.err;
  const std::vector<std::string> errors = Starting(r.out, "error");
  ASSERT_EQ(errors.size(), 1u) << r.err;
  EXPECT_THAT(errors[0], ::testing::MatchesRegex(
                             "error Cannot create directory: "
                             "/nonexistent-torvex-dir/data-[a-z]{12}"));
  // Not a single move was searched for nothing.
  EXPECT_THAT(Starting(r.out, "bestmove"), IsEmpty());
  EXPECT_THAT(Starting(r.out, "gameready"), IsEmpty());
  EXPECT_THAT(Starting(r.out, "tournamentstatus"), IsEmpty());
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

// A self-play run that fails keeps its error line and exits with status 1,
// so that a script or a training driver does not take it for a success.
TEST_F(ProgramTest, FailureIsAnErrorLineAndExitStatusOne) {
  struct Case {
    std::string flags;
    std::string error;
  } cases[] = {
      {RandomBackend() + " --games=1",
       "error Please define --visits, --playouts or --movetime, otherwise "
       "it's not clear when to stop search."},
      {"--backend=random --weights=/no/such/weights.pb.gz --games=1 "
       "--visits=2",
       "error Cannot read weights from /no/such/weights.pb.gz"},
      {RandomBackend() + " --games=1 --visits=2 --backend-opts=max_batch=5",
       "error Backend random: unknown option max_batch."},
      {RandomBackend() + " --games=1 --visits=2 --backend-opts=seed=1.5",
       "error Backend random: option seed must be a whole number, not 1.5."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    const RunResult r = Run(kTorvex, kTorvex, "selfplay " + c.flags);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Starting(r.out, "error"), std::vector<std::string>{c.error});
    EXPECT_THAT(Starting(r.out, "tournamentstatus"), IsEmpty());
  }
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
      // Which resource runs out first depends on the timing of the threads
      // (glibc gives busy threads address space of their own): starting a
      // game thread, starting a search thread, or memory inside a game or a
      // search. Each is one error line in words.
      {"--parallelism=256 --threads=1",
       "error (Cannot start the (game|search) threads: .+|Not enough memory "
       "(to play the games|for the search)\\.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    const RunResult r = Run(
        kTorvex, kTorvex,
        "selfplay " + RandomBackend() + " --games=-1 --visits=200 " + c.flags,
        "", limit);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<std::string> errors = Starting(r.out, "error");
    ASSERT_EQ(errors.size(), 1u) << r.err;
    EXPECT_THAT(errors[0], ::testing::MatchesRegex(c.error));
  }
}

// SIGTERM in the middle of a run, sent by the test once the first game has
// been reported, while other games are being played and written: the
// program stops cleanly (says so, exit status 128 + 15), and the training
// directory holds exactly the reported games, each file whole, and no
// staging file. In interactive mode too, where the program waits for input
// (here from a named pipe that stays open).
TEST_F(ProgramTest, TerminationSignalStopsCleanlyLeavingOnlyWholeGames) {
  for (const bool interactive : {false, true}) {
    SCOPED_TRACE(interactive ? "interactive" : "at once");
    const std::string dir = scratch_.path() + (interactive ? "/i" : "/n");
    std::filesystem::create_directories(dir + "/bin");
    const std::string script = dir + "/run.sh";
    std::ofstream run(script);
    if (interactive) run << "mkfifo '" << dir << "/commands'\n";
    run << "(exec -a '" << dir << "/bin/torvex' '" << kTorvex << "' selfplay "
        << (interactive ? "--interactive " : "") << RandomBackend()
        << " --games=-1 --parallelism=4 --visits=20 --training) < "
        << (interactive ? "'" + dir + "/commands'" : "/dev/null") << " > '"
        << dir << "/sig.out' 2> '" << dir << "/sig.err' &\n"
        << "pid=$!\n";
    if (interactive) {
      run << "exec 3> '" << dir << "/commands'\n"
          << "echo start >&3\n";
    }
    run << "for i in $(seq 2400); do\n"
        << "  grep -q '^gameready' '" << dir << "/sig.out' && break\n"
        << "  sleep 0.05\n"
        << "done\n"
        << "kill -TERM $pid\n"
        << "wait $pid\n"
        << "echo $?\n";
    run.close();
    const ShellResult shell =
        RunShellCommand("timeout 150 bash '" + script + "'", "", dir);
    EXPECT_EQ(shell.out, "143\n") << shell.err;
    const std::string err = ReadWholeFile(dir + "/sig.err");
    EXPECT_THAT(err, HasSubstr("Self-play stopped by signal 15; games in "
                               "progress were discarded."));
    const std::vector<std::string> out =
        SplitLines(ReadWholeFile(dir + "/sig.out"));
    EXPECT_THAT(Starting(out, "tournamentstatus final"), IsEmpty());
    EXPECT_THAT(Starting(out, "error"), IsEmpty());

    std::set<std::string> reported;
    for (const std::string& line : Starting(out, "gameready")) {
      const std::vector<std::string> tokens = selfplay_testing::Split(line);
      ASSERT_GE(tokens.size(), 3u);
      ASSERT_EQ(tokens[1], "trainingfile") << line;
      reported.insert(tokens[2]);
      const size_t moves =
          tokens.end() - std::find(tokens.begin(), tokens.end(), "moves") - 1;
      EXPECT_EQ(ReadTrainingFile(tokens[2]).size(), moves) << line;
    }
    ASSERT_FALSE(reported.empty());
    std::set<std::string> on_disk;
    for (const auto& data : std::filesystem::directory_iterator(dir + "/bin")) {
      if (!data.is_directory()) continue;
      for (const auto& file : std::filesystem::directory_iterator(data)) {
        on_disk.insert(file.path().string());
      }
    }
    EXPECT_EQ(on_disk, reported);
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

// A decompression bomb, made here: 640 MiB of zeros in well under a
// megabyte. Under an 800 MB address-space limit, reading it whole fails;
// the dump stops inflating at the most records a file may hold and names
// the file.
TEST_F(ProgramTest, DumpRefusesADecompressionBomb) {
  if (std::getenv("TORVEX_SANITIZED")) {
    GTEST_SKIP() << "sanitizers reserve more address space than the limit";
  }
  const std::string bomb = scratch_.path() + "/bomb.gz";
  gzFile file = gzopen(bomb.c_str(), "wb1");
  ASSERT_NE(file, nullptr);
  const std::string zeros(1 << 20, '\0');
  for (int i = 0; i < 640; ++i) {
    ASSERT_EQ(gzwrite(file, zeros.data(), zeros.size()),
              static_cast<int>(zeros.size()));
  }
  ASSERT_EQ(gzclose(file), Z_OK);
  const RunResult r =
      Run(kDump, kDump, "'" + bomb + "'", "", "ulimit -v 800000; ");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Training file " + bomb +
                               " inflates to more than 33898496 bytes, more "
                               "than 4096 records; it is not a game"));
  EXPECT_EQ(r.out, std::vector<std::string>{});
}

// Castling is stored as the king taking its own rook; the dump writes the
// king's move, queen-side for both colours too.
TEST_F(ProgramTest, DumpWritesQueenSideCastlingAsTheKingsMove) {
  struct Case {
    std::string fen;
    std::string shown;
  } cases[] = {
      {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "  visits: e1c1 1.0000"},
      {"r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1", "  visits: e8c8 1.0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fen);
    Board board;
    int rule50 = 0;
    board.LoadFen(c.fen, &rule50);
    GameHistory history;
    history.Reset(board, rule50, 0);
    TrainingRecord record = MakePositionRecord(history, HistoryFillMode::kNo);
    Move queen_side;
    for (Move m : board.ListLegalMoves()) {
      if (m.is_castling() && m.to() < 4) queen_side = m;
    }
    ASSERT_FALSE(queen_side.is_null());
    record.visit_fractions[NetworkIndex(queen_side)] = 1.0f;
    TrainingFileWriter writer(0, scratch_.path());
    writer.WriteRecord(record);
    writer.Close();
    const RunResult r = Run(kDump, kDump, "'" + writer.FileName() + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, Contains(c.shown));
  }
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
  // Files that the training scripts refuse and a reader in gzip's
  // transparent mode, or one that stops after the first stream, takes.
  std::ofstream(dir + "/empty.gz");
  ASSERT_TRUE(write_gzip(dir + "/no-records.gz", ""));
  ASSERT_TRUE(write_gzip(dir + "/trailing.gz", bytes));
  std::ofstream(dir + "/trailing.gz", std::ios::app) << "trailing garbage";
  std::ofstream(dir + "/plain", std::ios::binary) << bytes;

  const RunResult r =
      Run(kDump, kDump,
          "'" + dir + "/short.gz' '" + dir + "/fifo' '" + dir +
              "/missing.gz' '" + dir + "/version.gz' '" + dir + "/empty.gz' '" +
              dir + "/no-records.gz' '" + dir + "/trailing.gz' '" + dir +
              "/plain' '" + dir + "/good.gz'");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Training file " + dir + "/empty.gz is empty"));
  EXPECT_THAT(r.err, HasSubstr("Training file " + dir +
                               "/no-records.gz holds no records"));
  EXPECT_THAT(r.err, HasSubstr("Training file " + dir +
                               "/trailing.gz has data after the end of its "
                               "gzip stream"));
  EXPECT_THAT(r.err, HasSubstr("Training file " + dir +
                               "/plain is not "
                               "gzip-compressed"));
  EXPECT_THAT(r.out, Not(Contains(::testing::HasSubstr("/plain"))));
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
