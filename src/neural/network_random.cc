/*
 * Evaluates nothing: each pushed sample is reduced to one 64-bit hash, and values and priors are
 * computed from that hash on request. RandomNetwork holds the delay and seed and passes them to
 * every computation it creates, so computations share no mutable state. The registration near the
 * end offers the backend by name through a factory that ignores the weights.
 */
#include "neural/network_random.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <thread>
#include <vector>

#include "chess/bitboard.h"
#include "neural/factory.h"
#include "utils/optionsdict.h"

namespace torvex {

uint64_t RandomSampleHash(const PlaneList& planes, int32_t seed) {
  uint64_t hash = static_cast<uint64_t>(static_cast<int64_t>(seed));
  for (const InputPlane& plane : planes) {
    // The bit pattern enters without rounding: 1.0f becomes 0x3F800000, and 0.0 and -0.0 count as
    // different values.
    const uint64_t value_bits = std::bit_cast<uint32_t>(plane.value);
    hash = CombineHashes(CombineHashes(hash, plane.mask), value_bits);
  }
  return hash;
}

namespace {

class RandomNetworkComputation : public NetworkComputation {
 public:
  RandomNetworkComputation(int32_t delay_ms, int32_t seed)
      : delay_ms_(delay_ms), seed_(seed) {}

  void PushInput(PlaneList&& input) override {
    sample_hashes_.push_back(RandomSampleHash(input, seed_));
  }

  // The delay is paid once per batch, whatever its size, and the results do not depend on this
  // call. A negative delay is clamped to zero.
  void RunBatch() override {
    if (delay_ms_ != 0) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::max(delay_ms_, 0)));
    }
  }

  int InputCount() const override {
    return static_cast<int>(sample_hashes_.size());
  }

  // (H mod 200000 - 100000) / 100000: in [-1.0, 0.99999].
  float ValueOf(int sample) const override {
    const uint64_t r = sample_hashes_.at(sample) % 200000;
    return static_cast<float>((static_cast<double>(r) - 100000.0) / 100000.0);
  }

  // An independent number in [0, 0.9999] per move.
  float PriorOf(int sample, int move_index) const override {
    // Priors are derived on demand and are not normalised over the moves: a remainder of 2500
    // gives 0.25 whatever the other moves get.
    const uint64_t mixed =
        CombineHashes(sample_hashes_.at(sample),
                      static_cast<uint64_t>(static_cast<uint32_t>(move_index)));
    return static_cast<float>(static_cast<double>(mixed % 10000) / 10000.0);
  }

 private:
  std::vector<uint64_t> sample_hashes_;
  const int32_t delay_ms_;
  const int32_t seed_;
};

std::unique_ptr<Network> MakeRandomNetwork(const pbtorvex::Net& /*weights*/,
                                           const OptionsDict& options) {
  return std::make_unique<RandomNetwork>(options);
}

const BackendRegistration kRandomRegistration("random", MakeRandomNetwork,
                                              -900);

}  // namespace

RandomNetwork::RandomNetwork(const OptionsDict& options)
    : delay_ms_(options.ValueOr<int>("delay", 0)),
      seed_(options.ValueOr<int>("seed", 0)) {}

std::unique_ptr<NetworkComputation> RandomNetwork::CreateComputation() {
  return std::make_unique<RandomNetworkComputation>(delay_ms_, seed_);
}

}  // namespace torvex
