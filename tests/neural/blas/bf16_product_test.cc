// The bfloat16 products against straight loops over the same rounded
// operands, and the rounding itself against a table of exact cases.
#include "neural/blas/bf16_product.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "neural/blas/packed_product.h"
#include "neural/blas/winograd.h"
#include "neural/network_graph.h"
#include "neural/weights_writer.h"

namespace torvex::blas_backend {
namespace {

float FromBits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

class Bf16KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Bf16Supported()) {
      GTEST_SKIP() << "this processor lacks AVX-512 BF16; the bf16 kernels "
                      "cannot run here";
    }
  }
};

// Round to nearest, ties to even, on the upper 16 bits; NaN stays NaN,
// denormals become zero as in the conversion instruction.
TEST(Bf16RoundingTest, RoundsToNearestWithTiesToEven) {
  const struct {
    uint32_t input;
    uint16_t expected;
  } cases[] = {
      {0x3F800000u, 0x3F80},  // 1
      {0x3F808000u, 0x3F80},  // 1 + 2^-8: tie, even stays
      {0x3F818000u, 0x3F82},  // 1 + 3 × 2^-8: tie, odd goes up
      {0x3F808001u, 0x3F81},  // just above the tie
      {0x3F807FFFu, 0x3F80},  // just below the tie
      {0xBF818000u, 0xBF82},  // negative tie
      {0x7F7FFFFFu, 0x7F80},  // largest float rounds to infinity
      {0x7F800000u, 0x7F80},  // infinity
      {0xFF800000u, 0xFF80},  // -infinity
      {0x00000001u, 0x0000},  // denormal
      {0x80400000u, 0x8000},  // negative denormal
      {0x00000000u, 0x0000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoundToBf16(FromBits(c.input)), c.expected)
        << std::hex << c.input;
  }
  const uint16_t nan = RoundToBf16(std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(std::isnan(Bf16ToFloat(nan)));
  // A signalling NaN whose payload lies in the dropped bits stays a NaN.
  EXPECT_TRUE(std::isnan(Bf16ToFloat(RoundToBf16(FromBits(0x7F800001u)))));
  EXPECT_EQ(Bf16ToFloat(0x3F82), 1.015625f);
}

// The vector conversion of activations rounds exactly as RoundToBf16, for
// row lengths below, at and above one vector of 32 and odd ones (which get
// a zero pad), from rows with a stride wider than the row.
TEST_F(Bf16KernelTest, RowConversionMatchesScalarRounding) {
  std::mt19937 random(3);
  std::uniform_real_distribution<float> uniform(-40, 40);
  for (int k : {1, 2, 15, 31, 32, 33, 64, 71}) {
    SCOPED_TRACE(k);
    constexpr int kRows = 3;
    const int lda = k + 5;
    std::vector<float> a(static_cast<size_t>(kRows) * lda);
    for (float& v : a) v = uniform(random);
    // Ties and an infinity among the values.
    a[0] = FromBits(0x3F818000u);
    if (k > 1) a[1] = FromBits(0x3F808000u);
    if (k > 2) a[2] = -std::numeric_limits<float>::infinity();
    const int row = (k + 1) / 2 * 2;
    std::vector<uint16_t> out(static_cast<size_t>(kRows) * row + 1, 0xABCD);
    ConvertRowsToBf16(a.data(), kRows, lda, k, out.data());
    for (int r = 0; r < kRows; ++r) {
      for (int c = 0; c < row; ++c) {
        const uint16_t want = c < k ? RoundToBf16(a[r * lda + c]) : 0;
        ASSERT_EQ(out[r * row + c], want) << "row " << r << " column " << c;
      }
    }
    EXPECT_EQ(out.back(), 0xABCD) << "wrote past the rows";
  }
}

// The Winograd input transform that writes bfloat16 gives the float32
// transform's values rounded by RoundToBf16, for channel counts that use
// 16-lane and 8-lane vectors and single channels, on a range of positions.
TEST_F(Bf16KernelTest, WinogradTransformRoundsTheFloatTransform) {
  std::mt19937 random(9);
  std::uniform_real_distribution<float> uniform(-3, 3);
  for (int channels : {2, 6, 12, 16, 40}) {
    SCOPED_TRACE(channels);
    constexpr int kPositions = 3;
    std::vector<float> input(static_cast<size_t>(kPositions) * 64 * channels);
    for (float& v : input) v = uniform(random);
    const size_t size =
        kWinogradElements * WinogradElementStride(kPositions, channels);
    std::vector<float> fp32(size, 0.0f);
    constexpr uint16_t kUntouched = 0xABCD;
    std::vector<uint16_t> bf16(size, kUntouched);
    WinogradInputTransform(KernelIsa::kAvx512, input.data(), kPositions,
                           channels, 1, kPositions, fp32.data());
    WinogradInputTransformBf16(input.data(), kPositions, channels, 1,
                               kPositions, bf16.data());
    const size_t stride = WinogradElementStride(kPositions, channels);
    const size_t first = static_cast<size_t>(kTilesPerBoard) * channels;
    for (size_t i = 0; i < size; ++i) {
      const size_t in_element = i % stride;
      const bool written = in_element >= first &&
                           in_element < static_cast<size_t>(kPositions) * first;
      ASSERT_EQ(bf16[i], written ? RoundToBf16(fp32[i]) : kUntouched) << i;
    }
  }
}

// The product against a double loop over the bfloat16-rounded operands:
// only the float32 summation order differs. Rows that fill several tiles of
// 6 and leave a remainder, odd k (a padded row pair), columns ending in a
// partial panel and spanning more than one group of four panels, a row
// stride wider than the rows (the gaps stay untouched), bias and ReLU.
TEST_F(Bf16KernelTest, ProductMatchesLoopOverRoundedOperands) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> uniform(-1, 1);
  const struct {
    int m, k, n;
    bool bias, relu;
  } cases[] = {
      {1, 1, 1, false, false},     {5, 7, 16, true, false},
      {6, 64, 17, false, true},    {13, 129, 70, true, true},
      {19, 32, 80, true, false},   {7, 1008, 33, false, false},
      {2, 2048, 130, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.m << "x" << c.k << "x" << c.n);
    std::vector<float> a(static_cast<size_t>(c.m) * (c.k + 3));
    std::vector<float> b(static_cast<size_t>(c.k) * c.n), bias(c.n);
    for (float& v : a) v = uniform(random);
    for (float& v : b) v = uniform(random);
    for (float& v : bias) v = uniform(random);
    PackedMatrix packed = PackMatrix(b.data(), c.k, c.n, c.n, 1);
    ConvertToBf16(&packed);
    ASSERT_TRUE(packed.is_bf16());
    EXPECT_TRUE(packed.panels.empty());
    const int lda = c.k + 3, ldc = c.n + 2;
    constexpr float kUntouched = 12345.0f;
    std::vector<float> out(static_cast<size_t>(c.m) * ldc, kUntouched);
    // MultiplyPacked dispatches on the matrix, whatever the family says.
    MultiplyPacked(KernelIsa::kAvx2, a.data(), c.m, lda, packed,
                   c.bias ? bias.data() : nullptr, c.relu, out.data(), ldc);
    if (c.k % 2 == 0) {
      // Rows already in bfloat16 (at an even stride) give the same results.
      const int stride = c.k + 4;
      std::vector<uint16_t> rows(static_cast<size_t>(c.m) * stride, 0xFFFF);
      for (int r = 0; r < c.m; ++r) {
        for (int i = 0; i < c.k; ++i) {
          rows[r * stride + i] = RoundToBf16(a[r * lda + i]);
        }
      }
      std::vector<float> again(out.size(), kUntouched);
      MultiplyBf16Rows(rows.data(), c.m, stride, packed,
                       c.bias ? bias.data() : nullptr, c.relu, again.data(),
                       ldc);
      ASSERT_EQ(again, out);
    }
    for (int r = 0; r < c.m; ++r) {
      for (int j = 0; j < ldc; ++j) {
        const float got = out[static_cast<size_t>(r) * ldc + j];
        if (j >= c.n) {
          ASSERT_EQ(got, kUntouched) << r << "," << j;
          continue;
        }
        double sum = 0, magnitude = 0;
        for (int i = 0; i < c.k; ++i) {
          const double term =
              double{Bf16ToFloat(RoundToBf16(a[r * lda + i]))} *
              Bf16ToFloat(RoundToBf16(b[static_cast<size_t>(i) * c.n + j]));
          sum += term;
          magnitude += std::abs(term);
        }
        if (c.bias) sum += bias[j];
        if (c.relu) sum = std::max(sum, 0.0);
        ASSERT_NEAR(got, sum, 1e-6 * (magnitude + 1)) << r << "," << j;
      }
    }
  }
}

// The tower and the policy head compute in bfloat16; the SE units and the
// whole value head (its convolution and both fully connected layers) keep
// float32.
TEST(Bf16LayersTest, ValueHeadAndSqueezeExcitationStayFloat32) {
  RandomNetShape shape;
  shape.blocks = 2;
  shape.filters = 8;
  shape.se_channels = 2;
  const NetworkGraph graph =
      BuildNetworkGraph(DecodedWeights(MakeRandomNet(shape).weights()));
  const std::vector<bool> bf16 = Bf16ProductLayers(graph);
  ASSERT_EQ(bf16.size(), graph.layers.size());
  std::vector<bool> value_head(graph.layers.size());
  for (int i = graph.value_output; i != graph.tower_output;
       i = graph.layers[i].input) {
    value_head[i] = true;
  }
  int value_layers = 0, bf16_layers = 0;
  for (size_t i = 0; i < graph.layers.size(); ++i) {
    const LayerKind kind = graph.layers[i].kind;
    const bool has_product =
        kind == LayerKind::kConvolution || kind == LayerKind::kFullyConnected;
    EXPECT_EQ(bf16[i], has_product && !value_head[i]) << "layer " << i;
    value_layers += value_head[i];
    bf16_layers += bf16[i];
  }
  EXPECT_EQ(value_layers, 3);  // 1 × 1 convolution, two fully connected.
  // Input, 2 × 2 tower convolutions, policy convolution and FC.
  EXPECT_EQ(bf16_layers, 7);
  EXPECT_TRUE(bf16[graph.layers[graph.policy_output].input]);
}

}  // namespace
}  // namespace torvex::blas_backend
