// The binary plane-file format that torvex-evalplanes reads and
// torvex-makerecords writes for checking: per position kInputPlanes planes,
// each a little-endian unsigned 64-bit mask followed by a little-endian
// IEEE 754 binary32 value (12 bytes a plane, 1344 bytes a position), no
// header. The training scripts read and write the same layout.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "neural/network.h"
#include "utils/exception.h"

namespace torvex {

static_assert(std::endian::native == std::endian::little,
              "the plane file is read and written in the machine's order");

inline constexpr size_t kPlaneFileBytesPerPlane = 12;
inline constexpr size_t kPlaneFileBytesPerPosition =
    kPlaneFileBytesPerPlane * kInputPlanes;

// Throws unless `path` names a regular file. Checked before opening so that
// a named pipe or a device never blocks the tool.
inline void RequireRegularFile(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    throw Exception("Cannot open " + path + ": not a readable regular file.");
  }
}

// The most positions a plane file may hold (1.4 GB): far more than any check
// of a network needs, and a bound that refuses a huge or sparse file at
// once instead of evaluating it for hours.
inline constexpr size_t kMaxPlaneFilePositions = size_t{1} << 20;

// Reads a plane file a batch of positions at a time, so that memory stays
// bounded by the batch whatever the file's size. The size is checked when
// the file is opened.
class PlaneFileReader {
 public:
  // Throws Exception naming the file when it is not a readable regular
  // file, when its size is not a whole number of positions, or when it
  // holds more than kMaxPlaneFilePositions positions.
  explicit PlaneFileReader(const std::string& path) : path_(path) {
    RequireRegularFile(path);
    in_.open(path, std::ios::binary);
    if (!in_) throw Exception("Cannot open " + path + ".");
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
      throw Exception("Cannot open " + path + ".");
    }
    const uint64_t bytes = static_cast<uint64_t>(status.st_size);
    if (bytes % kPlaneFileBytesPerPosition != 0) {
      throw Exception(path + " has " + std::to_string(bytes) +
                      " bytes, not a multiple of " +
                      std::to_string(kPlaneFileBytesPerPosition) + ".");
    }
    positions_ = bytes / kPlaneFileBytesPerPosition;
    if (positions_ > kMaxPlaneFilePositions) {
      throw Exception(path + " holds " + std::to_string(positions_) +
                      " positions, more than the " +
                      std::to_string(kMaxPlaneFilePositions) +
                      " that can be evaluated at once.");
    }
  }

  // Positions in the file.
  size_t positions() const { return positions_; }

  // Replaces `batch` with the next (at most) `count` positions; false at the
  // end of the file. Throws Exception naming the file when it cannot be
  // read or ends early.
  bool ReadBatch(size_t count, std::vector<PlaneList>* batch) {
    batch->clear();
    const size_t take = std::min(count, positions_ - read_);
    if (take == 0) return false;
    std::vector<char> bytes(take * kPlaneFileBytesPerPosition);
    in_.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in_.gcount() != static_cast<std::streamsize>(bytes.size())) {
      throw Exception("Cannot read " + path_ + ": it ended early.");
    }
    const char* cursor = bytes.data();
    batch->assign(take, PlaneList(kInputPlanes));
    for (PlaneList& planes : *batch) {
      for (InputPlane& plane : planes) {
        std::memcpy(&plane.mask, cursor, 8);
        std::memcpy(&plane.value, cursor + 8, 4);
        cursor += kPlaneFileBytesPerPlane;
      }
    }
    read_ += take;
    return true;
  }

 private:
  std::string path_;
  std::ifstream in_;
  size_t positions_ = 0;
  size_t read_ = 0;
};

// Appends one position's planes to an open binary stream.
inline void WritePlanes(const PlaneList& planes, std::ostream* out) {
  for (const InputPlane& plane : planes) {
    out->write(reinterpret_cast<const char*>(&plane.mask), 8);
    out->write(reinterpret_cast<const char*>(&plane.value), 4);
  }
}

}  // namespace torvex
