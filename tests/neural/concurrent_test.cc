// Many search-like threads sharing one cache and one random backend.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "chess/board.h"
#include "chess/position.h"
#include "neural/cache.h"
#include "neural/encoder.h"
#include "neural/network_random.h"

namespace torvex {
namespace {

bool Sanitized() { return std::getenv("TORVEX_SANITIZED") != nullptr; }

// A random short game from the start position; moves are drawn from the
// first three legal ones so that threads often reach the same positions.
GameHistory RandomGame(std::mt19937& rng) {
  GameHistory history;
  history.Reset(Board::Startpos(), 0, 0);
  const int plies = std::uniform_int_distribution<int>(0, 6)(rng);
  for (int ply = 0; ply < plies; ++ply) {
    const MoveList moves = history.Last().board.ListLegalMoves();
    if (moves.empty()) break;
    const int choices = std::min<int>(3, moves.size());
    history.Append(
        moves[std::uniform_int_distribution<int>(0, choices - 1)(rng)]);
  }
  return history;
}

std::vector<uint16_t> LegalMoveIndices(const GameHistory& history) {
  std::vector<uint16_t> indices;
  for (Move move : history.Last().board.ListLegalMoves()) {
    indices.push_back(NetworkIndex(move));
  }
  return indices;
}

// Counts results that disagree with a direct evaluation.
struct WorkerResult {
  int checked = 0;
  int hits = 0;
  int mismatches = 0;
};

void Worker(int thread, int iterations, Network* network, NNCache* cache,
            WorkerResult* result) {
  std::mt19937 rng(1000 + thread);
  for (int iteration = 0; iteration < iterations; ++iteration) {
    CachedComputation computation(network->CreateComputation(), cache);
    std::vector<GameHistory> games;
    const int batch = std::uniform_int_distribution<int>(1, 12)(rng);
    for (int i = 0; i < batch; ++i) {
      games.push_back(RandomGame(rng));
      // The key covers every encoded position, so equal keys mean equal
      // planes and the cached evaluation must equal a fresh one.
      const uint64_t key = games.back().HashLast(kEncodedHistory);
      computation.PushInput(
          key, EncodePosition(games.back(), HistoryFillMode::kAlways),
          LegalMoveIndices(games.back()));
    }
    result->hits += computation.BatchSize() - computation.CacheMisses();
    computation.RunBatch();

    auto direct = network->CreateComputation();
    for (const GameHistory& game : games) {
      direct->PushInput(EncodePosition(game, HistoryFillMode::kAlways));
    }
    direct->RunBatch();
    for (int i = 0; i < batch; ++i) {
      ++result->checked;
      bool same = computation.Value(i) == direct->ValueOf(i);
      for (uint16_t move : LegalMoveIndices(games[i])) {
        same = same && computation.Prior(i, move) == direct->PriorOf(i, move);
      }
      if (!same) ++result->mismatches;
    }
  }
}

TEST(NeuralConcurrentTest, ThreadsShareCacheAndRandomBackend) {
  InitializeSliderAttacks();
  const int kThreads = 8;
  const int iterations = Sanitized() ? 40 : 300;
  RandomNetwork network(0, 5);
  // Small enough that pinned values are evicted while threads read them.
  NNCache cache(48);
  std::vector<WorkerResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(Worker, t, iterations, &network, &cache, &results[t]);
  }
  for (std::thread& thread : threads) thread.join();

  int checked = 0, hits = 0;
  for (const WorkerResult& result : results) {
    EXPECT_EQ(result.mismatches, 0);
    checked += result.checked;
    hits += result.hits;
  }
  EXPECT_GE(checked, kThreads * iterations);
  EXPECT_GT(hits, 0);  // The test only means something if hits happened.
  EXPECT_LE(cache.Size(), 48);
  // No pin is left behind: every evicted item has been freed.
  EXPECT_EQ(cache.Allocated(), cache.Size());
}

TEST(NeuralConcurrentTest, ResizeAndClearWhileThreadsRun) {
  const int kThreads = 4;
  const int rounds = Sanitized() ? 300 : 3000;
  NNCache cache(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&cache, t, rounds] {
      for (int i = 0; i < rounds; ++i) {
        const uint64_t key = (i * 7 + t) % 200;
        NNCachePin pin(&cache, key, cache.FindAndPin(key));
        if (pin.value()) {
          // A pinned value stays intact whatever the others do.
          EXPECT_EQ(pin.value()->q(), static_cast<float>(key));
        } else {
          cache.Insert(key, CachedNNRequest::Create(key, 0));
        }
      }
    });
  }
  for (int i = 0; i < rounds / 10; ++i) {
    cache.Resize(16 + i % 100);
    if (i % 17 == 0) cache.Clear();
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(cache.Allocated(), cache.Size());
  EXPECT_LE(cache.Size(), cache.Capacity());
}

}  // namespace
}  // namespace torvex
