// The benchmark mode in this process, with a backend that fails in the
// middle of the search: the failure is the benchmark's error, not a speed.
#include "benchmark/benchmark_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "../utils/test_helpers.h"
#include "chess/board.h"
#include "neural/factory.h"
#include "neural/network_random.h"
#include "neural/weights_writer.h"
#include "utils/commandline.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"

namespace torvex {
namespace {

// The random backend, except that every batch after the first `healthy`
// ones throws "The backend broke down.".
class BreakingNetwork : public Network {
 public:
  // The count covers batches, not inputs, and belongs to the network, so it is shared by the
  // computations created from it.
  explicit BreakingNetwork(int healthy) : healthy_(healthy) {}
  std::unique_ptr<NetworkComputation> CreateComputation() override {
    // Each wrapper holds its own computation from the random backend and a pointer back to this
    // network for the countdown.
    return std::make_unique<Computation>(this, inner_.CreateComputation());
  }

 private:
  class Computation : public NetworkComputation {
   public:
    Computation(BreakingNetwork* owner,
                std::unique_ptr<NetworkComputation> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    void PushInput(PlaneList&& input) override {
      inner_->PushInput(std::move(input));
    }
    void RunBatch() override {
      // fetch_sub returns the value before the decrement: with healthy=3 three batches see 3, 2
      // and 1 and run, the fourth sees 0 and throws. The count then goes on below zero, so later
      // batches fail too. One atomic step lets search threads running batches at once claim
      // separate slots; a load followed by a store could let an extra batch through.
      if (owner_->healthy_.fetch_sub(1) <= 0) {
        throw Exception("The backend broke down.");
      }
      inner_->RunBatch();
    }
    int InputCount() const override { return inner_->InputCount(); }
    float ValueOf(int sample) const override { return inner_->ValueOf(sample); }
    float PriorOf(int sample, int move) const override {
      return inner_->PriorOf(sample, move);
    }

   private:
    // Not owned: the network has to outlive the computations it hands out, because RunBatch writes
    // to its counter.
    BreakingNetwork* owner_;
    std::unique_ptr<NetworkComputation> inner_;
  };

  RandomNetwork inner_{0, 0};
  std::atomic<int> healthy_;
};

const BackendRegistration kBreakingRegistration(
    "test-breaking",
    [](const pbtorvex::Net&, const OptionsDict& options) {
      // The net passed to the factory is ignored. Without a healthy option the count is 0, so the
      // very first batch throws.
      return std::make_unique<BreakingNetwork>(
          options.ValueOr<int>("healthy", 0));
    },
    -100000);

// Runs the benchmark with `flags` after the program name; returns whether
// it failed, with what it printed.
struct BenchmarkRun {
  bool failed;
  std::string out, err;
};
BenchmarkRun RunBenchmark(const std::vector<std::string>& flags) {
  // The pointers borrow the text of `flags`, which the caller keeps alive until the run has ended.
  std::vector<const char*> argv = {"torvex"};
  for (const std::string& flag : flags) argv.push_back(flag.c_str());
  CommandLine::Init(static_cast<int>(argv.size()), argv.data());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Built after both captures start, so output from its constructor is collected too. GoogleTest
  // allows one capture per stream at a time, so both must be fetched before the next call.
  Benchmark benchmark;
  benchmark.Run();
  BenchmarkRun run;
  run.out = ::testing::internal::GetCapturedStdout();
  run.err = ::testing::internal::GetCapturedStderr();
  run.failed = benchmark.failed();
  return run;
}

TEST(BenchmarkModeTest, BackendFailingMidSearchIsTheErrorAndNoSpeed) {
  InitializeSliderAttacks();
  ScratchDir scratch;
  const std::string weights = scratch.path() + "/net.pb.gz";
  RandomNetShape shape;
  shape.blocks = 1;
  shape.filters = 8;
  // The file has to be loadable but its values don't matter, as the breaking backend drops the
  // net; one block and eight filters keep it small.
  WriteWeightsFile(MakeRandomNet(shape), weights, true);
  // At four positions a batch, 5000 nodes come to about 1250 batches: far more than the 3 of the
  // failing case, far fewer than the 1000000 of the healthy one.
  const std::vector<std::string> common = {"--weights=" + weights,
                                           "--nodes=5000", "--movetime=-1",
                                           "--threads=2", "--minibatch-size=4"};

  struct Case {
    std::string backend;
    bool failed;
  } cases[] = {
      {"--backend-opts=healthy=3", true},
      {"--backend-opts=healthy=1000000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend);
    std::vector<std::string> flags = common;
    flags.push_back("--backend=test-breaking");
    flags.push_back(c.backend);
    const BenchmarkRun run = RunBenchmark(flags);
    EXPECT_EQ(run.failed, c.failed) << run.err;
    if (c.failed) {
      EXPECT_THAT(run.out,
                  ::testing::Not(::testing::HasSubstr("Benchmark final time")));
      const std::vector<std::string> lines = SplitLines(run.err);
      // An assertion rather than an expectation, since back() on an empty vector is undefined.
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "The backend broke down.");
    } else {
      EXPECT_THAT(run.out, ::testing::HasSubstr("Benchmark final time"));
    }
  }
}

}  // namespace
}  // namespace torvex
