#include "utils/filesystem.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "utils/commandline.h"
#include "utils/exception.h"

namespace torvex {

namespace {

bool IsDirectory(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

struct stat StatOrThrow(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    throw Exception("Cannot stat file: " + path);
  }
  return status;
}

}  // namespace

std::vector<std::string> ListDirectoryFiles(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // Symbolic links and file systems without d_type need a stat to tell
    // whether the entry is a directory.
    const bool is_directory =
        entry->d_type == DT_DIR ||
        ((entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) &&
         IsDirectory(directory + "/" + name));
    if (!is_directory) names.push_back(name);
  }
  closedir(dir);
  return names;
}

uint64_t FileSizeOf(const std::string& path) {
  return static_cast<uint64_t>(StatOrThrow(path).st_size);
}

int64_t FileWriteTime(const std::string& path) {
  const struct stat status = StatOrThrow(path);
  constexpr int64_t kTicksPerSecond = 10000000;  // 100 ns ticks.
  return static_cast<int64_t>(status.st_mtim.tv_sec) * kTicksPerSecond +
         status.st_mtim.tv_nsec / 100;
}

void EnsureDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0777) == 0) return;
  // An existing directory is success; an existing plain file of that name is
  // not, since nothing could be written into it later.
  if (errno == EEXIST && IsDirectory(path)) return;
  throw Exception("Cannot create directory: " + path);
}

std::string DirectoryOfProgram(const std::string& program_path) {
  const size_t cut = program_path.find_last_of("/\\");
  if (cut == std::string::npos) return ".";
  return program_path.substr(0, cut);
}

std::string ProgramDirectory() {
  return DirectoryOfProgram(CommandLine::BinaryName());
}

}  // namespace torvex
