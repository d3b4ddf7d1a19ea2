/*
 * Compares two backends on the same batches and reports the outcome, while the caller reads the
 * results of just one. CheckNetwork reads the options, builds both child networks and then decides
 * at random, for each computation, whether to hand out a plain working one or a CheckComputation
 * that owns one from each child. The latter feeds both, runs both in RunBatch and then compares
 * them through IsClose, MaxErrors or ErrorHistogram, depending on the mode. A mismatch is only
 * reported: it raises no exception and leaves the results unchanged.
 */
#include "neural/network_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "chess/bitboard.h"
#include "neural/factory.h"
#include "neural/network.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"
#include "utils/random.h"

namespace torvex {

bool IsClose(double a, double b, double absolute_tolerance,
             double relative_tolerance) {
  // With tolerances 1e-5 and 1e-4 the relative term takes over above magnitude 0.1: 0.5 and
  // 0.50004 differ by 4e-5, within the allowed 5e-5. A NaN on either side makes the comparison
  // false, so it never counts as close.
  return std::abs(a - b) <=
         std::max(absolute_tolerance,
                  relative_tolerance * std::max(std::abs(a), std::abs(b)));
}

int ErrorHistogram::BinOf(double x) {
  const double magnitude = std::abs(x);
  // Zero leaves here, before the logarithm. The test is negated so that NaN takes this exit too;
  // otherwise it would fail both comparisons below and land in kTopBin.
  if (!(magnitude > 0)) return 0;
  // The added 2.5 is a shift of two bins plus a half that rounds to the nearest, so a power of ten
  // lies in the middle of its bin. For 1e-5: (-5 + 15) * 5 + 2.5 = 52.5, floor 52, bin 54.
  const double a =
      std::floor((std::log10(magnitude) - kMinExp) * kMinorScales + 2.5);
  // The range is tested on the double, so an infinite or huge result is sorted out before the
  // conversion to int. The values 0 to 84 that remain become bins 2 to 86.
  if (a < 0) return 0;
  if (a < kTotalBins) return static_cast<int>(a) + 2;
  return kTopBin;
}

void ErrorHistogram::Add(double x) {
  const int bin = BinOf(x);
  counters_[bin] += 1;
  ++total_;
  // Keeps the fullest bin's count up to date, bin 0 included, because Chart derives its top row
  // from it.
  largest_ = std::max(largest_, static_cast<int64_t>(counters_[bin]));
}

std::string ErrorHistogram::Chart() const {
  std::string chart;
  char text[32];
  // An empty histogram has no shares to compute (the division would be by zero), so it prints the
  // axis alone.
  if (total_ > 0) {
    const double top = static_cast<double>(largest_) / total_ + 0.02;
    for (int b = 0; b < 100; ++b) {
      // Row n is labelled n + 1 percent but marks shares above n percent, so even a single count
      // shows in the bottom row. If the largest share is 12.5 %, rows start at 14 % and that bin
      // is marked from 13 % down.
      const int n = 99 - b;
      const double level = 1 - b * 0.01;
      if (level > top) continue;
      const bool labelled = b % 5 == 0;
      if (labelled) {
        std::snprintf(text, sizeof(text), "%5.2g +", level);
        chart += text;
      } else {
        chart += "      |";
      }
      for (double count : counters_) {
        chart += n * 0.01 < count / total_ ? '#' : ' ';
      }
      chart += labelled ? "+\n" : "|\n";
    }
  }
  // The seven leading characters match the row prefixes, and a tick every five columns puts the
  // first one under bin 4, where 1e-15 is counted. Changing the bin offset or kMinorScales means
  // changing this axis and the label width as well.
  chart += "      +";
  for (int i = 0; i < 18; ++i) chart += "----+";
  chart += "\n   -inf";
  for (int i = 0; i < kMajorScales; ++i) {
    std::snprintf(text, sizeof(text), " %4g", static_cast<double>(i + kMinExp));
    chart += text;
  }
  std::snprintf(text, sizeof(text), "  %3s \n", "+inf");
  chart += text;
  return chart;
}

void ErrorHistogram::Dump() const {
  const std::string chart = Chart();
  std::fwrite(chart.data(), 1, chart.size(), stderr);
  std::fflush(stderr);
}

namespace {

constexpr const char* kName = "check";
constexpr const char* kDefaultWorking = "opencl";
constexpr const char* kDefaultReference = "blas";

// Scientific notation with one digit after the point: 1.0e-04.
std::string Scientific(double x) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1e", x);
  return text;
}

// A float option that also accepts a whole number ("freq=1"), which the
// options syntax stores as an integer. The nearest dictionary holding
// either wins.
double ReadNumber(const OptionsDict& options, const std::string& key,
                  float fallback) {
  for (const OptionsDict* dict = &options; dict; dict = dict->parent()) {
    if (dict->HasOwn<float>(key)) return dict->Value<float>(key);
    if (dict->HasOwn<int>(key)) return dict->Value<int>(key);
  }
  // Reports a value of another kind where the options are checked.
  return options.ValueOr<float>(key, fallback);
}

struct CheckSettings {
  CheckMode mode = CheckMode::kCheck;
  double absolute_tolerance = 0;
  double relative_tolerance = 0;
};

// The largest absolute and relative error of a series of pairs.
struct MaxErrors {
  void Add(double a, double b) {
    const double difference = std::abs(a - b);
    const double scale = std::max(std::abs(a), std::abs(b));
    // The two maxima are independent and may come from different pairs. For 0.5 and 0.4 the errors
    // are 0.1 absolute and 0.2 relative; two zeros count as relative error 0 instead of dividing 0
    // by 0.
    absolute = std::max(absolute, difference);
    relative = std::max(relative, scale > 0 ? difference / scale : 0.0);
  }
  std::string Text() const {
    return ": absolute: " + Scientific(absolute) +
           ", relative: " + Scientific(relative) + ".";
  }
  double absolute = 0;
  double relative = 0;
};

// Evaluates on both backends; reads come from the working one.
class CheckComputation : public NetworkComputation {
 public:
  CheckComputation(const CheckSettings& settings,
                   std::unique_ptr<NetworkComputation> working,
                   std::unique_ptr<NetworkComputation> reference)
      : settings_(settings),
        working_(std::move(working)),
        reference_(std::move(reference)) {}

  void PushInput(PlaneList&& input) override {
    // The reference gets a copy first, because the move on the next line gives the planes away.
    // Swapping the two lines would copy a list that has already been handed over.
    reference_->PushInput(PlaneList(input));
    working_->PushInput(std::move(input));
  }

  void RunBatch() override {
    // The backends run one after the other, so a checked batch takes the time of both. The
    // comparison reads results and therefore has to follow both calls.
    working_->RunBatch();
    reference_->RunBatch();
    switch (settings_.mode) {
      case CheckMode::kCheck:
        CheckBatch();
        break;
      case CheckMode::kDisplay:
        DisplayBatch();
        break;
      case CheckMode::kHistogram:
        HistogramBatch();
        break;
    }
  }

  int InputCount() const override { return working_->InputCount(); }
  float ValueOf(int sample) const override { return working_->ValueOf(sample); }
  float PriorOf(int sample, int move_index) const override {
    return working_->PriorOf(sample, move_index);
  }

 private:
  bool Close(double a, double b) const {
    return IsClose(a, b, settings_.absolute_tolerance,
                   settings_.relative_tolerance);
  }

  void CheckBatch() const {
    const int n = InputCount();
    bool values_ok = true;
    for (int i = 0; i < n && values_ok; ++i) {
      values_ok = Close(working_->ValueOf(i), reference_->ValueOf(i));
    }
    bool policy_ok = true;
    // All move indices are compared, not just legal moves, so an entry the search never reads can
    // fail the batch. The scan stops after the first sample with a mismatch.
    for (int i = 0; i < n && policy_ok; ++i) {
      for (int m = 0; m < kNumMoveIndices; ++m) {
        // Combining with the old flag keeps an earlier mismatch from being erased by a later
        // match.
        policy_ok = Close(working_->PriorOf(i, m), reference_->PriorOf(i, m)) &&
                    policy_ok;
      }
    }
    if (values_ok && policy_ok) {
      TORVEX_CONSOLE << "Check passed for a batch of " << n << ".";
      return;
    }
    // At least one flag is false here, so the last alternative means that only the policy failed.
    const char* what = !values_ok && !policy_ok
                           ? " both value and policy incorrect."
                       : !values_ok ? " value incorrect (but policy ok)."
                                    : " policy incorrect (but value ok).";
    TORVEX_CONSOLE << "*** ERROR check failed for a batch of " << n << what;
  }

  void DisplayBatch() const {
    const int n = InputCount();
    MaxErrors value;
    MaxErrors policy;
    for (int i = 0; i < n; ++i) {
      value.Add(working_->ValueOf(i), reference_->ValueOf(i));
      for (int m = 0; m < kNumMoveIndices; ++m) {
        policy.Add(working_->PriorOf(i, m), reference_->PriorOf(i, m));
      }
    }
    TORVEX_CONSOLE << "maximum error for a batch of " << n << ":";
    TORVEX_CONSOLE << "  value" << value.Text();
    TORVEX_CONSOLE << "  policy" << policy.Text();
  }

  void HistogramBatch() const {
    const int n = InputCount();
    // A new histogram for each batch, shared by values and policy: each sample adds one value
    // error and kNumMoveIndices policy errors, so the policy dominates the shares.
    ErrorHistogram histogram;
    for (int i = 0; i < n; ++i) {
      histogram.Add(static_cast<double>(reference_->ValueOf(i)) -
                    working_->ValueOf(i));
      for (int m = 0; m < kNumMoveIndices; ++m) {
        histogram.Add(static_cast<double>(reference_->PriorOf(i, m)) -
                      working_->PriorOf(i, m));
      }
    }
    TORVEX_CONSOLE << "Absolute error histogram for a batch of " << n;
    histogram.Dump();
  }

  // A copy, so the computation does not refer back to the network's settings.
  const CheckSettings settings_;
  std::unique_ptr<NetworkComputation> working_;
  std::unique_ptr<NetworkComputation> reference_;
};

class CheckNetwork : public Network {
 public:
  CheckNetwork(const pbtorvex::Net& net, const OptionsDict& options) {
    const std::string mode = options.ValueOr<std::string>("mode", "check");
    // Any other text keeps the default, kCheck.
    if (mode == "display") settings_.mode = CheckMode::kDisplay;
    if (mode == "histo") settings_.mode = CheckMode::kHistogram;
    settings_.absolute_tolerance = ReadNumber(options, "atol", 0.00001f);
    settings_.relative_tolerance = ReadNumber(options, "rtol", 0.0001f);

    // The first two subdictionaries name the working and the reference
    // backend; missing ones fall back to the defaults with no options.
    const OptionsDict no_options;
    std::string names[2] = {kDefaultWorking, kDefaultReference};
    const OptionsDict* dicts[2] = {&no_options, &no_options};
    const std::vector<std::string> subdicts = options.SubdictNames();
    if (subdicts.size() > 2) {
      TORVEX_CONSOLE << "Warning, cannot check more than two backends";
    }
    // With a single subdictionary only the working backend is replaced, and the reference stays
    // "blas". A subdictionary without a "backend" entry serves as the backend name itself.
    for (size_t i = 0; i < std::min<size_t>(2, subdicts.size()); ++i) {
      dicts[i] = &options.Subdict(subdicts[i]);
      names[i] = dicts[i]->ValueOr<std::string>("backend", subdicts[i]);
    }
    TORVEX_CONSOLE << "Working backend set to " << names[0] << ".";
    TORVEX_CONSOLE << "Reference backend set to " << names[1] << ".";
    const BackendRegistry& registry = BackendRegistry::Instance();
    working_ = registry.Make(names[0], net, *dicts[0]);
    reference_ = registry.Make(names[1], net, *dicts[1]);

    check_rate_ = ReadNumber(options, "freq", 0.2f);
    switch (settings_.mode) {
      case CheckMode::kCheck:
        TORVEX_CONSOLE << "Check mode: check only with relative tolerance "
                       << Scientific(settings_.relative_tolerance)
                       << ", absolute tolerance "
                       << Scientific(settings_.absolute_tolerance) << ".";
        break;
      case CheckMode::kDisplay:
        TORVEX_CONSOLE << "Check mode: error display.";
        break;
      case CheckMode::kHistogram:
        TORVEX_CONSOLE << "Check mode: histogram.";
        break;
    }
    char rate[32];
    std::snprintf(rate, sizeof(rate), "%.0f", check_rate_ * 100);
    TORVEX_CONSOLE << "Check rate: " << rate << "%.";
  }

  // A random share check_rate_ of the computations runs on both backends;
  // the others are plain working computations at full speed.
  std::unique_ptr<NetworkComputation> CreateComputation() override {
    // The draw is made once per computation, so a batch is compared as a whole or not at all.
    if (SharedRandom::Get().UniformDouble(1.0) < check_rate_) {
      return std::make_unique<CheckComputation>(
          settings_, working_->CreateComputation(),
          reference_->CreateComputation());
    }
    return working_->CreateComputation();
  }

 private:
  // Read-only after construction.
  CheckSettings settings_;
  double check_rate_ = 0;
  // Both children must outlive the computations made from them, so every computation handed out
  // has to be destroyed before this network.
  std::unique_ptr<Network> working_;
  std::unique_ptr<Network> reference_;
};

std::unique_ptr<Network> MakeCheckNetwork(const pbtorvex::Net& net,
                                          const OptionsDict& options) {
  return std::make_unique<CheckNetwork>(net, options);
}

// Without options the check runs its two default backends, so it can serve
// as the default backend only where both of them can run.
bool DefaultChildrenCanRun() {
  const BackendRegistry& registry = BackendRegistry::Instance();
  return registry.CanRun(kDefaultWorking) && registry.CanRun(kDefaultReference);
}

// The predicate is passed uncalled: during static initialisation, other source files may not have
// registered their backends yet.
const BackendRegistration kCheckRegistration(kName, MakeCheckNetwork, -800,
                                             DefaultChildrenCanRun);

}  // namespace

}  // namespace torvex
