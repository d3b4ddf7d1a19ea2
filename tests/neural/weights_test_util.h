// Helpers for the weights tests: a scratch directory, raw file writing, and
// small valid networks to break on purpose.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "neural/weights_writer.h"
#include "proto/net.pb.h"

namespace torvex::weights_testing {

// A fresh directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "torvex_weights_XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A Net with a valid header and no weights: enough for the header checks.
inline pbtorvex::Net HeaderOnlyNet() {
  pbtorvex::Net net;
  net.set_magic(0x1C0);
  net.mutable_format()->set_weights_encoding(pbtorvex::Format::LINEAR16);
  return net;
}

inline std::string Serialized(const pbtorvex::Net& net) {
  std::string bytes;
  net.SerializeToString(&bytes);
  return bytes;
}

// The smallest complete network of the given tower shape.
inline RandomNetShape TinyShape(int blocks = 1, int filters = 2, int se = 0) {
  RandomNetShape shape;
  shape.blocks = blocks;
  shape.filters = filters;
  shape.se_channels = se;
  shape.policy_channels = 1;
  shape.value_channels = 1;
  shape.value_hidden = 2;
  shape.seed = 7;
  return shape;
}

// A network whose every number is finite but whose value overflows on the
// way through: the value convolution is shifted far above zero, every weight
// of the hidden value layer is 1e38, so both hidden units are +infinity, and
// the output layer weighs them +1 and -1: infinity minus infinity is NaN,
// whatever the order of summation.
inline pbtorvex::Net OverflowingNet() {
  pbtorvex::Net net = MakeRandomNet(TinyShape(1, 2));
  pbtorvex::Weights* weights = net.mutable_weights();
  *weights->mutable_value()->mutable_bn_betas() = EncodeLayer({10.0f});
  *weights->mutable_ip1_val_w() =
      EncodeLayer(std::vector<float>(2 * 64, 1e38f));
  *weights->mutable_ip2_val_w() = EncodeLayer({1.0f, -1.0f});
  return net;
}

}  // namespace torvex::weights_testing
