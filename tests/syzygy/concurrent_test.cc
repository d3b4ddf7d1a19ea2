// Many threads probing one prober whose tables are not opened yet: the lazy
// opening races with lookups (run under ThreadSanitizer in CI).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "syzygy/root_filter.h"
#include "syzygy/syzygy.h"
#include "syzygy_test_util.h"

namespace torvex {
namespace {

using syzygy_test::PositionFromFen;
using syzygy_test::TablesDir;

const char* const kFens[] = {
    "8/8/8/8/8/2Q5/1K6/3k4 w - - 0 1",   "8/8/8/8/8/2Q5/1K6/3k4 b - - 0 1",
    "8/8/8/4k3/8/1r6/4P3/4K3 b - - 0 1", "5k2/8/8/6Pp/8/8/8/1K6 w - h6 0 1",
    "8/8/7B/8/4K3/8/8/5k1B w - - 0 1",   "8/5K1k/N7/5B2/8/8/8/8 b - - 0 1",
    "8/8/8/8/3k4/8/3K4/R6r b - - 0 1",   "7R/8/8/1k6/8/6B1/1K6/8 b - - 0 1",
    "8/8/8/K5k1/8/3BQ3/8/8 b - - 0 1",   "k7/7K/2P5/8/8/4N3/8/8 b - - 0 1",
};

// Defaulted equality compares both values, both probe states and the move count, so a probe that
// fails in one thread but succeeds serially counts as a mismatch even if the values agree.
struct Answer {
  int wdl = 0;
  int dtz = 0;
  ProbeStatus wdl_state = kProbeFailed;
  ProbeStatus dtz_state = kProbeFailed;
  size_t root_moves = 0;
  bool operator==(const Answer&) const = default;
};

Answer Probe(const SyzygyTablebase& tb, const Position& p) {
  Answer a;
  // Each state starts as kProbeOk, since the defaults in Answer are kProbeFailed and are meant for
  // an answer not yet filled in.
  a.wdl_state = kProbeOk;
  a.wdl = tb.LookupWdl(p, &a.wdl_state);
  a.dtz_state = kProbeOk;
  a.dtz = tb.LookupDtz(p, &a.dtz_state);
  MoveList moves;
  tb.RankRootMovesByDtz(p, false, &moves);
  // Only the number of ranked moves is kept, so a different selection of the same size would
  // compare equal.
  a.root_moves = moves.size();
  return a;
}

TEST(SyzygyConcurrentTest, ParallelProbesAgreeWithSerialOnes) {
  TORVEX_REQUIRE_TABLES();
  InitializeSliderAttacks();
  std::vector<Position> positions;
  for (const char* fen : kFens) positions.push_back(PositionFromFen(fen));
  std::vector<Answer> expected;
  {
    // The expected answers come from a separate prober, so that the tables of the shared one are
    // still unopened when the threads start.
    SyzygyTablebase serial;
    ASSERT_TRUE(serial.Load(TablesDir()));
    for (const Position& p : positions) expected.push_back(Probe(serial, p));
  }
  SyzygyTablebase shared;
  ASSERT_TRUE(shared.Load(TablesDir()));
  const int threads = 8;
  const int rounds = getenv("TORVEX_SANITIZED") ? 3 : 20;
  std::atomic<int> mismatches{0};
  // Start gate: threads created early spin here until the last one exists, which makes their first
  // probes overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop goes on changing it. Everything else is captured by
    // reference and outlives the threads, which are joined below.
    pool.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < positions.size(); ++i) {
          // Each thread starts at another position, so that different
          // tables are opened at the same moment.
          const size_t k = (i + t) % positions.size();
          if (!(Probe(shared, positions[k]) == expected[k])) ++mismatches;
        }
      }
    });
  }
  go = true;
  for (auto& th : pool) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(SyzygyConcurrentTest, ParallelRootFilters) {
  TORVEX_REQUIRE_TABLES();
  InitializeSliderAttacks();
  SyzygyTablebase tb;
  ASSERT_TRUE(tb.Load(TablesDir()));
  const Position p = PositionFromFen(kFens[0]);
  GameHistory history;
  history.Reset(p.board, p.rule50_ply, p.ply);
  // Sized before any thread starts, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<MoveList> results(6);
  std::vector<std::thread> pool;
  for (size_t t = 0; t < results.size(); ++t) {
    pool.emplace_back([&, t] {
      EXPECT_TRUE(TablebaseRootFilter(&tb, history, t % 2 == 0, &results[t]));
    });
  }
  for (auto& th : pool) th.join();
  // Even slots used fast play and odd ones did not, so results[4] is compared with results[0] and
  // results[5] with results[1], including the order of the moves.
  for (size_t t = 2; t < results.size(); ++t) {
    EXPECT_EQ(results[t], results[t % 2]);
  }
  EXPECT_LT(results[0].size(), results[1].size());  // Fast play keeps fewer.
}

}  // namespace
}  // namespace torvex
