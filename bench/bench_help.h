// What every benchmark shares on its command line: --help prints the usage
// and exits with 0, and a goal line reports the figure against its goal
// ("met", or "below goal" with the figure: a slow machine is no failure).
#pragma once

#include <cstdio>
#include <cstring>

namespace torvex::bench {

// True after printing `usage` when an argument is "--help" or "-h".
inline bool AnswerHelp(int argc, char** argv, const char* usage) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 ||
        std::strcmp(argv[i], "-h") == 0) {
      std::fputs(usage, stdout);
      return true;
    }
  }
  return false;
}

// "met" or "below goal".
inline const char* GoalVerdict(bool met) { return met ? "met" : "below goal"; }

}  // namespace torvex::bench
