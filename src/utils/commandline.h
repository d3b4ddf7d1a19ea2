// The program's version and the process-wide record of its command line.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace torvex {

inline constexpr int kVersionMajor = 0;
inline constexpr int kVersionMinor = 20;
inline constexpr int kVersionPatch = 2;
inline constexpr const char* kVersionPostfix = "";
// One integer for comparisons: the weights loader checks a file's required
// version against it.
inline constexpr int kVersionNumber =
    kVersionMajor * 1000000 + kVersionMinor * 1000 + kVersionPatch;

// "major.minor.patch", then "-postfix" when the postfix is non-empty.
std::string FormatVersion(int major, int minor, int patch,
                          const std::string& postfix);

// "0.20.2": shown in the banner and the UCI identity line.
inline const std::string kVersionText =
    FormatVersion(kVersionMajor, kVersionMinor, kVersionPatch, kVersionPostfix);

// The compiler's date of the build, e.g. "Feb  1 2019".
std::string BuildDate();

// The source commit the program was built from (12 hex digits, "-dirty" when
// the tree had uncommitted changes), or "unknown" outside a git checkout.
std::string BuildCommit();

// "Torvex v0.20.2 (commit 0123456789ab, built Feb  1 2019)": the answer to
// --version.
std::string VersionLine();

// The process arguments and the registered modes. All state is process-wide
// and touched only by the main thread (start-up and option parsing).
class CommandLine {
 public:
  CommandLine() = delete;

  // Stores argv[0] as the program path and argv[1..] as the arguments, and
  // logs "Command line: " with the program path and every argument.
  static void Init(int argc, const char** argv);
  static void Init(int argc, char** argv);

  // argv[0], unchanged.
  static const std::string& BinaryName();
  // The remaining arguments, exactly as given; the mode word is removed by
  // TakeModeWord.
  static const std::vector<std::string>& Arguments();
  // (name, description) pairs in registration order, as --help lists them.
  static const std::vector<std::pair<std::string, std::string>>& Modes();

  static void AddMode(const std::string& name, const std::string& description);
  // Removes the first argument when it equals `word` exactly; only the first
  // argument is ever looked at.
  static bool TakeModeWord(const std::string& word);

  // The status the entry point returns: 0 until something fails. The first
  // non-zero status set is kept, so a later failure does not hide the cause.
  static void SetExitStatus(int status);
  static int ExitStatus();
};

// Exit status of a command line that could not be used (an unknown flag, a
// bad flag value, an unreadable configuration file named on it).
inline constexpr int kUsageErrorExitStatus = 2;

}  // namespace torvex
