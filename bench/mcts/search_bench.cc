// torvex-bench-mcts, search part: playouts per second with the random
// backend (one thread against several, from the start position), and how
// busy a slow backend is kept (random backend with a delay). Prints one line
// per figure.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../bench_help.h"
#include "bench_figures.h"
#include "chess/board.h"
#include "mcts/params.h"
#include "mcts/search.h"
#include "neural/cache.h"
#include "neural/network_random.h"
#include "utils/optionsparser.h"

namespace torvex {
namespace {

using Clock = std::chrono::steady_clock;

// Compared with the rate of the one-thread run alone; the runs on 2 and 4 threads have no goal.
constexpr double kSingleThreadTarget = 150000.0;  // Playouts per second.
// A fraction of the ideal sample rate: with the ideal of 51200 samples/s in SlowBackendBusy, the
// goal is 38400.
constexpr double kBackendBusyTarget = 0.75;

// Counts the samples that reach the wrapped backend.
class CountingNetwork : public Network {
 public:
  explicit CountingNetwork(std::unique_ptr<Network> inner)
      : inner_(std::move(inner)) {}

  std::unique_ptr<NetworkComputation> CreateComputation() override {
    // Each computation keeps a pointer to this network to add to its counters, so the network must
    // outlive the computations it creates.
    return std::make_unique<Computation>(inner_->CreateComputation(), this);
  }
  int64_t samples() const { return samples_.load(); }
  int64_t batches() const { return batches_.load(); }

 private:
  class Computation : public NetworkComputation {
   public:
    Computation(std::unique_ptr<NetworkComputation> inner,
                CountingNetwork* owner)
        : inner_(std::move(inner)), owner_(owner) {}
    void PushInput(PlaneList&& input) override {
      inner_->PushInput(std::move(input));
    }
    void RunBatch() override {
      // Counted before the batch runs, so a batch still in progress is already included. The
      // counters are atomic because several search threads can run batches at once.
      owner_->samples_ += inner_->InputCount();
      owner_->batches_ += 1;
      inner_->RunBatch();
    }
    int InputCount() const override { return inner_->InputCount(); }
    float ValueOf(int sample) const override { return inner_->ValueOf(sample); }
    float PriorOf(int sample, int move_index) const override {
      return inner_->PriorOf(sample, move_index);
    }

   private:
    std::unique_ptr<NetworkComputation> inner_;
    // Not owned.
    CountingNetwork* owner_;
  };

  std::unique_ptr<Network> inner_;
  std::atomic<int64_t> samples_{0};
  std::atomic<int64_t> batches_{0};
};

// samples and batches stay 0 for a run without delay, which bypasses the counting network.
struct RunResult {
  int64_t playouts = 0;
  double seconds = 0.0;
  int64_t samples = 0;
  int64_t batches = 0;
};

// Builds a new tree, backend and cache for each call, so no run profits from positions evaluated
// by an earlier one.
RunResult RunOneSearch(
    int threads, int delay_ms, const GoLimits& limits,
    const std::vector<std::pair<std::string, std::string>>& options) {
  OptionsParser parser;
  DeclareSearchOptions(&parser);
  // The options must be set before the search is built from parser.Values().
  for (const auto& [name, value] : options) parser.SetFromUci(name, value);
  NodeTree tree;
  tree.SetPosition(kStartposFen, {});
  CountingNetwork counting(std::make_unique<RandomNetwork>(delay_ms, 0));
  RandomNetwork plain(0, 0);
  // Counting costs a little; only the delayed runs need the counts.
  Network* network = delay_ms > 0 ? static_cast<Network*>(&counting) : &plain;
  NNCache cache(2000000);
  // Atomic so that the callback can set it from a search thread while this one waits in
  // JoinThreads.
  std::atomic<bool> answered{false};
  RunResult result;
  // Started before the search is constructed, so building it and launching its threads count
  // towards the time.
  const auto start = Clock::now();
  {
    Search search(
        tree, network, [&](const BestMoveInfo&) { answered = true; },
        [](const std::vector<ThinkingInfo>&) {}, limits, parser.Values(),
        &cache, nullptr);
    search.LaunchThreads(threads);
    search.JoinThreads();
    // Taken after the join, when the playout count is final, but inside the block, so destroying
    // the search is not timed.
    result.seconds =
        std::chrono::duration<double>(Clock::now() - start).count();
    result.playouts = search.GetPlayouts();
  }
  result.samples = counting.samples();
  result.batches = counting.batches();
  // Only a warning: the figures of the run are still returned and judged.
  if (!answered) std::printf("warning: the search gave no best move\n");
  return result;
}

bool RunSpeedFigures() {
  GoLimits limits;
  limits.visits = 300000;
  double single = 0.0;
  bool ok = true;
  // One thread has to come first, because the later ratios divide by its rate. With 200000
  // playouts/s on one thread and 360000 on two, the second line shows 1.80x.
  for (int threads : {1, 2, 4}) {
    const RunResult r = RunOneSearch(threads, 0, limits, {});
    const double rate = r.playouts / r.seconds;
    if (threads == 1) single = rate;
    std::printf(
        "random backend, no delay, %d thread(s): %lld playouts in %.3f s = "
        "%.0f playouts/s (%.2fx one thread)\n",
        threads, static_cast<long long>(r.playouts), r.seconds, rate,
        rate / single);
  }
  ok = single >= kSingleThreadTarget;
  std::printf("one-thread goal (>= %.0f playouts/s): %.0f playouts/s, %s\n",
              kSingleThreadTarget, single, bench::GoalVerdict(ok));
  return ok;
}

// Share of the ideal backend throughput threads * batch / delay reached
// with the given collision-event limit per batch.
double SlowBackendBusy(const char* max_collision_events) {
  constexpr int kDelayMs = 10;
  constexpr int kBatch = 256;
  constexpr int kThreads = 2;
  GoLimits limits;
  limits.visits = -1;
  // An absolute time, fixed before RunOneSearch builds its tree and cache, so that setup uses up
  // part of the 4 seconds.
  limits.deadline = Clock::now() + std::chrono::seconds(4);
  const RunResult r =
      RunOneSearch(kThreads, kDelayMs, limits,
                   {{"MinibatchSize", std::to_string(kBatch)},
                    {"MaxCollisionEvents", max_collision_events}});
  // A thread that waits 10 ms per batch runs at most 100 batches a second; 2 threads with full
  // batches of 256 give 51200 samples/s.
  const double ideal = kThreads * kBatch * 1000.0 / kDelayMs;  // Per second.
  // Uses samples rather than playouts, since a playout that needs no evaluation does not occupy
  // the backend.
  const double achieved = r.samples / r.seconds;
  std::printf(
      "random backend, delay %d ms, minibatch %d, %d threads, "
      "MaxCollisionEvents %s: %lld samples in %lld batches (%.1f per batch), "
      "%lld playouts in %.3f s; %.0f samples/s of an ideal %.0f = %.1f%%\n",
      kDelayMs, kBatch, kThreads, max_collision_events,
      static_cast<long long>(r.samples), static_cast<long long>(r.batches),
      r.batches ? static_cast<double>(r.samples) / r.batches : 0.0,
      static_cast<long long>(r.playouts), r.seconds, achieved, ideal,
      100.0 * achieved / ideal);
  return achieved / ideal;
}

bool RunSlowBackendFigures() {
  const double busy = SlowBackendBusy("32");  // The default.
  // Peer: the same search allowed more collisions per batch, to show how
  // much of the shortfall comes from batches cut short by collisions.
  SlowBackendBusy("1024");
  // Judged on the first run alone; the result of the 1024 run is printed but not used.
  const bool ok = busy >= kBackendBusyTarget;
  std::printf(
      "slow-backend goal (>= %.0f%% busy at the defaults): %.0f%%, %s\n",
      kBackendBusyTarget * 100.0, busy * 100.0, bench::GoalVerdict(ok));
  return ok;
}

}  // namespace

bool RunSearchBenchmarks() {
  // Both groups run before the results are combined. Calling them inside the && would skip the
  // slow-backend figures whenever the speed goal was missed.
  const bool speed = RunSpeedFigures();
  const bool slow_backend = RunSlowBackendFigures();
  return speed && slow_backend;
}

}  // namespace torvex
