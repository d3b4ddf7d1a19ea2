// torvex-tbprobe run as a program: the exit status tells a script that
// something failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_test_helpers.h"

namespace torvex {
namespace {

using ::testing::HasSubstr;
using tool_testing::RunToolIn;

TEST(TbprobeExitStatusTest, MissingTablesOrAnUnreadableFenExitWithOne) {
  TORVEX_REQUIRE_TOOL("torvex-tbprobe");
  ScratchDir scratch;
  // Without tables nothing is probed: the message names the folders.
  ShellResult r =
      RunToolIn(scratch.path(), "torvex-tbprobe",
                "--path=no-such-dir '8/8/8/8/8/8/8/K1k5 w - - 0 1'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("no Syzygy tables found in \"no-such-dir\""));

  // With tables, a FEN that cannot be read is answered and still fails the
  // run, after the positions that could be probed.
  const std::string tables = SyzygyTestTablesDir();
  if (access((tables + "/KQvK.rtbw").c_str(), R_OK) != 0) {
    GTEST_SKIP() << SyzygySkipMessage();
  }
  r = RunToolIn(
      scratch.path(), "torvex-tbprobe",
      "--path='" + tables + "' nonsense '8/8/8/8/8/2Q5/1K6/3k4 b - - 0 1'");
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], "error Bad fen string: nonsense");
  EXPECT_TRUE(StartsWith(lines[1], "wdl ")) << lines[1];
}

}  // namespace
}  // namespace torvex
