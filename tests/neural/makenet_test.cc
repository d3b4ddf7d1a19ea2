/*
 * Tests random network generation at two levels: by calling MakeRandomNet directly, and by running
 * the torvex-makenet binary and loading what it writes. The direct tests cover seeding, decoded
 * layer sizes, refused shapes and the accuracy of layer encoding. To judge whether the weights are
 * usable, a small float evaluator built from Convolve, SqueezeExcite and Dense runs decoded
 * networks on seeded random planes, and the results must vary without saturating. The tool tests
 * share a fixture that supplies a temporary directory and skips them when the binary is absent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "neural/loader.h"
#include "neural/weights_writer.h"
#include "utils/exception.h"
#include "weights_test_util.h"

namespace torvex {
namespace {

using weights_testing::ReadBytes;
using weights_testing::Serialized;
using weights_testing::TempDir;
using weights_testing::TinyShape;

constexpr int kPlanes = 112;
constexpr int kSquareCount = 64;
// Sets only the flatness threshold below; Evaluate takes the policy length from net.ip_pol_b.
constexpr int kPolicySize = 1858;

// A plain reference evaluation of a decoded network on 8x8 planes, enough to
// see whether generated weights give sensible outputs.
using Planes = std::vector<float>;  // channel * 64 + square

// Convolution followed by batch normalization and an optional ReLU. The output channel count comes
// from block.biases, while the caller must pass the matching input count. The kernel has to be odd
// to be centred on a square: 3 reaches one square each way, 1 reads only the square itself.
Planes Convolve(const Planes& in, int inputs, const DecodedConvBlock& block,
                int kernel, bool relu) {
  const int outputs = static_cast<int>(block.biases.size());
  const int half = kernel / 2;
  Planes out(outputs * kSquareCount, 0.0f);
  for (int o = 0; o < outputs; ++o) {
    // bn_stddivs is used as a variance, hence the square root; the small epsilon keeps the
    // division finite when it is zero.
    const float scale = 1.0f / std::sqrt(block.bn_stddivs[o] + 1e-5f);
    for (int sq = 0; sq < kSquareCount; ++sq) {
      const int row = sq / 8, col = sq % 8;
      float sum = block.biases[o];
      for (int i = 0; i < inputs; ++i) {
        for (int ky = 0; ky < kernel; ++ky) {
          for (int kx = 0; kx < kernel; ++kx) {
            const int r = row + ky - half, c = col + kx - half;
            // Neighbours off the board add nothing, which amounts to zero padding. For square 0
            // and a 3x3 kernel, only 4 of the 9 positions contribute. Without the check, a column
            // of -1 would read a square from the previous row.
            if (r < 0 || r > 7 || c < 0 || c > 7) continue;
            // Weights are ordered by output, input, kernel row, kernel column. With 112 inputs and
            // a 3x3 kernel, o=1, i=0, ky=0, kx=2 gives (112 * 3 + 0) * 3 + 2 = 1010.
            sum +=
                block.weights[((o * inputs + i) * kernel + ky) * kernel + kx] *
                in[i * kSquareCount + r * 8 + c];
          }
        }
      }
      const float value =
          (sum - block.bn_means[o]) * scale * block.bn_gammas[o] +
          block.bn_betas[o];
      out[o * kSquareCount + sq] = relu ? std::max(value, 0.0f) : value;
    }
  }
  return out;
}

// Fully connected layer whose weights are grouped by output, so w must hold b.size() * in.size()
// values. The input width is taken from the vector passed in.
std::vector<float> Dense(const std::vector<float>& in, const FloatVector& w,
                         const FloatVector& b, bool relu) {
  std::vector<float> out(b.size());
  for (size_t o = 0; o < b.size(); ++o) {
    float sum = b[o];
    for (size_t i = 0; i < in.size(); ++i) sum += w[o * in.size() + i] * in[i];
    out[o] = relu ? std::max(sum, 0.0f) : sum;
  }
  return out;
}

// Rescales and shifts each channel of z in place, based on the channel averages. The second dense
// layer must give 2 * channels values: the first half become sigmoid gates, the second half are
// added as offsets. A raw gate of 0 with offset 0 halves the channel.
void SqueezeExcite(const DecodedSEunit& se, int channels, Planes* z) {
  std::vector<float> pooled(channels, 0.0f);
  for (int c = 0; c < channels; ++c) {
    for (int sq = 0; sq < kSquareCount; ++sq)
      pooled[c] += (*z)[c * 64 + sq] / 64;
  }
  const std::vector<float> t =
      Dense(Dense(pooled, se.w1, se.b1, true), se.w2, se.b2, false);
  for (int c = 0; c < channels; ++c) {
    const float gate = 1.0f / (1.0f + std::exp(-t[c]));
    for (int sq = 0; sq < kSquareCount; ++sq) {
      (*z)[c * 64 + sq] = (*z)[c * 64 + sq] * gate + t[channels + c];
    }
  }
}

struct Evaluation {
  float value;
  std::vector<float> policy;  // Softmax over all 1858 outputs.
};

// Runs the input convolution, the residual tower, then both heads on the same final x. The input
// must hold 112 * 64 = 7168 floats. The filter count is read from the input layer's biases and
// applies to the whole tower, since the skip connection adds x and z element by element.
Evaluation Evaluate(const DecodedWeights& net, const Planes& input) {
  const int channels = static_cast<int>(net.input.biases.size());
  Planes x = Convolve(input, kPlanes, net.input, 3, true);
  for (const DecodedResidual& block : net.residual) {
    // The second convolution skips ReLU because negative values must survive until the skip
    // connection is added; clipping happens after that sum.
    Planes z = Convolve(Convolve(x, channels, block.conv1, 3, true), channels,
                        block.conv2, 3, false);
    if (block.has_se) SqueezeExcite(block.se, channels, &z);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::max(x[i] + z[i], 0.0f);
  }
  Evaluation result;
  std::vector<float> logits = Dense(Convolve(x, channels, net.policy, 1, true),
                                    net.ip_pol_w, net.ip_pol_b, false);
  // Subtracting the largest logit leaves the softmax result unchanged but makes the largest
  // exponent 0, so exp cannot overflow and the total is at least 1.
  const float top = *std::max_element(logits.begin(), logits.end());
  float total = 0;
  for (float& logit : logits) total += (logit = std::exp(logit - top));
  for (float& logit : logits) logit /= total;
  result.policy = logits;
  const std::vector<float> hidden =
      Dense(Convolve(x, channels, net.value, 1, true), net.ip1_val_w,
            net.ip1_val_b, true);
  result.value =
      std::tanh(Dense(hidden, net.ip2_val_w, net.ip2_val_b, false)[0]);
  return result;
}

// Sparse 0/1 planes like those of real positions, plus one constant plane.
Planes RandomInput(uint32_t seed) {
  std::mt19937 engine(seed);
  Planes planes(kPlanes * kSquareCount, 0.0f);
  // Taking the engine output modulo 16 avoids the standard distributions, whose results differ
  // between libraries, so a seed gives the same planes everywhere. About 4 squares per plane are
  // set.
  for (float& value : planes) value = engine() % 16 == 0 ? 1.0f : 0.0f;
  std::fill(planes.end() - kSquareCount, planes.end(), 1.0f);
  return planes;
}

TEST(MakeRandomNetTest, SameSeedSameBytesOtherSeedOtherBytes) {
  RandomNetShape shape = TinyShape(1, 3, 2);
  const std::string first = Serialized(MakeRandomNet(shape));
  EXPECT_EQ(Serialized(MakeRandomNet(shape)), first);
  shape.seed += 1;
  EXPECT_NE(Serialized(MakeRandomNet(shape)), first);
}

TEST(MakeRandomNetTest, ShapeFlagsGiveTheDecodedSizes) {
  struct Case {
    int blocks, filters, se, policy, value, hidden;
  };
  for (const Case c : {Case{0, 1, 0, 1, 1, 1}, Case{3, 8, 0, 2, 3, 16},
                       Case{2, 6, 3, 4, 2, 8}}) {
    RandomNetShape shape;
    shape.blocks = c.blocks;
    shape.filters = c.filters;
    shape.se_channels = c.se;
    shape.policy_channels = c.policy;
    shape.value_channels = c.value;
    shape.value_hidden = c.hidden;
    const pbtorvex::Net net = MakeRandomNet(shape);
    EXPECT_EQ(net.format().network_format().network(),
              c.se > 0 ? pbtorvex::NetworkFormat::NETWORK_SE
                       : pbtorvex::NetworkFormat::NETWORK_CLASSICAL);
    // Going through bytes and ParseWeights, rather than using the message directly, makes the
    // sizes hold for a network as it would be loaded.
    const DecodedWeights decoded(ParseWeights(Serialized(net)).weights());
    EXPECT_EQ(decoded.input.biases.size(), size_t(c.filters));
    ASSERT_EQ(decoded.residual.size(), size_t(c.blocks));
    for (const DecodedResidual& block : decoded.residual) {
      EXPECT_EQ(block.has_se, c.se > 0);
      EXPECT_EQ(block.se.b1.size(), size_t(c.se));
    }
    EXPECT_EQ(decoded.policy.biases.size(), size_t(c.policy));
    EXPECT_EQ(decoded.value.biases.size(), size_t(c.value));
    EXPECT_EQ(decoded.ip1_val_b.size(), size_t(c.hidden));
  }
}

TEST(MakeRandomNetTest, RefusesShapesTheLoaderWouldRefuse) {
  const struct {
    const char* name;
    void (*change)(RandomNetShape*);
  } cases[] = {
      {"no filters", [](RandomNetShape* s) { s->filters = 0; }},
      {"negative blocks", [](RandomNetShape* s) { s->blocks = -1; }},
      {"negative se", [](RandomNetShape* s) { s->se_channels = -2; }},
      {"no value hidden", [](RandomNetShape* s) { s->value_hidden = 0; }},
      {"no policy channels", [](RandomNetShape* s) { s->policy_channels = 0; }},
      {"newer engine", [](RandomNetShape* s) { s->min_version.set_minor(21); }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh shape, so the single changed field is what must cause the
    // exception.
    RandomNetShape shape = TinyShape();
    c.change(&shape);
    EXPECT_THROW(MakeRandomNet(shape), Exception) << c.name;
  }
}

TEST(EncodeLayerTest, RoundTripsWithinOneStep) {
  const std::vector<float> values = {-2.0f, 0.0f, 0.3f, 1.7f, 3.0f, -1.25f};
  const FloatVector decoded = DecodeLayer(EncodeLayer(values));
  ASSERT_EQ(decoded.size(), values.size());
  EXPECT_FLOAT_EQ(decoded.front(), -2.0f);
  EXPECT_FLOAT_EQ(decoded[4], 3.0f);
  for (size_t i = 0; i < values.size(); ++i) {
    // The values span -2 to 3, a range of 5, and 65535 steps across it make one step about
    // 0.000076. The minimum and maximum are checked more tightly above.
    EXPECT_NEAR(decoded[i], values[i], 5.0f / 65535.0f) << i;
  }
}

TEST(MakeRandomNetTest, OutputsAreNeitherConstantNorSaturated) {
  struct Case {
    int blocks, filters, se;
  };
  // The tool's default shape, with and without SE, and a deeper tower.
  for (const Case c : {Case{2, 16, 0}, Case{2, 16, 4}, Case{6, 32, 8}}) {
    RandomNetShape shape;
    shape.blocks = c.blocks;
    shape.filters = c.filters;
    shape.se_channels = c.se;
    const int se = c.se;
    const DecodedWeights net(MakeRandomNet(shape).weights());
    std::vector<float> values;
    std::vector<std::vector<float>> policies;
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      const Evaluation eval = Evaluate(net, RandomInput(seed));
      // tanh reaches 0.99 at an argument of about 2.65, so this bounds the value head before its
      // squashing.
      EXPECT_LT(std::abs(eval.value), 0.99f) << "se " << se;
      const float top =
          *std::max_element(eval.policy.begin(), eval.policy.end());
      EXPECT_LT(top, 0.5f) << "policy collapses on one move";
      // A uniform policy would give each move 1/1858, about 0.00054; the best move must have more
      // than three times that.
      EXPECT_GT(top, 3.0f / kPolicySize) << "policy is flat";
      values.push_back(eval.value);
      policies.push_back(eval.policy);
    }
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    EXPECT_GT(*high - *low, 0.01f) << "value ignores the input, se " << se;
    EXPECT_NE(policies[0], policies[1]);
  }
}

// --- The tool itself -------------------------------------------------------

const std::string kMakenet = TORVEX_BINARY_DIR "/torvex-makenet";

// Returns the tool's exit code, or -1 if the status reports no normal exit, which matches neither
// 0 nor 1 in the tests. The arguments pass through a shell, which splits them at spaces.
int RunMakenet(const std::string& arguments) {
  const int status =
      std::system((kMakenet + " " + arguments + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class MakenetToolTest : public ::testing::Test {
 protected:
  // A skip issued in SetUp also keeps the test body from running.
  void SetUp() override {
    if (!std::filesystem::exists(kMakenet)) {
      GTEST_SKIP() << kMakenet << " is not built";
    }
  }
  TempDir dir_;
};

TEST_F(MakenetToolTest, WritesFilesThatLoadCompressedOrNot) {
  const std::string packed = dir_.Join("net.pb.gz");
  const std::string plain = dir_.Join("net.pb");
  ASSERT_EQ(RunMakenet("--out=" + packed +
                       " --blocks=1 --filters=4 --se=2 "
                       "--policy-channels=2 --value-channels=3 "
                       "--value-hidden=5 --seed=9 --min-version=0.19.0"),
            0);
  ASSERT_EQ(RunMakenet("--out=" + plain +
                       " --no-gzip --blocks=1 --filters=4 "
                       "--se=2 --policy-channels=2 --value-channels=3 "
                       "--value-hidden=5 --seed=9 --min-version=0.19.0"),
            0);
  // The explicit length is needed because the literal contains zero bytes; without it the string
  // would end after three.
  EXPECT_EQ(ReadBytes(plain).substr(0, 5),
            std::string("\x0d\xc0\x01\x00\x00", 5));
  const pbtorvex::Net net = ReadWeightsFile(packed);
  EXPECT_EQ(Serialized(ReadWeightsFile(plain)), Serialized(net));
  // 19 differs from the default of 20 checked in the next test, so this shows that the flag took
  // effect.
  EXPECT_EQ(net.min_version().minor(), 19u);
  const DecodedWeights decoded(net.weights());
  EXPECT_EQ(decoded.residual.size(), 1u);
  EXPECT_EQ(decoded.input.biases.size(), 4u);
  EXPECT_EQ(decoded.residual[0].se.b1.size(), 2u);
  EXPECT_EQ(decoded.policy.biases.size(), 2u);
  EXPECT_EQ(decoded.value.biases.size(), 3u);
  EXPECT_EQ(decoded.ip1_val_b.size(), 5u);
}

TEST_F(MakenetToolTest, DefaultsMakeADiscoverableNetwork) {
  const std::string path = dir_.Join("default.pb.gz");
  ASSERT_EQ(RunMakenet("--out=" + path), 0);
  EXPECT_GE(std::filesystem::file_size(path), kMinWeightsFileSize);
  EXPECT_EQ(FindWeightsFileIn(dir_.path()), path);
  EXPECT_EQ(ReadWeightsFile(path).min_version().minor(), 20u);
}

TEST_F(MakenetToolTest, BadArgumentsFailWithoutWritingAFile) {
  const std::string path = dir_.Join("bad.pb.gz");
  // The output path is valid and shared by all cases, so each failure has to come from the extra
  // argument, and a file left by one case would also fail the later ones.
  for (const std::string arguments :
       {"--min-version=0.20.3", "--min-version=1.2", "--filters=0",
        "--blocks=x", "--blocks=", "--seed=-1", "--unknown=1", "stray",
        "--policy-channels=100000"}) {
    EXPECT_EQ(RunMakenet("--out=" + path + " " + arguments), 1) << arguments;
    EXPECT_FALSE(std::filesystem::exists(path)) << arguments;
  }
  EXPECT_EQ(RunMakenet("--blocks=1"), 1) << "no --out";
  // The parent directories are never created, so opening the output must fail; any nonzero result
  // is accepted here, not just 1.
  EXPECT_NE(RunMakenet("--out=" + dir_.Join("missing/dir/net.pb.gz")), 0);
}

}  // namespace
}  // namespace torvex
