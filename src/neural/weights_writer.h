// Building and writing weights files: the LINEAR16 encoder, a generator of
// deterministic random networks of any shape, and the file writer. Used by
// the torvex-makenet tool and by tests that need real weights files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "proto/net.pb.h"

namespace torvex {

// Encodes values as LINEAR16 steps between their minimum and maximum.
// DecodeLayer gives each value back to within (max - min) / 65535.
pbtorvex::Weights::Layer EncodeLayer(const std::vector<float>& values);

// The shape of a generated network.
struct RandomNetShape {
  int blocks = 2;           // Residual blocks.
  int filters = 16;         // Channels of the residual tower.
  int se_channels = 0;      // Outputs of each SE unit's first layer; 0: none.
  int policy_channels = 8;  // Channels of the policy convolution.
  int value_channels = 4;   // Channels of the value convolution.
  int value_hidden = 32;    // Size of the value head's hidden layer.
  uint64_t seed = 1;
  pbtorvex::EngineVersion min_version;  // Absent fields read as 0.
};

// Limits that keep generated files a reasonable size.
inline constexpr int kMaxRandomNetBlocks = 64;
inline constexpr int kMaxRandomNetChannels = 512;

// Throws Exception naming the first field out of range.
void CheckRandomNetShape(const RandomNetShape& shape);

// A complete, valid Net with deterministic random weights scaled so that
// every layer keeps its activations of order one: the policy and value a
// backend computes from it are neither constant nor saturated. The same
// shape and seed always give the same bytes.
pbtorvex::Net MakeRandomNet(const RandomNetShape& shape);

// Serialises `net` to `path`, gzip-compressed unless `compress` is false.
// Throws Exception when the file cannot be written.
void WriteWeightsFile(const pbtorvex::Net& net, const std::string& path,
                      bool compress);

}  // namespace torvex
