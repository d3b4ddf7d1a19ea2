// A weights file whose every number is finite but whose network computes
// NaN: the blas backend builds it, and loading refuses it after one
// evaluation of the starting position.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "../weights_test_util.h"
#include "neural/factory.h"
#include "neural/weights_writer.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"
#include "utils/optionsparser.h"

namespace torvex {
namespace {

using weights_testing::OverflowingNet;
using weights_testing::TempDir;

TEST(FiniteOutputsTest, TheFixtureBuildsAndComputesNaN) {
  OptionsDict options;
  auto network =
      BackendRegistry::Instance().Make("blas", OverflowingNet(), options);
  auto computation = network->CreateComputation();
  computation->PushInput(PlaneList(kInputPlanes));
  computation->RunBatch();
  EXPECT_TRUE(std::isnan(computation->ValueOf(0)));
}

TEST(FiniteOutputsTest, LoadingRefusesANetworkThatComputesNaN) {
  TempDir dir;
  const std::string path = dir.Join("overflowing.pb.gz");
  WriteWeightsFile(OverflowingNet(), path, true);
  OptionsParser parser;
  DeclareBackendOptions(&parser);
  ASSERT_TRUE(parser.ParseArguments({"--weights=" + path, "--backend=blas"}));
  try {
    LoadBackend(parser.Values());
    FAIL() << "a network computing NaN was loaded";
  } catch (const Exception& error) {
    EXPECT_EQ(std::string(error.what()),
              "The network of " + path +
                  " computes outputs that are not finite with backend blas "
                  "(value NaN for the starting position); it cannot be used.");
  }
}

}  // namespace
}  // namespace torvex
