// Decoding of the weights tensors into floats, with the shape checks that
// keep every consumer inside its vectors, and the batch-norm fold.
#include <cmath>
#include <cstring>

#include "chess/bitboard.h"
#include "neural/loader.h"
#include "neural/network.h"
#include "utils/exception.h"

namespace torvex {

namespace {

constexpr size_t kSquares = 64;
constexpr size_t kKernel3x3 = 9;
constexpr size_t kKernel1x1 = 1;
constexpr double kBatchNormEpsilon = 0.00001;

[[noreturn]] void Reject(const std::string& what) {
  throw Exception("Invalid weight file: " + what);
}

// a × b, or rejection when the product of two claimed sizes overflows.
size_t Product(size_t a, size_t b, const std::string& name) {
  size_t result = 0;
  if (__builtin_mul_overflow(a, b, &result)) Reject(name + " is too large.");
  return result;
}

void ExpectSize(const FloatVector& values, size_t expected,
                const std::string& name) {
  if (values.size() != expected) {
    Reject(name + " has " + std::to_string(values.size()) +
           " values, expected " + std::to_string(expected) + ".");
  }
}

void ExpectFinite(const FloatVector& values, const std::string& name) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      Reject(name + "[" + std::to_string(i) + "] is not a finite number.");
    }
  }
}

FloatVector DecodeChecked(const pbtorvex::Weights::Layer& layer,
                          const std::string& name) {
  // A trailing odd byte would be dropped by DecodeLayer: the file was cut or
  // written wrongly, so it is refused rather than read short.
  if (layer.params().size() % 2 != 0) {
    Reject(name + " has " + std::to_string(layer.params().size()) +
           " bytes of params, an odd number.");
  }
  FloatVector values = DecodeLayer(layer);
  ExpectFinite(values, name);
  return values;
}

// Folds gamma and beta into the mean and variance terms so that
// (x - mean) / sqrt(var + eps) with the new terms equals
// gamma * (x - mean) / sqrt(var + eps) + beta with the file's terms.
void FoldBatchNorm(DecodedConvBlock* block, const std::string& name) {
  const bool add_biases = block->biases.empty();
  for (size_t i = 0; i < block->bn_betas.size(); ++i) {
    const double variance = block->bn_stddivs[i];
    const double gamma = block->bn_gammas[i];
    if (gamma == 0) {
      Reject(name + ".bn_gammas[" + std::to_string(i) + "] is zero.");
    }
    const double s = std::sqrt(variance + kBatchNormEpsilon);
    const double g = gamma / s;
    block->bn_stddivs[i] = static_cast<float>(1 / (g * g) - kBatchNormEpsilon);
    block->bn_means[i] =
        static_cast<float>(block->bn_means[i] - block->bn_betas[i] / g);
    block->bn_gammas[i] = 1.0f;
    block->bn_betas[i] = 0.0f;
    // A convolution bias from the file stays as it is (the backend moves it
    // into the mean); appending zeros to it as well would double the vector
    // whose length gives the number of filters. Without one, every channel
    // gets an explicit zero bias.
    if (add_biases) block->biases.push_back(0.0f);
  }
  ExpectFinite(block->bn_stddivs, name + ".bn_stddivs");
  ExpectFinite(block->bn_means, name + ".bn_means");
}

// The backend divides by sqrt(variance + eps). A true variance is never
// negative, so the sum is at least eps; a term that brings it below half of
// eps is no variance (a sum that only just stays positive, as with -1e-5,
// gives a scale of millions or, in single precision, a division by zero).
void ExpectPositiveVariances(const FloatVector& variances,
                             const std::string& name) {
  for (size_t i = 0; i < variances.size(); ++i) {
    if (!(variances[i] + kBatchNormEpsilon >= kBatchNormEpsilon / 2)) {
      Reject(name + ".bn_stddivs[" + std::to_string(i) +
             "] leaves no positive variance.");
    }
  }
}

// Decodes a convolution over `inputs` planes with the given kernel area and
// returns it folded. Its number of output channels is the length of
// bn_betas, or of biases for a block without scale and shift.
DecodedConvBlock DecodeConvBlock(const pbtorvex::Weights::ConvBlock& source,
                                 size_t inputs, size_t kernel_area,
                                 const std::string& name) {
  DecodedConvBlock block;
  block.weights = DecodeChecked(source.weights(), name + ".weights");
  block.biases = DecodeChecked(source.biases(), name + ".biases");
  block.bn_gammas = DecodeChecked(source.bn_gammas(), name + ".bn_gammas");
  block.bn_betas = DecodeChecked(source.bn_betas(), name + ".bn_betas");
  block.bn_means = DecodeChecked(source.bn_means(), name + ".bn_means");
  block.bn_stddivs = DecodeChecked(source.bn_stddivs(), name + ".bn_stddivs");

  // With bn_betas the block has a full batch norm (scale and shift), folded
  // below. Without them it may still carry a plain normalisation, means and
  // variance terms next to the convolution biases (as older networks do),
  // which the backend applies as it is; a scale without a shift is refused
  // because nothing would apply it.
  const bool has_scale_shift = !block.bn_betas.empty();
  const size_t channels =
      has_scale_shift ? block.bn_betas.size() : block.biases.size();
  if (channels == 0) Reject(name + " has no output channels.");
  const bool has_normalisation =
      has_scale_shift || !block.bn_means.empty() || !block.bn_stddivs.empty();
  ExpectSize(block.bn_gammas, has_scale_shift ? channels : 0,
             name + ".bn_gammas");
  ExpectSize(block.bn_means, has_normalisation ? channels : 0,
             name + ".bn_means");
  ExpectSize(block.bn_stddivs, has_normalisation ? channels : 0,
             name + ".bn_stddivs");
  if (!block.biases.empty())
    ExpectSize(block.biases, channels, name + ".biases");
  ExpectSize(block.weights,
             Product(Product(channels, inputs, name), kernel_area, name),
             name + ".weights");
  ExpectPositiveVariances(block.bn_stddivs, name);

  if (has_scale_shift) FoldBatchNorm(&block, name);
  return block;
}

size_t ChannelsOf(const DecodedConvBlock& block) { return block.biases.size(); }

void ExpectChannels(const DecodedConvBlock& block, size_t expected,
                    const std::string& name) {
  if (ChannelsOf(block) != expected) {
    Reject(name + " has " + std::to_string(ChannelsOf(block)) +
           " output channels, expected " + std::to_string(expected) + ".");
  }
}

DecodedSEunit DecodeSEunit(const pbtorvex::Weights::SEunit& source,
                           size_t channels, const std::string& name) {
  DecodedSEunit se;
  se.w1 = DecodeChecked(source.w1(), name + ".w1");
  se.b1 = DecodeChecked(source.b1(), name + ".b1");
  se.w2 = DecodeChecked(source.w2(), name + ".w2");
  se.b2 = DecodeChecked(source.b2(), name + ".b2");
  const size_t outputs = se.b1.size();
  if (outputs == 0) Reject(name + " has no outputs.");
  ExpectSize(se.w1, Product(outputs, channels, name), name + ".w1");
  const size_t doubled = Product(2, channels, name);
  ExpectSize(se.w2, Product(doubled, outputs, name), name + ".w2");
  ExpectSize(se.b2, doubled, name + ".b2");
  return se;
}

DecodedResidual DecodeResidual(const pbtorvex::Weights::Residual& source,
                               size_t channels, const std::string& name) {
  DecodedResidual block;
  block.conv1 =
      DecodeConvBlock(source.conv1(), channels, kKernel3x3, name + ".conv1");
  ExpectChannels(block.conv1, channels, name + ".conv1");
  block.conv2 =
      DecodeConvBlock(source.conv2(), channels, kKernel3x3, name + ".conv2");
  ExpectChannels(block.conv2, channels, name + ".conv2");
  block.has_se = source.has_se();
  if (block.has_se)
    block.se = DecodeSEunit(source.se(), channels, name + ".se");
  return block;
}

}  // namespace

FloatVector DecodeLayer(const pbtorvex::Weights::Layer& layer) {
  const std::string& params = layer.params();
  const size_t count = params.size() / 2;
  const float min_val = layer.min_val();
  const float range = layer.max_val() - min_val;
  FloatVector values(count);
  const auto* bytes = reinterpret_cast<const unsigned char*>(params.data());
  for (size_t i = 0; i < count; ++i) {
    const uint16_t q =
        static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    values[i] = (static_cast<float>(q) / 65535.0f) * range + min_val;
  }
  return values;
}

DecodedWeights::DecodedWeights(const pbtorvex::Weights& weights) {
  input = DecodeConvBlock(weights.input(), kInputPlanes, kKernel3x3, "input");
  const size_t channels = ChannelsOf(input);

  for (int i = 0; i < weights.residual_size(); ++i) {
    residual.push_back(DecodeResidual(weights.residual(i), channels,
                                      "residual[" + std::to_string(i) + "]"));
  }

  policy = DecodeConvBlock(weights.policy(), channels, kKernel1x1, "policy");
  ip_pol_w = DecodeChecked(weights.ip_pol_w(), "ip_pol_w");
  ip_pol_b = DecodeChecked(weights.ip_pol_b(), "ip_pol_b");
  ExpectSize(ip_pol_b, kNumMoveIndices, "ip_pol_b");
  ExpectSize(
      ip_pol_w,
      Product(kNumMoveIndices,
              Product(ChannelsOf(policy), kSquares, "ip_pol_w"), "ip_pol_w"),
      "ip_pol_w");

  value = DecodeConvBlock(weights.value(), channels, kKernel1x1, "value");
  ip1_val_w = DecodeChecked(weights.ip1_val_w(), "ip1_val_w");
  ip1_val_b = DecodeChecked(weights.ip1_val_b(), "ip1_val_b");
  ip2_val_w = DecodeChecked(weights.ip2_val_w(), "ip2_val_w");
  ip2_val_b = DecodeChecked(weights.ip2_val_b(), "ip2_val_b");
  const size_t hidden = ip1_val_b.size();
  if (hidden == 0) Reject("ip1_val_b has no values.");
  ExpectSize(ip1_val_w,
             Product(hidden, Product(ChannelsOf(value), kSquares, "ip1_val_w"),
                     "ip1_val_w"),
             "ip1_val_w");
  ExpectSize(ip2_val_w, hidden, "ip2_val_w");
  ExpectSize(ip2_val_b, 1, "ip2_val_b");
}

}  // namespace torvex
