// Self-play with a network that computes NaN, from the start or in the middle
// of a game: the program says so in an error line and writes no game,
// instead of playing (or writing) games on NaN evaluations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../neural/weights_test_util.h"
#include "../utils/test_helpers.h"
#include "neural/factory.h"
#include "neural/network_random.h"
#include "neural/weights_writer.h"
#include "selfplay_test_helpers.h"
#include "utils/optionsdict.h"

namespace torvex {
namespace {

// The macro must expand to a string literal, since the path is joined to it by literal
// concatenation at compile time.
const std::string kTorvex = TORVEX_BINARY_DIR "/torvex";

// Evaluates like "random" for its first 20 batches (the check at load and a
// few moves), then every value is NaN.
class LateNaNNetwork : public Network {
 public:
  // Wraps a fresh computation of the inner random network and hands over a pointer to this network
  // for the shared batch count, so the network must outlive its computations.
  std::unique_ptr<NetworkComputation> CreateComputation() override {
    return std::make_unique<Computation>(this, random_.CreateComputation());
  }

 private:
  class Computation : public NetworkComputation {
   public:
    Computation(LateNaNNetwork* network,
                std::unique_ptr<NetworkComputation> inner)
        : network_(network), inner_(std::move(inner)) {}
    void PushInput(PlaneList&& input) override {
      inner_->PushInput(std::move(input));
    }
    void RunBatch() override {
      // fetch_add returns the count before the increment, so batches 1 to 20 see 0 to 19 and stay
      // finite, while the 21st sees 20 and is broken. The inner batch runs either way, because the
      // priors are still read from it.
      broken_ = network_->batches_.fetch_add(1) >= 20;
      inner_->RunBatch();
    }
    int InputCount() const override { return inner_->InputCount(); }
    float ValueOf(int sample) const override {
      // The flag belongs to one computation, so results of an earlier batch stay finite even after
      // later batches have turned to NaN.
      return broken_ ? std::numeric_limits<float>::quiet_NaN()
                     : inner_->ValueOf(sample);
    }
    float PriorOf(int sample, int move) const override {
      return inner_->PriorOf(sample, move);
    }

   private:
    LateNaNNetwork* const network_;
    const std::unique_ptr<NetworkComputation> inner_;
    bool broken_ = false;
  };

  // Counts the batches of all computations of this network together. It is atomic because games on
  // different threads may run batches at the same time.
  std::atomic<int> batches_{0};
  RandomNetwork random_{0, 0};
};

// Registers the backend during static initialisation, before any test runs, so that the Backend
// option can name it. The factory ignores the weights and options it is given.
const BackendRegistration kLateNaNRegistration(
    "late-nan-test",
    [](const pbtorvex::Net&, const OptionsDict&) -> std::unique_ptr<Network> {
      return std::make_unique<LateNaNNetwork>();
    },
    -100000);

TEST(SelfPlayNonFiniteConcurrentTest, NaNInTheMiddleOfAGameNamesTheBackend) {
  selfplay_testing::RecordingSelfPlayLoop loop;
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{
           {"WeightsFile", selfplay_testing::SmallWeightsFile()},
           {"Backend", "late-nan-test"},
           {"Visits", "4"},
           {"MinibatchSize", "4"},
           {"Games", "2"}}) {
    loop.ProcessLine("setoption name " + name + " value " + value);
  }
  loop.ProcessLine("start");
  // Any error line ends this wait, even one from a rejected option; the exact comparison below
  // tells them apart.
  ASSERT_TRUE(loop.WaitFor("error "));
  loop.StopTournament();
  // Parallelism is left at its default, so both games may run into NaN. ElementsAre demands
  // exactly one error line, so a second worker must not repeat the message.
  EXPECT_THAT(loop.LinesStartingWith("error"),
              ::testing::ElementsAre(
                  "error Backend late-nan-test returned a value that is not "
                  "finite (NaN); the search cannot go on with it."));
  EXPECT_THAT(loop.LinesStartingWith("gameready"), ::testing::IsEmpty());
}

TEST(SelfPlayNonFiniteTest, NetworkComputingNaNIsAnErrorAndWritesNothing) {
  // The test runs the real program as a separate process, so it is skipped when the executable or
  // the blas backend is missing from the build.
  if (access(kTorvex.c_str(), X_OK) != 0) {
    GTEST_SKIP() << kTorvex << " is not built";
  }
  if (!BackendRegistry::Instance().CanRun("blas")) {
    GTEST_SKIP() << "the blas backend is not built";
  }
  ScratchDir scratch;
  const std::string weights = scratch.path() + "/overflowing.pb.gz";
  WriteWeightsFile(weights_testing::OverflowingNet(), weights, true);
  // The training directory is made next to the program name.
  std::filesystem::create_directory(scratch.path() + "/bin");
  // "exec -a" sets the program name that the process sees to the scratch bin directory, while the
  // binary that runs is still kTorvex. Training output thus lands where the test can look for it.
  // The timeout ends a run that hangs, and --training is needed for the check on files to mean
  // something.
  const ShellResult r = RunShellCommand(
      "timeout 120 bash -c \"exec -a '" + scratch.path() + "/bin/torvex' '" +
          kTorvex + "' selfplay --backend=blas --weights='" + weights +
          "' --games=2 --visits=4 --training\"",
      "", scratch.path());
  const std::vector<std::string> lines = SplitLines(r.out);
  EXPECT_THAT(lines,
              ::testing::Contains(
                  "error The network of " + weights +
                  " computes outputs that are not finite with backend blas "
                  "(value NaN for the starting position); it cannot be used."))
      << r.err;
  for (const std::string& line : lines) {
    EXPECT_THAT(line, ::testing::Not(::testing::StartsWith("gameready")));
  }
  // Directories are allowed, since the training directory may already exist when the network is
  // refused. A regular file would mean that game data was written.
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(scratch.path() + "/bin")) {
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  }
}

}  // namespace
}  // namespace torvex
