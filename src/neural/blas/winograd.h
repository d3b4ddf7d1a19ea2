// Winograd F(4x4, 3x3) convolution over 8 × 8 boards: each board is cut into
// four 6 × 6 input tiles (zero padded at the edges) that each yield a 4 × 4
// block of the output. A 3 × 3 convolution becomes 36 independent matrix
// products, one per element ξ of the 6 × 6 transformed tile:
//   M[ξ] (outputs × tiles) = U[ξ] (outputs × inputs) · V[ξ] (inputs × tiles)
// with U from WinogradFilterTransform and V from WinogradInputTransform, and
// WinogradOutputTransform turns M back into boards.
//
// Activations are [position][channel][square]. Transformed inputs are
// [ξ][channel][tile] and products [ξ][channel][tile], tile = position × 4 +
// quadrant (quadrant = tile row × 2 + tile column).
#pragma once

#include <vector>

namespace torvex::blas_backend {

inline constexpr int kWinogradTile = 6;                 // Input tile side.
inline constexpr int kWinogradElements = 36;            // ξ per tile.
inline constexpr int kTilesPerBoard = 4;

// U[ξ][o][i] = (G g G^T)[ξ] of the 3 × 3 filter g = weights[o][i], computed
// in double precision.
std::vector<float> WinogradFilterTransform(const std::vector<float>& weights,
                                           int outputs, int inputs);

// V for channels [channel_begin, channel_end) of `positions` boards of
// `channels` channels each; `transformed` has room for 36 × channels ×
// positions × 4 values.
void WinogradInputTransform(const float* input, int positions, int channels,
                            int channel_begin, int channel_end,
                            float* transformed);

// Turns the products of channels [channel_begin, channel_end) back into
// boards and applies the epilogue in the same pass:
//   output = act(y + biases[c] + skip)
// with act the ReLU when `relu`; `biases` and `skip` (laid out as the output)
// may be null. `skip` may be `output` itself.
void WinogradOutputTransform(const float* transformed, int positions,
                             int channels, int channel_begin, int channel_end,
                             const float* biases, const float* skip, bool relu,
                             float* output);

}  // namespace torvex::blas_backend
