// Shared pieces of the self-play tests: scratch directories and the program
// directory that the test environment gives the process (training files of
// the process land below it).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace torvex::selfplay_testing {

// A fresh directory under the test temp dir, removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = ::testing::TempDir() + "torvex_selfplay_XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The directory of the program path recorded by the test environment: the
// process's training directory is "<this>/data-<letters>".
const std::string& TestProgramDirectory();

}  // namespace torvex::selfplay_testing
