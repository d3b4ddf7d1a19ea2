// Searches whose batches go through the "multiplexing" backend over a slow
// random child: stopping or aborting while the workers wait inside a merged
// batch, then destroying the network. CI also runs these under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "chess/board.h"
#include "neural/factory.h"
#include "proto/net.pb.h"
#include "search_test_helpers.h"
#include "utils/optionsdict.h"

namespace torvex {
namespace {

using namespace std::chrono_literals;
using search_testing::CountInconsistentNodes;
using search_testing::SearchSetup;

// Multiplexing over a random child that takes `delay_ms` per batch, so the
// search threads spend nearly all their time waiting in a merged batch.
std::unique_ptr<Network> SlowMultiplexing(int delay_ms) {
  OptionsDict options;
  options.ParseText("backend=random,max_batch=64,delay=" +
                    std::to_string(delay_ms));
  const pbtorvex::Net net;
  return BackendRegistry::Instance().Make("multiplexing", net, options);
}

bool MoveIsLegalAtStart(Move move) {
  for (Move legal : Board::Startpos().ListLegalMoves()) {
    if (legal == move) return true;
  }
  return false;
}

TEST(SearchMuxingConcurrentTest, StopDuringAMultiplexedBatch) {
  // Different stop moments relative to the 15 ms batches.
  for (auto pause : {0ms, 4ms, 11ms, 23ms}) {
    SCOPED_TRACE(pause.count());
    SearchSetup setup;
    setup.SetOption("MinibatchSize", "8");
    setup.UseNetwork(SlowMultiplexing(15));
    GoLimits limits;
    limits.infinite = true;
    std::unique_ptr<Search> search = setup.MakeSearch(limits);
    search->LaunchThreads(4);
    // Wait for the first backed-up batch, then stop while the next ones are
    // inside the child.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (search->GetPlayouts() == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(search->GetPlayouts(), 0);
    std::this_thread::sleep_for(pause);
    search->RequestStop();
    ASSERT_TRUE(setup.recorder().WaitForBestMove(30s));
    search->JoinThreads();
    search.reset();

    const auto best = setup.recorder().best_moves();
    ASSERT_EQ(best.size(), 1u);
    EXPECT_TRUE(MoveIsLegalAtStart(best[0].bestmove));
    EXPECT_EQ(CountInconsistentNodes(setup.root()), 0);
    // The network goes after the search, with its workers idle.
    setup.UseNetwork(nullptr);
  }
}

TEST(SearchMuxingConcurrentTest, AbortDuringAMultiplexedBatch) {
  SearchSetup setup;
  setup.SetOption("MinibatchSize", "4");
  setup.UseNetwork(SlowMultiplexing(15));
  GoLimits limits;
  limits.infinite = true;
  std::unique_ptr<Search> search = setup.MakeSearch(limits);
  search->LaunchThreads(6);
  std::this_thread::sleep_for(40ms);
  search->AbortSearch();
  search->JoinThreads();
  search.reset();
  EXPECT_TRUE(setup.recorder().best_moves().empty());
  EXPECT_EQ(CountInconsistentNodes(setup.root()), 0);
  setup.UseNetwork(nullptr);
}

}  // namespace
}  // namespace torvex
