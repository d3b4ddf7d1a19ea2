// torvex-bench-mcts, multiplexing part: real searches on several threads
// through "multiplexing" over a slow random child. Prints the child's batch
// sizes and the positions per second next to the ideal workers x max_batch
// / delay, and the same search straight on the slow child as the peer.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "../counted_random.h"
#include "bench_figures.h"
#include "chess/board.h"
#include "mcts/params.h"
#include "mcts/search.h"
#include "neural/cache.h"
#include "neural/factory.h"
#include "proto/net.pb.h"
#include "utils/optionsdict.h"
#include "utils/optionsparser.h"

namespace torvex {
namespace {

using Clock = std::chrono::steady_clock;

using bench::child_batches;
using bench::child_positions;

constexpr int kDelayMs = 10;
constexpr int kMinibatch = 32;

// One 2-second search on `threads` threads over `backend` ("multiplexing"
// or the child itself) with the given backend options.
void RunSearchOver(const std::string& backend, const std::string& text,
                   int threads, double ideal) {
  OptionsDict backend_options;
  backend_options.ParseText(text);
  const pbtorvex::Net net;
  std::unique_ptr<Network> network =
      BackendRegistry::Instance().Make(backend, net, backend_options);
  OptionsParser parser;
  DeclareSearchOptions(&parser);
  parser.SetFromUci("MinibatchSize", std::to_string(kMinibatch));
  NodeTree tree;
  tree.SetPosition(kStartposFen, {});
  NNCache cache(2000000);
  GoLimits limits;
  limits.visits = -1;
  limits.deadline = Clock::now() + std::chrono::seconds(2);
  child_batches = 0;
  child_positions = 0;
  const auto start = Clock::now();
  int64_t playouts = 0;
  {
    Search search(
        tree, network.get(), [](const BestMoveInfo&) {},
        [](const std::vector<ThinkingInfo>&) {}, limits, parser.Values(),
        &cache, nullptr);
    search.LaunchThreads(threads);
    search.JoinThreads();
    playouts = search.GetPlayouts();
  }
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  const double rate = child_positions / seconds;
  std::printf(
      "search over %s (%s), %2d threads, minibatch %d, delay %d ms: child "
      "batches of %.1f positions (%ld batches), %.0f positions/s, %lld "
      "playouts/s; %.1f%% of the ideal %.0f/s\n",
      backend.c_str(), text.c_str(), threads, kMinibatch, kDelayMs,
      child_batches ? static_cast<double>(child_positions) / child_batches
                    : 0.0,
      child_batches.load(), rate, static_cast<long long>(playouts / seconds),
      100.0 * rate / ideal, ideal);
}

}  // namespace

bool RunMuxingSearchBenchmarks() {
  const std::string child =
      "backend=bench-counted-random,delay=" + std::to_string(kDelayMs);
  for (int threads : {2, 8, 16}) {
    // One worker with max_batch 256: ideal 256 positions per delay.
    RunSearchOver("multiplexing", child + ",threads=1,max_batch=256", threads,
                  256 * 1000.0 / kDelayMs);
    // Peer: every search thread runs its own batches on the child, which
    // sleeps per batch in parallel: ideal threads x minibatch per delay.
    RunSearchOver("bench-counted-random", "delay=" + std::to_string(kDelayMs),
                  threads, threads * kMinibatch * 1000.0 / kDelayMs);
  }
  return true;
}

}  // namespace torvex
