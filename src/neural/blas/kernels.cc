/*
 * Implements the steps of a board network that are not large matrix products: input expansion,
 * pooling, gating, softmax and activations, plus two reorderings of weights. Four of the steps
 * have one always-inlined loop body, which is compiled again inside an AVX-512 and an AVX2
 * wrapper; the public function switches on the given KernelIsa and calls a wrapper, or the body
 * itself for the generic family. An edit to such a body therefore changes all three families. No
 * state is kept between calls, and apart from the two reorderings, which return new vectors,
 * results go into the caller's arrays.
 */
#include "neural/blas/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "neural/blas/lanes.h"

// The lane vectors below only pass between always-inlined functions of one
// target, so the calling-convention note GCC gives for them does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace torvex::blas_backend {

namespace {
// One square per bit of a 64-bit plane mask.
constexpr int kSquares = 64;
}  // namespace

// The loops of ExpandPlanes, GlobalAveragePool, SqueezeExcitationScale and
// Softmax, compiled below once per kernel family and chosen at run time as the
// products and transforms are (an ifunc would be resolved before sanitizer
// runtimes start). They vectorize across planes or channels, so the family
// changes which instructions run but not the order of any sum.
namespace {

// Squares are the outer loop and planes the inner one, so the shift count is the same for all
// lanes and the output is written in memory order. With 3 planes, square 10 of position 1 starts
// at (64 + 10) * 3 = 222.
[[gnu::always_inline]] inline void ExpandPlanesLoops(const uint64_t* masks,
                                                     const float* values,
                                                     int positions, int planes,
                                                     float* output) {
  for (int n = 0; n < positions; ++n) {
    const uint64_t* mask = masks + static_cast<size_t>(n) * planes;
    const float* value = values + static_cast<size_t>(n) * planes;
    float* board = output + static_cast<size_t>(n) * kSquares * planes;
    for (int s = 0; s < kSquares; ++s) {
      float* square = board + s * planes;
      for (int p = 0; p < planes; ++p) {
        square[p] = (mask[p] >> s) & 1 ? value[p] : 0.0f;
      }
    }
  }
}

// The running sums live in `pooled` itself, which is cleared first, so it must not overlap
// `input`. The bias is added after the division and so is not scaled by the number of squares.
[[gnu::always_inline]] inline void GlobalAveragePoolLoops(const float* input,
                                                          int positions,
                                                          int channels,
                                                          const float* biases,
                                                          float* pooled) {
  for (int n = 0; n < positions; ++n) {
    float* out = pooled + static_cast<size_t>(n) * channels;
    std::fill(out, out + channels, 0.0f);
    const float* board = input + static_cast<size_t>(n) * kSquares * channels;
    for (int s = 0; s < kSquares; ++s) {
      const float* square = board + s * channels;
      for (int c = 0; c < channels; ++c) out[c] += square[c];
    }
    for (int c = 0; c < channels; ++c) {
      out[c] = out[c] / kSquares + (biases ? biases[c] : 0.0f);
    }
  }
}

// On return `gates` holds sigmoid values and combined offsets instead of the raw scales and
// shifts, so it has to be filled again before another call.
[[gnu::always_inline]] inline void SqueezeExcitationScaleLoops(
    const float* input, const float* skip, float* gates, const float* biases,
    int positions, int channels, float* output) {
  for (int n = 0; n < positions; ++n) {
    // In place: the scale, and the offset scale × bias + shift, so that the
    // pass over the board is one multiply-add per value.
    float* scales = gates + static_cast<size_t>(n) * 2 * channels;
    float* offsets = scales + channels;
    for (int c = 0; c < channels; ++c) {
      scales[c] = 1.0f / (1.0f + std::exp(-scales[c]));
      // This needs the scale after its sigmoid, so it must follow the line above. A raw scale of 0
      // gives 0.5; with bias 2 and shift 1 the offset is 2, and input 4 with skip -1 yields 0.5 *
      // 4 + 2 - 1 = 3, the same as 0.5 * (4 + 2) + 1 - 1.
      offsets[c] += scales[c] * biases[c];
    }
    const size_t board = static_cast<size_t>(n) * kSquares * channels;
    for (int s = 0; s < kSquares; ++s) {
      const size_t at = board + static_cast<size_t>(s) * channels;
      for (int c = 0; c < channels; ++c) {
        const float value =
            scales[c] * input[at + c] + offsets[c] + skip[at + c];
        // The skip value at this index was read just before and is not needed again, which is what
        // lets `output` be the same array as `skip`.
        output[at + c] = std::max(value, 0.0f);
      }
    }
  }
}

// exp(x) for x <= 0 (the softmax subtracts the row's maximum first), on 16
// lanes: x = n ln 2 + r with |r| <= ln 2 / 2, exp(r) by a degree-7
// polynomial (relative error about 1e-7), 2^n added to the exponent bits.
// Below -87.33 the result would be denormal and is 0; NaN stays NaN, so a
// network that computes NaN is still seen to.
[[gnu::always_inline]] inline Lanes16 ExpNonPositive(Lanes16 x) {
  constexpr float kLowest = -87.33f;
  const Lanes16 lowest = Lanes16{} + kLowest;
  // The clamp keeps 2^n within normal floats. At -87.33, n is -126 and r about 0.0065, so the
  // polynomial is just above 1 with exponent field 127, and 127 - 126 = 1 is the smallest normal
  // exponent. A NaN fails the comparison and passes through.
  const Lanes16 clamped = x < lowest ? lowest : x;
  // Round to nearest by the 1.5 × 2^23 trick (|n| < 2^22 here).
  constexpr float kRound = 12582912.0f;
  // The addition pushes the fraction bits out and the subtraction recovers the integer, so the two
  // must not be folded together, as -ffast-math would allow. For x = -1 the product is about
  // -1.44, which gives n = -1.
  const Lanes16 n = (clamped * 1.44269504088896341f + kRound) - kRound;
  // ln 2 is subtracted in two parts. 0.693359375 is 355 / 512, short enough that its product with
  // n is exact, and the next line corrects the small excess of 0.000212. A single rounded constant
  // would lose low bits of r when n is large.
  Lanes16 r = clamped - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  Lanes16 poly = r * 1.9875691500e-4f + 1.3981999507e-3f;
  poly = poly * r + 8.3334519073e-3f;
  poly = poly * r + 4.1665795894e-2f;
  poly = poly * r + 1.6666665459e-1f;
  poly = poly * r + 5.0000001201e-1f;
  // Completes 1 + r + r² * poly, leaving the two largest terms for last so that they lose little
  // to rounding.
  poly = poly * (r * r) + r + 1.0f;
  IntLanes16 bits;
  __builtin_memcpy(&bits, &poly, sizeof bits);
  // Adding n at bit 23 multiplies by 2^n. For x = -1, r is about -0.307 and the polynomial about
  // 0.736; with n = -1 the exponent drops by one and the result is about 0.368.
  bits += __builtin_convertvector(n, IntLanes16) << 23;
  Lanes16 result;
  __builtin_memcpy(&result, &bits, sizeof result);
  // Lanes below the limit were computed from the clamped value and would hold a tiny positive
  // number, so they are zeroed here. This includes the -inf lanes that the softmax uses as filler.
  result = x < lowest ? Lanes16{} : result;
  // Only a NaN differs from itself. Its lane went through an integer conversion that has no
  // meaningful result, so the original value is put back.
  return x != x ? x : result;
}

// Each row is read once for its maximum and again for the exponentials, then scaled by the inverse
// of their sum. A row of 40 columns has whole = 32 and 8 values in the tail vector; at a multiple
// of 16 the tail copies nothing and stays all -inf.
[[gnu::always_inline]] inline void SoftmaxLoops(const float* input, int rows,
                                                int columns, float* output) {
  constexpr int kLanes = 16;
  const float infinity = std::numeric_limits<float>::infinity();
  for (int r = 0; r < rows; ++r) {
    const float* in = input + static_cast<size_t>(r) * columns;
    float* out = output + static_cast<size_t>(r) * columns;
    const int whole = columns / kLanes * kLanes;
    // The last step's missing lanes are -inf, which neither raise the
    // maximum nor add to the sum. (A NaN logit need not be the maximum: it
    // makes its own exp, and so the sum and every output, NaN.)
    Lanes16 tail = Lanes16{} - infinity;
    // The tail is copied out before anything is written and is reused from this copy below.
    // Together with loading each block before storing it, this allows `output` to be `input`.
    __builtin_memcpy(&tail, in + whole, (columns - whole) * sizeof(float));
    Lanes16 top = tail;
    for (int c = 0; c < whole; c += kLanes) {
      const Lanes16 x = LoadLanes<Lanes16>(in + c);
      top = x > top ? x : top;
    }
    float max = -infinity;
    for (int i = 0; i < kLanes; ++i) max = std::max(max, top[i]);
    Lanes16 sums = {};
    for (int c = 0; c < whole; c += kLanes) {
      const Lanes16 e = ExpNonPositive(LoadLanes<Lanes16>(in + c) - max);
      __builtin_memcpy(out + c, &e, sizeof e);
      sums += e;
    }
    // The filler lanes stay -inf after subtracting a finite maximum, so their exponentials are 0.
    // They can then be added to the sums without a mask, while only the real columns are stored.
    const Lanes16 e = ExpNonPositive(tail - max);
    __builtin_memcpy(out + whole, &e, (columns - whole) * sizeof(float));
    sums += e;
    float sum = 0.0f;
    for (int i = 0; i < kLanes; ++i) sum += sums[i];
    // For finite logits the largest one contributes exp(0) = 1, so the sum is at least 1 and the
    // division cannot overflow.
    const float scale = 1.0f / sum;
    for (int c = 0; c < columns; ++c) out[c] *= scale;
  }
}

// The loop bodies use the file's default target. GCC inlines an always_inline function only into a
// caller whose target includes the callee's, so these lists may add instruction sets but not
// remove any.
#define TORVEX_AVX512 gnu::target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma")
#define TORVEX_AVX2 gnu::target("avx2,fma")

// The wrappers run instructions that not every processor has, so they are reached only through the
// switch on KernelIsa in the public functions.
[[TORVEX_AVX512]] void ExpandPlanesAvx512(const uint64_t* masks,
                                          const float* values, int positions,
                                          int planes, float* output) {
  ExpandPlanesLoops(masks, values, positions, planes, output);
}
[[TORVEX_AVX2]] void ExpandPlanesAvx2(const uint64_t* masks,
                                      const float* values, int positions,
                                      int planes, float* output) {
  ExpandPlanesLoops(masks, values, positions, planes, output);
}

[[TORVEX_AVX512]] void GlobalAveragePoolAvx512(const float* input,
                                               int positions, int channels,
                                               const float* biases,
                                               float* pooled) {
  GlobalAveragePoolLoops(input, positions, channels, biases, pooled);
}
[[TORVEX_AVX2]] void GlobalAveragePoolAvx2(const float* input, int positions,
                                           int channels, const float* biases,
                                           float* pooled) {
  GlobalAveragePoolLoops(input, positions, channels, biases, pooled);
}

[[TORVEX_AVX512]] void SqueezeExcitationScaleAvx512(
    const float* input, const float* skip, float* gates, const float* biases,
    int positions, int channels, float* output) {
  SqueezeExcitationScaleLoops(input, skip, gates, biases, positions, channels,
                              output);
}
[[TORVEX_AVX2]] void SqueezeExcitationScaleAvx2(const float* input,
                                                const float* skip, float* gates,
                                                const float* biases,
                                                int positions, int channels,
                                                float* output) {
  SqueezeExcitationScaleLoops(input, skip, gates, biases, positions, channels,
                              output);
}

[[TORVEX_AVX512]] void SoftmaxAvx512(const float* input, int rows, int columns,
                                     float* output) {
  SoftmaxLoops(input, rows, columns, output);
}
[[TORVEX_AVX2]] void SoftmaxAvx2(const float* input, int rows, int columns,
                                 float* output) {
  SoftmaxLoops(input, rows, columns, output);
}

#undef TORVEX_AVX512
#undef TORVEX_AVX2

}  // namespace

// `isa` is not checked against the processor here or in the functions below; the caller must pass
// a family that it can run. Without a default label, GCC's -Wswitch can point out an enumerator
// that has no case.
void ExpandPlanes(KernelIsa isa, const uint64_t* masks, const float* values,
                  int positions, int planes, float* output) {
  switch (isa) {
    case KernelIsa::kAvx512:
      return ExpandPlanesAvx512(masks, values, positions, planes, output);
    case KernelIsa::kAvx2:
      return ExpandPlanesAvx2(masks, values, positions, planes, output);
    case KernelIsa::kGeneric:
      return ExpandPlanesLoops(masks, values, positions, planes, output);
  }
}

void GlobalAveragePool(KernelIsa isa, const float* input, int positions,
                       int channels, const float* biases, float* pooled) {
  switch (isa) {
    case KernelIsa::kAvx512:
      return GlobalAveragePoolAvx512(input, positions, channels, biases,
                                     pooled);
    case KernelIsa::kAvx2:
      return GlobalAveragePoolAvx2(input, positions, channels, biases, pooled);
    case KernelIsa::kGeneric:
      return GlobalAveragePoolLoops(input, positions, channels, biases, pooled);
  }
}

void SqueezeExcitationScale(KernelIsa isa, const float* input,
                            const float* skip, float* gates,
                            const float* biases, int positions, int channels,
                            float* output) {
  switch (isa) {
    case KernelIsa::kAvx512:
      return SqueezeExcitationScaleAvx512(input, skip, gates, biases, positions,
                                          channels, output);
    case KernelIsa::kAvx2:
      return SqueezeExcitationScaleAvx2(input, skip, gates, biases, positions,
                                        channels, output);
    case KernelIsa::kGeneric:
      return SqueezeExcitationScaleLoops(input, skip, gates, biases, positions,
                                         channels, output);
  }
}

void Softmax(KernelIsa isa, const float* input, int rows, int columns,
             float* output) {
  switch (isa) {
    case KernelIsa::kAvx512:
      return SoftmaxAvx512(input, rows, columns, output);
    case KernelIsa::kAvx2:
      return SoftmaxAvx2(input, rows, columns, output);
    case KernelIsa::kGeneric:
      return SoftmaxLoops(input, rows, columns, output);
  }
}

// Works in place. The same biases are applied to each row, while `skip` advances along with
// `data`. Both are added before the ReLU: -3 with bias 1 and skip 1.5 gives -0.5, which is stored
// as 0 when `relu` is set.
void AddBiasSkipRelu(float* data, int rows, int channels, const float* biases,
                     const float* skip, bool relu) {
  for (int r = 0; r < rows; ++r) {
    float* row = data + static_cast<size_t>(r) * channels;
    const float* skip_row =
        skip ? skip + static_cast<size_t>(r) * channels : nullptr;
    for (int c = 0; c < channels; ++c) {
      float value = row[c] + (biases ? biases[c] : 0.0f);
      if (skip_row) value += skip_row[c];
      // The argument order matters: std::max returns its first argument when the comparison is
      // false, so a NaN stays visible instead of becoming 0.
      if (relu) value = std::max(value, 0.0f);
      row[c] = value;
    }
  }
}

// The two flags are independent. With both set, tanh sees only values that are not negative, so
// the results lie between 0 and 1.
void AddBiasActivation(float* data, int rows, int columns, const float* biases,
                       bool relu, bool tanh) {
  for (int r = 0; r < rows; ++r) {
    float* row = data + static_cast<size_t>(r) * columns;
    for (int c = 0; c < columns; ++c) {
      float value = row[c] + (biases ? biases[c] : 0.0f);
      if (relu) value = std::max(value, 0.0f);
      if (tanh) value = std::tanh(value);
      row[c] = value;
    }
  }
}

// `weights` must hold outputs * inputs * 9 values, since the result takes its size from the vector
// but the loops run by the counts.
std::vector<float> DirectFilterMatrix(const std::vector<float>& weights,
                                      int outputs, int inputs) {
  std::vector<float> matrix(weights.size());
  for (int o = 0; o < outputs; ++o) {
    for (int i = 0; i < inputs; ++i) {
      for (int k = 0; k < 9; ++k) {
        // The output index moves from outermost to innermost, and the filter tap from innermost to
        // outermost. With 2 outputs and 3 inputs, the weight for output 1, input 2, tap 4 moves
        // from (1 * 3 + 2) * 9 + 4 = 49 to (4 * 3 + 2) * 2 + 1 = 29.
        matrix[(static_cast<size_t>(k) * inputs + i) * outputs + o] =
            weights[(static_cast<size_t>(o) * inputs + i) * 9 + k];
      }
    }
  }
  return matrix;
}

// Each output's row of weights stays where it is and only the order within it changes. `weights`
// must hold outputs * channels * 64 values.
std::vector<float> SquareMajorColumns(const std::vector<float>& weights,
                                      int outputs, int channels) {
  const size_t inputs = static_cast<size_t>(channels) * kSquares;
  std::vector<float> reordered(weights.size());
  for (size_t o = 0; o < static_cast<size_t>(outputs); ++o) {
    for (int c = 0; c < channels; ++c) {
      for (int s = 0; s < kSquares; ++s) {
        // With 2 channels, the weight of output 0 for channel 1, square 5 moves from 1 * 64 + 5 =
        // 69 to 5 * 2 + 1 = 11, the place where the activations keep that value.
        reordered[o * inputs + static_cast<size_t>(s) * channels + c] =
            weights[o * inputs + static_cast<size_t>(c) * kSquares + s];
      }
    }
  }
  return reordered;
}

}  // namespace torvex::blas_backend
