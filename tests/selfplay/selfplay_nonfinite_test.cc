// Self-play with a network that computes NaN: the program says so in an
// error line and writes no training data, instead of playing (or writing)
// games on NaN evaluations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../neural/weights_test_util.h"
#include "../utils/test_helpers.h"
#include "neural/factory.h"
#include "neural/weights_writer.h"

namespace torvex {
namespace {

const std::string kTorvex = TORVEX_BINARY_DIR "/torvex";

TEST(SelfPlayNonFiniteTest, NetworkComputingNaNIsAnErrorAndWritesNothing) {
  if (access(kTorvex.c_str(), X_OK) != 0) {
    GTEST_SKIP() << kTorvex << " is not built";
  }
  if (!BackendRegistry::Instance().CanRun("blas")) {
    GTEST_SKIP() << "the blas backend is not built";
  }
  ScratchDir scratch;
  const std::string weights = scratch.path() + "/overflowing.pb.gz";
  WriteWeightsFile(weights_testing::OverflowingNet(), weights, true);
  // The training directory is made next to the program name.
  std::filesystem::create_directory(scratch.path() + "/bin");
  const ShellResult r = RunShellCommand(
      "timeout 120 bash -c \"exec -a '" + scratch.path() + "/bin/torvex' '" +
          kTorvex + "' selfplay --backend=blas --weights='" + weights +
          "' --games=2 --visits=4 --training\"",
      "", scratch.path());
  const std::vector<std::string> lines = SplitLines(r.out);
  EXPECT_THAT(lines,
              ::testing::Contains(
                  "error The network of " + weights +
                  " computes outputs that are not finite with backend blas "
                  "(value NaN for the starting position); it cannot be used."))
      << r.err;
  for (const std::string& line : lines) {
    EXPECT_THAT(line, ::testing::Not(::testing::StartsWith("gameready")));
  }
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(scratch.path() + "/bin")) {
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  }
}

}  // namespace
}  // namespace torvex
