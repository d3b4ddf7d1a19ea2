// The command lines of the tools and benchmarks, run as programs: every one
// answers --help with its usage, usage errors and failures give a non-zero
// exit status with a message, and the README's tools table works as written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "../utils/test_helpers.h"

namespace torvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kBinaryDir = TORVEX_BINARY_DIR;
const std::string kSourceDir = TORVEX_SOURCE_DIR;

// The path of a program given as the README writes it: "torvex-perft" or
// "./build/torvex-perft" in the build folder, "bench/..." in the sources.
std::string ProgramPath(const std::string& program) {
  if (StartsWith(program, "bench/")) return kSourceDir + "/" + program;
  const std::string name = StartsWith(program, "./build/")
                               ? program.substr(std::string("./build/").size())
                               : program;
  return kBinaryDir + "/" + name;
}

bool Runnable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

struct HelpCase {
  std::string program;
  std::string usage;  // The first line of the help starts with it.
};

class ToolHelpTest : public ::testing::TestWithParam<HelpCase> {};

TEST_P(ToolHelpTest, PrintsUsageAndExitsWithZero) {
  const std::string path = ProgramPath(GetParam().program);
  if (!Runnable(path)) GTEST_SKIP() << path << " is not built";
  ScratchDir dir;
  for (const std::string flag : {"--help", "-h"}) {
    const ShellResult r =
        RunShellCommand("'" + path + "' " + flag, "", dir.path());
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_THAT(r.out, ::testing::StartsWith(GetParam().usage)) << flag << "\n"
                                                                << r.out;
    // Help does nothing else: no benchmark run, no file read.
    EXPECT_EQ(r.err, "") << flag;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tools, ToolHelpTest,
    ::testing::Values(
        HelpCase{"torvex-perft", "Usage: torvex-perft "},
        HelpCase{"torvex-makenet", "Usage: torvex-makenet "},
        HelpCase{"torvex-tbprobe", "Usage: torvex-tbprobe "},
        HelpCase{"torvex-trainingdump", "Usage: torvex-trainingdump "},
        HelpCase{"torvex-makerecords", "Usage: torvex-makerecords "},
        HelpCase{"torvex-evalplanes", "Usage: torvex-evalplanes "},
        HelpCase{"torvex-bench-chess", "Usage: torvex-bench-chess"},
        HelpCase{"torvex-bench-neural", "Usage: torvex-bench-neural"},
        HelpCase{"torvex-bench-syzygy", "Usage: torvex-bench-syzygy"},
        HelpCase{"torvex-bench-mcts", "Usage: torvex-bench-mcts"},
        HelpCase{"torvex-bench-blas", "Usage: torvex-bench-blas"},
        HelpCase{"bench/perft_vs_stockfish.sh",
                 "Usage: bench/perft_vs_stockfish.sh "}));

// The input format is explained by the help itself, not by a source file.
TEST(MakerecordsHelpTest, DescribesTheInputFormat) {
  const std::string path = ProgramPath("torvex-makerecords");
  if (!Runnable(path)) GTEST_SKIP() << path << " is not built";
  ScratchDir dir;
  const ShellResult r =
      RunShellCommand("'" + path + "' --help", "", dir.path());
  for (const char* item :
       {"game N", "start startpos | start fen FEN", "move MOVE M:P",
        "result 1-0 | 0-1 | 1/2-1/2 | *", "end\n", "Example:"}) {
    EXPECT_THAT(r.out, HasSubstr(item));
  }
  EXPECT_THAT(r.out, Not(HasSubstr(".cc")));
}

struct FailureCase {
  std::string program;
  std::string args;
  int status;
  std::string message;  // Must appear on standard error.
  std::string absent;   // Must not appear on standard error, when set.
};

class ToolFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ToolFailureTest, ExitsNonZeroWithItsMessage) {
  const FailureCase& c = GetParam();
  const std::string path = ProgramPath(c.program);
  if (!Runnable(path)) GTEST_SKIP() << path << " is not built";
  ScratchDir dir;
  // EMPTY stands for a folder without any file.
  std::string args = c.args;
  const size_t empty = args.find("EMPTY");
  if (empty != std::string::npos) args.replace(empty, 5, dir.path());
  const ShellResult r =
      RunShellCommand("'" + path + "' " + args, "", dir.path());
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_THAT(r.err, HasSubstr(c.message));
  if (!c.absent.empty()) EXPECT_THAT(r.err, Not(HasSubstr(c.absent)));
}

const char kFen[] = "'8/8/8/8/8/2Q5/1K6/3k4 b - - 0 1'";

INSTANTIATE_TEST_SUITE_P(
    Tools, ToolFailureTest,
    ::testing::Values(
        // No --path: a usage error, and no talk of an empty folder name.
        FailureCase{"torvex-tbprobe", kFen, 2,
                    "torvex-tbprobe: no tables to probe: name their folders "
                    "with --path\nUsage: torvex-tbprobe ",
                    "No tablebase files found in \"\""},
        FailureCase{"torvex-tbprobe", std::string("--path=EMPTY ") + kFen, 1,
                    "torvex-tbprobe: no Syzygy tables found in \"", "fail"},
        FailureCase{"torvex-tbprobe", "--bogus", 2,
                    "torvex-tbprobe: unknown flag --bogus\nUsage: "},
        FailureCase{"torvex-perft", "--bogus", 1,
                    "torvex-perft: Unknown argument: --bogus\nUsage: "
                    "torvex-perft "},
        FailureCase{"torvex-perft", "--depth=x", 1,
                    "torvex-perft: Bad depth: x\nUsage: torvex-perft "},
        FailureCase{"torvex-trainingdump", "", 2,
                    "Usage: torvex-trainingdump FILE..."},
        FailureCase{"torvex-bench-mcts", "--bogus", 2,
                    "torvex-bench-mcts: unknown argument --bogus\nUsage: "},
        FailureCase{"torvex-bench-neural", "--bogus", 2,
                    "torvex-bench-neural: unknown argument --bogus\nUsage: "},
        FailureCase{"torvex-bench-blas", "--bogus", 2,
                    "unknown argument: --bogus"},
        FailureCase{"torvex-bench-chess", "--bogus", 2,
                    "unrecognized command-line flag: --bogus"},
        FailureCase{"bench/perft_vs_stockfish.sh", "--bogus", 2,
                    "unknown option: --bogus\nUsage: "}));

// The README section of the tools: its first table lists runnable commands,
// the second the benchmarks.
struct ReadmeTools {
  std::vector<std::string> commands;
  std::vector<std::string> benchmarks;
  std::string games_text;  // The example games.txt.
};

std::string FirstCodeSpan(const std::string& row) {
  const size_t open = row.find('`');
  const size_t close = row.find('`', open + 1);
  if (open == std::string::npos || close == std::string::npos) return "";
  return row.substr(open + 1, close - open - 1);
}

ReadmeTools ReadReadmeTools() {
  ReadmeTools tools;
  const std::vector<std::string> lines =
      SplitLines(ReadWholeFile(kSourceDir + "/README.md"));
  int table = -1;  // 0: tools, 1: benchmarks.
  bool in_section = false, in_table = false, in_games = false;
  for (const std::string& line : lines) {
    if (StartsWith(line, "## ")) in_section = line == "## Tools and benchmarks";
    if (!in_section) continue;
    if (in_games) {
      if (line == "```") {
        in_games = false;
      } else {
        tools.games_text += line + "\n";
      }
      continue;
    }
    if (line == "```text" && tools.games_text.empty()) in_games = true;
    const bool table_line = StartsWith(line, "|");
    if (table_line && !in_table) ++table;  // Its header line.
    in_table = table_line;
    if (!StartsWith(line, "| `")) continue;
    (table == 0 ? tools.commands : tools.benchmarks)
        .push_back(FirstCodeSpan(line));
  }
  return tools;
}

// The README's program paths turned into this build's and this source
// tree's (commands run from a scratch folder instead of the repository).
std::string Localised(const std::string& command) {
  std::string result =
      std::regex_replace(command, std::regex("^\\./build/"), kBinaryDir + "/");
  return std::regex_replace(result, std::regex("^bench/"),
                            kSourceDir + "/bench/");
}

TEST(ReadmeToolsTest, EveryCommandOfTheToolsTableWorksAsWritten) {
  const ReadmeTools tools = ReadReadmeTools();
  ASSERT_GE(tools.commands.size(), 6u) << "no tools table in the README";
  ASSERT_FALSE(tools.games_text.empty()) << "no games.txt example";
  ScratchDir dir;
  WriteWholeFile(dir.path() + "/games.txt", tools.games_text);
  const bool tables =
      std::filesystem::exists(SyzygyTestTablesDir() + "/KQvK.rtbw");
  if (tables) {
    std::filesystem::create_directory_symlink(SyzygyTestTablesDir(),
                                              dir.path() + "/syzygy");
  }
  // What each tool must print for the README's example input.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"torvex-perft", "nodes 97862 ms "},
      {"torvex-makenet", "Wrote net.pb.gz"},
      {"torvex-makerecords", "game 1: 2 records"},
      {"torvex-trainingdump", "records/game_000001.gz: 2 records"},
      {"torvex benchmark", "bestmove "},
      {"torvex-tbprobe", "wdl -2 dtz -12"},
  };
  for (const std::string& command : tools.commands) {
    SCOPED_TRACE(command);
    const std::string program = Split(command).at(0);
    if (!Runnable(ProgramPath(program))) {
      ADD_FAILURE() << program << " is not built";
      continue;
    }
    if (command.find("torvex-tbprobe") != std::string::npos && !tables) {
      std::cout << "not run without tables: " << command << "\n"
                << SyzygySkipMessage() << "\n";
      continue;
    }
    const ShellResult r =
        RunShellCommand("cd '" + dir.path() + "' && " + Localised(command), "",
                        dir.path() + "/..");
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& [tool, text] : expected) {
      if (command.find(tool) != std::string::npos) {
        EXPECT_THAT(r.out, HasSubstr(text)) << r.out;
      }
    }
  }
  // The evaluation of the two recorded positions: a value and 1858 policy
  // outputs each, in 32-bit floats.
  const std::string results = dir.path() + "/results.bin";
  ASSERT_TRUE(std::filesystem::exists(results));
  EXPECT_EQ(std::filesystem::file_size(results), 2u * (1 + 1858) * 4);
}

TEST(ReadmeToolsTest, EveryBenchmarkOfTheTableAnswersHelp) {
  const ReadmeTools tools = ReadReadmeTools();
  ASSERT_GE(tools.benchmarks.size(), 5u) << "no benchmarks table in the README";
  ScratchDir dir;
  for (const std::string& command : tools.benchmarks) {
    SCOPED_TRACE(command);
    const std::string program = Split(command).at(0);
    const std::string path = ProgramPath(program);
    if (!Runnable(path)) {
      std::cout << "not built: " << path << "\n";
      continue;
    }
    const ShellResult r =
        RunShellCommand("'" + path + "' --help", "", dir.path());
    EXPECT_EQ(r.status, 0);
    const std::string name = program.substr(program.find_last_of('/') + 1);
    EXPECT_THAT(r.out, ::testing::StartsWith("Usage: ")) << r.out;
    EXPECT_THAT(SplitLines(r.out).at(0), HasSubstr(name));
  }
}

}  // namespace
}  // namespace torvex
