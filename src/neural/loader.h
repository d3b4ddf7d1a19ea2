// Reading, checking and decoding weights files, and finding one when the
// user leaves the choice to the engine.
//
// Every function runs on the calling thread and shares no state. Failures are
// thrown as Exception with a complete message; nothing here catches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "proto/net.pb.h"

namespace torvex {

// The value of Net.magic in every valid file.
inline constexpr uint32_t kWeightsMagic = 0x1C0;
// Discovery ignores files smaller than this many bytes.
inline constexpr uint64_t kMinWeightsFileSize = 500000;
// Discovery decompresses at most this many bytes of each candidate.
inline constexpr size_t kWeightsHeadSize = 256;
// No single field of a weights file (a tensor's bytes, the license text) may
// declare more bytes than this: 128 Mi 16-bit values, far more than any
// tensor of a chess network holds.
inline constexpr uint64_t kMaxWeightsFieldBytes = uint64_t{256} << 20;
// Nor may it hold more messages (blocks, layers) than this: a tower of a
// thousand SE blocks has about twenty thousand.
inline constexpr size_t kMaxWeightsMessages = size_t{1} << 20;

using FloatVector = std::vector<float>;

// One convolution with batch normalisation. After decoding, gamma and beta are
// folded into the mean and variance terms (gammas 1, betas 0). A block of an
// older network without gamma and beta keeps its biases, means and variance
// terms as the file has them.
struct DecodedConvBlock {
  FloatVector weights;
  FloatVector biases;
  FloatVector bn_gammas;
  FloatVector bn_betas;
  FloatVector bn_means;
  FloatVector bn_stddivs;
};

struct DecodedSEunit {
  FloatVector w1;
  FloatVector b1;
  FloatVector w2;
  FloatVector b2;
};

struct DecodedResidual {
  DecodedConvBlock conv1;
  DecodedConvBlock conv2;
  DecodedSEunit se;  // Empty vectors when the block has no SE unit.
  bool has_se = false;
};

// The plain float form of a Weights message, for backends that compute with
// it. Construction decodes every layer, checks that each tensor has the shape
// its channel counts imply (throwing Exception naming the tensor otherwise,
// so no consumer ever reads past a vector) and folds the batch norms.
struct DecodedWeights {
  explicit DecodedWeights(const pbtorvex::Weights& weights);

  DecodedConvBlock input;
  std::vector<DecodedResidual> residual;
  DecodedConvBlock policy;
  FloatVector ip_pol_w;
  FloatVector ip_pol_b;
  DecodedConvBlock value;
  FloatVector ip1_val_w;
  FloatVector ip1_val_b;
  FloatVector ip2_val_w;
  FloatVector ip2_val_b;
};

// Decodes one LINEAR16 layer: floor(size / 2) little-endian 16-bit steps
// between min_val and max_val. An absent or empty layer gives an empty vector.
FloatVector DecodeLayer(const pbtorvex::Weights::Layer& layer);

// The whole decompressed content of a gzip file; a file that is not gzip
// passes through unchanged. Throws "Cannot read weights from <path>" when the
// file cannot be opened and zlib's error text when reading fails (including a
// truncated gzip stream).
std::string ReadCompressedFile(const std::string& path);

// Parses a Net from decompressed bytes and checks, in this order: parse
// error, magic, required engine version, encoding. Fills in the classical
// network format when the file has none.
pbtorvex::Net ParseWeights(const std::string& bytes);

// Reads, refuses old text formats, and parses (see ParseWeights). While the
// content is decompressed, a field that declares more than
// kMaxWeightsFieldBytes (or more than the file may hold), and a file of more
// than kMaxWeightsMessages messages, are refused before the bytes behind
// them are read.
pbtorvex::Net ReadWeightsFile(const std::string& path);

// The folders that discovery searches below a base directory, in order: the
// base itself and its "networks" subfolder (the newest file of the two wins),
// then "../share/torvex/networks" (searched only when those hold none).
std::vector<std::string> WeightsSearchDirectories(
    const std::string& base_directory);

// The newest file that looks like weights in the program directory or its
// "networks" subdirectory, else in "../share/torvex/networks" relative to the
// program directory (where `cmake --install` puts the shipped network); a
// program started through PATH then also searches the same places relative to
// its executable. Logs which file it found on standard error. When none
// qualifies, throws "Network weights file not found." followed by the folders
// searched and how to name a file instead.
std::string FindWeightsFile();
// The same search below an explicit base directory (FindWeightsFile uses the
// program directory).
std::string FindWeightsFileIn(const std::string& base_directory);

}  // namespace torvex
