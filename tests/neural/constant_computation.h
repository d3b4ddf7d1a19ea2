// A computation that evaluates every position to `value` and every move to
// `prior`, for tests that need outputs they choose (NaN and infinity too).
#pragma once

#include "neural/network.h"

namespace torvex::testing_util {

class ConstantComputation : public NetworkComputation {
 public:
  ConstantComputation(float value, float prior)
      : value_(value), prior_(prior) {}
  void PushInput(PlaneList&&) override { ++count_; }
  void RunBatch() override {}
  int InputCount() const override { return count_; }
  float ValueOf(int) const override { return value_; }
  float PriorOf(int, int) const override { return prior_; }

 private:
  const float value_;
  const float prior_;
  int count_ = 0;
};

}  // namespace torvex::testing_util
