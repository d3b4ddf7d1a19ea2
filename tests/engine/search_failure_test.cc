// A backend that fails in the middle of a search: the engine answers with
// an "error" line instead of ending the process, reports no best move for
// that search, stays responsive, and searches again from a fresh tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "chess/board.h"
#include "engine_test_helpers.h"
#include "neural/factory.h"
#include "neural/network_random.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"

namespace torvex {
namespace {

using engine_testing::ExpectLegalBestMove;
using engine_testing::RecordingEngineLoop;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Evaluates like "random" for its first "good" batches (option), then
// every batch throws. The count is per network, so each load starts over.
class FailingNetwork : public Network {
 public:
  FailingNetwork(int good_batches) : good_batches_(good_batches) {}

  std::unique_ptr<NetworkComputation> CreateComputation() override {
    return std::make_unique<Computation>(this, random_.CreateComputation());
  }

 private:
  class Computation : public NetworkComputation {
   public:
    Computation(FailingNetwork* network,
                std::unique_ptr<NetworkComputation> inner)
        : network_(network), inner_(std::move(inner)) {}
    void PushInput(PlaneList&& input) override {
      inner_->PushInput(std::move(input));
    }
    void RunBatch() override {
      if (network_->batches_.fetch_add(1) >= network_->good_batches_) {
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
    FailingNetwork* const network_;
    const std::unique_ptr<NetworkComputation> inner_;
  };

  const int good_batches_;
  std::atomic<int> batches_{0};
  RandomNetwork random_{0, 0};
};

const BackendRegistration kFailingRegistration(
    "failing-test",
    [](const pbtorvex::Net&, const OptionsDict& options) {
      return std::make_unique<FailingNetwork>(options.ValueOr<int>("good", 0));
    },
    -5000);

class EngineSearchFailureConcurrentTest : public ::testing::TestWithParam<int> {
};

TEST_P(EngineSearchFailureConcurrentTest, ErrorLineThenSearchesAgain) {
  RecordingEngineLoop loop;
  loop.UseRandomBackend();
  EXPECT_THAT(loop.Send("setoption name Backend value failing-test"),
              IsEmpty());
  EXPECT_THAT(loop.Send("setoption name BackendOptions value good=" +
                        std::to_string(GetParam())),
              IsEmpty());
  EXPECT_THAT(loop.Send("setoption name Threads value 2"), IsEmpty());
  EXPECT_THAT(loop.Send("position startpos moves e2e4"), IsEmpty());

  size_t from = loop.LineCount();
  // The error line may come before "go" has even returned.
  loop.Send("go nodes 5000");
  EXPECT_EQ(loop.WaitFor("error ", from), "error The backend broke down.");
  loop.core().WaitForSearchEnd();
  for (const std::string& line : loop.LinesFrom(from)) {
    EXPECT_THAT(line, ::testing::Not(::testing::StartsWith("bestmove")));
  }
  EXPECT_THAT(loop.Send("isready"), ElementsAre("readyok"));

  // The same game with a working backend: a full answer, searched from a
  // tree without the failed search's unfinished visits.
  EXPECT_THAT(loop.Send("setoption name Backend value random"), IsEmpty());
  // The failing backend's option is not one of the random backend's.
  EXPECT_THAT(loop.Send("setoption name BackendOptions value seed=0"),
              IsEmpty());
  from = loop.LineCount();
  EXPECT_THAT(loop.Send("go nodes 200"), IsEmpty());
  const std::string best = loop.WaitFor("bestmove ", from);
  ExpectLegalBestMove(best, kStartposFen, {"e2e4"});
  loop.core().WaitForSearchEnd();
  const Node* root = loop.core().search()->root();
  EXPECT_GE(root->visits(), 200u);
  // Visits the failed search started but never finished would still count
  // as in flight in a reused tree.
  EXPECT_EQ(root->StartedVisits(), root->visits());
}

// Failing at the first batch and after some have been backed up.
INSTANTIATE_TEST_SUITE_P(Cases, EngineSearchFailureConcurrentTest,
                         ::testing::Values(0, 5));

}  // namespace
}  // namespace torvex
