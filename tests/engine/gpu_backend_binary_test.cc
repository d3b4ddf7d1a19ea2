// The GPU backend on a machine without a GPU, through the built binary:
// naming it fails with the CUDA runtime's error, as an "error" line in UCI
// mode and a console message in benchmark mode, and the engine goes on;
// naming no backend picks one that can run here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_helpers.h"

namespace torvex {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kBinary = TORVEX_BINARY_DIR "/torvex";

struct ProcessRun {
  bool exited = false;
  int status = -1;
  std::vector<std::string> out;
  std::string err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class GpuBackendBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kBinary.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "torvex binary not built at " << kBinary;
    }
    std::string pattern = ::testing::TempDir() + "torvex_gpu_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const ProcessRun uci = Start("", "uci\nquit\n");
    std::string backend_line;
    for (const std::string& line : uci.out) {
      if (line.starts_with("option name Backend ")) backend_line = line;
    }
    if (backend_line.find(" var cudnn ") == std::string::npos) {
      GTEST_SKIP() << "the GPU backend is not built";
    }
    if (backend_line.find(" default cudnn ") != std::string::npos) {
      GTEST_SKIP() << "a CUDA device is present";
    }
    backend_line_ = backend_line;
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // With `until_bestmove`, standard input stays open until a "bestmove"
  // line has appeared (at most a minute) and then gets "quit", since the end
  // of input would stop the search before it answers.
  ProcessRun Start(const std::string& args, const std::string& input,
                   bool until_bestmove = false) {
    const std::string in = dir_ + "/in", out = dir_ + "/out",
                      err = dir_ + "/err";
    std::ofstream(in) << input;
    std::string feed = "cat '" + in + "'";
    if (until_bestmove) {
      feed = "{ " + feed + "; for i in $(seq 600); do grep -q '^bestmove' '" +
             out + "' && break; sleep 0.1; done; echo quit; }";
    }
    const int raw = std::system((feed + " | '" + kBinary + "' " + args +
                                 " > '" + out + "' 2> '" + err + "'")
                                    .c_str());
    ProcessRun run;
    run.exited = WIFEXITED(raw);
    run.status = run.exited ? WEXITSTATUS(raw) : -1;
    std::istringstream lines(ReadFile(out));
    for (std::string line; std::getline(lines, line);) run.out.push_back(line);
    run.err = ReadFile(err);
    return run;
  }

  std::string dir_;
  std::string backend_line_;
};

TEST_F(GpuBackendBinaryTest, DefaultBackendCanRunWithoutAGpu) {
  EXPECT_THAT(backend_line_,
              StartsWith("option name Backend type combo default "));
  EXPECT_THAT(backend_line_, Not(HasSubstr("default cudnn-fp16 ")));
  // And it plays.
  const ProcessRun run = Start("",
                               "uci\nsetoption name WeightsFile value " +
                                   engine_testing::SmallWeightsFile() +
                                   "\nposition startpos\ngo nodes 5\n",
                               true);
  EXPECT_TRUE(run.exited && run.status == 0) << run.err;
  EXPECT_THAT(run.out, Contains(StartsWith("bestmove ")));
}

TEST_F(GpuBackendBinaryTest, UciReportsTheCudaErrorAndCarriesOn) {
  for (const char* backend : {"cudnn", "cudnn-fp16"}) {
    SCOPED_TRACE(backend);
    const ProcessRun run =
        Start("",
              std::string("uci\nsetoption name WeightsFile value ") +
                  engine_testing::SmallWeightsFile() +
                  "\nsetoption name Backend value " + backend +
                  "\nposition startpos\ngo nodes 5\nisready\n"
                  "setoption name Backend value random\ngo nodes 5\n",
              true);
    EXPECT_TRUE(run.exited && run.status == 0) << run.err;
    int errors = 0;
    for (const std::string& line : run.out) {
      if (!line.starts_with("error ")) continue;
      ++errors;
      EXPECT_THAT(line, StartsWith("error CUDA error: "));
      EXPECT_THAT(line, HasSubstr("network_cudnn.cc:"));
    }
    EXPECT_EQ(errors, 1);
    // The engine answered "isready" and then searched with a backend that
    // can run.
    EXPECT_THAT(run.out, Contains("readyok"));
    EXPECT_THAT(run.out, Contains(StartsWith("bestmove ")));
  }
}

TEST_F(GpuBackendBinaryTest, BenchmarkNamesTheCudaErrorOnTheConsole) {
  const ProcessRun run =
      Start("benchmark --backend=cudnn --nodes=5 --weights=" +
                engine_testing::SmallWeightsFile(),
            "");
  EXPECT_TRUE(run.exited) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Creating backend [cudnn]..."));
  EXPECT_THAT(run.err, HasSubstr("CUDA error: "));
}

}  // namespace
}  // namespace torvex
