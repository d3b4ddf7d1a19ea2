// Before any self-play test: the slider-attack tables, as the entry point
// builds them, and a command line whose program path lies in a scratch
// directory, so that the process's training directory is made there and
// removed afterwards instead of next to the test binary.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "chess/board.h"
#include "selfplay_test_helpers.h"
#include "utils/commandline.h"

namespace torvex::selfplay_testing {
namespace {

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

}  // namespace torvex::selfplay_testing
