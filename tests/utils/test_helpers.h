// Small helpers shared by the tests of several folders: a scratch directory,
// whole-file reading and writing, splitting text into words or lines, and
// running a shell command with files for its standard streams.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace torvex {

// A fresh directory under the test temp dir, removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = ::testing::TempDir() + "torvex_test_XXXXXX";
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

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteWholeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// The whitespace-separated words of text.
inline std::vector<std::string> Split(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> tokens;
  for (std::string token; in >> token;) tokens.push_back(token);
  return tokens;
}

// The lines of text, without their line ends.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The folder of the Syzygy tables that tablebase tests read: the variable
// TORVEX_SYZYGY_DIR when it is set, else ../shared/testdata/syzygy beside the
// source tree. Tests skip, naming the folder, when it holds no tables.
inline std::string SyzygyTestTablesDir() {
  const char* dir = std::getenv("TORVEX_SYZYGY_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return TORVEX_SOURCE_DIR "/../shared/testdata/syzygy";
}

// The skip message of a tablebase test whose tables are missing.
inline std::string SyzygySkipMessage() {
  return "Syzygy tables not found in " + SyzygyTestTablesDir() +
         " (set TORVEX_SYZYGY_DIR to a folder of 3- to 5-piece tables)";
}

inline bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// What a shell command did: its exit status (-1 when it did not exit
// normally) and everything it wrote to standard output and standard error.
struct ShellResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `command` (already shell-quoted where needed) through the shell with
// `input` on standard input. The three streams go through the files "in",
// "out" and "err" of directory `dir`.
inline ShellResult RunShellCommand(const std::string& command,
                                   const std::string& input,
                                   const std::string& dir) {
  const std::string in = dir + "/in", out = dir + "/out", err = dir + "/err";
  WriteWholeFile(in, input);
  const int raw = std::system(
      (command + " < '" + in + "' > '" + out + "' 2> '" + err + "'").c_str());
  ShellResult result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = ReadWholeFile(out);
  result.err = ReadWholeFile(err);
  return result;
}

}  // namespace torvex
