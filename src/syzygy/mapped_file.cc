#include "syzygy/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "utils/exception.h"
#include "utils/filesystem.h"

namespace torvex {
namespace syzygy {

std::unique_ptr<MappedFile> MappedFile::Open(const std::string& path) {
  // A FIFO or device in place of a table counts as a file that does not
  // open: opening a FIFO would block the probing thread for ever.
  const int fd = OpenRegularFile(path);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // The message names the mapping step of the original platform so that
    // logs read the same everywhere.
    TORVEX_CONSOLE << "CreateFileMapping() failed";
    ::close(fd);
    return nullptr;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  if (size == 0) {
    // Nothing to map; the caller reports the file as corrupted.
    ::close(fd);
    return std::unique_ptr<MappedFile>(new MappedFile(nullptr, 0));
  }
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  const int error = errno;
  ::close(fd);  // The mapping stays valid without the descriptor.
  if (data == MAP_FAILED) {
    TORVEX_CONSOLE << "MapViewOfFile() failed, name = " << path
                   << ", error = " << error;
    return nullptr;
  }
  return std::unique_ptr<MappedFile>(
      new MappedFile(static_cast<const uint8_t*>(data), size));
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) {
    ::munmap(const_cast<uint8_t*>(data_), size_);
  }
}

bool FileReadable(const std::string& path) {
  const int fd = OpenRegularFile(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace syzygy
}  // namespace torvex
