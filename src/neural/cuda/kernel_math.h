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

// NHWC: position, square, plane. The 16-bit expansion runs one block of
// kExpandNhwcThreads threads per position: the first 112 threads stage the
// position's masks and values in shared memory, so each plane is read from
// (mapped host) memory once, and the threads then write the position's 7168
// elements in strides, element i taking its plane from ExpandIndexNHWC(i).
inline constexpr int kExpandNhwcThreads = 128;
static_assert(kExpandNhwcThreads >= kPlanesPerPosition);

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
// layer uploads). The fused kernel runs one block per position; its threads
// share the channels and hidden units in strides (thread t of `threads`
// takes t, t + threads, ...), so any C and K fit one block, and its three
// phases are separated by block barriers. The helpers below are the work of
// one thread in each phase.

// The fused kernel's threads per block: one per channel, in whole warps, up
// to 256; wider towers give each thread several channels.
inline constexpr int kSeMaxThreads = 256;
TORVEX_HOST_DEVICE inline int SeThreads(int C) {
  const int warps = DivUp(C, kWarpSize) * kWarpSize;
  return warps < kSeMaxThreads ? warps : kSeMaxThreads;
}

// The mean of channel c over the 64 squares, plus its bias.
template <typename T>
TORVEX_HOST_DEVICE inline float SePooled(const T* input, int c, int C,
                                         float bias) {
  float sum = 0;
  for (int s = 0; s < kSquares; ++s)
    sum += static_cast<float>(input[s * C + c]);
  return sum * (1.0f / kSquares) + bias;
}

// Hidden unit k = ReLU(sum over c of pooled[c] w1[c][k] + b1[k]).
template <typename T>
TORVEX_HOST_DEVICE inline float SeHidden(const float* pooled, const T* w1,
                                         const T* b1, int k, int C, int K) {
  float sum = static_cast<float>(b1[k]);
  for (int c = 0; c < C; ++c)
    sum += pooled[c] * static_cast<float>(w1[c * K + k]);
  return sum > 0 ? sum : 0;
}

// Gate output j (0 <= j < 2C) = sum over k of hidden[k] w2[k][j] + b2[j];
// outputs 0..C-1 are scales, C..2C-1 shifts.
template <typename T>
TORVEX_HOST_DEVICE inline float SeGate(const float* hidden, const T* w2,
                                       const T* b2, int j, int C, int K) {
  float sum = static_cast<float>(b2[j]);
  for (int k = 0; k < K; ++k) {
    sum += hidden[k] * static_cast<float>(w2[k * 2 * C + j]);
  }
  return sum;
}

// Phase 1: thread t pools its channels into `pooled` (C values).
template <typename T>
TORVEX_HOST_DEVICE inline void SePoolPhase(const T* input, const T* bPrev,
                                           float* pooled, int C, int t,
                                           int threads) {
  for (int c = t; c < C; c += threads) {
    pooled[c] = SePooled(input, c, C, static_cast<float>(bPrev[c]));
  }
}

// Phase 2: thread t computes its hidden units into `hidden` (K values).
template <typename T>
TORVEX_HOST_DEVICE inline void SeHiddenPhase(const float* pooled, const T* w1,
                                             const T* b1, float* hidden, int C,
                                             int K, int t, int threads) {
  for (int k = t; k < K; k += threads) {
    hidden[k] = SeHidden(pooled, w1, b1, k, C, K);
  }
}

// Phase 3: thread t gates its channels on all 64 squares. `output` may be
// `skip` itself: each element is read before it is written, by the same
// thread.
template <typename T>
TORVEX_HOST_DEVICE inline void SeOutputPhase(const float* hidden, const T* w2,
                                             const T* b2, const T* bPrev,
                                             const T* input, const T* skip,
                                             T* output, int C, int K, int t,
                                             int threads) {
  for (int c = t; c < C; c += threads) {
    const float bias = static_cast<float>(bPrev[c]);
    const float scale = SeGate(hidden, w2, b2, c, C, K);
    const float shift = SeGate(hidden, w2, b2, C + c, C, K);
    for (int s = 0; s < kSquares; ++s) {
      const int i = s * C + c;
      output[i] =
          static_cast<T>(SeScaleValue(static_cast<float>(input[i]), bias, scale,
                                      shift, static_cast<float>(skip[i])));
    }
  }
}

}  // namespace torvex::cudnn_backend
