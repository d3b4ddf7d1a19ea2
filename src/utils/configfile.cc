#include "utils/configfile.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <sstream>

#include "utils/commandline.h"
#include "utils/exception.h"
#include "utils/filesystem.h"
#include "utils/optionsparser.h"

namespace torvex {

namespace {

// Filled by ReadConfigFile and read by ParseAllArguments, both on the main
// thread during start-up.
std::vector<std::string>& MutableConfigArguments() {
  static std::vector<std::string> arguments;
  return arguments;
}

std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
    ++begin;
  }
  while (end > begin &&
         std::isspace(static_cast<unsigned char>(text[end - 1]))) {
    --end;
  }
  return text.substr(begin, end - begin);
}

// The file name given by "--config=NAME" or "-c NAME" (last one wins);
// `from_command_line` tells whether one was given at all.
std::string FindConfigName(const std::vector<std::string>& arguments,
                           bool* from_command_line) {
  std::string name = kDefaultConfigFile;
  *from_command_line = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument.rfind("--", 0) == 0) {
      const size_t equals = argument.find('=');
      if (equals != std::string::npos &&
          argument.compare(2, equals - 2, "config") == 0) {
        name = argument.substr(equals + 1);
        *from_command_line = true;
      }
    } else if (argument == "-c" && i + 1 < arguments.size()) {
      name = arguments[++i];
      *from_command_line = true;
    }
  }
  return name;
}

// The whole content of the file at path, or nothing when it cannot be
// opened or is no regular file: a directory has no lines, and a FIFO would
// block start-up until some other program writes to it.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  const int fd = OpenRegularFile(path);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof(buffer))) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return std::nullopt;
    }
    content.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return content;
}

}  // namespace

const std::vector<std::string>& ConfigFileArguments() {
  return MutableConfigArguments();
}

std::string ProgramDirectory(const std::string& program_path) {
  const size_t slash = program_path.find_last_of("/\\");
  return slash == std::string::npos ? "." : program_path.substr(0, slash);
}

bool ReadConfigFile(OptionsParser* /*parser*/) {
  // The file name is taken from the raw arguments, before the parser has
  // seen them, because the file's flags must be processed first.
  std::vector<std::string>& result = MutableConfigArguments();
  result.clear();
  bool from_command_line = false;
  const std::string name =
      FindConfigName(CommandLine::Arguments(), &from_command_line);
  if (name.empty()) return true;
  // Always relative to the program, so that a GUI's working directory does
  // not matter.
  const std::string path =
      ProgramDirectory(CommandLine::BinaryName()) + "/" + name;
  const std::optional<std::string> content = ReadWholeFile(path);
  if (!content) {
    if (from_command_line) {
      TORVEX_CONSOLE << "Could not open configuration file: " << path;
      CommandLine::SetExitStatus(kUsageErrorExitStatus);
      return false;
    }
    return true;
  }
  TORVEX_CONSOLE << "Found configuration file: " << path;
  std::istringstream file(*content);
  for (std::string raw; std::getline(file, raw);) {
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] != '-') line = "--" + line;
    if (line.rfind("--", 0) != 0) {
      TORVEX_CONSOLE << "Only '--' arguments are supported in the "
                     << "configuration file: '" << line << "'.";
      CommandLine::SetExitStatus(kUsageErrorExitStatus);
      return false;
    }
    result.push_back(line);
  }
  return true;
}

}  // namespace torvex
