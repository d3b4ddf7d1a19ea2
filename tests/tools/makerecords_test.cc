// torvex-makerecords run as a program: what it refuses before writing
// anything, and how it stores the distributions it is given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "chess/bitboard.h"
#include "selfplay/training_data.h"
#include "tool_test_helpers.h"

namespace torvex {
namespace {

using ::testing::HasSubstr;
using tool_testing::RunToolIn;

constexpr const char* kTool = "torvex-makerecords";

class MakeRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { TORVEX_REQUIRE_TOOL(kTool); }

  // Runs the tool on `games` (the text of its input) into records/.
  ShellResult Make(const std::string& games) {
    WriteWholeFile(scratch_.path() + "/games.txt", games);
    return RunToolIn(scratch_.path(), kTool,
                     "--input=games.txt --out-dir=records");
  }
  std::string Out() const { return scratch_.path() + "/records"; }

  ScratchDir scratch_;
};

// Two games of one number would be one file holding the second: the input
// is refused, naming both lines, and no file at all is written, not even
// the games before the duplicate.
TEST_F(MakeRecordsTest, DuplicateGameNumbersAreRefusedBeforeAnyFileIsWritten) {
  const std::string game = "start startpos\nmove e2e4 e2e4:1\nresult *\nend\n";
  const ShellResult r =
      Make("game 1\n" + game + "game 5\n" + game + "game 5\n" + game);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("torvex-makerecords: games.txt:11: game 5 "
                               "already given at line 6"));
  EXPECT_FALSE(std::filesystem::exists(Out() + "/game_000001.gz"));
  EXPECT_FALSE(std::filesystem::exists(Out() + "/game_000005.gz"));
}

// Shares that miss 1 by rounding in the text are divided by their sum: the
// stored fractions keep their ratios and sum to 1.
TEST_F(MakeRecordsTest, SharesThatMissOneAreNormalised) {
  struct Case {
    std::string shares;
    float e2e4, d2d4;
  } cases[] = {
      {"e2e4:0.333 d2d4:0.666", 1.0f / 3, 2.0f / 3},  // Sum 0.999.
      {"e2e4:0.201 d2d4:0.804", 0.2f, 0.8f},          // Sum 1.005.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shares);
    std::filesystem::remove_all(Out());
    const ShellResult r = Make("game 0\nstart startpos\nmove e2e4 " + c.shares +
                               "\nresult 1/2-1/2\nend\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<TrainingRecord> records =
        ReadTrainingFile(Out() + "/game_000000.gz");
    ASSERT_EQ(records.size(), 1u);
    const TrainingRecord& record = records[0];
    const int e2e4 = NetworkIndex(ParseMove("e2e4", false));
    const int d2d4 = NetworkIndex(ParseMove("d2d4", false));
    // Copied out: the record's members are packed.
    const float stored_e2e4 = record.visit_fractions[e2e4];
    const float stored_d2d4 = record.visit_fractions[d2d4];
    EXPECT_FLOAT_EQ(stored_e2e4, c.e2e4);
    EXPECT_FLOAT_EQ(stored_d2d4, c.d2d4);
    double sum = 0;
    for (int i = 0; i < kRecordPolicySize; ++i) {
      sum += record.visit_fractions[i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
  }
}

}  // namespace
}  // namespace torvex
