// The torvex-tbprobe command-line tool, run as a program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "../utils/fifo_test_util.h"
#include "../utils/test_helpers.h"
#include "syzygy_test_util.h"

namespace torvex {
namespace {

using syzygy_test::ScratchDir;
using syzygy_test::TablesDir;

const std::string kTool = TORVEX_BINARY_DIR "/torvex-tbprobe";

// Runs a shell command and returns its standard output.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    out.append(buffer.data(), n);
  }
  pclose(pipe);
  return out;
}

class TbprobeToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TORVEX_REQUIRE_TABLES();
    if (!std::filesystem::exists(kTool)) {
      GTEST_SKIP() << kTool << " is not built";
    }
  }
};

TEST_F(TbprobeToolTest, OneLinePerFenFromArguments) {
  EXPECT_EQ(RunCommand(kTool + " --path=" + TablesDir() +
                       " '8/8/8/8/8/2Q5/1K6/3k4 b - - 0 1'"
                       " 'not a fen'"
                       " '8/8/8/8/8/8/1K6/3k4 w - - 0 1'"
                       " '8/8/8/1k6/8/8/PP6/R3K3 w - - 0 1'"),
            "wdl -2 dtz -12\n"
            "error Bad fen string: not a fen\n"
            "wdl 0 dtz 0\n"
            "fail\n");
}

TEST_F(TbprobeToolTest, ReadsStandardInputAndRanksRootMoves) {
  ScratchDir dir;
  const std::string input = dir.path() + "/fens.txt";
  std::string fens =
      "8/8/8/8/8/2Q5/1K6/3k4 b - - 0 1\n"
      "k7/8/1K6/8/8/8/8/6Q1 w - - 98 1\n";
  syzygy_test::WriteFile(input, std::vector<char>(fens.begin(), fens.end()));
  EXPECT_EQ(RunCommand(kTool + " --root --path=" + TablesDir() + " < " + input),
            "wdl -2 dtz -12 root d1e2\n"
            "wdl 2 dtz 1 root g1g8\n");
}

// The exit status tells a script whether every line is a result.
TEST_F(TbprobeToolTest, ExitStatusSaysWhetherEveryProbeGaveAResult) {
  ScratchDir dir;
  const std::string probe = kTool + " --path=" + TablesDir() + " ";
  EXPECT_EQ(RunShellCommand(probe + "'8/8/8/8/8/2Q5/1K6/3k4 b - - 0 1'", "",
                            dir.path())
                .status,
            0);
  EXPECT_EQ(RunShellCommand(probe + "'not a fen'", "", dir.path()).status, 1);
  // Too many pieces for the test tables.
  EXPECT_EQ(RunShellCommand(probe + "'8/8/8/1k6/8/8/PP6/R3K3 w - - 0 1'", "",
                            dir.path())
                .status,
            1);
}

// A named pipe among the tables is no table: the tool neither waits for a
// writer nor fails on the tables that are there. (The time limit turns a
// hang into a failure.)
TEST_F(TbprobeToolTest, NamedPipeIsNoTable) {
  ScratchDir dir;
  dir.Copy("KQvK.rtbw");
  ASSERT_TRUE(fifo_testing::MakeFifo(dir.path() + "/KQvK.rtbz"));
  ASSERT_TRUE(fifo_testing::MakeFifo(dir.path() + "/KRvK.rtbw"));
  // KQvK is ranked by its WDL table alone; KRvK has no table at all.
  EXPECT_EQ(RunCommand("timeout 20 " + kTool + " --root --path=" + dir.path() +
                       " '8/8/8/8/8/2Q5/1K6/3k4 b - - 0 1'"
                       " '8/8/8/8/8/2R5/1K6/3k4 w - - 0 1'"),
            "fail root d1e2\n"
            "fail root none\n");
}

}  // namespace
}  // namespace torvex
