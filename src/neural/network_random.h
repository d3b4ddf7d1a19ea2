// "random": a backend that needs no weights. Every sample gets a value and
// priors derived deterministically from a hash of its planes, so the same
// position always gets the same evaluation and different positions get
// unrelated ones. An optional delay imitates a real backend's latency.
#pragma once

#include <cstdint>

#include "neural/network.h"

namespace torvex {

class OptionsDict;

// The hash of one sample: starting from the seed (sign-extended), each
// plane's mask and then its float bit pattern are combined in.
uint64_t RandomSampleHash(const PlaneList& planes, int32_t seed);

class RandomNetwork : public Network {
 public:
  RandomNetwork(int32_t delay_ms, int32_t seed)
      : delay_ms_(delay_ms), seed_(seed) {}
  // Reads integer "delay" and "seed" (each 0 when absent), looked up in
  // `options` and then its parents.
  explicit RandomNetwork(const OptionsDict& options);

  std::unique_ptr<NetworkComputation> CreateComputation() override;

  int32_t delay_ms() const { return delay_ms_; }
  int32_t seed() const { return seed_; }

 private:
  // Read-only after construction, so any thread may create computations.
  const int32_t delay_ms_;
  const int32_t seed_;
};

}  // namespace torvex
