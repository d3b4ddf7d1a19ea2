// Before any self-play test: the slider-attack tables, as the entry point
// builds them, and a command line whose program path lies in a scratch
// directory, so that the process's training directory is made there and
// removed afterwards instead of next to the test binary.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "chess/board.h"
#include "neural/factory.h"
#include "neural/weights_writer.h"
#include "selfplay_test_helpers.h"
#include "utils/commandline.h"
#include "utils/exception.h"

namespace torvex::selfplay_testing {
namespace {

class FixedComputation : public NetworkComputation {
 public:
  FixedComputation(float white_value, float black_value, bool fail)
      : white_value_(white_value), black_value_(black_value), fail_(fail) {}
  void PushInput(PlaneList&& input) override {
    // Plane 108 is all ones when black is to move.
    values_.push_back(input[108].mask ? black_value_ : white_value_);
  }
  void RunBatch() override {
    if (fail_) throw Exception("The backend broke down.");
  }
  int InputCount() const override { return static_cast<int>(values_.size()); }
  float ValueOf(int sample) const override { return values_[sample]; }
  float PriorOf(int, int) const override { return 1.0f; }

 private:
  const float white_value_;
  const float black_value_;
  const bool fail_;
  std::vector<float> values_;
};

class FailingNetwork : public Network {
 public:
  std::unique_ptr<NetworkComputation> CreateComputation() override {
    return std::make_unique<FixedComputation>(0.0f, 0.0f, true);
  }
};

// Far below every real backend, so it is never the default.
const BackendRegistration kFailingRegistration(
    kFailingBackend,
    [](const pbtorvex::Net&, const OptionsDict&) -> std::unique_ptr<Network> {
      return std::make_unique<FailingNetwork>();
    },
    -100000);

class SelfPlayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    InitializeSliderAttacks();
    scratch_ = std::make_unique<ScratchDir>();
    program_ = scratch_->path() + "/torvex";
    const char* argv[] = {program_.c_str()};
    CommandLine::Init(1, argv);
  }
  void TearDown() override { scratch_.reset(); }

  std::string directory() const { return scratch_ ? scratch_->path() : ""; }

 private:
  std::unique_ptr<ScratchDir> scratch_;
  std::string program_;
};

SelfPlayEnvironment* const kEnvironment = static_cast<SelfPlayEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new SelfPlayEnvironment));

}  // namespace

const std::string& TestProgramDirectory() {
  static const std::string directory = kEnvironment->directory();
  return directory;
}

const std::string& SmallWeightsFile() {
  static const std::string path = [] {
    RandomNetShape shape;
    shape.blocks = 1;
    shape.filters = 8;
    const std::string file = TestProgramDirectory() + "/small.pb.gz";
    WriteWeightsFile(MakeRandomNet(shape), file, true);
    return file;
  }();
  return path;
}

std::unique_ptr<NetworkComputation> ColourValueNetwork::CreateComputation() {
  return std::make_unique<FixedComputation>(white_value_, black_value_, false);
}

}  // namespace torvex::selfplay_testing
