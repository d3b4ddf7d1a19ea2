/*
 * Checks tablebase probing against reference values, then checks how loading treats different
 * folder contents. The parameterized suite loads the real tables once into a shared static
 * instance and sends each position through both the WDL and the DTZ lookup. The loading tests each
 * build their own instance, several over scratch directories holding a chosen few files. Lookups
 * report success through a status argument, which is set back to kProbeOk before a check that
 * expects success. What the loader and prober print is read from captured stderr, so a capture
 * must start before the call whose output is wanted.
 */
#include "syzygy/syzygy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "syzygy_test_util.h"

namespace torvex {
namespace {

using syzygy_test::PositionFromFen;
using syzygy_test::ScratchDir;
using syzygy_test::TablesDir;
using ::testing::HasSubstr;

// Registered during static initialization, so the slider attack tables are ready before the first
// test runs. GoogleTest owns the environment and deletes it; the variable exists only to make the
// call happen at namespace scope.
[[maybe_unused]] auto* const kSliderTables =
    ::testing::AddGlobalTestEnvironment(new syzygy_test::SliderTables);

// Both values are seen from the side to move: the same KQvK placement gives 2 and 7 with White to
// move, but -2 and -12 with Black to move. Their signs agree, and a draw has 0 for both.
struct ProbeCase {
  const char* what;
  const char* fen;
  int wdl;
  // Counted in plies to the next capture, pawn move or mate. A winning capture such as Rxh1 and a
  // mate in one both give 1, and a side already checkmated gives -1.
  int dtz;
};

// Expected values checked against an independent prober.
const ProbeCase kProbeCases[] = {
    {"KQvK, queen side to move", "8/8/8/8/8/2Q5/1K6/3k4 w - - 0 1", 2, 7},
    {"KQvK, lone king to move", "8/8/8/8/8/2Q5/1K6/3k4 b - - 0 1", -2, -12},
    {"KvK", "8/8/8/8/8/8/1K6/3k4 w - - 0 1", 0, 0},
    {"KPvK draw, white to move", "8/8/8/4k3/8/8/4P3/4K3 w - - 0 1", 0, 0},
    {"KPvK draw, black to move", "8/8/8/4k3/8/8/4P3/4K3 b - - 0 1", 0, 0},
    {"KPvK, black's pawn wins", "8/8/8/8/8/4k3/4p3/2K5 b - - 0 1", 2, 1},
    {"KPvK, black's pawn, white to move", "8/8/8/8/8/4k3/4p3/2K5 w - - 0 1", -2,
     -2},
    {"KRvKP, rook side to move as black", "8/8/8/4k3/8/1r6/4P3/4K3 b - - 0 1",
     2, 7},
    {"KRvKP, black pawn", "5R2/8/8/2k5/8/5p2/5K2/8 w - - 0 1", 2, 1},
    {"KRvKR, symmetric, white to move", "8/8/8/8/3k4/8/3K4/R6r w - - 0 1", 2,
     1},
    {"KRvKR, symmetric, black to move", "8/8/8/8/3k4/8/3K4/R6r b - - 0 1", 2,
     1},
    {"KRvKR draw", "8/8/8/r7/3k4/8/3K4/7R w - - 0 1", 0, 0},
    {"KPvKP, symmetric, black to move", "8/3K4/4P3/p7/7k/8/8/8 b - - 0 1", -2,
     -1},
    {"KPvKP, en passant wins", "8/4k3/8/pP6/8/8/8/3K4 w - a6 0 1", 2, 1},
    {"KPvKP, en passant saves", "5k2/8/8/6Pp/8/8/8/1K6 w - h6 0 1", 0, 0},
    {"KPvKP, same without en passant", "5k2/8/8/6Pp/8/8/8/1K6 w - - 0 1", -2,
     -1},
    {"KPvKP, en passant for black", "8/k7/8/8/6Pp/8/7K/8 b - g3 0 1", 0, 0},
    {"KPvKP, en passant for black wins", "8/8/7k/8/4K1pP/8/8/8 b - h3 0 1", 2,
     3},
    {"every move captures", "8/8/3B4/8/5K2/8/5Q2/5k2 b - - 0 1", 0, 0},
    {"both moves capture", "7K/8/8/2Q5/1k6/1P6/8/8 b - - 0 1", 0, 0},
    {"stalemate", "7k/5Q2/8/8/B7/4K3/8/8 b - - 0 1", 0, 0},
    {"checkmated", "k7/1Q6/1K6/8/8/8/8/8 b - - 0 1", -2, -1},
    {"mate in one", "k7/8/1K6/8/8/8/8/6Q1 w - - 0 1", 2, 1},
    {"KBBvK, DTZ from the other side's table",
     "8/8/7B/8/4K3/8/8/5k1B w - - 0 1", 2, 16},
    {"KBBvK, lone king to move", "8/8/7B/8/4K3/8/8/5k1B b - - 0 1", -2, -17},
    {"KBNvK long loss", "8/5K1k/N7/5B2/8/8/8/8 b - - 0 1", -2, -47},
    {"KBvKB draw", "8/1k3K2/8/7B/8/8/2B5/8 b - - 0 1", 0, 0},
    {"KNvKP", "k7/7K/2P5/8/8/4N3/8/8 b - - 0 1", -2, -4},
    {"KPPvK", "8/8/8/k3P3/8/8/1P3K2/8 b - - 0 1", -2, -2},
    {"KQBvK", "8/8/8/K5k1/8/3BQ3/8/8 b - - 0 1", -2, -6},
    {"KQvKB", "7b/8/6Q1/8/8/8/8/K1k5 w - - 0 1", 2, 7},
    {"KQvKN draw", "8/3K4/8/8/5n1k/7Q/8/8 b - - 0 1", 0, 0},
    {"KQvKQ", "8/8/6Q1/2k4K/8/6q1/8/8 w - - 0 1", 2, 1},
    {"KRBvK", "7R/8/8/1k6/8/6B1/1K6/8 b - - 0 1", -2, -14},
    {"KRRvK", "2R5/8/2R5/1K6/8/5k2/8/8 w - - 0 1", 2, 7},
    {"KRvKB draw", "8/6R1/8/7K/8/8/3k4/1b6 b - - 0 1", 0, 0},
};

class SyzygyProbeTest : public ::testing::TestWithParam<ProbeCase> {
 protected:
  // Runs before SetUp can skip, so Load is called even when the tables are absent. Its result is
  // stored rather than asserted here, and the test body checks it once the skip has been ruled
  // out.
  static void SetUpTestSuite() {
    tablebase_ = new SyzygyTablebase();
    loaded_ = tablebase_->Load(TablesDir());
  }
  static void TearDownTestSuite() {
    delete tablebase_;
    tablebase_ = nullptr;
  }
  // The skip macro returns only from the function it stands in; used directly in SetUp, it also
  // keeps the test body from running.
  void SetUp() override { TORVEX_REQUIRE_TABLES(); }

  static SyzygyTablebase* tablebase_;
  static bool loaded_;
};
SyzygyTablebase* SyzygyProbeTest::tablebase_ = nullptr;
bool SyzygyProbeTest::loaded_ = false;

TEST_P(SyzygyProbeTest, WdlAndDtzMatchReference) {
  ASSERT_TRUE(loaded_);
  const ProbeCase& c = GetParam();
  const Position position = PositionFromFen(c.fen);
  ProbeStatus wdl_state = kProbeOk;
  ProbeStatus dtz_state = kProbeOk;
  EXPECT_EQ(tablebase_->LookupWdl(position, &wdl_state), c.wdl) << c.fen;
  // Success has more than one status: the KRvKR case with White to move reports
  // kProbeZeroingBestMove, so only failure is excluded.
  EXPECT_NE(wdl_state, kProbeFailed);
  EXPECT_EQ(tablebase_->LookupDtz(position, &dtz_state), c.dtz) << c.fen;
  EXPECT_NE(dtz_state, kProbeFailed);
}

INSTANTIATE_TEST_SUITE_P(Reference, SyzygyProbeTest,
                         ::testing::ValuesIn(kProbeCases));

TEST(SyzygyLoadTest, FindsEveryTestTable) {
  TORVEX_REQUIRE_TABLES();
  SyzygyTablebase tb;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tb.Load(TablesDir()));
  // 35 is the full set up to four pieces: 5 tables of one piece against a bare king, 15 of two
  // pieces against a king and 15 of one piece against one.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Found 35WDL, 0 DTM and 35 DTZ tablebase files."));
  // Kings are included in the count, so KQvK alone would give 3.
  EXPECT_EQ(tb.LargestPieceCount(), 4);
  EXPECT_EQ(tb.paths(), TablesDir());
}

// Needs no real tables, so it also runs where the other tests are skipped.
TEST(SyzygyLoadTest, NothingToLoad) {
  ScratchDir empty;
  for (const std::string& paths :
       {std::string(""), std::string("<empty>"), empty.path(),
        empty.path() + "/does-not-exist", std::string(":::")}) {
    SyzygyTablebase tb;
    EXPECT_FALSE(tb.Load(paths)) << paths;
    EXPECT_EQ(tb.LargestPieceCount(), 0) << paths;
    ProbeStatus state = kProbeOk;
    // The returned value is ignored, because a failed probe is recognized by its status alone.
    tb.LookupWdl(PositionFromFen("8/8/8/8/8/2Q5/1K6/3k4 w - - 0 1"), &state);
    EXPECT_EQ(state, kProbeFailed) << paths;
  }
}

TEST(SyzygyLoadTest, OnlyOneWdlFile) {
  TORVEX_REQUIRE_TABLES();
  ScratchDir dir;
  dir.Copy("KQvK.rtbw");
  SyzygyTablebase tb;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tb.Load(dir.path()));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Found 1WDL, 0 DTM and 0 DTZ tablebase files."));
  EXPECT_EQ(tb.LargestPieceCount(), 3);
  const Position kqk = PositionFromFen("8/8/8/8/8/2Q5/1K6/3k4 w - - 0 1");
  ProbeStatus state = kProbeOk;
  EXPECT_EQ(tb.LookupWdl(kqk, &state), kWdlWin);
  EXPECT_EQ(state, kProbeOk);
  // The WDL file cannot stand in for the absent DTZ file, so this lookup must overwrite the
  // kProbeOk left by the previous one.
  tb.LookupDtz(kqk, &state);
  EXPECT_EQ(state, kProbeFailed);
  // KvK needs no file at all.
  state = kProbeOk;
  EXPECT_EQ(
      tb.LookupWdl(PositionFromFen("8/8/8/8/8/8/1K6/3k4 w - - 0 1"), &state),
      kWdlDraw);
  EXPECT_EQ(state, kProbeOk);
  // A material without a file fails.
  state = kProbeOk;
  tb.LookupWdl(PositionFromFen("8/8/8/8/8/2R5/1K6/3k4 w - - 0 1"), &state);
  EXPECT_EQ(state, kProbeFailed);
}

TEST(SyzygyLoadTest, DtmFilesAreCountedNotOpened) {
  TORVEX_REQUIRE_TABLES();
  ScratchDir dir;
  dir.Copy("KQvK.rtbw");
  // Nine bytes of plain text are no valid table, so the expected count of 1 DTM rests on the
  // file's name and not its content.
  dir.Write("KQvK.rtbm", {'n', 'o', 't', ' ', 'a', ' ', 't', 'a', 'b'});
  SyzygyTablebase tb;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tb.Load(dir.path()));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Found 1WDL, 1 DTM and 0 DTZ tablebase files."));
}

TEST(SyzygyLoadTest, CapturesAloneAnswerWithoutOwnTable) {
  TORVEX_REQUIRE_TABLES();
  ScratchDir dir;
  dir.Copy("KBvK.rtbw");  // No KQBvK file: the only move is Kxf2.
  SyzygyTablebase tb;
  ASSERT_TRUE(tb.Load(dir.path()));
  ProbeStatus state = kProbeOk;
  // After Kxf2 only king and bishop face the king, so KBvK supplies the draw. With no quiet move
  // to weigh, the missing KQBvK table is not needed.
  EXPECT_EQ(tb.LookupWdl(PositionFromFen("8/8/3B4/8/5K2/8/5Q2/5k2 b - - 0 1"),
                         &state),
            kWdlDraw);
  EXPECT_EQ(state, kProbeZeroingBestMove);
}

TEST(SyzygyLoadTest, WinningCaptureReportsZeroingState) {
  TORVEX_REQUIRE_TABLES();
  SyzygyTablebase tb;
  ASSERT_TRUE(tb.Load(TablesDir()));
  // Rxh1 wins at once; the quiet moves would win too, but later.
  ProbeStatus state = kProbeOk;
  EXPECT_EQ(
      tb.LookupWdl(PositionFromFen("8/8/8/8/3k4/8/3K4/R6r w - - 0 1"), &state),
      kWdlWin);
  EXPECT_EQ(state, kProbeZeroingBestMove);
}

TEST(SyzygyLoadTest, PathsAreSearchedInOrder) {
  TORVEX_REQUIRE_TABLES();
  ScratchDir good, bad;
  good.Copy("KQvK.rtbw");
  std::vector<char> broken = syzygy_test::ReadFile(TablesDir() + "/KQvK.rtbw");
  // Flipping every bit of the first byte is certain to change it and damages the magic number at
  // the start of the file. Indexing is valid because the skip check has already found this file.
  broken[0] ^= 0xFF;
  bad.Write("KQvK.rtbw", broken);
  // Present only in the second folder of the first search, so a KRvK answer proves that later
  // folders are used too.
  bad.Copy("KRvK.rtbw");
  const Position kqk = PositionFromFen("8/8/8/8/8/2Q5/1K6/3k4 w - - 0 1");
  const Position krk = PositionFromFen("8/8/8/8/8/2R5/1K6/3k4 w - - 0 1");
  {
    SyzygyTablebase tb;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(tb.Load(good.path() + ":" + bad.path()));
    ProbeStatus state = kProbeOk;
    EXPECT_EQ(tb.LookupWdl(kqk, &state), kWdlWin);
    EXPECT_EQ(state, kProbeOk);
    EXPECT_EQ(tb.LookupWdl(krk, &state), kWdlWin);
    EXPECT_EQ(state, kProbeOk);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Three files lie in the two folders, but KQvK appears in both and counts once.
    EXPECT_THAT(err, HasSubstr("Found 2WDL, 0 DTM and 0 DTZ"));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("Corrupted table.")));
  }
  {
    SyzygyTablebase tb;
    // Load succeeds despite the damaged file, since its content is first checked by a lookup. That
    // is why the capture starts only after this call.
    ASSERT_TRUE(tb.Load(bad.path() + ":" + good.path()));
    ::testing::internal::CaptureStderr();
    ProbeStatus state = kProbeOk;
    tb.LookupWdl(kqk, &state);
    // The first folder's copy decides: the intact KQvK in the second folder is not tried as a
    // fallback.
    EXPECT_EQ(state, kProbeFailed);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("Corrupted table."));
  }
}

}  // namespace
}  // namespace torvex
