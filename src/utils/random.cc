#include "utils/random.h"

#include <cmath>

namespace torvex {

SharedRandom& SharedRandom::Get() {
  static SharedRandom instance;
  return instance;
}

// std::mt19937 seeded with one 32-bit value performs the standard
// initialisation and starts at the end of its first block.
SharedRandom::SharedRandom() : gen_(std::random_device{}()) {}

double SharedRandom::CanonicalLocked() {
  constexpr double kTwoTo32 = 4294967296.0;
  constexpr double kTwoToMinus64 = 1.0 / (kTwoTo32 * kTwoTo32);
  const double low = gen_();
  const double high = gen_();
  const double result = (low + high * kTwoTo32) * kTwoToMinus64;
  // Rounding the 64-bit sum to 53 bits can reach 2^64; keep the half-open
  // range that every caller relies on.
  if (result >= 1.0) return std::nextafter(1.0, 0.0);
  return result;
}

int32_t SharedRandom::UniformInt(int32_t max) {
  // An empty or negative range has only one sensible answer.
  if (max <= 0) return 0;
  std::uniform_int_distribution<int32_t> dist(0, max);
  std::lock_guard<std::mutex> lock(mutex_);
  return dist(gen_);
}

bool SharedRandom::RandomBool() { return UniformInt(1) != 0; }

double SharedRandom::UniformDouble(double max) {
  std::lock_guard<std::mutex> lock(mutex_);
  return CanonicalLocked() * max;
}

float SharedRandom::UniformFloat(float max) {
  double canonical;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    canonical = CanonicalLocked();
  }
  const float result = static_cast<float>(canonical * max);
  // The conversion to float may round up to max itself; callers that index
  // a cumulative table with the result must never see it.
  if (max > 0.0f && result >= max) return std::nextafter(max, 0.0f);
  return result;
}

double SharedRandom::Gamma(double alpha, double beta) {
  std::gamma_distribution<double> dist(alpha, beta);
  std::lock_guard<std::mutex> lock(mutex_);
  return dist(gen_);
}

std::string SharedRandom::RandomLetters() {
  std::string result(12, 'a');
  for (char& c : result) c = static_cast<char>('a' + UniformInt(25));
  return result;
}

}  // namespace torvex
