/*
 * Keeps the command line, the mode list and the exit status in one static object that the
 * accessors share without locking. Init replaces the program name and arguments but leaves modes
 * and status alone; it must run before mode words are taken.
 */
#include "utils/commandline.h"

#include "utils/exception.h"

namespace torvex {

namespace {

struct CommandLineState {
  std::string binary_name;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> modes;
  int exit_status = 0;
};

// Function-local so that it exists before any static initialiser may ask.
CommandLineState& State() {
  static CommandLineState state;
  return state;
}

}  // namespace

// Also runs during static initialisation, to build kVersionText, so it must not depend on other
// globals with dynamic initialisers.
std::string FormatVersion(int major, int minor, int patch,
                          const std::string& postfix) {
  std::string result = std::to_string(major) + "." + std::to_string(minor) +
                       "." + std::to_string(patch);
  if (!postfix.empty()) result += "-" + postfix;
  return result;
}

// __DATE__ already has the form "Feb  1 2019"; it is the date on which this
// file was compiled.
std::string BuildDate() { return __DATE__; }

std::string VersionLine() {
  return "Torvex v" + kVersionText + " (commit " + BuildCommit() + ", built " +
         BuildDate() + ")";
}

void CommandLine::Init(int argc, const char** argv) {
  CommandLineState& state = State();
  // argc may be 0 and argv[0] null, and a std::string must not be built from a null pointer.
  state.binary_name = argc > 0 && argv[0] ? argv[0] : "";
  state.arguments.clear();
  std::string logged = "Command line: " + state.binary_name;
  for (int i = 1; i < argc; ++i) {
    state.arguments.emplace_back(argv[i]);
    logged += ' ';
    logged += argv[i];
  }
  TORVEX_LOG << logged;
}

void CommandLine::Init(int argc, char** argv) {
  // The cast selects the other overload; without it this call would resolve to itself and recurse
  // forever.
  Init(argc, const_cast<const char**>(argv));
}

const std::string& CommandLine::BinaryName() { return State().binary_name; }

const std::vector<std::string>& CommandLine::Arguments() {
  return State().arguments;
}

const std::vector<std::pair<std::string, std::string>>& CommandLine::Modes() {
  return State().modes;
}

void CommandLine::AddMode(const std::string& name,
                          const std::string& description) {
  State().modes.emplace_back(name, description);
}

bool CommandLine::TakeModeWord(const std::string& word) {
  auto& arguments = State().arguments;
  // Emptiness is tested first because front() on an empty vector is undefined.
  if (arguments.empty() || arguments.front() != word) return false;
  arguments.erase(arguments.begin());
  return true;
}

void CommandLine::SetExitStatus(int status) {
  CommandLineState& state = State();
  // A later 0 is ignored as well: after status 2, neither 0 nor 1 changes it.
  if (state.exit_status == 0) state.exit_status = status;
}

int CommandLine::ExitStatus() { return State().exit_status; }

}  // namespace torvex
