// torvex-evalplanes run as a program: results read a batch at a time, an
// input too large refused at once, and an output that is the input refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tool_test_helpers.h"

namespace torvex {
namespace {

using ::testing::HasSubstr;
using tool_testing::RunToolIn;

constexpr const char* kTool = "torvex-evalplanes";
// 112 planes of a 64-bit mask and a 32-bit value.
constexpr size_t kBytesPerPosition = 112 * 12;
// The value and 1858 policy outputs, as 32-bit floats.
constexpr size_t kBytesPerResult = (1 + 1858) * 4;

class EvalPlanesTest : public ::testing::Test {
 protected:
  void SetUp() override { TORVEX_REQUIRE_TOOL(kTool); }

  // A plane file of `positions` positions: each plane's mask and value
  // taken from a counter, so that positions differ.
  void WritePlanes(const std::string& name, int positions) {
    std::string bytes;
    for (int p = 0; p < positions; ++p) {
      for (int plane = 0; plane < 112; ++plane) {
        const uint64_t mask = (uint64_t{0x0101} << (p % 7)) * (plane % 3);
        const float value = plane == 104 ? 1.0f : 0.0f;
        bytes.append(reinterpret_cast<const char*>(&mask), 8);
        bytes.append(reinterpret_cast<const char*>(&value), 4);
      }
    }
    WriteWholeFile(scratch_.path() + "/" + name, bytes);
  }
  ShellResult Evaluate(const std::string& args,
                       const std::string& shell_prefix = "") {
    return RunToolIn(scratch_.path(), kTool, "--backend=random " + args,
                     shell_prefix);
  }
  std::string Path(const std::string& name) const {
    return scratch_.path() + "/" + name;
  }

  ScratchDir scratch_;
};

// Reading a batch at a time gives the results of reading all at once.
TEST_F(EvalPlanesTest, ResultsDoNotDependOnTheBatch) {
  WritePlanes("in.planes", 5);
  for (const char* batch : {"1", "2", "256"}) {
    SCOPED_TRACE(batch);
    const ShellResult r = Evaluate("--input=in.planes --output=out-" +
                                   std::string(batch) + " --batch=" + batch);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Evaluated 5 positions with random\n");
    EXPECT_EQ(std::filesystem::file_size(Path("out-" + std::string(batch))),
              5 * kBytesPerResult);
  }
  EXPECT_EQ(ReadWholeFile(Path("out-1")), ReadWholeFile(Path("out-256")));
  EXPECT_EQ(ReadWholeFile(Path("out-2")), ReadWholeFile(Path("out-256")));
}

// The output named as the input, by another spelling or through a link, is
// refused before anything is written: the input stays as it was.
TEST_F(EvalPlanesTest, OutputThatIsTheInputIsRefused) {
  WritePlanes("in.planes", 2);
  const std::string before = ReadWholeFile(Path("in.planes"));
  std::filesystem::create_symlink(Path("in.planes"), Path("link.planes"));
  for (const std::string& output :
       {std::string("in.planes"), std::string("./in.planes"), Path("in.planes"),
        std::string("link.planes")}) {
    SCOPED_TRACE(output);
    const ShellResult r = Evaluate("--input=in.planes --output=" + output);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("torvex-evalplanes: --input and --output "
                                 "name the same file, in.planes: the results "
                                 "would overwrite it."));
    EXPECT_EQ(ReadWholeFile(Path("in.planes")), before);
  }
}

// A file of more positions than the tool evaluates, made sparse here (it
// takes no disk space), is refused by its size before anything is read or
// allocated; under an 800 MB address-space limit, reading it whole would
// fail.
TEST_F(EvalPlanesTest, HugeInputIsRefusedByItsSize) {
  if (std::getenv("TORVEX_SANITIZED")) {
    GTEST_SKIP() << "sanitizers reserve more address space than the limit";
  }
  const size_t positions = (size_t{1} << 20) + 1;
  WriteWholeFile(Path("huge.planes"), "");
  std::filesystem::resize_file(Path("huge.planes"),
                               positions * kBytesPerPosition);
  const ShellResult r =
      Evaluate("--input=huge.planes --output=results", "ulimit -v 800000; ");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("torvex-evalplanes: huge.planes holds 1048577 "
                               "positions, more than the 1048576 that can be "
                               "evaluated at once."));
  EXPECT_FALSE(std::filesystem::exists(Path("results")));
}

}  // namespace
}  // namespace torvex
