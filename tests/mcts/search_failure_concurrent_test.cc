// A backend that throws during a batch: the search stops and keeps the
// message instead of ending the process. Multi-threaded, so CI also runs it
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "mcts/search.h"
#include "search_test_helpers.h"
#include "utils/exception.h"

namespace torvex {
namespace {

using search_testing::SearchSetup;
using search_testing::VisitsLimit;

// Forwards to the random backend until `healthy_batches` batches have run,
// then every batch throws: "The backend broke down." or, with
// `out_of_memory`, std::bad_alloc.
class FailingNetwork : public Network {
 public:
  explicit FailingNetwork(int healthy_batches, bool out_of_memory = false)
      : healthy_(healthy_batches), out_of_memory_(out_of_memory) {}

  std::unique_ptr<NetworkComputation> CreateComputation() override {
    return std::make_unique<Computation>(this, inner_.CreateComputation());
  }

 private:
  class Computation : public NetworkComputation {
   public:
    Computation(FailingNetwork* owner,
                std::unique_ptr<NetworkComputation> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    void PushInput(PlaneList&& input) override {
      inner_->PushInput(std::move(input));
    }
    void RunBatch() override {
      if (owner_->healthy_.fetch_sub(1) <= 0) {
        if (owner_->out_of_memory_) throw std::bad_alloc();
        throw Exception("The backend broke down.");
      }
      inner_->RunBatch();
    }
    int InputCount() const override { return inner_->InputCount(); }
    float ValueOf(int sample) const override { return inner_->ValueOf(sample); }
    float PriorOf(int sample, int move_index) const override {
      return inner_->PriorOf(sample, move_index);
    }

   private:
    FailingNetwork* owner_;
    std::unique_ptr<NetworkComputation> inner_;
  };

  RandomNetwork inner_{0, 0};
  std::atomic<int> healthy_;
  const bool out_of_memory_;
};

TEST(SearchFailureConcurrentTest, ThrowingBackendStopsTheSearchWithItsMessage) {
  // A lack of memory is said in words, not as "std::bad_alloc".
  for (const auto& [out_of_memory, message] :
       {std::pair{false, "The backend broke down."},
        std::pair{true, "Not enough memory for the search."}}) {
    for (int healthy : {0, 5}) {
      for (int threads : {1, 3}) {
        SCOPED_TRACE(testing::Message() << healthy << " good batches, "
                                        << threads << " threads, " << message);
        SearchSetup setup(0);  // No cache: every batch reaches the network.
        setup.SetOption("MinibatchSize", "4");
        setup.UseNetwork(
            std::make_unique<FailingNetwork>(healthy, out_of_memory));
        std::unique_ptr<Search> search = setup.MakeSearch(VisitsLimit(100000));
        search->LaunchThreads(threads);
        search->JoinThreads();
        EXPECT_EQ(search->Failure(), std::optional<std::string>(message));
        EXPECT_TRUE(setup.recorder().best_moves().empty());
        EXPECT_LT(setup.root()->visits(), 100000u);
      }
    }
  }
}

TEST(SearchFailureConcurrentTest, HealthySearchHasNoFailure) {
  SearchSetup setup;
  std::unique_ptr<Search> search = setup.MakeSearch(VisitsLimit(50));
  search->LaunchThreads(2);
  search->JoinThreads();
  EXPECT_EQ(search->Failure(), std::nullopt);
  EXPECT_EQ(setup.recorder().best_moves().size(), 1u);
}

}  // namespace
}  // namespace torvex
