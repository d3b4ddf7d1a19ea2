// A whole file mapped read-only into memory, unmapped on destruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace torvex {
namespace syzygy {

class MappedFile {
 public:
  // Maps the file at path. Returns nullptr when it cannot be opened or is
  // no regular file (a FIFO, a device), or cannot be mapped; the mapping
  // failures are logged. An empty file gives an empty mapping.
  static std::unique_ptr<MappedFile> Open(const std::string& path);
  ~MappedFile();

  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  MappedFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  const uint8_t* data_;
  size_t size_;
};

// Whether the file at path is a regular file that can be opened for reading.
bool FileReadable(const std::string& path);

}  // namespace syzygy
}  // namespace torvex
