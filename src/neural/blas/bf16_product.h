// Matrix products with bfloat16 operands and float32 accumulation, for the
// optional 16-bit mode of the CPU backend (BlasOptions::precision):
//   C (m × n) = act(A (m × k) · B (k × n) + bias)
// B is a PackedMatrix converted once at load (ConvertToBf16): its 16-column
// panels hold pairs of consecutive rows, [panel][k / 2 rounded up][16][2],
// so that one 64-byte line is the operand of one AVX-512 BF16 dot-product
// instruction (two multiply-adds per lane, summed in float32). A stays
// float32 in the caller's memory and is rounded to bfloat16 (to nearest,
// ties to even) into per-thread scratch when the product starts; bias and
// ReLU are applied to the float32 sums.
//
// These kernels need AVX-512 F/BW/VL and AVX-512 BF16 (Bf16Supported); they
// are compiled with function-level targets, so the rest of the binary still
// runs on processors without them.
#pragma once

#include <cstdint>
#include <vector>

#include "neural/blas/packed_product.h"
#include "neural/network_graph.h"

namespace torvex::blas_backend {

// How the backend computes its large products.
enum class Precision { kFp32, kBf16 };

// "fp32" or "bf16".
const char* PrecisionName(Precision precision);

// Whether this processor runs the bfloat16 kernels.
bool Bf16Supported();

// `value` rounded to bfloat16, to nearest with ties to even (NaN stays a
// quiet NaN), as the upper 16 bits of a float32.
uint16_t RoundToBf16(float value);
float Bf16ToFloat(uint16_t value);

// Repacks `matrix` as bfloat16 pairs and frees its float32 panels; the
// product is then computed by MultiplyBf16 (MultiplyPacked dispatches to it).
void ConvertToBf16(PackedMatrix* matrix);

// out[r][c] = RoundToBf16(a[r × lda + c]) for c < k, and 0 for the padding
// column k when k is odd; rows of out are k rounded up to even long.
// Requires Bf16Supported().
void ConvertRowsToBf16(const float* a, int m, int lda, int k, uint16_t* out);

// C = act(A · B + bias) for a matrix B converted by ConvertToBf16. `bias`
// may be null; act is the ReLU when `relu`. C must not overlap A. Requires
// Bf16Supported().
void MultiplyBf16(const float* a, int m, int lda, const PackedMatrix& b,
                  const float* bias, bool relu, float* c, int ldc);

// As MultiplyBf16 for A already in bfloat16 (rows of b.rows values at a
// stride of `lda` elements); b.rows and lda must be even.
void MultiplyBf16Rows(const uint16_t* a, int m, int lda, const PackedMatrix& b,
                      const float* bias, bool relu, float* c, int ldc);

// For each layer of `graph`, whether its products run in bfloat16 in the
// 16-bit mode: the convolutions and fully connected layers of the tower and
// the policy head. The SE units (small products that set a gate per channel)
// and every layer of the value head (one number, read by the search at each
// node) keep float32.
std::vector<bool> Bf16ProductLayers(const NetworkGraph& graph);

}  // namespace torvex::blas_backend
