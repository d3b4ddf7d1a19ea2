// Host replays of the GPU kernels whose blocks share work through shared
// memory: every block runs its threads phase by phase, a phase ending where
// the kernel has a block barrier, with the same launch shape and the same
// per-thread functions (kernel_math.h) as on the device.
#pragma once

#include <cstdint>
#include <vector>

#include "neural/cuda/kernel_math.h"

namespace torvex::cudnn_backend::replay {

// expandPlanes_kernel_Fp16_NHWC: one block of kExpandNhwcThreads threads per
// position; the first 112 stage the position's planes, then all write in
// strides. Returns positions x 64 x 112 values (NHWC).
inline std::vector<float> ExpandNhwc(const std::vector<uint64_t>& masks,
                                     const std::vector<float>& values) {
  const int positions = static_cast<int>(masks.size()) / kPlanesPerPosition;
  std::vector<float> out(masks.size() * kSquares, -1.0f);
  for (int block = 0; block < positions; ++block) {
    uint64_t staged_masks[kPlanesPerPosition];
    float staged_values[kPlanesPerPosition];
    const int first = block * kPlanesPerPosition;
    for (int t = 0; t < kExpandNhwcThreads; ++t) {
      if (t < kPlanesPerPosition) {
        staged_masks[t] = masks[first + t];
        staged_values[t] = values[first + t];
      }
    }
    // Barrier.
    float* position = out.data() + size_t(first) * kSquares;
    for (int t = 0; t < kExpandNhwcThreads; ++t) {
      for (int i = t; i < kPlanesPerPosition * kSquares;
           i += kExpandNhwcThreads) {
        const PlaneSquare at = ExpandIndexNHWC(i);
        position[i] = ExpandedSquare(staged_masks[at.plane],
                                     staged_values[at.plane], at.square);
      }
    }
  }
  return out;
}

// SE_Layer_NHWC for N positions of C channels and K hidden units, with the
// weights as the 16-bit layer uploads them (w1 C rows of K, w2 K rows of
// 2C). `output` may equal `skip`, as in the network.
inline void FusedSe(int N, int C, int K, float* output, const float* skip,
                    const float* input, const float* w1, const float* b1,
                    const float* w2, const float* b2, const float* bPrev) {
  const int threads = SeThreads(C);
  for (int block = 0; block < N; ++block) {
    std::vector<float> pooled(C, -99.0f), hidden(K, -99.0f);  // Shared.
    const size_t base = size_t(block) * kSquares * C;
    for (int t = 0; t < threads; ++t) {
      SePoolPhase(input + base, bPrev, pooled.data(), C, t, threads);
    }
    // Barrier.
    for (int t = 0; t < threads; ++t) {
      SeHiddenPhase(pooled.data(), w1, b1, hidden.data(), C, K, t, threads);
    }
    // Barrier.
    for (int t = 0; t < threads; ++t) {
      SeOutputPhase(hidden.data(), w2, b2, bPrev, input + base, skip + base,
                    output + base, C, K, t, threads);
    }
  }
}

}  // namespace torvex::cudnn_backend::replay
