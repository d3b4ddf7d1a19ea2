// Running the command-line tools of tools/ as programs, in a scratch
// directory of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "../utils/test_helpers.h"

namespace torvex::tool_testing {

inline std::string ToolPath(const std::string& name) {
  return TORVEX_BINARY_DIR "/" + name;
}

// Skips the calling test when the tool was not built.
#define TORVEX_REQUIRE_TOOL(name)                                            \
  do {                                                                       \
    if (access(::torvex::tool_testing::ToolPath(name).c_str(), X_OK) != 0) { \
      GTEST_SKIP() << name << " is not built";                               \
    }                                                                        \
  } while (false)

// Runs the tool with `args` (shell-quoted where needed) in `dir`, after
// `shell_prefix` (for example a ulimit) in the same shell. A hang is cut
// after 120 s.
inline ShellResult RunToolIn(const std::string& dir, const std::string& tool,
                             const std::string& args,
                             const std::string& shell_prefix = "") {
  return RunShellCommand("cd '" + dir + "' && timeout 120 bash -c \"" +
                             shell_prefix + "exec '" + ToolPath(tool) + "' " +
                             args + "\"",
                         "", dir);
}

}  // namespace torvex::tool_testing
