// The process-wide random-number source.
//
// Every random decision of the program (root noise, temperature move choice,
// backend sampling, training file names, self-play decisions) draws from one
// MT19937 generator seeded once from the system's random device. The
// generator is shared by all threads and serialised by one mutex; sequences
// are deliberately not reproducible between runs and no seed can be set.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <string>

namespace torvex {

class SharedRandom {
 public:
  // The single instance, created on first use (thread-safe static
  // initialisation) and alive until the process ends.
  static SharedRandom& Get();

  SharedRandom(const SharedRandom&) = delete;
  SharedRandom& operator=(const SharedRandom&) = delete;

  // Uniform over 0..max inclusive, without bias. max must be >= 0.
  int32_t UniformInt(int32_t max);
  // UniformInt(1) != 0.
  bool RandomBool();
  // Uniform in [0, max): a 53-bit canonical number in [0, 1) times max.
  double UniformDouble(double max);
  // The same canonical number times max, converted to float. The conversion
  // may round a value just below max up to max.
  float UniformFloat(float max);
  // A sample of the gamma distribution with shape alpha and scale beta.
  double Gamma(double alpha, double beta);
  // Twelve letters, each 'a' + UniformInt(25).
  std::string RandomLetters();

 private:
  SharedRandom();

  // Canonical number in [0, 1) from two consecutive draws (first draw as
  // the low part, second as the high part, divided by 2^64). Caller holds
  // mutex_.
  double CanonicalLocked();

  // Guards gen_; taken for the duration of every draw. A leaf lock: nothing
  // else is locked while it is held.
  std::mutex mutex_;
  std::mt19937 gen_;
};

}  // namespace torvex
