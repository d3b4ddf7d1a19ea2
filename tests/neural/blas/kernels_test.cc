// The CPU kernels against straight loops over the same data.
#include "neural/blas/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "neural/blas/packed_product.h"
#include "neural/blas/winograd.h"

namespace torvex::blas_backend {
namespace {

std::vector<float> RandomVector(size_t count, std::mt19937* random,
                                float low = -1, float high = 1) {
  std::uniform_real_distribution<float> uniform(low, high);
  std::vector<float> values(count);
  for (float& v : values) v = uniform(*random);
  return values;
}

// Direct 3 × 3 cross-correlation with zero padding, bias, skip and ReLU, on
// [position][square][channel] boards.
std::vector<float> DirectConvolution(const std::vector<float>& input,
                                     const std::vector<float>& weights,
                                     const std::vector<float>& biases,
                                     const std::vector<float>& skip,
                                     int positions, int inputs, int outputs) {
  std::vector<float> output(static_cast<size_t>(positions) * outputs * 64);
  for (int n = 0; n < positions; ++n) {
    for (int o = 0; o < outputs; ++o) {
      for (int row = 0; row < 8; ++row) {
        for (int col = 0; col < 8; ++col) {
          double sum = biases[o];
          for (int i = 0; i < inputs; ++i) {
            for (int ky = 0; ky < 3; ++ky) {
              for (int kx = 0; kx < 3; ++kx) {
                const int r = row + ky - 1, c = col + kx - 1;
                if (r < 0 || r > 7 || c < 0 || c > 7) continue;
                sum += double{weights[((o * inputs + i) * 3 + ky) * 3 + kx]} *
                       input[(n * 64 + r * 8 + c) * inputs + i];
              }
            }
          }
          const size_t at =
              (static_cast<size_t>(n) * 64 + row * 8 + col) * outputs + o;
          output[at] = static_cast<float>(std::max(0.0, sum + skip[at]));
        }
      }
    }
  }
  return output;
}

// Every kernel family; those this processor lacks skip, saying so.
class KernelFamilyTest : public ::testing::TestWithParam<KernelIsa> {
 protected:
  void SetUp() override {
    if (!KernelIsaSupported(GetParam())) {
      GTEST_SKIP() << "this processor cannot run the "
                   << KernelIsaName(GetParam()) << " kernels";
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Families, KernelFamilyTest,
                         ::testing::Values(KernelIsa::kAvx512, KernelIsa::kAvx2,
                                           KernelIsa::kGeneric),
                         [](const auto& info) {
                           return std::string(KernelIsaName(info.param));
                         });

// The packed product against a plain loop: rows that fill several register
// tiles and leave a remainder, column counts that end in a partial panel and
// span more than one group of panels, row strides wider than the rows (the
// gaps must stay untouched), with and without bias and ReLU.
TEST_P(KernelFamilyTest, PackedProductEqualsPlainLoop) {
  struct Case {
    int m, k, n, lda, ldc;
    bool bias, relu;
  };
  const Case cases[] = {
      {1, 7, 5, 7, 5, false, false},    {4, 64, 64, 64, 64, true, false},
      {13, 33, 70, 40, 75, true, true}, {6, 112, 83, 112, 90, false, true},
      {20, 16, 16, 16, 16, true, true}, {2, 1, 130, 3, 131, true, false},
  };
  std::mt19937 random(8);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "m " << c.m << " k " << c.k << " n " << c.n);
    const auto a = RandomVector(static_cast<size_t>(c.m) * c.lda, &random);
    // B as a file's [output][input] layer: packed transposed.
    const auto w = RandomVector(static_cast<size_t>(c.n) * c.k, &random);
    const auto bias = RandomVector(c.n, &random);
    const PackedMatrix packed = PackMatrix(w.data(), c.k, c.n, 1, c.k);
    constexpr float kUntouched = 123.0f;
    std::vector<float> out(static_cast<size_t>(c.m) * c.ldc, kUntouched);
    MultiplyPacked(GetParam(), a.data(), c.m, c.lda, packed,
                   c.bias ? bias.data() : nullptr, c.relu, out.data(), c.ldc);
    for (int r = 0; r < c.m; ++r) {
      for (int j = 0; j < c.ldc; ++j) {
        const float got = out[static_cast<size_t>(r) * c.ldc + j];
        if (j >= c.n) {
          ASSERT_EQ(got, kUntouched) << "gap written at " << r << "," << j;
          continue;
        }
        double sum = c.bias ? bias[j] : 0.0;
        for (int i = 0; i < c.k; ++i) {
          sum += double{a[static_cast<size_t>(r) * c.lda + i]} *
                 w[static_cast<size_t>(j) * c.k + i];
        }
        if (c.relu) sum = std::max(sum, 0.0);
        ASSERT_NEAR(got, sum, 1e-4) << "at " << r << "," << j;
      }
    }
  }
}

// Filter transform, input transform, the 36 products (as plain loops) and
// the output transform together equal direct convolution. Channel counts of
// 29 and 27 cover the sixteen- and eight-channel vector steps and the
// remainders; the transforms run in two position ranges, as a caller cutting
// a batch would.
TEST_P(KernelFamilyTest, WinogradTransformsTogetherEqualDirectConvolution) {
  const KernelIsa isa = GetParam();
  constexpr int kPositions = 3, kInputs = 29, kOutputs = 27;
  constexpr int kTiles = kPositions * kTilesPerBoard;
  std::mt19937 random(3);
  const auto input = RandomVector(kPositions * kInputs * 64, &random);
  const auto weights = RandomVector(kOutputs * kInputs * 9, &random);
  const auto biases = RandomVector(kOutputs, &random);
  const auto skip = RandomVector(kPositions * kOutputs * 64, &random);

  const std::vector<float> u =
      WinogradFilterTransform(weights, kOutputs, kInputs);
  const size_t v_stride = WinogradElementStride(kPositions, kInputs);
  const size_t m_stride = WinogradElementStride(kPositions, kOutputs);
  std::vector<float> v(kWinogradElements * v_stride);
  WinogradInputTransform(isa, input.data(), kPositions, kInputs, 0, 2,
                         v.data());
  WinogradInputTransform(isa, input.data(), kPositions, kInputs, 2, kPositions,
                         v.data());
  std::vector<float> m(kWinogradElements * m_stride, 0.0f);
  for (int e = 0; e < kWinogradElements; ++e) {
    for (int t = 0; t < kTiles; ++t) {
      for (int o = 0; o < kOutputs; ++o) {
        double sum = 0;
        for (int i = 0; i < kInputs; ++i) {
          sum += double{v[e * v_stride + t * kInputs + i]} *
                 u[(e * kInputs + i) * kOutputs + o];
        }
        m[e * m_stride + t * kOutputs + o] = static_cast<float>(sum);
      }
    }
  }
  std::vector<float> output = skip;  // The skip is read in place.
  WinogradOutputTransform(isa, m.data(), kPositions, kOutputs, 0, 1,
                          biases.data(), output.data(), true, output.data());
  WinogradOutputTransform(isa, m.data(), kPositions, kOutputs, 1, kPositions,
                          biases.data(), output.data(), true, output.data());

  const std::vector<float> expected = DirectConvolution(
      input, weights, biases, skip, kPositions, kInputs, kOutputs);
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_NEAR(output[i], expected[i], 1e-4) << "element " << i;
  }
}

// Direct convolution as the backend runs it for few positions: blocks of
// rows (crossing from one board to the next, and cut inside a register
// tile) and of panels, computed one after the other as the tasks of a split
// layer would, each adding bias and skip with the skip read in place from
// the output. 21 inputs and 40 outputs leave partial panels and vectors.
TEST_P(KernelFamilyTest, ConvolvedBlocksEqualDirectConvolution) {
  constexpr int kPositions = 2, kInputs = 21, kOutputs = 40;
  constexpr int kRows = kPositions * 64;
  std::mt19937 random(5);
  const auto input = RandomVector(kPositions * kInputs * 64, &random);
  const auto weights = RandomVector(kOutputs * kInputs * 9, &random);
  const auto biases = RandomVector(kOutputs, &random);
  const auto skip = RandomVector(kRows * kOutputs, &random);

  const std::vector<float> matrix =
      DirectFilterMatrix(weights, kOutputs, kInputs);
  const PackedMatrix packed =
      PackMatrix(matrix.data(), 9 * kInputs, kOutputs, kOutputs, 1);
  std::vector<float> output = skip;
  ProductEpilogue epilogue;
  epilogue.bias = biases.data();
  epilogue.skip = output.data();
  epilogue.relu = true;
  const int panels = PanelCount(kOutputs);
  ASSERT_EQ(panels, 3);
  for (const auto& [row_begin, row_end] :
       {std::pair{0, 7}, {7, 61}, {61, 70}, {70, kRows}}) {
    for (const auto& [panel_begin, panel_end] :
         {std::pair{0, 1}, {1, panels}}) {
      ConvolvePackedBlock(GetParam(), input.data(), kInputs, packed,
                          {row_begin, row_end, panel_begin, panel_end},
                          epilogue, output.data());
    }
  }

  const std::vector<float> expected = DirectConvolution(
      input, weights, biases, skip, kPositions, kInputs, kOutputs);
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_NEAR(output[i], expected[i], 1e-4) << "element " << i;
  }
}

// A block of a product writes exactly its rows and panels: the epilogue's
// skip and bias are added there and nowhere else, also when the skip is the
// output itself.
TEST_P(KernelFamilyTest, ProductBlockWritesOnlyItsBlock) {
  constexpr int kM = 17, kK = 30, kN = 70, kLdc = 72;
  std::mt19937 random(12);
  const auto a = RandomVector(kM * kK, &random);
  const auto w = RandomVector(kN * kK, &random);
  const auto bias = RandomVector(kN, &random);
  const PackedMatrix packed = PackMatrix(w.data(), kK, kN, 1, kK);
  const ProductBlock block{5, 16, 1, 5};  // Columns 16 to 69.
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "skip is the output" : "separate skip");
    const auto skip = RandomVector(kM * kLdc, &random);
    std::vector<float> out = in_place ? skip : std::vector<float>(kM * kLdc, 7);
    const std::vector<float> before = out;
    ProductEpilogue epilogue;
    epilogue.bias = bias.data();
    epilogue.skip = in_place ? out.data() : skip.data();
    MultiplyPackedBlock(GetParam(), a.data(), kK, packed, block, epilogue,
                        out.data(), kLdc);
    for (int r = 0; r < kM; ++r) {
      for (int j = 0; j < kLdc; ++j) {
        const float got = out[r * kLdc + j];
        if (r < block.row_begin || r >= block.row_end || j < 16 || j >= kN) {
          ASSERT_EQ(got, before[r * kLdc + j]) << r << "," << j;
          continue;
        }
        double sum = double{bias[j]} + skip[r * kLdc + j];
        for (int i = 0; i < kK; ++i)
          sum += double{a[r * kK + i]} * w[j * kK + i];
        ASSERT_NEAR(got, sum, 1e-4) << r << "," << j;
      }
    }
  }
}

TEST_P(KernelFamilyTest, WinogradOutputWithoutEpilogueKeepsNegativeValues) {
  // A single product element ξ = 0 maps to a known pattern: with only
  // m[0] = 1 in every tile, Y = A^T e0 e0^T A has ones in the top-left
  // corner of each tile and zeros elsewhere.
  constexpr int kTiles = kTilesPerBoard;
  std::vector<float> m(kWinogradElements * WinogradElementStride(1, 1), 0.0f);
  for (int t = 0; t < kTiles; ++t) m[t] = -2.0f;
  std::vector<float> output(64, 7.0f);
  WinogradOutputTransform(GetParam(), m.data(), 1, 1, 0, 1, nullptr, nullptr,
                          false, output.data());
  for (int s = 0; s < 64; ++s) {
    const bool corner = (s / 8) % 4 == 0 && (s % 8) % 4 == 0;
    EXPECT_FLOAT_EQ(output[s], corner ? -2.0f : 0.0f) << "square " << s;
  }
}

TEST_P(KernelFamilyTest, ExpandPlanesPutsTheValueOnMaskedSquares) {
  const uint64_t masks[] = {
      0, ~uint64_t{0}, 0x8000000000000001ull, 1ull << 9, 0, 0};
  const float values[] = {5.0f, 37.0f, 0.25f, 2.0f, 1.0f, 1.0f};
  std::vector<float> output(2 * 64 * 3, -1.0f);
  ExpandPlanes(GetParam(), masks, values, 2, 3, output.data());
  for (int s = 0; s < 64; ++s) {
    EXPECT_EQ(output[s * 3 + 0], 0.0f);
    EXPECT_EQ(output[s * 3 + 1], 37.0f);
    EXPECT_EQ(output[s * 3 + 2], s == 0 || s == 63 ? 0.25f : 0.0f) << s;
    EXPECT_EQ(output[192 + s * 3 + 0], s == 9 ? 2.0f : 0.0f) << s;
    EXPECT_EQ(output[192 + s * 3 + 1], 0.0f);
  }
}

// The engine's 112 planes: vector steps and a remainder, random masks.
TEST_P(KernelFamilyTest, ExpandPlanesOfManyPlanesMatchesLoop) {
  constexpr int kPositions = 2, kPlanes = 112;
  std::mt19937_64 random(3);
  std::vector<uint64_t> masks(kPositions * kPlanes);
  for (uint64_t& m : masks) m = random();
  std::vector<float> values(masks.size());
  for (size_t i = 0; i < values.size(); ++i) values[i] = 1.0f + i;
  std::vector<float> output(kPositions * 64 * kPlanes, -1.0f);
  ExpandPlanes(GetParam(), masks.data(), values.data(), kPositions, kPlanes,
               output.data());
  for (int n = 0; n < kPositions; ++n) {
    for (int s = 0; s < 64; ++s) {
      for (int p = 0; p < kPlanes; ++p) {
        const size_t plane = n * kPlanes + p;
        ASSERT_EQ(output[(n * 64 + s) * kPlanes + p],
                  (masks[plane] >> s) & 1 ? values[plane] : 0.0f)
            << n << " " << s << " " << p;
      }
    }
  }
}

TEST(KernelsTest, SquareMajorColumnsMovesEveryWeight) {
  // Two outputs reading 3 channels × 64 squares.
  std::vector<float> weights(2 * 3 * 64);
  for (size_t i = 0; i < weights.size(); ++i)
    weights[i] = static_cast<float>(i);
  const std::vector<float> reordered = SquareMajorColumns(weights, 2, 3);
  for (int o = 0; o < 2; ++o) {
    for (int c = 0; c < 3; ++c) {
      for (int s = 0; s < 64; ++s) {
        EXPECT_EQ(reordered[o * 192 + s * 3 + c],
                  weights[o * 192 + c * 64 + s]);
      }
    }
  }
}

TEST(KernelsTest, AddBiasSkipReluMatchesLoop) {
  std::mt19937 random(1);
  const auto data = RandomVector(2 * 3 * 64, &random);
  const auto biases = RandomVector(3, &random);
  const auto skip = RandomVector(2 * 3 * 64, &random);
  for (bool relu : {false, true}) {
    std::vector<float> out = data;
    AddBiasSkipRelu(out.data(), 2 * 64, 3, biases.data(), skip.data(), relu);
    for (size_t i = 0; i < out.size(); ++i) {
      float want = data[i] + biases[i % 3] + skip[i];
      if (relu) want = std::max(want, 0.0f);
      EXPECT_FLOAT_EQ(out[i], want) << i;
    }
  }
}

TEST(KernelsTest, AddBiasActivationAppliesReluBeforeTanh) {
  std::vector<float> data = {-3.0f, 0.5f, 2.0f, -0.1f};
  const float biases[] = {1.0f, -1.0f};
  AddBiasActivation(data.data(), 2, 2, biases, true, true);
  EXPECT_FLOAT_EQ(data[0], 0.0f);  // ReLU(-2) = 0, tanh(0) = 0.
  EXPECT_FLOAT_EQ(data[1], 0.0f);  // ReLU(-0.5).
  EXPECT_FLOAT_EQ(data[2], std::tanh(3.0f));
  EXPECT_FLOAT_EQ(data[3], 0.0f);
  std::vector<float> plain = {-3.0f};
  AddBiasActivation(plain.data(), 1, 1, nullptr, false, true);
  EXPECT_FLOAT_EQ(plain[0], std::tanh(-3.0f));
}

// Channel counts of single values only, of vector steps and a remainder,
// and of the shipped tower.
TEST_P(KernelFamilyTest, SqueezeExcitationMatchesLoop) {
  for (int channels : {3, 40, 64}) {
    SCOPED_TRACE(channels);
    constexpr int kPositions = 2;
    std::mt19937 random(2);
    const auto input = RandomVector(kPositions * channels * 64, &random);
    const auto skip = RandomVector(kPositions * channels * 64, &random);
    const auto gates = RandomVector(kPositions * 2 * channels, &random, -3, 3);
    const auto biases = RandomVector(channels, &random);

    std::vector<float> pooled(kPositions * channels);
    GlobalAveragePool(GetParam(), input.data(), kPositions, channels,
                      biases.data(), pooled.data());
    for (int n = 0; n < kPositions; ++n) {
      for (int c = 0; c < channels; ++c) {
        double sum = 0;
        for (int s = 0; s < 64; ++s) sum += input[(n * 64 + s) * channels + c];
        EXPECT_NEAR(pooled[n * channels + c], sum / 64 + biases[c], 1e-6);
      }
    }

    std::vector<float> output(input.size());
    std::vector<float> scratch = gates;
    SqueezeExcitationScale(GetParam(), input.data(), skip.data(),
                           scratch.data(), biases.data(), kPositions, channels,
                           output.data());
    for (size_t i = 0; i < output.size(); ++i) {
      const int n = i / (channels * 64), c = i % channels;
      const double scale = 1 / (1 + std::exp(-gates[n * 2 * channels + c]));
      const double want =
          std::max(0.0, scale * (input[i] + biases[c]) +
                            gates[n * 2 * channels + channels + c] + skip[i]);
      ASSERT_NEAR(output[i], want, 1e-5) << i;
    }
  }
}

TEST_P(KernelFamilyTest, SoftmaxSumsToOneAndSurvivesLargeLogits) {
  std::vector<float> logits = {1000.0f, 999.0f, -1000.0f, 0.0f,
                               1.0f,    2.0f,   3.0f,     4.0f};
  std::vector<float> out(8);
  Softmax(GetParam(), logits.data(), 2, 4, out.data());
  const double e1 = std::exp(-1.0);
  EXPECT_NEAR(out[0], 1 / (1 + e1), 1e-6);
  EXPECT_NEAR(out[1], e1 / (1 + e1), 1e-6);
  EXPECT_EQ(out[2], 0.0f);
  double sum = 0;
  for (int i = 4; i < 8; ++i) sum += out[i];
  EXPECT_NEAR(sum, 1.0, 1e-6);
  EXPECT_NEAR(out[7] / out[6], std::exp(1.0), 1e-5);
}

// Against exp in double over the range that matters, in place, on a row
// whose length is no multiple of the vector width (the policy's 1858).
TEST_P(KernelFamilyTest, SoftmaxMatchesExpAcrossTheRange) {
  constexpr int kColumns = 1858;
  std::vector<float> logits(kColumns);
  logits[0] = 3.0f;  // The maximum.
  for (int c = 1; c < kColumns; ++c) {
    logits[c] = 3.0f - 87.0f * c / kColumns;
  }
  double sum = 0;
  for (float x : logits) sum += std::exp(double{x} - 3.0);
  std::vector<float> out = logits;
  Softmax(GetParam(), out.data(), 1, kColumns, out.data());
  for (int c = 0; c < kColumns; ++c) {
    const double want = std::exp(double{logits[c]} - 3.0) / sum;
    ASSERT_NEAR(out[c], want, 1e-6 * want) << c;
  }
}

TEST_P(KernelFamilyTest, SoftmaxKeepsNaN) {
  std::vector<float> logits = {0.5f, std::numeric_limits<float>::quiet_NaN(),
                               -1.0f};
  std::vector<float> out(3);
  Softmax(GetParam(), logits.data(), 1, 3, out.data());
  for (float v : out) EXPECT_TRUE(std::isnan(v));
}

}  // namespace
}  // namespace torvex::blas_backend
