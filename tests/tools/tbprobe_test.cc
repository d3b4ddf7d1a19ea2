// torvex-tbprobe run as a program, without tables: every answer is still
// printed, and the exit status tells a script that something failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tool_test_helpers.h"

namespace torvex {
namespace {

using ::testing::HasSubstr;
using tool_testing::RunToolIn;

TEST(TbprobeExitStatusTest, MissingTablesOrAnUnreadableFenExitWithOne) {
  TORVEX_REQUIRE_TOOL("torvex-tbprobe");
  ScratchDir scratch;
  struct Case {
    std::string args;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {"--path=no-such-dir '8/8/8/8/8/8/8/K1k5 w - - 0 1'", "fail\n",
       "No tablebase files found in \"no-such-dir\".", 1},
      {"--path=no-such-dir nonsense", "error Bad fen string: nonsense\n",
       "No tablebase files found", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ShellResult r = RunToolIn(scratch.path(), "torvex-tbprobe", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
}

}  // namespace
}  // namespace torvex
