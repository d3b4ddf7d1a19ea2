#include "utils/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

FileFacts FactsOf(const struct stat& status) {
  constexpr int64_t kTicksPerSecond = 10000000;  // 100 ns ticks.
  return {static_cast<uint64_t>(status.st_size),
          static_cast<int64_t>(status.st_mtim.tv_sec) * kTicksPerSecond +
              status.st_mtim.tv_nsec / 100};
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

bool IsRegularFile(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

int OpenRegularFile(const std::string& path) {
  // The stat keeps devices from being opened at all (opening some has side
  // effects); O_NONBLOCK and the fstat cover a path that is swapped for a
  // FIFO between the two calls.
  if (!IsRegularFile(path)) return -1;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return -1;
  }
  // Reads of a regular file never wait anyway; clear the flag so that
  // whoever takes the descriptor over sees an ordinary one.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::optional<FileFacts> LookAtFile(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return FactsOf(status);
}

uint64_t FileSizeOf(const std::string& path) {
  return FactsOf(StatOrThrow(path)).size;
}

int64_t FileWriteTime(const std::string& path) {
  return FactsOf(StatOrThrow(path)).write_time;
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
