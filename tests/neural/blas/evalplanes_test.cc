// torvex-evalplanes with a network that computes NaN: it fails with a message
// and a non-zero status instead of writing the NaN as results.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "../weights_test_util.h"
#include "neural/network.h"
#include "neural/weights_writer.h"

namespace torvex {
namespace {

using weights_testing::ReadBytes;
using weights_testing::TempDir;
using weights_testing::WriteBytes;

const std::string kEvalplanes = TORVEX_BINARY_DIR "/torvex-evalplanes";

class EvalplanesNonFiniteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kEvalplanes)) {
      GTEST_SKIP() << kEvalplanes << " is not built";
    }
    // Two positions of empty planes (mask 0, value 1).
    std::string plane(12, '\0');
    const float one = 1.0f;
    std::memcpy(plane.data() + 8, &one, sizeof one);
    std::string planes;
    for (int i = 0; i < 2 * kInputPlanes; ++i) planes += plane;
    WriteBytes(input_, planes);
  }

  // The exit status of the tool on `weights`; its standard error in *err.
  int Run(const std::string& weights, std::string* err) {
    const std::string err_path = dir_.Join("err.txt");
    const std::string command = kEvalplanes +
                                " --backend=blas --weights=" + weights +
                                " --input=" + input_ + " --output=" + output_ +
                                " >/dev/null 2>" + err_path;
    const int status = std::system(command.c_str());
    *err = ReadBytes(err_path);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TempDir dir_;
  const std::string input_ = dir_.Join("planes.bin");
  const std::string output_ = dir_.Join("results.bin");
};

TEST_F(EvalplanesNonFiniteTest, RefusesToWriteNaN) {
  const std::string weights = dir_.Join("overflowing.pb.gz");
  WriteWeightsFile(weights_testing::OverflowingNet(), weights, true);
  std::string err;
  EXPECT_EQ(Run(weights, &err), 1);
  // After the backend's own console lines.
  EXPECT_THAT(err, ::testing::EndsWith(
                       "\ntorvex-evalplanes: Backend blas computed a value "
                       "that is not finite for position 0 of " +
                       input_ + "; " + output_ + " is not written.\n"));
  EXPECT_FALSE(std::filesystem::exists(output_));
}

TEST_F(EvalplanesNonFiniteTest, WritesFiniteResults) {
  const std::string weights = dir_.Join("random.pb.gz");
  WriteWeightsFile(MakeRandomNet(weights_testing::TinyShape(1, 2)), weights,
                   true);
  std::string err;
  EXPECT_EQ(Run(weights, &err), 0) << err;
  EXPECT_EQ(ReadBytes(output_).size(), 2 * (1 + 1858) * sizeof(float));
}

}  // namespace
}  // namespace torvex
