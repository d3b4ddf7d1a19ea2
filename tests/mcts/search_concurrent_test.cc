// Multi-threaded search tests; CI also runs them under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "mcts/search.h"
#include "mcts/tree_lock.h"
#include "search_test_helpers.h"

namespace torvex {
namespace {

using namespace std::chrono_literals;
using search_testing::CountInconsistentNodes;
using search_testing::SearchRecorder;

// Here the variable must hold exactly 1. The null check comes first, because building a
// std::string from a null pointer is undefined.
bool Sanitized() {
  const char* flag = std::getenv("TORVEX_SANITIZED");
  return flag && std::string(flag) == "1";
}

TEST(TreeLockConcurrentTest, WritersExcludeReadersAndEachOther) {
  TreeLock lock;
  // The lock alone protects these plain integers. Each writer raises both under one exclusive
  // hold, so a reader that sees them differ overlapped a write, and overlapping writers could lose
  // an increment and leave the total below 4 * 20000 = 80000.
  int64_t a = 0;
  int64_t b = 0;
  std::atomic<int> torn{0};
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  const int rounds = Sanitized() ? 2000 : 20000;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        std::unique_lock<TreeLock> guard(lock);
        ++a;
        ++b;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        std::shared_lock<TreeLock> guard(lock);
        if (a != b) torn.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, int64_t{kWriters} * rounds);
  EXPECT_EQ(b, a);
}

// One game's tree with its options; searches of several games share the
// network and the cache.
struct Game {
  explicit Game(const std::vector<std::pair<std::string, std::string>>& opts) {
    InitializeSliderAttacks();
    DeclareSearchOptions(&parser);
    for (const auto& [name, value] : opts) parser.SetFromUci(name, value);
    tree.SetPosition(kStartposFen, {});
  }
  OptionsParser parser;
  NodeTree tree;
  SearchRecorder recorder;
  // Moves since the start position; SetPosition is given the whole list each time.
  std::vector<Move> played;
};

enum class Ending { kLimit, kStop, kAbort };

TEST(SearchConcurrentTest, SearchesSurviveStopsAndAbortsAtRandomMoments) {
  const bool small = Sanitized();
  const int kGames = 3;
  const int kThreads = small ? 3 : 6;
  const int kRounds = small ? 3 : 6;
  RandomNetwork network(0, 0);
  NNCache cache(small ? 300 : 3000);  // Small: evictions while pinned.
  // The fixed seed repeats the sequence of random choices, not the interleaving of the threads.
  std::mt19937 rng(12345);

  std::vector<std::unique_ptr<Game>> games;
  for (int g = 0; g < kGames; ++g) {
    // The games differ in batching: game 0 uses batches of 2 with no prefetch and one collision
    // event, game 2 batches of 4 with a prefetch of 8 and 7 events.
    games.push_back(
        std::make_unique<Game>(std::vector<std::pair<std::string, std::string>>{
            {"MinibatchSize", std::to_string(2 + g)},
            {"MaxPrefetch", std::to_string(4 * g)},
            {"MaxCollisionEvents", std::to_string(1 + 3 * g)},
            {"MaxCollisionVisits", std::to_string(5 + 50 * g)},
            {"OutOfOrderEval", g == 1 ? "false" : "true"},
            {"DirichletNoise", g == 2 ? "true" : "false"},
            {"MultiPV", "2"}}));
  }

  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<Search>> searches;
    std::vector<Ending> endings;
    for (auto& game : games) {
      GoLimits limits;
      // Visits kept from earlier rounds count toward the limit, so it is set above the current
      // total: in a full run, a head with 500 visits gets a limit of 2500.
      limits.visits =
          game->tree.current_head()->visits() + (small ? 300 : 2000);
      const Ending ending = static_cast<Ending>(rng() % 3);
      // A search left to its limit must not be infinite, or the join below would wait forever.
      if (ending != Ending::kLimit) limits.infinite = (rng() % 2) == 0;
      endings.push_back(ending);
      searches.push_back(std::make_unique<Search>(
          game->tree, &network, game->recorder.BestMoveSink(),
          game->recorder.InfoSink(), limits, game->parser.Values(), &cache,
          nullptr));
      searches.back()->LaunchThreads(kThreads);
    }
    // The pauses add up, so later games are interrupted after running longer; the searches were
    // all launched beforehand and share the network and the cache meanwhile.
    for (size_t g = 0; g < searches.size(); ++g) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
      if (endings[g] == Ending::kStop) searches[g]->RequestStop();
      if (endings[g] == Ending::kAbort) searches[g]->AbortSearch();
    }
    for (size_t g = 0; g < searches.size(); ++g) {
      Game& game = *games[g];
      // A search may have answered during the pauses, before this count, so either zero or one new
      // answer is right from here.
      const size_t answers_before = game.recorder.best_moves().size();
      searches[g]->JoinThreads();
      // An aborted search is not asked for a move; the pair keeps its default and the game stays
      // where it is.
      std::pair<Move, Move> best{};
      if (endings[g] != Ending::kAbort) best = searches[g]->BestMovePair();
      // The search is destroyed before its tree is checked and moved on below, so nothing still
      // works on those nodes.
      searches[g].reset();
      const size_t answers = game.recorder.best_moves().size();
      EXPECT_LE(answers - answers_before, 1u);
      if (endings[g] != Ending::kAbort) {
        EXPECT_GE(answers, answers_before) << "round " << round;
      }
      EXPECT_EQ(CountInconsistentNodes(game.tree.current_head()), 0)
          << "game " << g << " round " << round;
      // Continue the game with the chosen move to reuse the tree next round.
      if (!best.first.is_null()) {
        game.played.push_back(best.first);
        game.tree.SetPosition(kStartposFen, game.played);
      }
    }
  }
}

TEST(SearchConcurrentTest, StoppedSearchAnswersExactlyOnce) {
  const int kThreads = Sanitized() ? 3 : 8;
  search_testing::SearchSetup setup(500);
  setup.SetOption("MinibatchSize", "4");
  setup.SetOption("MaxPrefetch", "16");
  GoLimits limits;
  // With no visit limit and infinite set, the stop request is what ends this search.
  limits.visits = -1;
  limits.infinite = true;
  auto search = setup.MakeSearch(limits);
  search->LaunchThreads(kThreads);
  std::this_thread::sleep_for(100ms);
  search->RequestStop();
  search->RequestStop();  // A second stop changes nothing.
  ASSERT_TRUE(setup.recorder().WaitForBestMove(60s));
  search->JoinThreads();
  // Counting after the search is destroyed also catches a late second answer.
  search.reset();
  EXPECT_EQ(setup.recorder().best_moves().size(), 1u);
  EXPECT_EQ(CountInconsistentNodes(setup.root()), 0);
}

}  // namespace
}  // namespace torvex
