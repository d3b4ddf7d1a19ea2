// The multiplexing backend over a slow child (the random backend with a
// delay): several search-like threads each run batches of a few positions;
// the figures are the child's batch sizes and the positions per second,
// next to the ideal workers x max_batch / delay of the same configuration.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../bench_help.h"
#include "../counted_random.h"
#include "bench_util.h"
#include "neural/factory.h"
#include "proto/net.pb.h"
#include "utils/optionsdict.h"

namespace torvex::bench {
namespace {

constexpr double kFilledBatchGoal = 0.8;  // Share of the ideal rate.

struct Config {
  int search_threads;
  int positions_per_batch;  // What one search thread puts in a batch.
  int workers;              // "threads" of the multiplexing child.
  int max_batch;
  int delay_ms;
};

// Runs the search-like threads through multiplexing for `seconds`; returns
// positions per second and prints the figures.
double RunMuxing(const Config& c, double seconds) {
  OptionsDict options;
  options.ParseText(
      "backend=bench-counted-random,threads=" + std::to_string(c.workers) +
      ",max_batch=" + std::to_string(c.max_batch) +
      ",delay=" + std::to_string(c.delay_ms));
  const pbtorvex::Net net;
  std::unique_ptr<Network> network =
      BackendRegistry::Instance().Make("multiplexing", net, options);
  child_batches = 0;
  child_positions = 0;

  std::atomic<bool> stop{false};
  std::atomic<long> evaluated{0};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < c.search_threads; ++t) {
    threads.emplace_back([&, t] {
      volatile float sink = 0;
      for (uint64_t round = 0; !stop; ++round) {
        auto computation = network->CreateComputation();
        for (int i = 0; i < c.positions_per_batch; ++i) {
          PlaneList planes(kInputPlanes);
          planes[0].mask = (round << 20) | (t << 10) | i;
          computation->PushInput(std::move(planes));
        }
        computation->RunBatch();
        sink = computation->ValueOf(c.positions_per_batch - 1);
        evaluated += c.positions_per_batch;
      }
      (void)sink;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& thread : threads) thread.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  network.reset();

  const double rate = evaluated / elapsed;
  const double ideal = c.workers * c.max_batch * 1000.0 / c.delay_ms;
  const double offered =
      c.search_threads * c.positions_per_batch * 1000.0 / c.delay_ms;
  std::printf(
      "multiplexing: %2d search threads x %3d positions, %d worker(s), "
      "max_batch %3d, delay %d ms: child batches of %.1f positions on "
      "average (%ld batches); %.0f positions/s = %.1f%% of workers x "
      "max_batch / delay = %.0f/s (the threads offer at most %.0f/s)\n",
      c.search_threads, c.positions_per_batch, c.workers, c.max_batch,
      c.delay_ms,
      child_batches ? static_cast<double>(child_positions) / child_batches
                    : 0.0,
      child_batches.load(), rate, 100.0 * rate / ideal, ideal, offered);
  return rate / ideal;
}

}  // namespace

bool RunMuxingBenchmarks() {
  // Enough threads to fill every batch: the share of the ideal rate is the
  // goal.
  const double filled = RunMuxing({16, 32, 1, 256, 10}, 1.5);
  const double filled_two = RunMuxing({16, 32, 2, 128, 10}, 1.5);
  // Peers: too few positions offered to fill a batch of 256, so batches
  // stay at what the threads offer; and 1 position per thread.
  RunMuxing({4, 32, 1, 256, 10}, 1.0);
  RunMuxing({64, 1, 1, 256, 10}, 1.0);
  const bool ok = filled >= kFilledBatchGoal && filled_two >= kFilledBatchGoal;
  std::printf(
      "multiplexing goal (>= %.0f%% of the ideal rate when the "
      "threads can fill the batches): %.0f%% and %.0f%%, %s\n",
      kFilledBatchGoal * 100.0, filled * 100.0, filled_two * 100.0,
      bench::GoalVerdict(ok));
  return ok;
}

}  // namespace torvex::bench
