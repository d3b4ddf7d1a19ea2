// The configuration file: one long flag per line, read before the command
// line so that the command line wins.
#pragma once

#include <string>
#include <vector>

namespace torvex {

class OptionsParser;

// Default file name, taken relative to the program's directory.
inline constexpr const char* kDefaultConfigFile = "torvex.config";

// Finds the file name in the command-line arguments ("--config=NAME" or
// "-c NAME", the last one wins; default "torvex.config"), reads the file
// from the program's directory and turns its lines into arguments for
// OptionsParser::ParseAllArguments. False: start-up must stop (a named file
// could not be opened, or a line was not a "--" flag; the message is on the
// console). An empty name, or a missing default file, reads nothing.
bool ReadConfigFile(OptionsParser* parser);

// The arguments found by the last ReadConfigFile (empty before).
const std::vector<std::string>& ConfigFileArguments();

// The program path up to its last "/" or "\\"; "." when it has neither.
std::string ProgramDirectory(const std::string& program_path);

}  // namespace torvex
