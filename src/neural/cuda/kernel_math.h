// The per-element arithmetic of the GPU kernels, kept apart from the launch
// code so that the same functions run on the device and in host tests. Every
// function here is pure; the kernels only decide which thread computes which
// element and where it is stored.
//
// Element types: the kernels compute in float and convert to and from half
// at the loads and stores, so everything here is written over float (or over
// a weight type that converts to float).
#pragma once

#include <cmath>
#include <cstdint>

#if defined(__CUDACC__)
#define TORVEX_HOST_DEVICE __host__ __device__
#else
#define TORVEX_HOST_DEVICE
#endif

namespace torvex::cudnn_backend {

// The board is 8 x 8; one encoded position has 112 planes.
inline constexpr int kSquares = 64;
inline constexpr int kPlanesPerPosition = 112;
inline constexpr int kWarpSize = 32;

TORVEX_HOST_DEVICE inline int DivUp(int a, int b) { return (a + b - 1) / b; }

// The value of one square of an expanded input plane.
TORVEX_HOST_DEVICE inline float ExpandedSquare(uint64_t mask, float value,
                                               int square) {
  return ((mask >> square) & 1) ? value : 0.0f;
}

// Which plane (index into the batch's masks and values) and which square the
// output element `tid` of an expansion holds.
struct PlaneSquare {
  int plane;
  int square;
};

// NCHW: position, plane, square.
TORVEX_HOST_DEVICE inline PlaneSquare ExpandIndexNCHW(int tid) {
  return {tid / kSquares, tid % kSquares};
}

// NHWC: position, square, plane.
TORVEX_HOST_DEVICE inline PlaneSquare ExpandIndexNHWC(int tid) {
  const int position = tid / (kSquares * kPlanesPerPosition);
  const int square = (tid / kPlanesPerPosition) % kSquares;
  const int plane = tid % kPlanesPerPosition;
  return {position * kPlanesPerPosition + plane, square};
}

// NCHW -> NHWC with zero padding: the NCHW index (Nin x Cin x H x W) that
// output element `tid` (Nout x Cout x H x W, NHWC) copies, or -1 when the
// element lies in the padding (c >= Cin or n >= Nin).
TORVEX_HOST_DEVICE inline int NchwSourceIndex(int tid, int Nin, int Cin,
                                              int Cout, int H, int W) {
  const int c = tid % Cout;
  const int w = (tid / Cout) % W;
  const int h = (tid / (Cout * W)) % H;
  const int n = tid / (Cout * W * H);
  if (c >= Cin || n >= Nin) return -1;
  return ((n * Cin + c) * H + h) * W + w;
}

// The channel of NCHW element `i`, for per-channel biases.
TORVEX_HOST_DEVICE inline int ChannelOfNCHW(int i, int C, int H, int W) {
  return (i / (H * W)) % C;
}

TORVEX_HOST_DEVICE inline float Sigmoid(float x) {
  return 1.0f / (1.0f + expf(-x));
}

// addVectors: the sum, then ReLU, tanh and sigmoid in that order, each only
// when switched on. ReLU before tanh means a negative sum gives tanh(0) = 0.
TORVEX_HOST_DEVICE inline float AddVectorsValue(float a, float b, bool relu,
                                                bool use_tanh,
                                                bool use_sigmoid) {
  float v = a + b;
  if (relu && v < 0) v = 0;
  if (use_tanh) v = tanhf(v);
  if (use_sigmoid) v = Sigmoid(v);
  return v;
}

// The last step of squeeze-excitation, shared by the float globalScale
// kernel and the fused half kernel: the convolution output x gets its
// channel bias, is scaled by sigmoid(scale), shifted, added to the skip
// value and rectified.
TORVEX_HOST_DEVICE inline float SeScaleValue(float x, float bias, float scale,
                                             float shift, float skip) {
  const float v = Sigmoid(scale) * (x + bias) + shift + skip;
  return v > 0 ? v : 0;
}

// globalAvgPool, one warp per plane of 64 values: lane `lane` first adds the
// two values it owns (each only when it lies inside the input); the warp then
// sums the lane values, and lane 0 finishes with PoolFinish.
TORVEX_HOST_DEVICE inline float PoolLaneSum(const float* input, int plane,
                                            int lane, int input_size) {
  const int first = plane * kSquares + lane;
  const int second = first + kWarpSize;
  float sum = 0;
  if (first < input_size) sum += input[first];
  if (second < input_size) sum += input[second];
  return sum;
}

TORVEX_HOST_DEVICE inline float PoolFinish(float plane_sum, float bias) {
  return plane_sum * (1.0f / kSquares) + bias;
}

// Squeeze-excitation in the layout of the 16-bit network, one position at a
// time. `input` and `skip` are NHWC (square-major, C values per square); w1
// is stored as C rows of K, w2 as K rows of 2C (the transposed form the
// layer uploads). The fused kernel computes the same steps with one thread
// per channel; these helpers are the per-thread work.

// Step 1: the mean of channel c over the 64 squares, plus its bias.
template <typename T>
TORVEX_HOST_DEVICE inline float SePooled(const T* input, int c, int C,
                                         float bias) {
  float sum = 0;
  for (int s = 0; s < kSquares; ++s)
    sum += static_cast<float>(input[s * C + c]);
  return sum * (1.0f / kSquares) + bias;
}

// Step 2: hidden unit k = ReLU(sum over c of pooled[c] w1[c][k] + b1[k]).
template <typename T>
TORVEX_HOST_DEVICE inline float SeHidden(const float* pooled, const T* w1,
                                         const T* b1, int k, int C, int K) {
  float sum = static_cast<float>(b1[k]);
  for (int c = 0; c < C; ++c)
    sum += pooled[c] * static_cast<float>(w1[c * K + k]);
  return sum > 0 ? sum : 0;
}

// Step 3: gate output j (0 <= j < 2C) = sum over k of hidden[k] w2[k][j] +
// b2[j]; outputs 0..C-1 are scales, C..2C-1 shifts.
template <typename T>
TORVEX_HOST_DEVICE inline float SeGate(const float* hidden, const T* w2,
                                       const T* b2, int j, int C, int K) {
  float sum = static_cast<float>(b2[j]);
  for (int k = 0; k < K; ++k) {
    sum += hidden[k] * static_cast<float>(w2[k * 2 * C + j]);
  }
  return sum;
}

}  // namespace torvex::cudnn_backend
