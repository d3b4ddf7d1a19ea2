// The layers of the GPU network, each over the element type T: float
// tensors are NCHW (channel, row, column), half tensors NHWC (row, column,
// channel). A layer owns its device weights, knows its output shape and
// evaluates a whole batch with cuDNN, cuBLAS and the kernels of kernels.h.
//
// Layers are built and evaluated by one network; its forward mutex keeps
// evaluations apart, so a layer's descriptors need no lock of their own.
#pragma once

#include <cublas_v2.h>
#include <cuda_fp16.h>
#include <cudnn.h>

#include <cstddef>
#include <vector>

#include "neural/cuda/conv_setup.h"
#include "neural/cuda/cuda_memory.h"
#include "neural/cuda/gemm.h"

namespace torvex::cudnn_backend {

template <typename T>
class BaseLayer {
 public:
  BaseLayer(int c, int h, int w, BaseLayer* input)
      : input_(input), C(c), H(h), W(w) {}
  virtual ~BaseLayer() = default;
  BaseLayer(const BaseLayer&) = delete;
  BaseLayer& operator=(const BaseLayer&) = delete;

  // Computes N positions from `input` (and the skip tensor `input2` where
  // the layer has one) into `output`, with `scratch` as workspace.
  virtual void Evaluate(int N, T* output, const T* input, const T* input2,
                        void* scratch, size_t scratch_size, cudnnHandle_t cudnn,
                        cublasHandle_t cublas) = 0;

  int GetC() const { return C; }
  int GetH() const { return H; }
  int GetW() const { return W; }

 protected:
  BaseLayer* input_;  // Not owned; null for the first layer.
  const int C;
  const int H;
  const int W;
};

template <typename T>
class ConvLayer : public BaseLayer<T> {
 public:
  // `input` may be null for the first layer; then `Cin` gives the input
  // channels (it always does).
  ConvLayer(BaseLayer<T>* input, int C, int H, int W, int kernel_size, int Cin,
            bool use_relu, bool use_bias, bool winograd);

  // Uploads C x Cin x k x k weights (file order) and, when `biases` is not
  // empty, C biases; an empty bias vector turns the bias off. For half the
  // floats are staged in `scratch` and converted on the device.
  void SetWeights(const std::vector<float>& weights,
                  const std::vector<float>& biases, void* scratch);

  void Evaluate(int N, T* output, const T* input, const T* input2,
                void* scratch, size_t scratch_size, cudnnHandle_t cudnn,
                cublasHandle_t cublas) override;

  // Runs the layer once for one position with its algorithm. When cuDNN
  // refuses the configuration (a successful workspace query does not
  // promise that the fused call accepts Winograd), the layer switches to
  // implicit precomputed GEMM for good. Returns whether it switched; other
  // failures throw.
  bool Trial(T* output, const T* input, const T* input2, void* scratch,
             size_t scratch_size, cudnnHandle_t cudnn);

  cudnnConvolutionFwdAlgo_t algorithm() const { return algorithm_; }

 private:
  // The layer's cuDNN call(s) for N positions with `algorithm`; returns the
  // cuDNN status rather than throwing, so that a trial can fall back.
  cudnnStatus_t Run(int N, T* output, const T* input, const T* input2,
                    void* scratch, size_t scratch_size, cudnnHandle_t cudnn,
                    cudnnConvolutionFwdAlgo_t algorithm);

  const int c_input_;
  const int filter_size_;
  const bool use_relu_;
  bool use_bias_;
  DevicePtr<T> biases_;
  DevicePtr<T> weights_;

  ConvolutionDescriptors descriptors_;
  TensorDescriptor in_tensor_desc_;
  TensorDescriptor out_tensor_desc_;
  cudnnConvolutionFwdAlgo_t algorithm_;
};

template <typename T>
class FCLayer : public BaseLayer<T> {
 public:
  FCLayer(BaseLayer<T>* input, int C, int H, int W, bool use_relu,
          bool use_bias, bool use_tanh);

  // outputs x inputs weights in file order (inputs channel-major); for half
  // each row is reordered to the NHWC order of the input layer's output.
  void SetWeights(const std::vector<float>& weights,
                  const std::vector<float>& biases, void* scratch);

  void Evaluate(int N, T* output, const T* input, const T* input2,
                void* scratch, size_t scratch_size, cudnnHandle_t cudnn,
                cublasHandle_t cublas) override;

 private:
  int Inputs() const;

  const bool use_bias_;
  const bool use_relu_;
  const bool use_tanh_;
  const bool use_sigmoid_ = false;
  DevicePtr<T> weights_;
  DevicePtr<T> biases_;
};

template <typename T>
class SELayer : public BaseLayer<T> {
 public:
  SELayer(BaseLayer<T>* input, int hidden);

  // w1 (S x C), b1 (S), w2 (2C x S), b2 (2C) and the preceding
  // convolution's bias bPrev (C), in file order.
  void SetWeights(const std::vector<float>& w1, const std::vector<float>& b1,
                  const std::vector<float>& w2, const std::vector<float>& b2,
                  const std::vector<float>& prev_biases, void* scratch);

  // `input` is the preceding convolution's output without its bias;
  // `output` holds the skip tensor on entry and must equal `input2`.
  void Evaluate(int N, T* output, const T* input, const T* input2,
                void* scratch, size_t scratch_size, cudnnHandle_t cudnn,
                cublasHandle_t cublas) override;

 private:
  const int hidden_;
  DevicePtr<T> w1_;
  DevicePtr<T> b1_;
  DevicePtr<T> w2_;
  DevicePtr<T> b2_;
  DevicePtr<T> prev_biases_;
};

template <typename T>
class SoftMaxLayer : public BaseLayer<T> {
 public:
  explicit SoftMaxLayer(BaseLayer<T>* input);

  void Evaluate(int N, T* output, const T* input, const T* input2,
                void* scratch, size_t scratch_size, cudnnHandle_t cudnn,
                cublasHandle_t cublas) override;

 private:
  TensorDescriptor desc_;
};

}  // namespace torvex::cudnn_backend
