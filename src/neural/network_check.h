// "check": runs a working backend for the search and, for a random share of
// the batches, a reference backend on the same inputs, and reports how far
// the two disagree: a verdict per batch ("check"), the largest errors
// ("display") or a histogram of the errors ("histo"). The search always
// receives the working backend's results.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace torvex {

enum class CheckMode { kCheck = 0, kDisplay = 1, kHistogram = 2 };

// |a - b| <= max(atol, rtol * max(|a|, |b|)): an absolute tolerance near 0,
// a relative one elsewhere.
bool IsClose(double a, double b, double absolute_tolerance,
             double relative_tolerance);

// Counts absolute errors in logarithmic bins: 5 per decade over the 17
// decades from 1e-15 to 1e+2, plus a bin for zero (and anything below the
// range) and one for everything above it.
class ErrorHistogram {
 public:
  static constexpr int kMinExp = -15;
  static constexpr int kMaxExp = 1;
  static constexpr int kMinorScales = 5;   // Bins per decade.
  static constexpr int kMajorScales = 17;  // Decades.
  static constexpr int kTotalBins = kMinorScales * kMajorScales;
  static constexpr int kCounters = kTotalBins + 4;
  static constexpr int kTopBin = kTotalBins + 3;

  // The bin of |x|: 0 for zero and below the range, kTopBin above it. Bins 1
  // and kTotalBins + 2 are never used; they frame the chart.
  static int BinOf(double x);

  void Add(double x);

  // The chart: one row per percent from 100 % down to 1 %, printed only
  // from the largest bin's share (plus 2 %) down, with '#' in the columns of
  // the bins above the row's share; then the axis and the decade labels.
  std::string Chart() const;
  // Writes Chart() to standard error.
  void Dump() const;

  double Count(int bin) const { return counters_.at(bin); }
  int64_t total() const { return total_; }
  int64_t largest() const { return largest_; }

 private:
  std::array<double, kCounters> counters_{};
  int64_t total_ = 0;
  int64_t largest_ = 0;
};

}  // namespace torvex
