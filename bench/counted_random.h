// The child backend of the multiplexing benchmarks: the random backend
// (with its options, e.g. a delay), registered as "bench-counted-random",
// counting the batches and positions that reach it.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "neural/factory.h"
#include "neural/network_random.h"
#include "proto/net.pb.h"
#include "utils/optionsdict.h"

namespace torvex::bench {

// What reached the child backend.
inline std::atomic<long> child_batches{0};
inline std::atomic<long> child_positions{0};

// The random backend, counting the batches it runs.
class CountedRandom : public Network {
 public:
  explicit CountedRandom(const OptionsDict& options) : inner_(options) {}
  std::unique_ptr<NetworkComputation> CreateComputation() override {
    return std::make_unique<Computation>(inner_.CreateComputation());
  }

 private:
  class Computation : public NetworkComputation {
   public:
    explicit Computation(std::unique_ptr<NetworkComputation> inner)
        : inner_(std::move(inner)) {}
    void PushInput(PlaneList&& input) override {
      inner_->PushInput(std::move(input));
    }
    void RunBatch() override {
      child_batches += 1;
      child_positions += inner_->InputCount();
      inner_->RunBatch();
    }
    int InputCount() const override { return inner_->InputCount(); }
    float ValueOf(int s) const override { return inner_->ValueOf(s); }
    float PriorOf(int s, int m) const override { return inner_->PriorOf(s, m); }

   private:
    std::unique_ptr<NetworkComputation> inner_;
  };
  RandomNetwork inner_;
};

inline const BackendRegistration kCountedRandom(
    "bench-counted-random",
    [](const pbtorvex::Net&, const OptionsDict& options) {
      return std::make_unique<CountedRandom>(options);
    },
    -100000);

}  // namespace torvex::bench
