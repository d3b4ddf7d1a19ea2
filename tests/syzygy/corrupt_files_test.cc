// Damaged table files: wrong magic, truncated and garbled copies of real
// tables. The prober must report them as corrupted (once), answer every
// probe of them with a failure or a value in range, and never read outside
// the mapping (the sanitizer builds check the last part).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "../utils/fifo_test_util.h"
#include "syzygy/syzygy.h"
#include "syzygy_test_util.h"

namespace torvex {
namespace {

using syzygy_test::PositionFromFen;
using syzygy_test::ReadFile;
using syzygy_test::ScratchDir;
using syzygy_test::TablesDir;
using ::testing::HasSubstr;

struct TableCase {
  const char* material;
  const char* fens[3];
};

// Pawnless, pawn, and two-pawn-sides tables with positions of each.
const TableCase kTables[] = {
    {"KQvK",
     {"8/8/8/8/8/2Q5/1K6/3k4 w - - 0 1", "8/8/8/8/8/2Q5/1K6/3k4 b - - 0 1",
      "Q7/8/8/4k3/8/8/8/6K1 b - - 0 1"}},
    {"KRvKP",
     {"8/8/8/4k3/8/1r6/4P3/4K3 b - - 0 1", "R7/8/8/2k5/8/8/5p2/1K6 w - - 0 1",
      "8/8/8/1k6/8/8/2p1R3/K7 b - - 0 1"}},
    {"KPvKP",
     {"8/3K4/4P3/p7/7k/8/8/8 b - - 0 1", "5k2/8/8/6Pp/8/8/8/1K6 w - - 0 1",
      "8/8/8/8/2p5/5K2/3kP3/8 w - - 0 1"}},
};

// Probes every position with WDL and DTZ; values must be in range when the
// probe succeeds. Returns the number of successful WDL probes.
int ProbeAll(const SyzygyTablebase& tb, const TableCase& table) {
  int ok = 0;
  for (const char* fen : table.fens) {
    const Position p = PositionFromFen(fen);
    ProbeStatus state = kProbeOk;
    const int wdl = tb.LookupWdl(p, &state);
    if (state != kProbeFailed) {
      EXPECT_GE(wdl, -2) << fen;
      EXPECT_LE(wdl, 2) << fen;
      ++ok;
    }
    state = kProbeOk;
    const int dtz = tb.LookupDtz(p, &state);
    if (state != kProbeFailed) {
      EXPECT_GE(dtz, -1100) << fen;
      EXPECT_LE(dtz, 1100) << fen;
    }
  }
  return ok;
}

class SyzygyCorruptTest : public ::testing::TestWithParam<TableCase> {
 protected:
  void SetUp() override {
    TORVEX_REQUIRE_TABLES();
    InitializeSliderAttacks();
  }
  // Loads a directory holding `wdl` (and the real DTZ file) for the case's
  // material and returns what the probes printed.
  std::string ProbeWith(const std::vector<char>& wdl, int* ok) {
    const TableCase& table = GetParam();
    ScratchDir dir;
    dir.Write(std::string(table.material) + ".rtbw", wdl);
    dir.Copy(std::string(table.material) + ".rtbz");
    SyzygyTablebase tb;
    EXPECT_TRUE(tb.Load(dir.path()));
    ::testing::internal::CaptureStderr();
    *ok = ProbeAll(tb, table);
    *ok += ProbeAll(tb, table);  // Never retried: no second message.
    return ::testing::internal::GetCapturedStderr();
  }
  std::vector<char> Original() {
    return ReadFile(TablesDir() + "/" + GetParam().material + ".rtbw");
  }
};

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST_P(SyzygyCorruptTest, IntactCopyProbes) {
  int ok = 0;
  const std::string err = ProbeWith(Original(), &ok);
  EXPECT_EQ(ok, 6);
  EXPECT_EQ(Count(err, "Corrupted table."), 0);
}

TEST_P(SyzygyCorruptTest, WrongMagicIsReportedOnceAndNeverRetried) {
  std::vector<char> data = Original();
  data[3] ^= 0x01;
  int ok = 0;
  const std::string err = ProbeWith(data, &ok);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(Count(err, "Corrupted table."), 1) << err;
}

TEST_P(SyzygyCorruptTest, TruncatedFilesAreCorrupted) {
  const std::vector<char> full = Original();
  const size_t n = full.size();
  for (size_t length : {size_t{0}, size_t{3}, size_t{4}, size_t{5}, size_t{9},
                        size_t{20}, n / 4, n / 2, n - 64, n - 17}) {
    int ok = 0;
    const std::string err =
        ProbeWith(std::vector<char>(full.begin(), full.begin() + length), &ok);
    EXPECT_EQ(ok, 0) << "length " << length << " of " << n;
    EXPECT_EQ(Count(err, "Corrupted table."), 1)
        << "length " << length << " of " << n;
  }
  // The last 16 bytes are a trailer that probing never reads.
  int ok = 0;
  ProbeWith(std::vector<char>(full.begin(), full.end() - 16), &ok);
  EXPECT_EQ(ok, 6);
}

TEST_P(SyzygyCorruptTest, GarbledFilesNeverCrash) {
  const std::vector<char> full = Original();
  std::mt19937 rng(12345);
  const int rounds = getenv("TORVEX_SANITIZED") ? 20 : 60;
  int reported = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<char> data = full;
    // Mostly the headers, where a damaged byte changes the layout.
    const int flips = 1 + round % 4;
    for (int i = 0; i < flips; ++i) {
      const size_t limit =
          round % 3 == 0 ? data.size() : std::min<size_t>(data.size(), 200);
      const size_t at = 4 + rng() % (limit - 4);
      data[at] = static_cast<char>(rng());
    }
    int ok = 0;
    const std::string err = ProbeWith(data, &ok);
    reported += Count(err, "Corrupted table.");
    EXPECT_LE(Count(err, "Corrupted table."), 1);
  }
  // Header damage is caught at opening in at least some of the rounds.
  EXPECT_GT(reported, 0);
}

INSTANTIATE_TEST_SUITE_P(Tables, SyzygyCorruptTest,
                         ::testing::ValuesIn(kTables), [](const auto& info) {
                           return std::string(info.param.material);
                         });

TEST(SyzygyCorruptDtzTest, BrokenDtzFileFailsDtzAndDropsTheMaterial) {
  TORVEX_REQUIRE_TABLES();
  InitializeSliderAttacks();
  ScratchDir dir;
  dir.Copy("KQvK.rtbw");
  std::vector<char> dtz = ReadFile(TablesDir() + "/KQvK.rtbz");
  dtz.resize(dtz.size() / 2);
  dir.Write("KQvK.rtbz", dtz);
  SyzygyTablebase tb;
  ASSERT_TRUE(tb.Load(dir.path()));
  const Position p = PositionFromFen("8/8/8/8/8/2Q5/1K6/3k4 w - - 0 1");
  ProbeStatus state = kProbeOk;
  EXPECT_EQ(tb.LookupWdl(p, &state), kWdlWin);
  EXPECT_EQ(state, kProbeOk);
  ::testing::internal::CaptureStderr();
  tb.LookupDtz(p, &state);
  EXPECT_EQ(state, kProbeFailed);
  tb.LookupDtz(p, &state);
  EXPECT_EQ(state, kProbeFailed);
  EXPECT_EQ(Count(::testing::internal::GetCapturedStderr(), "Corrupted table."),
            1);
  // The material is dropped as a whole, as for a damaged WDL file.
  state = kProbeOk;
  tb.LookupWdl(p, &state);
  EXPECT_EQ(state, kProbeFailed);
}

TEST(SyzygyCorruptDtzTest, DirectoryInPlaceOfAFileIsUnusable) {
  TORVEX_REQUIRE_TABLES();
  InitializeSliderAttacks();
  ScratchDir dir;
  dir.Copy("KQvK.rtbw");
  std::filesystem::create_directory(dir.path() + "/KQvK.rtbz");
  SyzygyTablebase tb;
  ASSERT_TRUE(tb.Load(dir.path()));
  ProbeStatus state = kProbeOk;
  tb.LookupDtz(PositionFromFen("8/8/8/8/8/2Q5/1K6/3k4 w - - 0 1"), &state);
  EXPECT_EQ(state, kProbeFailed);
}

// Named pipes in place of table files count as missing files, at start-up
// and at the first probe; nothing waits for a writer.
TEST(SyzygyNamedPipeTest, PipesAreNoTables) {
  TORVEX_REQUIRE_TABLES();
  InitializeSliderAttacks();
  using fifo_testing::MakeFifo;
  using fifo_testing::ReturnsWithoutBlocking;
  const Position p = PositionFromFen("8/8/8/8/8/2Q5/1K6/3k4 w - - 0 1");

  {  // Only a pipe: nothing is found.
    ScratchDir dir;
    const std::string pipe = dir.path() + "/KQvK.rtbw";
    ASSERT_TRUE(MakeFifo(pipe));
    SyzygyTablebase tb;
    bool loaded = true;
    EXPECT_TRUE(
        ReturnsWithoutBlocking(pipe, [&] { loaded = tb.Load(dir.path()); }));
    EXPECT_FALSE(loaded);
  }
  {  // A pipe as the DTZ (and DTM) file: the WDL table alone is registered.
    ScratchDir dir;
    dir.Copy("KQvK.rtbw");
    const std::vector<std::string> pipes = {dir.path() + "/KQvK.rtbz",
                                            dir.path() + "/KQvK.rtbm"};
    for (const std::string& pipe : pipes) ASSERT_TRUE(MakeFifo(pipe));
    SyzygyTablebase tb;
    std::string err;
    EXPECT_TRUE(ReturnsWithoutBlocking(pipes, [&] {
      ::testing::internal::CaptureStderr();
      tb.Load(dir.path());
      err = ::testing::internal::GetCapturedStderr();
    }));
    EXPECT_THAT(err, HasSubstr("Found 1WDL, 0 DTM and 0 DTZ tablebase files."));
    ProbeStatus dtz_state = kProbeOk;
    EXPECT_TRUE(
        ReturnsWithoutBlocking(pipes, [&] { tb.LookupDtz(p, &dtz_state); }));
    EXPECT_EQ(dtz_state, kProbeFailed);
    ProbeStatus wdl_state = kProbeOk;
    EXPECT_EQ(tb.LookupWdl(p, &wdl_state), kWdlWin);
    EXPECT_EQ(wdl_state, kProbeOk);
  }
  {  // A table replaced by a pipe after start-up fails its first probe.
    ScratchDir dir;
    dir.Copy("KQvK.rtbw");
    dir.Copy("KQvK.rtbz");
    SyzygyTablebase tb;
    ASSERT_TRUE(tb.Load(dir.path()));
    const std::string pipe = dir.path() + "/KQvK.rtbw";
    ASSERT_EQ(std::remove(pipe.c_str()), 0);
    ASSERT_TRUE(MakeFifo(pipe));
    ProbeStatus state = kProbeOk;
    EXPECT_TRUE(ReturnsWithoutBlocking(pipe, [&] { tb.LookupWdl(p, &state); }));
    EXPECT_EQ(state, kProbeFailed);
  }
}

}  // namespace
}  // namespace torvex
