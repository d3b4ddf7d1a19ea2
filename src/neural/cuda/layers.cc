/*
 * Layers with weights allocate device arrays when built, fill them from host floats in SetWeights,
 * and then turn a batch of activations into output in Evaluate. The element type decides the path:
 * float weights are copied as they come, while half weights are staged in scratch, then converted
 * and reordered on the device to match NHWC activations. Weights must be loaded before evaluation.
 * The caller's scratch area is overwritten freely by loading and evaluating, so nothing in it may
 * be expected to survive a call. A convolution can also be given a Trial, whose chosen algorithm
 * its later evaluations use.
 */
#include "neural/cuda/layers.h"

#include <string>

#include "neural/cuda/cublas_library.h"
#include "neural/cuda/cuda_common.h"
#include "neural/cuda/kernels.h"
#include "utils/exception.h"

namespace torvex::cudnn_backend {

namespace {

// Used for the float skip copy in SELayer, which therefore assumes H x W is 64.
constexpr int kBoardSquares = 64;

// The primary template has no definition, so a layer over a type other than float or half fails to
// compile.
template <typename T>
struct Traits;
template <>
struct Traits<float> {
  static constexpr cudnnDataType_t kData = CUDNN_DATA_FLOAT;
  static constexpr cudnnTensorFormat_t kLayout = CUDNN_TENSOR_NCHW;
  static constexpr bool kFp16 = false;
};
// The layout set here must agree with the order in which SetWeights stores half weights; changing
// one without the other would pair weights with the wrong inputs.
template <>
struct Traits<half> {
  static constexpr cudnnDataType_t kData = CUDNN_DATA_HALF;
  static constexpr cudnnTensorFormat_t kLayout = CUDNN_TENSOR_NHWC;
  static constexpr bool kFp16 = true;
};

// Called before the matching copy, so a vector of the wrong length throws instead of filling the
// device array partly or overrunning it.
void ExpectSize(const std::vector<float>& values, size_t expected,
                const char* what) {
  if (values.size() != expected) {
    throw Exception(std::string("GPU layer: ") + what + " has " +
                    std::to_string(values.size()) + " values, expected " +
                    std::to_string(expected) + ".");
  }
}

// Copies floats to the device as T: directly for float, through the
// staging area `scratch` and a conversion kernel for half. CopyToDevice is a
// plain (synchronous) copy, which first waits for the work already queued,
// so the next staging copy cannot overwrite scratch before the last
// conversion has read it.
void Upload(float* device, const std::vector<float>& host, void*) {
  // The unnamed parameter keeps the signature equal to the half overload, so templated callers can
  // pass scratch and let the device pointer's type pick.
  CopyToDevice(device, host);
}
// Scratch must hold four bytes per value, twice what the half destination takes: 1000 weights need
// 4000 bytes there.
void Upload(half* device, const std::vector<float>& host, void* scratch) {
  CopyToDevice(scratch, host);
  CopyTypeConverted(device, static_cast<const float*>(scratch),
                    static_cast<int>(host.size()));
}

// Here m is the number of outputs, n the number of positions and k the inputs per position, so c
// receives n consecutive rows of m values.
template <typename T>
void Gemm(cublasHandle_t cublas, int m, int n, int k, const T* a, const T* b,
          T* c) {
  TransposedGemm(Cublas(), cublas, GemmSettingsFor(Traits<T>::kFp16), m, n, k,
                 a, b, c);
}

}  // namespace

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
      descriptors_(Traits<T>::kFp16, C, Cin, kernel_size, use_relu),
      algorithm_(ConvAlgorithmFor(Traits<T>::kFp16, C, kernel_size, winograd)) {
  // A layer without biases still hands a bias array to the fused call.
  TORVEX_CUDA_CALL(cudaMemset(biases_.get(), 0, C * sizeof(T)));
}

template <typename T>
void ConvLayer<T>::SetWeights(const std::vector<float>& weights,
                              const std::vector<float>& biases, void* scratch) {
  const int C = this->C;
  ExpectSize(weights,
             static_cast<size_t>(C) * c_input_ * filter_size_ * filter_size_,
             "convolution weights");
  // The filters are reordered as if they were a batch of C images with c_input_ channels and
  // filter_size_ squared pixels. Source and target counts are equal, so no padding arises. With C
  // = 2, c_input_ = 3 and 3 x 3 filters, 54 floats take 216 bytes of scratch.
  if constexpr (Traits<T>::kFp16) {
    CopyToDevice(scratch, weights);
    Fp32NchwToFp16Nhwc(weights_.get(), static_cast<const float*>(scratch), C,
                       c_input_, C, c_input_, filter_size_, filter_size_);
  } else {
    CopyToDevice(weights_.get(), weights);
  }
  // On a first load the early return leaves biases_ as the constructor zeroed it, so a fused call,
  // which adds that array whatever use_bias_ says, adds nothing.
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
  TORVEX_CUDNN_CALL(
      Run(N, output, input, input2, scratch, scratch_size, cudnn, algorithm_));
}

// Uses a batch of one, and overwrites output and scratch like a real evaluation. The lambda hands
// the convolution's status back to RunWithFallback, and the algorithm that comes out is stored for
// later Evaluate calls.
template <typename T>
bool ConvLayer<T>::Trial(T* output, const T* input, const T* input2,
                         void* scratch, size_t scratch_size,
                         cudnnHandle_t cudnn) {
  const cudnnConvolutionFwdAlgo_t before = algorithm_;
  algorithm_ = RunWithFallback(algorithm_, [&](cudnnConvolutionFwdAlgo_t a) {
    return Run(1, output, input, input2, scratch, scratch_size, cudnn, a);
  });
  return algorithm_ != before;
}

template <typename T>
cudnnStatus_t ConvLayer<T>::Run(int N, T* output, const T* input,
                                const T* input2, void* scratch,
                                size_t scratch_size, cudnnHandle_t cudnn,
                                cudnnConvolutionFwdAlgo_t algorithm) {
  const int C = this->C;
  const int H = this->H;
  const int W = this->W;
  // The batch size can differ from call to call, so both descriptors are set again each time.
  // Input and output share H and W: the layer changes the channel count but not the board size.
  TORVEX_CUDNN_CALL(cudnnSetTensor4dDescriptor(out_tensor_desc_.get(),
                                               Traits<T>::kLayout,
                                               Traits<T>::kData, N, C, H, W));
  TORVEX_CUDNN_CALL(
      cudnnSetTensor4dDescriptor(in_tensor_desc_.get(), Traits<T>::kLayout,
                                 Traits<T>::kData, N, c_input_, H, W));
  const float alpha = 1.0f;
  const float zero = 0.0f;

  // A zero beta means the previous contents of output do not enter the result.
  auto plain = [&] {
    return cudnnConvolutionForward(
        cudnn, &alpha, in_tensor_desc_.get(), input, descriptors_.filter(),
        weights_.get(), descriptors_.convolution(), algorithm, scratch,
        scratch_size, &zero, out_tensor_desc_.get(), output);
  };
  // output = act(conv(input) + alpha2 * z + bias).
  auto fused = [&](float alpha2, const T* z) {
    // z is described by the output's own descriptor, so a skip tensor must have exactly the
    // output's shape, layout and element type.
    return cudnnConvolutionBiasActivationForward(
        cudnn, &alpha, in_tensor_desc_.get(), input, descriptors_.filter(),
        weights_.get(), descriptors_.convolution(), algorithm, scratch,
        scratch_size, &alpha2, out_tensor_desc_.get(), z, descriptors_.bias(),
        biases_.get(), descriptors_.activation(), out_tensor_desc_.get(),
        output);
  };
  // Without a skip tensor the fused call still reads z (alpha2 = 0 does not
  // promise that it skips the read, and 0 x NaN is NaN): z is the output,
  // cleared first.
  auto fused_without_skip = [&] {
    // The cast widens the product to size_t before the dimensions are multiplied. For N = 2, C =
    // 256 and an 8 x 8 board in half, 65536 bytes are cleared.
    TORVEX_CUDA_CALL(cudaMemsetAsync(
        output, 0, sizeof(T) * static_cast<size_t>(N) * C * H * W));
    return fused(0.0f, output);
  };

  // The order of these tests matters: with neither ReLU nor bias the plain call wins and input2 is
  // not read. Otherwise a skip tensor is added with factor 1, before the activation.
  if (!use_relu_ && !use_bias_) return plain();
  if (input2 != nullptr) return fused(1.0f, input2);
  if constexpr (!Traits<T>::kFp16) {
    if (!use_relu_) {
      // The fused call runs an identity activation with one algorithm only,
      // so a float bias without ReLU is added by a kernel of our own.
      const cudnnStatus_t status = plain();
      // Returning here lets Trial see the refusal and keeps the bias from being added to an output
      // that was never computed.
      if (status != CUDNN_STATUS_SUCCESS) return status;
      // Works in place. With C = 2 on an 8 x 8 board, elements 0 to 63 take bias 0, 64 to 127 take
      // bias 1, and element 128 starts the next position with bias 0 again.
      AddBiasNchw(output, output, biases_.get(), N, C, H, W);
      return CUDNN_STATUS_SUCCESS;
    }
  }
  return fused_without_skip();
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

// Needs a non-null input layer. The constructor may already call it while sizing weights_, because
// the base class, which holds input_, is initialised first.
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
  // Activations arrive as NHWC, so each row must follow the same order for the dot product to pair
  // up. With an input layer of 2 x 8 x 8, the weight for channel 1, square 5 moves from index 1 *
  // 64 + 5 = 69 to 5 * 2 + 1 = 11.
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
  // The output holds N rows of `outputs` values, which is the order the bias step below relies on.
  Gemm(cublas, outputs, N, Inputs(), weights_.get(), input, output);
  // The biases repeat with period `outputs`: with 3 outputs and N = 2, element 4 gets bias 4 mod 3
  // = 1. Without a bias the pointer is null and counts as 0, so only the activation acts. The sum
  // is written over the product in place.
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
  // SetWeights may be given no preceding biases, yet both evaluation paths read this array, so it
  // has to start as zeros.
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
    // The file has one row per gate output; after transposing, the 2C gate weights of one hidden
    // unit lie together.
    Upload(w2_.get(), Transposed(w2, 2 * C, S), scratch);
  } else {
    // Float keeps the file order because TransposedGemm wants one row of inputs per output: S rows
    // of C here, and 2C rows of S for w2.
    Upload(w1_.get(), w1, scratch);
    Upload(w2_.get(), w2, scratch);
  }
  Upload(b1_.get(), b1, scratch);
  Upload(b2_.get(), b2, scratch);
  // An empty vector skips the upload, so after a first load the zeros from the constructor stay in
  // force.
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
  // The branch must be resolved at compile time: the float path calls kernels that accept only
  // float pointers and would not compile for half.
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
    // scratch_size is in bytes, so dividing by 8 gives half the area counted in floats: 1048576
    // bytes put op2 131072 floats in. Each half must hold the larger of N * hidden_ and N * 2C
    // floats, as the two buffers swap roles below.
    float* op2 = op1 + scratch_size / 8;  // The second half of scratch.
    // The input lacks the convolution's bias, so it is added to the means here and again to every
    // value in GlobalScale.
    GlobalAvgPool(op2, input, prev_biases_.get(), N, C);
    Gemm(cublas, hidden_, N, C, w1_.get(), op2, op1);
    AddVectors(op1, b1_.get(), op1, N * hidden_, hidden_, N * hidden_, true,
               false, false);
    // Overwrites the pooled means in op2, which are no longer needed once op1 holds the hidden
    // units.
    Gemm(cublas, 2 * C, N, hidden_, w2_.get(), op1, op2);
    // No activation is applied, because GlobalScale puts the sigmoid on the scales itself and uses
    // the shifts as they are.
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
  // One descriptor serves input and output, since the layer keeps the shape.
  TORVEX_CUDNN_CALL(cudnnSetTensor4dDescriptor(desc_.get(), Traits<T>::kLayout,
                                               Traits<T>::kData, N, this->C,
                                               this->H, this->W));
  const float alpha = 1.0f;
  const float beta = 0.0f;
  // Instance mode normalises over all C x H x W values of a position, so each of the N positions
  // gets its own distribution summing to 1.
  TORVEX_CUDNN_CALL(cudnnSoftmaxForward(
      cudnn, CUDNN_SOFTMAX_ACCURATE, CUDNN_SOFTMAX_MODE_INSTANCE, &alpha,
      desc_.get(), input, &beta, desc_.get(), output));
}

// The member definitions live in this source file, so other files can link only against the
// element types instantiated here.
template class ConvLayer<float>;
template class ConvLayer<half>;
template class FCLayer<float>;
template class FCLayer<half>;
template class SELayer<float>;
template class SELayer<half>;
template class SoftMaxLayer<float>;
template class SoftMaxLayer<half>;

}  // namespace torvex::cudnn_backend
