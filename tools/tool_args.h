// Command-line helpers shared by the tools that take "--name=value" flags:
// splitting a flag, reading whole numbers with a clear message, and the
// main() wrapper that answers --help and turns an Exception into a message on
// standard error and exit status 1.
#pragma once

#include <charconv>
#include <functional>
#include <optional>
#include <string>

#include "utils/exception.h"

namespace torvex::tools {

// One "--name=value" argument, split at the first '='.
struct Flag {
  std::string name;
  std::string value;
};

// Splits "--name=value"; anything else throws "Unknown argument: ARG".
Flag SplitFlag(const std::string& argument);

// Throws "Unknown flag: --NAME", for a flag the tool does not know.
[[noreturn]] void UnknownFlag(const std::string& name);

// The whole of text as a number of type T, or nothing when text is empty,
// has anything after the digits, or does not fit T.
template <typename T>
std::optional<T> ParseWholeNumber(const std::string& text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [ptr, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// As ParseWholeNumber, but a bad text throws
// "--FLAG needs a whole number, not "TEXT".".
template <typename T>
T ParseFlagNumber(const std::string& flag, const std::string& text) {
  const std::optional<T> value = ParseWholeNumber<T>(text);
  if (!value) {
    throw Exception("--" + flag + " needs a whole number, not \"" + text +
                    "\".");
  }
  return *value;
}

// Runs a tool's body. Any "--help" or "-h" argument prints usage and returns 0
// without running it. An Exception from the body is printed on standard
// error as "TOOL: MESSAGE", followed by the usage when usage_after_error is
// set, and gives exit status 1; so does any other exception, a failed
// allocation as "TOOL: not enough memory.".
int RunTool(const char* tool, const char* usage, int argc, char** argv,
            const std::function<void()>& body, bool usage_after_error = false);

}  // namespace torvex::tools
