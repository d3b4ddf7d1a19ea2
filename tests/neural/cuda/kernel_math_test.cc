// The per-element arithmetic of the GPU kernels, run on the host: each
// kernel's thread-to-element mapping is replayed over every thread and
// compared with a plain loop over the same data in its natural layout.
#include "neural/cuda/kernel_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kernel_replay.h"
#include "neural/cuda/cuda_common.h"

namespace torvex::cudnn_backend {
namespace {

constexpr int kPlanes = kPlanesPerPosition;

struct Batch {
  std::vector<uint64_t> masks;
  std::vector<float> values;
};

// Random masks and values for `positions` positions, with the special
// planes the engine uses: empty, full (constant) and plane 109 of position 0
// holding the rule-50 counter 37 on every square.
Batch RandomBatch(int positions, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  Batch batch;
  for (int i = 0; i < positions * kPlanes; ++i) {
    batch.masks.push_back(rng());
    batch.values.push_back(value(rng));
  }
  batch.masks[3] = 0;
  batch.masks[4] = ~uint64_t{0};
  batch.masks[109] = ~uint64_t{0};
  batch.values[109] = 37.0f;
  return batch;
}

// Replays an expansion kernel: every thread writes its one element.
template <typename IndexOf>
std::vector<float> Expand(const Batch& batch, IndexOf index_of) {
  const int n = static_cast<int>(batch.masks.size());
  std::vector<float> out(n * kSquares, -1.0f);
  for (int tid = 0; tid < n * kSquares; ++tid) {
    const PlaneSquare at = index_of(tid);
    out[tid] = ExpandedSquare(batch.masks[at.plane], batch.values[at.plane],
                              at.square);
  }
  return out;
}

float Expected(const Batch& batch, int position, int plane, int square) {
  const int i = position * kPlanes + plane;
  return (batch.masks[i] >> square) & 1 ? batch.values[i] : 0.0f;
}

TEST(ExpandPlanesTest, BothLayoutsPlaceEverySquareOfEveryPlane) {
  const int positions = 3;
  const Batch batch = RandomBatch(positions, 5);
  const std::vector<float> nchw = Expand(batch, ExpandIndexNCHW);
  // The 16-bit kernel stages each position's planes and strides over them.
  const std::vector<float> nhwc = replay::ExpandNhwc(batch.masks, batch.values);
  for (int b = 0; b < positions; ++b) {
    for (int p = 0; p < kPlanes; ++p) {
      for (int s = 0; s < kSquares; ++s) {
        const float want = Expected(batch, b, p, s);
        ASSERT_EQ(nchw[(b * kPlanes + p) * kSquares + s], want)
            << b << " " << p << " " << s;
        ASSERT_EQ(nhwc[(b * kSquares + s) * kPlanes + p], want)
            << b << " " << p << " " << s;
      }
    }
  }
}

TEST(ExpandPlanesTest, EmptyFullAndRule50Planes) {
  const Batch batch = RandomBatch(1, 9);
  const std::vector<float> nchw = Expand(batch, ExpandIndexNCHW);
  const std::vector<float> nhwc = replay::ExpandNhwc(batch.masks, batch.values);
  for (int s = 0; s < kSquares; ++s) {
    EXPECT_EQ(nchw[3 * kSquares + s], 0.0f);
    EXPECT_EQ(nchw[4 * kSquares + s], batch.values[4]);
    EXPECT_EQ(nchw[109 * kSquares + s], 37.0f);
    EXPECT_EQ(nhwc[s * kPlanes + 3], 0.0f);
    EXPECT_EQ(nhwc[s * kPlanes + 4], batch.values[4]);
    EXPECT_EQ(nhwc[s * kPlanes + 109], 37.0f);
  }
}

TEST(ExpandPlanesTest, SquareIsTheMaskBit) {
  // Square 0 is bit 0 (a1), square 63 bit 63 (h8).
  EXPECT_EQ(ExpandedSquare(uint64_t{1}, 2.5f, 0), 2.5f);
  EXPECT_EQ(ExpandedSquare(uint64_t{1}, 2.5f, 1), 0.0f);
  EXPECT_EQ(ExpandedSquare(uint64_t{1} << 63, 2.5f, 63), 2.5f);
  EXPECT_EQ(ExpandedSquare(uint64_t{1} << 63, 2.5f, 62), 0.0f);
}

TEST(NchwToNhwcTest, ReordersAndPadsWithZeros) {
  struct Case {
    int Nin, Cin, Nout, Cout, H, W;
  };
  const Case cases[] = {
      {2, 3, 2, 3, 8, 8},  // Plain reorder.
      {2, 3, 2, 5, 8, 8},  // Extra output channels.
      {1, 4, 3, 4, 2, 3},  // Extra output images, non-square.
      {4, 2, 4, 2, 3, 3},  // A 3 x 3 filter bank (N = outputs).
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.Nin << "x" << c.Cin << " -> " << c.Nout << "x" << c.Cout);
    std::vector<float> input(c.Nin * c.Cin * c.H * c.W);
    for (size_t i = 0; i < input.size(); ++i) input[i] = 1.0f + i;
    const int total = c.Nout * c.Cout * c.H * c.W;
    std::vector<float> output(total);
    for (int tid = 0; tid < total; ++tid) {
      const int source = NchwSourceIndex(tid, c.Nin, c.Cin, c.Cout, c.H, c.W);
      output[tid] = source < 0 ? 0.0f : input[source];
    }
    for (int n = 0; n < c.Nout; ++n) {
      for (int h = 0; h < c.H; ++h) {
        for (int w = 0; w < c.W; ++w) {
          for (int ch = 0; ch < c.Cout; ++ch) {
            const float want =
                n < c.Nin && ch < c.Cin
                    ? input[((n * c.Cin + ch) * c.H + h) * c.W + w]
                    : 0.0f;
            ASSERT_EQ(output[((n * c.H + h) * c.W + w) * c.Cout + ch], want);
          }
        }
      }
    }
  }
}

TEST(AddBiasTest, EachChannelGetsItsBias) {
  const int N = 2, C = 3, H = 2, W = 2;
  for (int i = 0; i < N * C * H * W; ++i) {
    EXPECT_EQ(ChannelOfNCHW(i, C, H, W), (i / 4) % 3) << i;
  }
}

TEST(AddVectorsTest, ActivationsApplyInOrderReluTanhSigmoid) {
  struct Case {
    float a, b;
    bool relu, tanh, sigmoid;
    float want;
  };
  const Case cases[] = {
      {1.0f, 2.0f, false, false, false, 3.0f},
      {-4.0f, 1.0f, true, false, false, 0.0f},
      {-4.0f, 1.0f, false, true, false, std::tanh(-3.0f)},
      // ReLU first: a negative sum gives tanh(0) = 0.
      {-4.0f, 1.0f, true, true, false, 0.0f},
      {0.5f, 0.25f, true, true, false, std::tanh(0.75f)},
      {0.5f, 0.0f, false, false, true, 1.0f / (1.0f + std::exp(-0.5f))},
      // ReLU, then tanh, then sigmoid.
      {-1.0f, 0.0f, true, true, true, 0.5f},
      {2.0f, 0.0f, false, true, true,
       1.0f / (1.0f + std::exp(-std::tanh(2.0f)))},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(AddVectorsValue(c.a, c.b, c.relu, c.tanh, c.sigmoid),
                    c.want)
        << c.a << " + " << c.b << " relu " << c.relu << " tanh " << c.tanh
        << " sigmoid " << c.sigmoid;
  }
}

// Replays globalAvgPool over `planes` planes: every warp's 32 lanes form
// their sums, then the shuffle-down reduction (a lane past the end of the
// warp keeps its own value, as the hardware does) leaves the total in lane 0.
std::vector<float> Pool(const std::vector<float>& input, const float* bias,
                        int planes, int C) {
  std::vector<float> output(planes, -100.0f);
  const int input_size = static_cast<int>(input.size());
  for (int w = 0; w < planes; ++w) {
    float lanes[kWarpSize];
    for (int l = 0; l < kWarpSize; ++l) {
      lanes[l] = PoolLaneSum(input.data(), w, l, input_size);
    }
    for (int offset = 1; offset < kWarpSize; offset *= 2) {
      float next[kWarpSize];
      for (int l = 0; l < kWarpSize; ++l) {
        next[l] =
            lanes[l] + (l + offset < kWarpSize ? lanes[l + offset] : lanes[l]);
      }
      std::copy(next, next + kWarpSize, lanes);
    }
    output[w] = PoolFinish(lanes[0], bias ? bias[w % C] : 0.0f);
  }
  return output;
}

TEST(GlobalAvgPoolTest, MeanOfEachPlanePlusItsChannelBias) {
  const int N = 2, C = 3;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> input(N * C * kSquares);
  for (float& v : input) v = value(rng);
  const float bias[C] = {0.5f, -1.0f, 2.0f};
  for (const float* b :
       {static_cast<const float*>(bias), static_cast<const float*>(nullptr)}) {
    const std::vector<float> pooled = Pool(input, b, N * C, C);
    for (int n = 0; n < N; ++n) {
      for (int c = 0; c < C; ++c) {
        double sum = 0;
        for (int s = 0; s < kSquares; ++s) {
          sum += input[(n * C + c) * kSquares + s];
        }
        const double want = sum / kSquares + (b ? b[c] : 0.0f);
        EXPECT_NEAR(pooled[n * C + c], want, 1e-5) << n << " " << c;
      }
    }
  }
}

TEST(GlobalAvgPoolTest, ValuesPastTheInputAreNotRead) {
  // A lane whose elements lie past the input adds nothing: with the input
  // cut after 40 values the plane's sum counts those 40 only.
  std::vector<float> input(40, 1.0f);
  float lanes = 0;
  for (int l = 0; l < kWarpSize; ++l) {
    lanes += PoolLaneSum(input.data(), 0, l, 40);
  }
  EXPECT_EQ(lanes, 40.0f);
  EXPECT_FLOAT_EQ(PoolFinish(64.0f, 0.25f), 1.25f);
}

TEST(GlobalScaleTest, GatesScalesShiftsAddsTheSkipAndRectifies) {
  struct Case {
    float x, bias, scale, shift, skip;
  };
  const Case cases[] = {{1.0f, 0.5f, 0.0f, 0.25f, -0.5f},
                        {-2.0f, 0.0f, 3.0f, -1.0f, 0.5f},
                        {0.3f, -0.1f, -2.0f, 0.0f, 1.0f},
                        {-5.0f, 0.0f, 5.0f, 0.0f, 0.0f}};
  for (const Case& c : cases) {
    const float gate = 1.0f / (1.0f + std::exp(-c.scale));
    const float want = std::max(0.0f, gate * (c.x + c.bias) + c.shift + c.skip);
    EXPECT_FLOAT_EQ(SeScaleValue(c.x, c.bias, c.scale, c.shift, c.skip), want);
  }
}

// One residual block's SE unit on random data, in file order.
struct SeCase {
  int N = 2, C = 8, S = 4;
  std::vector<float> input;  // The convolution output without its bias.
  std::vector<float> skip;
  std::vector<float> w1, b1, w2, b2, prev;  // File order: w1 S x C, w2 2C x S.
};

SeCase RandomSe(uint32_t seed, int C = 8, int S = 4) {
  SeCase se;
  se.C = C;
  se.S = S;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  auto fill = [&](std::vector<float>* v, size_t n) {
    v->resize(n);
    for (float& x : *v) x = value(rng);
  };
  fill(&se.input, se.N * se.C * kSquares);
  fill(&se.skip, se.N * se.C * kSquares);
  fill(&se.w1, se.S * se.C);
  fill(&se.b1, se.S);
  fill(&se.w2, 2 * se.C * se.S);
  fill(&se.b2, 2 * se.C);
  fill(&se.prev, se.C);
  return se;
}

// The plain computation in NCHW order, in double precision.
std::vector<float> SeReferenceNchw(const SeCase& se) {
  const int C = se.C, S = se.S;
  std::vector<float> out(se.input.size());
  for (int n = 0; n < se.N; ++n) {
    std::vector<double> pooled(C), hidden(S), gate(2 * C);
    for (int c = 0; c < C; ++c) {
      double sum = 0;
      for (int s = 0; s < kSquares; ++s) {
        sum += se.input[(n * C + c) * kSquares + s];
      }
      pooled[c] = sum / kSquares + se.prev[c];
    }
    for (int k = 0; k < S; ++k) {
      double sum = se.b1[k];
      for (int c = 0; c < C; ++c) sum += se.w1[k * C + c] * pooled[c];
      hidden[k] = std::max(0.0, sum);
    }
    for (int j = 0; j < 2 * C; ++j) {
      double sum = se.b2[j];
      for (int k = 0; k < S; ++k) sum += se.w2[j * S + k] * hidden[k];
      gate[j] = sum;
    }
    for (int c = 0; c < C; ++c) {
      const double g = 1.0 / (1.0 + std::exp(-gate[c]));
      for (int s = 0; s < kSquares; ++s) {
        const int i = (n * C + c) * kSquares + s;
        out[i] = static_cast<float>(std::max(
            0.0, g * (se.input[i] + se.prev[c]) + gate[C + c] + se.skip[i]));
      }
    }
  }
  return out;
}

std::vector<float> ToNhwc(const std::vector<float>& nchw, int N, int C) {
  std::vector<float> nhwc(nchw.size());
  for (int n = 0; n < N; ++n) {
    for (int c = 0; c < C; ++c) {
      for (int s = 0; s < kSquares; ++s) {
        nhwc[(n * kSquares + s) * C + c] = nchw[(n * C + c) * kSquares + s];
      }
    }
  }
  return nhwc;
}

TEST(SeLayerTest, FusedKernelWithUploadedWeightsMatchesThePlainComputation) {
  // Widths with one channel per thread, with several (C above the 256
  // threads of a block, unevenly), and hidden sizes from 1 to C.
  struct Case {
    int C, S;
  };
  const Case cases[] = {{64, 16},  {64, 64}, {96, 96}, {128, 32},
                        {320, 40}, {520, 1}, {8, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.C) + " channels, " + std::to_string(c.S) +
                 " hidden");
    const SeCase se = RandomSe(11 + c.C, c.C, c.S);
    const int C = se.C, S = se.S;
    EXPECT_NO_THROW(CheckSeLayerSizes(C, S));
    // What the 16-bit layer uploads and its kernel reads.
    const std::vector<float> w1 = Transposed(se.w1, S, C);
    const std::vector<float> w2 = Transposed(se.w2, 2 * C, S);
    const std::vector<float> input = ToNhwc(se.input, se.N, C);
    std::vector<float> output = ToNhwc(se.skip, se.N, C);  // Skip in place.
    replay::FusedSe(se.N, C, S, output.data(), output.data(), input.data(),
                    w1.data(), se.b1.data(), w2.data(), se.b2.data(),
                    se.prev.data());
    const std::vector<float> want = ToNhwc(SeReferenceNchw(se), se.N, C);
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_NEAR(output[i], want[i], 1e-4 * (1 + std::abs(want[i]))) << i;
    }
  }
}

TEST(SeLayerTest, FloatStepsMatchThePlainComputation) {
  // The 32-bit layer: pool (with bPrev), GEMM + addVectors with ReLU, GEMM +
  // addVectors, then globalScale with the skip read from the output.
  const SeCase se = RandomSe(12);
  const int N = se.N, C = se.C, S = se.S;
  const std::vector<float> pooled = Pool(se.input, se.prev.data(), N * C, C);
  std::vector<float> hidden(N * S), gate(N * 2 * C);
  for (int n = 0; n < N; ++n) {
    for (int k = 0; k < S; ++k) {
      float sum = 0;
      for (int c = 0; c < C; ++c) sum += se.w1[k * C + c] * pooled[n * C + c];
      hidden[n * S + k] = AddVectorsValue(se.b1[k], sum, true, false, false);
    }
    for (int j = 0; j < 2 * C; ++j) {
      float sum = 0;
      for (int k = 0; k < S; ++k) sum += se.w2[j * S + k] * hidden[n * S + k];
      gate[n * 2 * C + j] = AddVectorsValue(se.b2[j], sum, false, false, false);
    }
  }
  std::vector<float> output = se.skip;
  for (int i = 0; i < N * C * kSquares; ++i) {
    const int q = i / kSquares, n = q / C, c = q % C;
    output[i] = SeScaleValue(se.input[i], se.prev[c], gate[n * 2 * C + c],
                             gate[n * 2 * C + C + c], output[i]);
  }
  const std::vector<float> want = SeReferenceNchw(se);
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_NEAR(output[i], want[i], 1e-5) << i;
  }
}

TEST(KernelMathTest, DivUpRoundsUp) {
  EXPECT_EQ(DivUp(0, 256), 0);
  EXPECT_EQ(DivUp(1, 256), 1);
  EXPECT_EQ(DivUp(256, 256), 1);
  EXPECT_EQ(DivUp(257, 256), 2);
  EXPECT_EQ(DivUp(112 * 64, 256), 28);
}

}  // namespace
}  // namespace torvex::cudnn_backend
