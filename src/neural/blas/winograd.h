// Winograd F(4x4, 3x3) convolution over 8 × 8 boards: each board is cut into
// four 6 × 6 input tiles (zero padded at the edges) that each yield a 4 × 4
// block of the output. A 3 × 3 convolution becomes 36 independent matrix
// products, one per element ξ of the 6 × 6 transformed tile:
//   M[ξ] (tiles × outputs) = V[ξ] (tiles × inputs) · U[ξ] (inputs × outputs)
// with U from WinogradFilterTransform and V from WinogradInputTransform, and
// WinogradOutputTransform turns M back into boards.
//
// Activations are [position][square][channel] (channels innermost, so the
// transforms work on sixteen (AVX-512) or eight (AVX2) channels with each
// vector instruction).
// Transformed inputs and products are [ξ][tile][channel], tile = position ×
// 4 + quadrant (quadrant = tile row × 2 + tile column), and element ξ starts
// at ξ × WinogradElementStride(positions, channels).
#pragma once

#include <cstdint>
#include <vector>

#include "neural/blas/packed_product.h"

namespace torvex::blas_backend {

inline constexpr int kWinogradTile = 6;       // Input tile side.
inline constexpr int kWinogradElements = 36;  // ξ per tile.
inline constexpr int kTilesPerBoard = 4;

// Floats from the start of element ξ to that of ξ + 1 for `positions`
// boards of `channels` channels: the tiles × channels values, padded.
size_t WinogradElementStride(int positions, int channels);

// U[ξ][i][o] = (G g G^T)[ξ] of the 3 × 3 filter g = weights[o][i] (weights
// in file order [output][input][row][column]), computed in double precision.
std::vector<float> WinogradFilterTransform(const std::vector<float>& weights,
                                           int outputs, int inputs);

// V for positions [position_begin, position_end) of `positions` boards of
// `channels` channels; `transformed` has room for 36 element strides.
// `isa` picks the compiled variant; all give the same values.
void WinogradInputTransform(KernelIsa isa, const float* input, int positions,
                            int channels, int position_begin, int position_end,
                            float* transformed);

// The same V rounded to bfloat16 (as RoundToBf16) for the bf16 products
// (MultiplyBf16Rows), in the same layout with bfloat16 elements; needs
// AVX-512 (F, VL, BW) and AVX-512 BF16 (Bf16Supported), whose conversion
// instruction it uses.
void WinogradInputTransformBf16(const float* input, int positions, int channels,
                                int position_begin, int position_end,
                                uint16_t* transformed);

// Turns the products of positions [position_begin, position_end) back into
// boards and applies the epilogue in the same pass:
//   output = act(y + biases[c] + skip)
// with act the ReLU when `relu`; `biases` and `skip` (laid out as the output)
// may be null. `skip` may be `output` itself.
void WinogradOutputTransform(KernelIsa isa, const float* transformed,
                             int positions, int channels, int position_begin,
                             int position_end, const float* biases,
                             const float* skip, bool relu, float* output);

}  // namespace torvex::blas_backend
