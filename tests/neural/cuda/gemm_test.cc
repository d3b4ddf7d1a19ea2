// The matrix product of the fully connected and SE layers, against a
// stand-in for cublasGemmEx that records its arguments and, for float data,
// computes the column-major product they describe.
#include "neural/cuda/gemm.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "utils/exception.h"

namespace torvex::cudnn_backend {
namespace {

// Holds the scalars by value, since cuBLAS takes alpha and beta through pointers that need not
// outlive the call.
struct GemmCall {
  cublasOperation_t transa, transb;
  int m, n, k;
  float alpha, beta;
  cudaDataType a_type, b_type, c_type;
  int lda, ldb, ldc;
  cublasComputeType_t compute;
  cublasGemmAlgo_t algo;
};

// These are globals because FakeGemmEx is installed as a plain function pointer and has no
// argument to carry test state. Each test sets `answer` before its call and reads `recorded` after
// it.
GemmCall recorded;
cublasStatus_t answer = CUBLAS_STATUS_SUCCESS;

// Column-major C = op(A) op(B) as cuBLAS defines it, for float data.
cublasStatus_t FakeGemmEx(cublasHandle_t, cublasOperation_t transa,
                          cublasOperation_t transb, int m, int n, int k,
                          const void* alpha, const void* A, cudaDataType Atype,
                          int lda, const void* B, cudaDataType Btype, int ldb,
                          const void* beta, void* C, cudaDataType Ctype,
                          int ldc, cublasComputeType_t computeType,
                          cublasGemmAlgo_t algo) {
  // With CUBLAS_COMPUTE_32F the scalars are floats.
  recorded = {transa,
              transb,
              m,
              n,
              k,
              *static_cast<const float*>(alpha),
              *static_cast<const float*>(beta),
              Atype,
              Btype,
              Ctype,
              lda,
              ldb,
              ldc,
              computeType,
              algo};
  // The arguments are recorded before this return, so failing and half-precision calls can be
  // inspected too. Half data must stop here, as the loops below would misread its 16-bit elements
  // as floats.
  if (answer != CUBLAS_STATUS_SUCCESS || Atype != CUDA_R_32F) return answer;
  const float* a = static_cast<const float*>(A);
  const float* b = static_cast<const float*>(B);
  float* c = static_cast<float*>(C);
  // Walks the output column by column. A transposed A is read at row * lda + i, so with lda 3
  // output row 1 uses a[3] to a[5], which is one row of a row-major weight matrix.
  for (int col = 0; col < n; ++col) {
    for (int row = 0; row < m; ++row) {
      float sum = 0;
      for (int i = 0; i < k; ++i) {
        const float av =
            transa == CUBLAS_OP_T ? a[row * lda + i] : a[i * lda + row];
        const float bv =
            transb == CUBLAS_OP_T ? b[i * ldb + col] : b[col * ldb + i];
        sum += av * bv;
      }
      c[col * ldc + row] =
          recorded.alpha * sum + recorded.beta * c[col * ldc + row];
    }
  }
  return CUBLAS_STATUS_SUCCESS;
}

CublasLibrary FakeLibrary() {
  // Value initialisation leaves the other function pointers null, so only gemm_ex can be called
  // through this library.
  CublasLibrary library{};
  library.gemm_ex = FakeGemmEx;
  return library;
}

TEST(GemmTest, HalfLayersSumInFloatFloatLayersNeverInTf32) {
  for (bool fp16 : {false, true}) {
    // The two precisions may differ only in the element type. Sums are kept in 32-bit floats for
    // both.
    const GemmSettings settings = GemmSettingsFor(fp16);
    const cudaDataType data = fp16 ? CUDA_R_16F : CUDA_R_32F;
    EXPECT_EQ(settings.data_type, data);
    EXPECT_EQ(settings.compute_type, CUBLAS_COMPUTE_32F);

    answer = CUBLAS_STATUS_SUCCESS;
    // Room for either element type.
    std::vector<float> a(6 * 5), b(5 * 3), c(6 * 3);
    // m = 6 outputs, n = 3 positions and k = 5 inputs. Three different sizes keep swapped
    // dimensions from going unnoticed.
    TransposedGemm(FakeLibrary(), nullptr, settings, 6, 3, 5, a.data(),
                   b.data(), c.data());
    EXPECT_EQ(recorded.a_type, data);
    EXPECT_EQ(recorded.b_type, data);
    EXPECT_EQ(recorded.c_type, data);  // Half in, half out.
    EXPECT_EQ(recorded.compute, CUBLAS_COMPUTE_32F);
    EXPECT_EQ(recorded.alpha, 1.0f);
    EXPECT_EQ(recorded.beta, 0.0f);
    EXPECT_EQ(recorded.algo, CUBLAS_GEMM_DEFAULT);
  }
}

TEST(GemmTest, OutputHoldsEachPositionsProducts) {
  // 4 outputs of 3 inputs, for 2 positions: c[n][o] = sum_i a[o][i] b[n][i].
  const std::vector<float> weights = {1, 2, 3, 4, 5, 6, 7, 8, 9, -1, 0, 2};
  const std::vector<float> inputs = {1, 0, -1, 2, 1, 0.5f};
  // The fill value must vanish completely: with beta 0 the old content has no share in the result.
  std::vector<float> out(8, -100.0f);
  answer = CUBLAS_STATUS_SUCCESS;
  TransposedGemm(FakeLibrary(), nullptr, GemmSettingsFor(false), 4, 2, 3,
                 weights.data(), inputs.data(), out.data());
  std::vector<float> want(8);
  // For position 0, output 0 is 1 * 1 + 2 * 0 + 3 * -1 = -2, and for position 1 it is 1 * 2 + 2 *
  // 1 + 3 * 0.5 = 5.5. Such small multiples of one half are exact in float, so the vectors can be
  // compared for equality.
  for (int n = 0; n < 2; ++n) {
    for (int o = 0; o < 4; ++o) {
      for (int i = 0; i < 3; ++i) {
        want[n * 4 + o] += weights[o * 3 + i] * inputs[n * 3 + i];
      }
    }
  }
  EXPECT_EQ(out, want);
  EXPECT_EQ(recorded.transa, CUBLAS_OP_T);
  EXPECT_EQ(recorded.transb, CUBLAS_OP_N);
  // Both operands are stored with their 3 inputs contiguous, hence a leading dimension of 3, while
  // each position's 4 outputs are contiguous in the result.
  EXPECT_EQ(recorded.lda, 3);
  EXPECT_EQ(recorded.ldb, 3);
  EXPECT_EQ(recorded.ldc, 4);
}

TEST(GemmTest, AFailingCallIsReportedWithTheStatusName) {
  answer = CUBLAS_STATUS_NOT_SUPPORTED;
  std::vector<float> a(4), b(4), c(4);
  std::string message = "no exception";
  try {
    TransposedGemm(FakeLibrary(), nullptr, GemmSettingsFor(true), 2, 2, 2,
                   a.data(), b.data(), c.data());
  } catch (const Exception& e) {
    message = e.what();
  }
  // Restored before the expectations, so the shared status does not stay on failure for a later
  // call.
  answer = CUBLAS_STATUS_SUCCESS;
  // Matches only the start of the message, because a file name and a line number that may shift
  // follow the bracket.
  EXPECT_EQ(message.rfind("CUDNN error: CUBLAS_STATUS_NOT_SUPPORTED (", 0), 0u)
      << message;
  // The reported place is the call inside gemm.cc, not this test, since the checking macro expands
  // there.
  EXPECT_NE(message.find("gemm.cc:"), std::string::npos) << message;
}

}  // namespace
}  // namespace torvex::cudnn_backend
