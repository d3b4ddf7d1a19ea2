// The binary plane-file format that torvex-evalplanes reads and
// torvex-makerecords writes for checking: per position kInputPlanes planes,
// each a little-endian unsigned 64-bit mask followed by a little-endian
// IEEE 754 binary32 value (12 bytes a plane, 1344 bytes a position), no
// header. The training scripts read and write the same layout.
#pragma once

#include <sys/stat.h>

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

inline std::vector<PlaneList> ReadPlaneFile(const std::string& path) {
  RequireRegularFile(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Exception("Cannot open " + path + ".");
  const std::string bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  if (bytes.size() % kPlaneFileBytesPerPosition != 0) {
    throw Exception(path + " has " + std::to_string(bytes.size()) +
                    " bytes, not a multiple of " +
                    std::to_string(kPlaneFileBytesPerPosition) + ".");
  }
  std::vector<PlaneList> positions(bytes.size() / kPlaneFileBytesPerPosition,
                                   PlaneList(kInputPlanes));
  const char* cursor = bytes.data();
  for (PlaneList& planes : positions) {
    for (InputPlane& plane : planes) {
      std::memcpy(&plane.mask, cursor, 8);
      std::memcpy(&plane.value, cursor + 8, 4);
      cursor += kPlaneFileBytesPerPlane;
    }
  }
  return positions;
}

// Appends one position's planes to an open binary stream.
inline void WritePlanes(const PlaneList& planes, std::ostream* out) {
  for (const InputPlane& plane : planes) {
    out->write(reinterpret_cast<const char*>(&plane.mask), 8);
    out->write(reinterpret_cast<const char*>(&plane.value), 4);
  }
}

}  // namespace torvex
