// The few operating-system file services that weights discovery and the
// training-data writer need. Paths are narrow strings passed to the operating
// system unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace torvex {

// Names (not paths) of the entries of `directory` that are not directories,
// in the operating system's enumeration order. A directory that cannot be
// opened gives an empty list.
std::vector<std::string> ListDirectoryFiles(const std::string& directory);

// What one look at a file tells: its size in bytes and its last-write time
// in 100-nanosecond ticks (only the order of two times is meaningful).
struct FileFacts {
  uint64_t size;
  int64_t write_time;
};

// The facts of `path`, or nothing when it cannot be examined: removed since
// it was listed, or not accessible. For a search through a folder that other
// programs change meanwhile, where such an entry is simply no candidate.
std::optional<FileFacts> LookAtFile(const std::string& path);

// Size in bytes. Throws "Cannot stat file: <path>".
uint64_t FileSizeOf(const std::string& path);

// Last-write time in 100-nanosecond ticks; only the order of two values is
// meaningful. Throws "Cannot stat file: <path>".
int64_t FileWriteTime(const std::string& path);

// True when `path` names a regular file (symbolic links followed). FIFOs,
// sockets, devices and directories are not: opening a FIFO for reading waits
// for a writer, and none of them holds file content.
bool IsRegularFile(const std::string& path);

// Opens `path` read-only without ever blocking: returns a descriptor, or -1
// when the path cannot be opened or is not a regular file. Every file the
// program reads by name goes through this, so that a FIFO put where a file is
// expected is reported like a missing file instead of hanging the program.
// The caller owns the descriptor (close it, or hand it to gzdopen or fdopen,
// which take it over).
int OpenRegularFile(const std::string& path);

// Creates the directory; it already existing is fine. Any other failure
// throws "Cannot create directory: <path>".
void EnsureDirectory(const std::string& path);

// `program_path` cut before its last slash or backslash; "." when it has
// neither.
std::string DirectoryOfProgram(const std::string& program_path);

// The directory of the running program (from CommandLine::BinaryName).
std::string ProgramDirectory();

}  // namespace torvex
