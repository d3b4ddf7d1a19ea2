/*
 * Generates a network of seeded random weights, encodes it in 16-bit steps and writes it to disk.
 * MakeRandomNet checks the shape, then passes one UniformSource through the input convolution, the
 * residual blocks, the policy head and the value head, and each vector drawn goes through
 * EncodeLayer into the protobuf. Because all layers consume the same generator, the order of the
 * draws is part of the result: adding, moving or removing one changes the layers drawn after it.
 * WriteWeightsFile is independent of the generator and takes any Net.
 */
#include "neural/weights_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>

#include "chess/bitboard.h"
#include "neural/loader.h"
#include "neural/network.h"
#include "utils/commandline.h"
#include "utils/exception.h"

namespace torvex {

namespace {

constexpr int kSquares = 64;
constexpr int kKernel3x3 = 9;

// Uniform draws from a generator whose output sequence the language fixes, so
// a seed gives the same network on every platform.
class UniformSource {
 public:
  explicit UniformSource(uint64_t seed) : engine_(seed) {}
  // Uniform in [low, high).
  float Next(double low, double high) {
    // The shift keeps the top 53 bits, which a double holds exactly, and the scale by 2^-53 puts
    // them in [0, 1). std::uniform_real_distribution would not do, since its results may differ
    // between standard libraries.
    const double unit = static_cast<double>(engine_() >> 11) * 0x1.0p-53;
    return static_cast<float>(low + unit * (high - low));
  }
  std::vector<float> Vector(size_t count, double low, double high) {
    std::vector<float> values(count);
    for (float& value : values) value = Next(low, high);
    return values;
  }
  // Weights of a layer with `fan_in` inputs per output: uniform with variance
  // `gain` / fan_in, which keeps activations of order one.
  std::vector<float> Weights(size_t count, size_t fan_in, double gain = 2.0) {
    // A uniform draw on [-limit, limit] has variance limit * limit / 3, solved here for limit.
    // With fan_in 144 and gain 2 it is sqrt(6 / 144), about 0.204. fan_in must not be zero; the
    // minimum sizes in CheckRandomNetShape see to that.
    const double limit = std::sqrt(3.0 * gain / static_cast<double>(fan_in));
    return Vector(count, -limit, limit);
  }

 private:
  std::mt19937_64 engine_;
};

// `gamma_high` bounds the batch-norm scale; the second convolution of a
// residual block gets a small one so that the tower's activations do not
// grow block after block.
void SetConvBlock(UniformSource* random, int outputs, int inputs,
                  int kernel_area, pbtorvex::Weights::ConvBlock* block,
                  double gamma_high = 1.5) {
  // Each output sums every input at every kernel position: 16 inputs under a 3x3 kernel give 144,
  // so 16 outputs need 2304 weights. Being size_t, it also makes the product with `outputs` a
  // size_t computation.
  const size_t fan_in = static_cast<size_t>(inputs) * kernel_area;
  *block->mutable_weights() =
      EncodeLayer(random->Weights(outputs * fan_in, fan_in));
  *block->mutable_bn_means() = EncodeLayer(random->Vector(outputs, -0.1, 0.1));
  *block->mutable_bn_stddivs() = EncodeLayer(random->Vector(outputs, 0.5, 1.5));
  *block->mutable_bn_gammas() =
      EncodeLayer(random->Vector(outputs, gamma_high / 3, gamma_high));
  *block->mutable_bn_betas() = EncodeLayer(random->Vector(outputs, -0.2, 0.2));
}

// The second layer returns two numbers per channel, hence the doubled w2 and b2: with 16 channels
// and 4 outputs, w1 has 64 weights and w2 has 128. The gain of 0.5 gives w2 a quarter of the
// variance that the default would.
void SetSEunit(UniformSource* random, int channels, int outputs,
               pbtorvex::Weights::SEunit* se) {
  *se->mutable_w1() =
      EncodeLayer(random->Weights(outputs * channels, channels));
  *se->mutable_b1() = EncodeLayer(random->Vector(outputs, -0.1, 0.1));
  *se->mutable_w2() =
      EncodeLayer(random->Weights(2 * channels * outputs, outputs, 0.5));
  *se->mutable_b2() = EncodeLayer(random->Vector(2 * channels, -0.1, 0.1));
}

// Both bounds are inclusive. The name starts the message, as in "filters must be between 1 and
// 512, not 0."
void CheckRange(int value, int low, int high, const char* name) {
  if (value < low || value > high) {
    throw Exception(std::string(name) + " must be between " +
                    std::to_string(low) + " and " + std::to_string(high) +
                    ", not " + std::to_string(value) + ".");
  }
}

}  // namespace

pbtorvex::Weights::Layer EncodeLayer(const std::vector<float>& values) {
  pbtorvex::Weights::Layer layer;
  // An empty vector has no minimum or maximum to dereference, so it gives a layer with no field
  // set.
  if (values.empty()) return layer;
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  const float min_val = *low;
  const float range = *high - min_val;
  layer.set_min_val(min_val);
  layer.set_max_val(*high);
  std::string params(values.size() * 2, '\0');
  for (size_t i = 0; i < values.size(); ++i) {
    // For the values -1, 0 and 1 the range is 2, and 0 lands on 32767.5, which rounds to step
    // 32768. When all values are equal the range is 0; step 0 avoids the division, and min_val
    // alone carries the value.
    const double step =
        range > 0 ? std::round((values[i] - min_val) / range * 65535.0) : 0.0;
    // The clamp comes before the cast because converting a double outside the range of uint16_t is
    // undefined.
    const auto q = static_cast<uint16_t>(std::clamp(step, 0.0, 65535.0));
    // The low byte goes first, written by hand so that the bytes do not depend on the host's byte
    // order: 32768 is stored as 0x00, 0x80.
    params[2 * i] = static_cast<char>(q & 0xFF);
    params[2 * i + 1] = static_cast<char>(q >> 8);
  }
  layer.set_params(std::move(params));
  return layer;
}

void CheckRandomNetShape(const RandomNetShape& shape) {
  // Only blocks and se may be 0, meaning no tower and no SE units. The other sizes become fan-ins
  // or layer sizes and must be at least 1.
  CheckRange(shape.blocks, 0, kMaxRandomNetBlocks, "blocks");
  CheckRange(shape.filters, 1, kMaxRandomNetChannels, "filters");
  CheckRange(shape.se_channels, 0, kMaxRandomNetChannels, "se");
  CheckRange(shape.policy_channels, 1, kMaxRandomNetChannels,
             "policy-channels");
  CheckRange(shape.value_channels, 1, kMaxRandomNetChannels, "value-channels");
  CheckRange(shape.value_hidden, 1, kMaxRandomNetChannels * 4, "value-hidden");
  const pbtorvex::EngineVersion& version = shape.min_version;
  // With parts of at most 999, the packed number below cannot carry from one part into the next,
  // and its maximum, 999999999, fits in 32 bits.
  for (uint32_t part : {version.major(), version.minor(), version.patch()}) {
    if (part > 999) {
      throw Exception("min-version parts must be at most 999.");
    }
  }
  // Packs three decimal digits per part, so that plain integer order is version order: 1.2.3
  // becomes 1002003. A version equal to the engine's passes.
  const uint32_t required =
      (version.major() * 1000u + version.minor()) * 1000u + version.patch();
  if (required > static_cast<uint32_t>(kVersionNumber)) {
    throw Exception("min-version must not be newer than this engine (" +
                    kVersionText + "), whose loader would refuse the file.");
  }
}

pbtorvex::Net MakeRandomNet(const RandomNetShape& shape) {
  CheckRandomNetShape(shape);
  UniformSource random(shape.seed);
  const int filters = shape.filters;

  pbtorvex::Net net;
  net.set_magic(kWeightsMagic);
  net.set_license("Random weights for testing; no rights reserved.");
  *net.mutable_min_version() = shape.min_version;
  pbtorvex::Format* format = net.mutable_format();
  // Must agree with what EncodeLayer stores, since this field tells a reader how to decode the
  // params.
  format->set_weights_encoding(pbtorvex::Format::LINEAR16);
  pbtorvex::NetworkFormat* network_format = format->mutable_network_format();
  network_format->set_input(pbtorvex::NetworkFormat::INPUT_CLASSICAL_112_PLANE);
  network_format->set_output(pbtorvex::NetworkFormat::OUTPUT_CLASSICAL);
  // Uses the same condition as the SE units added in the loop below; the two must change together,
  // or the declared format would not match the blocks.
  network_format->set_network(shape.se_channels > 0
                                  ? pbtorvex::NetworkFormat::NETWORK_SE
                                  : pbtorvex::NetworkFormat::NETWORK_CLASSICAL);

  pbtorvex::Weights* weights = net.mutable_weights();
  SetConvBlock(&random, filters, kInputPlanes, kKernel3x3,
               weights->mutable_input());
  // With zero blocks the heads follow the input convolution directly; the widths still fit, as
  // both produce `filters` channels.
  for (int i = 0; i < shape.blocks; ++i) {
    pbtorvex::Weights::Residual* block = weights->add_residual();
    SetConvBlock(&random, filters, filters, kKernel3x3, block->mutable_conv1());
    // The 0.6 bounds this convolution's gammas to 0.2 to 0.6, against 0.5 to 1.5 by default.
    SetConvBlock(&random, filters, filters, kKernel3x3, block->mutable_conv2(),
                 0.6);
    if (shape.se_channels > 0) {
      SetSEunit(&random, filters, shape.se_channels, block->mutable_se());
    }
  }

  // The fully connected layer sees every channel on every square: the default 8 channels give 512
  // inputs for each move index.
  const int policy_inputs = shape.policy_channels * kSquares;
  SetConvBlock(&random, shape.policy_channels, filters, 1,
               weights->mutable_policy());
  *weights->mutable_ip_pol_w() = EncodeLayer(
      random.Weights(size_t{kNumMoveIndices} * policy_inputs, policy_inputs));
  *weights->mutable_ip_pol_b() =
      EncodeLayer(random.Vector(kNumMoveIndices, -0.1, 0.1));

  // The default 4 channels give 256 inputs, which feed 32 hidden units through 8192 weights; the
  // last layer reduces those to a single output.
  const int value_inputs = shape.value_channels * kSquares;
  SetConvBlock(&random, shape.value_channels, filters, 1,
               weights->mutable_value());
  *weights->mutable_ip1_val_w() = EncodeLayer(
      random.Weights(size_t(shape.value_hidden) * value_inputs, value_inputs));
  *weights->mutable_ip1_val_b() =
      EncodeLayer(random.Vector(shape.value_hidden, -0.1, 0.1));
  *weights->mutable_ip2_val_w() =
      EncodeLayer(random.Weights(shape.value_hidden, shape.value_hidden, 0.5));
  *weights->mutable_ip2_val_b() = EncodeLayer(random.Vector(1, -0.05, 0.05));
  return net;
}

void WriteWeightsFile(const pbtorvex::Net& net, const std::string& path,
                      bool compress) {
  std::string bytes;
  if (!net.SerializeToString(&bytes)) {
    throw Exception("Cannot serialise the weights for " + path);
  }
  const std::string failure = "Cannot write weights file: " + path;
  if (compress) {
    gzFile file = gzopen(path.c_str(), "wb");
    if (file == nullptr) throw Exception(failure);
    const bool written =
        bytes.empty() ||
        gzwrite(file, bytes.data(), static_cast<unsigned>(bytes.size())) ==
            static_cast<int>(bytes.size());
    // gzclose stands first in the condition so that the file is closed even after a failed write.
    // It also flushes what zlib still buffers, so a full disk may show only here.
    if (gzclose(file) != Z_OK || !written) throw Exception(failure);
    return;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "wb"), fclose);
  if (!file) throw Exception(failure);
  const bool written =
      fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
  // release() gives up ownership so that the deleter does not close the file a second time.
  // Closing explicitly exposes errors from the final flush, which the deleter would drop.
  if (fclose(file.release()) != 0 || !written) throw Exception(failure);
}

}  // namespace torvex
