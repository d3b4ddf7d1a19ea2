#include "neural/cuda/layers.h"

#include <string>

#include "neural/cuda/cublas_library.h"
#include "neural/cuda/cuda_common.h"
#include "neural/cuda/kernels.h"
#include "utils/exception.h"

namespace torvex::cudnn_backend {

namespace {

constexpr int kBoardSquares = 64;

template <typename T>
struct Traits;
template <>
struct Traits<float> {
  static constexpr cudnnDataType_t kData = CUDNN_DATA_FLOAT;
  static constexpr cudnnTensorFormat_t kLayout = CUDNN_TENSOR_NCHW;
  static constexpr bool kFp16 = false;
};
template <>
struct Traits<half> {
  static constexpr cudnnDataType_t kData = CUDNN_DATA_HALF;
  static constexpr cudnnTensorFormat_t kLayout = CUDNN_TENSOR_NHWC;
  static constexpr bool kFp16 = true;
};

void ExpectSize(const std::vector<float>& values, size_t expected,
                const char* what) {
  if (values.size() != expected) {
    throw Exception(std::string("GPU layer: ") + what + " has " +
                    std::to_string(values.size()) + " values, expected " +
                    std::to_string(expected) + ".");
  }
}

// Copies floats to the device as T: directly for float, through the
// staging area `scratch` and a conversion kernel for half. A copy from
// pageable memory waits for the work already queued, so the next staging
// copy cannot overwrite scratch before the last conversion has read it.
void Upload(float* device, const std::vector<float>& host, void*) {
  CopyToDevice(device, host);
}
void Upload(half* device, const std::vector<float>& host, void* scratch) {
  CopyToDevice(scratch, host);
  CopyTypeConverted(device, static_cast<const float*>(scratch),
                    static_cast<int>(host.size()));
}

void Gemm(cublasHandle_t cublas, int m, int n, int k, const float* a,
          const float* b, float* c) {
  const float alpha = 1.0f;
  const float beta = 0.0f;
  TORVEX_CUBLAS_CALL(Cublas().sgemm(cublas, CUBLAS_OP_T, CUBLAS_OP_N, m, n, k,
                                    &alpha, a, k, b, k, &beta, c, m));
}
void Gemm(cublasHandle_t cublas, int m, int n, int k, const half* a,
          const half* b, half* c) {
  const half alpha = __float2half(1.0f);
  const half beta = __float2half(0.0f);
  TORVEX_CUBLAS_CALL(Cublas().hgemm(cublas, CUBLAS_OP_T, CUBLAS_OP_N, m, n, k,
                                    &alpha, a, k, b, k, &beta, c, m));
}

}  // namespace

cudnnConvolutionFwdAlgo_t ConvAlgorithmFor(bool fp16, int output_channels,
                                           int kernel_size, bool winograd) {
  if (fp16 || output_channels < 33 || kernel_size < 2 || !winograd) {
    return CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM;
  }
  return CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD_NONFUSED;
}

// ---------------------------------------------------------------- ConvLayer

template <typename T>
ConvLayer<T>::ConvLayer(BaseLayer<T>* input, int C, int H, int W,
                        int kernel_size, int Cin, bool use_relu, bool use_bias,
                        bool winograd)
    : BaseLayer<T>(C, H, W, input),
      c_input_(Cin),
      filter_size_(kernel_size),
      use_relu_(use_relu),
      use_bias_(use_bias),
      biases_(DeviceAlloc<T>(C)),
      weights_(DeviceAlloc<T>(static_cast<size_t>(C) * Cin * kernel_size *
                              kernel_size)),
      algorithm_(ConvAlgorithmFor(Traits<T>::kFp16, C, kernel_size, winograd)) {
  // A layer without biases still hands a bias array to the fused call.
  TORVEX_CUDA_CALL(cudaMemset(biases_.get(), 0, C * sizeof(T)));
  TORVEX_CUDNN_CALL(cudnnSetFilter4dDescriptor(
      filter_desc_.get(), Traits<T>::kData, Traits<T>::kLayout, C, Cin,
      kernel_size, kernel_size));
  TORVEX_CUDNN_CALL(cudnnSetTensor4dDescriptor(
      bias_desc_.get(), Traits<T>::kLayout, Traits<T>::kData, 1, C, 1, 1));
  const int pad = ConvPadding(kernel_size);
  // Accumulation in float for both element types: the fused
  // bias-and-activation call supports half data only with float compute.
  TORVEX_CUDNN_CALL(cudnnSetConvolution2dDescriptor(
      conv_desc_.get(), pad, pad, 1, 1, 1, 1, CUDNN_CROSS_CORRELATION,
      CUDNN_DATA_FLOAT));
  if (Traits<T>::kFp16) {
    TORVEX_CUDNN_CALL(
        cudnnSetConvolutionMathType(conv_desc_.get(), CUDNN_TENSOR_OP_MATH));
  }
  TORVEX_CUDNN_CALL(cudnnSetActivationDescriptor(
      activation_.get(),
      use_relu ? CUDNN_ACTIVATION_RELU : CUDNN_ACTIVATION_IDENTITY,
      CUDNN_NOT_PROPAGATE_NAN, 0.0));
}

template <typename T>
void ConvLayer<T>::SetWeights(const std::vector<float>& weights,
                              const std::vector<float>& biases, void* scratch) {
  const int C = this->C;
  ExpectSize(weights,
             static_cast<size_t>(C) * c_input_ * filter_size_ * filter_size_,
             "convolution weights");
  if constexpr (Traits<T>::kFp16) {
    CopyToDevice(scratch, weights);
    Fp32NchwToFp16Nhwc(weights_.get(), static_cast<const float*>(scratch), C,
                       c_input_, C, c_input_, filter_size_, filter_size_);
  } else {
    CopyToDevice(weights_.get(), weights);
  }
  if (biases.empty()) {
    use_bias_ = false;
    return;
  }
  ExpectSize(biases, C, "convolution biases");
  Upload(biases_.get(), biases, scratch);
}

template <typename T>
void ConvLayer<T>::Evaluate(int N, T* output, const T* input, const T* input2,
                            void* scratch, size_t scratch_size,
                            cudnnHandle_t cudnn, cublasHandle_t /*cublas*/) {
  const int C = this->C;
  const int H = this->H;
  const int W = this->W;
  TORVEX_CUDNN_CALL(cudnnSetTensor4dDescriptor(out_tensor_desc_.get(),
                                               Traits<T>::kLayout,
                                               Traits<T>::kData, N, C, H, W));
  TORVEX_CUDNN_CALL(
      cudnnSetTensor4dDescriptor(in_tensor_desc_.get(), Traits<T>::kLayout,
                                 Traits<T>::kData, N, c_input_, H, W));
  const float alpha = 1.0f;
  const float zero = 0.0f;

  auto plain = [&] {
    TORVEX_CUDNN_CALL(cudnnConvolutionForward(
        cudnn, &alpha, in_tensor_desc_.get(), input, filter_desc_.get(),
        weights_.get(), conv_desc_.get(), algorithm_, scratch, scratch_size,
        &zero, out_tensor_desc_.get(), output));
  };
  // output = act(conv(input) + alpha2 * z + bias); z == output is allowed.
  auto fused = [&](float alpha2, const T* z) {
    TORVEX_CUDNN_CALL(cudnnConvolutionBiasActivationForward(
        cudnn, &alpha, in_tensor_desc_.get(), input, filter_desc_.get(),
        weights_.get(), conv_desc_.get(), algorithm_, scratch, scratch_size,
        &alpha2, out_tensor_desc_.get(), z, bias_desc_.get(), biases_.get(),
        activation_.get(), out_tensor_desc_.get(), output));
  };

  if constexpr (Traits<T>::kFp16) {
    if (use_relu_ || use_bias_) {
      fused(input2 ? 1.0f : 0.0f, input2 ? input2 : output);
    } else {
      plain();
    }
  } else if (!use_relu_ && !use_bias_) {
    plain();
  } else if (input2 != nullptr) {
    fused(1.0f, input2);
  } else if (!use_relu_) {
    // The fused call runs an identity activation with one algorithm only,
    // so a bias without ReLU is added by a kernel of our own.
    plain();
    AddBiasNchw(output, output, biases_.get(), N, C, H, W);
  } else {
    fused(0.0f, output);
  }
}

// ------------------------------------------------------------------ FCLayer

template <typename T>
FCLayer<T>::FCLayer(BaseLayer<T>* input, int C, int H, int W, bool use_relu,
                    bool use_bias, bool use_tanh)
    : BaseLayer<T>(C, H, W, input),
      use_bias_(use_bias),
      use_relu_(use_relu),
      use_tanh_(use_tanh),
      weights_(DeviceAlloc<T>(static_cast<size_t>(C) * H * W * Inputs())),
      biases_(use_bias ? DeviceAlloc<T>(static_cast<size_t>(C) * H * W)
                       : DevicePtr<T>()) {}

template <typename T>
int FCLayer<T>::Inputs() const {
  return this->input_->GetC() * this->input_->GetH() * this->input_->GetW();
}

template <typename T>
void FCLayer<T>::SetWeights(const std::vector<float>& weights,
                            const std::vector<float>& biases, void* scratch) {
  const int outputs = this->C * this->H * this->W;
  ExpectSize(weights, static_cast<size_t>(outputs) * Inputs(),
             "fully connected weights");
  if constexpr (Traits<T>::kFp16) {
    const BaseLayer<T>& in = *this->input_;
    CopyToDevice(scratch, weights);
    // Each output's row is one "image" of the input layer's C x H x W.
    Fp32NchwToFp16Nhwc(weights_.get(), static_cast<const float*>(scratch),
                       outputs, in.GetC(), outputs, in.GetC(), in.GetH(),
                       in.GetW());
  } else {
    CopyToDevice(weights_.get(), weights);
  }
  if (use_bias_) {
    ExpectSize(biases, outputs, "fully connected biases");
    Upload(biases_.get(), biases, scratch);
  }
}

template <typename T>
void FCLayer<T>::Evaluate(int N, T* output, const T* input, const T* input2,
                          void* scratch, size_t scratch_size,
                          cudnnHandle_t cudnn, cublasHandle_t cublas) {
  const int outputs = this->C * this->H * this->W;
  Gemm(cublas, outputs, N, Inputs(), weights_.get(), input, output);
  if (use_bias_ || use_relu_ || use_tanh_ || use_sigmoid_) {
    AddVectors(output, biases_.get(), output, N * outputs, outputs, N * outputs,
               use_relu_, use_tanh_, use_sigmoid_);
  }
}

// ------------------------------------------------------------------ SELayer

template <typename T>
SELayer<T>::SELayer(BaseLayer<T>* input, int hidden)
    : BaseLayer<T>(input->GetC(), input->GetH(), input->GetW(), input),
      hidden_(hidden),
      w1_(DeviceAlloc<T>(static_cast<size_t>(this->C) * hidden)),
      b1_(DeviceAlloc<T>(hidden)),
      w2_(DeviceAlloc<T>(2 * static_cast<size_t>(this->C) * hidden)),
      b2_(DeviceAlloc<T>(2 * static_cast<size_t>(this->C))),
      prev_biases_(DeviceAlloc<T>(this->C)) {
  TORVEX_CUDA_CALL(cudaMemset(prev_biases_.get(), 0, this->C * sizeof(T)));
  // The fused half kernel has a fixed set of sizes; refuse others now
  // rather than in the middle of a search.
  if (Traits<T>::kFp16) CheckSeLayerSizes(this->C, hidden);
}

template <typename T>
void SELayer<T>::SetWeights(const std::vector<float>& w1,
                            const std::vector<float>& b1,
                            const std::vector<float>& w2,
                            const std::vector<float>& b2,
                            const std::vector<float>& prev_biases,
                            void* scratch) {
  const int C = this->C;
  const int S = hidden_;
  ExpectSize(w1, static_cast<size_t>(C) * S, "SE w1");
  ExpectSize(b1, S, "SE b1");
  ExpectSize(w2, 2 * static_cast<size_t>(C) * S, "SE w2");
  ExpectSize(b2, 2 * static_cast<size_t>(C), "SE b2");
  if constexpr (Traits<T>::kFp16) {
    // The fused kernel reads w1 as C rows of S and w2 as S rows of 2C.
    Upload(w1_.get(), Transposed(w1, S, C), scratch);
    Upload(w2_.get(), Transposed(w2, 2 * C, S), scratch);
  } else {
    Upload(w1_.get(), w1, scratch);
    Upload(w2_.get(), w2, scratch);
  }
  Upload(b1_.get(), b1, scratch);
  Upload(b2_.get(), b2, scratch);
  if (!prev_biases.empty()) {
    ExpectSize(prev_biases, C, "SE preceding biases");
    Upload(prev_biases_.get(), prev_biases, scratch);
  }
}

template <typename T>
void SELayer<T>::Evaluate(int N, T* output, const T* input, const T* input2,
                          void* scratch, size_t scratch_size,
                          cudnnHandle_t cudnn, cublasHandle_t cublas) {
  const int C = this->C;
  if constexpr (Traits<T>::kFp16) {
    SeLayerFp16Nhwc(N, C, hidden_, output, input2 ? input2 : output, input,
                    w1_.get(), b1_.get(), w2_.get(), b2_.get(),
                    prev_biases_.get());
  } else {
    // The scale step reads the skip values from `output` itself.
    if (input2 != nullptr && input2 != output) {
      TORVEX_CUDA_CALL(cudaMemcpyAsync(output, input2,
                                       sizeof(float) * N * C * kBoardSquares,
                                       cudaMemcpyDeviceToDevice));
    }
    float* op1 = static_cast<float*>(scratch);
    float* op2 = op1 + scratch_size / 8;  // The second half of scratch.
    GlobalAvgPool(op2, input, prev_biases_.get(), N, C);
    Gemm(cublas, hidden_, N, C, w1_.get(), op2, op1);
    AddVectors(op1, b1_.get(), op1, N * hidden_, hidden_, N * hidden_, true,
               false, false);
    Gemm(cublas, 2 * C, N, hidden_, w2_.get(), op1, op2);
    AddVectors(op2, b2_.get(), op2, N * 2 * C, 2 * C, N * 2 * C, false, false,
               false);
    GlobalScale(output, input, op2, prev_biases_.get(), N, C);
  }
}

// ------------------------------------------------------------- SoftMaxLayer

template <typename T>
SoftMaxLayer<T>::SoftMaxLayer(BaseLayer<T>* input)
    : BaseLayer<T>(input->GetC(), input->GetH(), input->GetW(), input) {}

template <typename T>
void SoftMaxLayer<T>::Evaluate(int N, T* output, const T* input,
                               const T* input2, void* scratch,
                               size_t scratch_size, cudnnHandle_t cudnn,
                               cublasHandle_t cublas) {
  TORVEX_CUDNN_CALL(cudnnSetTensor4dDescriptor(desc_.get(), Traits<T>::kLayout,
                                               Traits<T>::kData, N, this->C,
                                               this->H, this->W));
  const float alpha = 1.0f;
  const float beta = 0.0f;
  TORVEX_CUDNN_CALL(cudnnSoftmaxForward(
      cudnn, CUDNN_SOFTMAX_ACCURATE, CUDNN_SOFTMAX_MODE_INSTANCE, &alpha,
      desc_.get(), input, &beta, desc_.get(), output));
}

template class ConvLayer<float>;
template class ConvLayer<half>;
template class FCLayer<float>;
template class FCLayer<half>;
template class SELayer<float>;
template class SELayer<half>;
template class SoftMaxLayer<float>;
template class SoftMaxLayer<half>;

}  // namespace torvex::cudnn_backend
