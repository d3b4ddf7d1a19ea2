#include "neural/cuda/network_cudnn.h"

#include <cublas_v2.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <cudnn.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "chess/bitboard.h"
#include "neural/cuda/cublas_library.h"
#include "neural/cuda/cuda_checks.h"
#include "neural/cuda/cuda_common.h"
#include "neural/cuda/cuda_memory.h"
#include "neural/cuda/forward_plan.h"
#include "neural/cuda/kernels.h"
#include "neural/cuda/layers.h"
#include "neural/factory.h"
#include "neural/loader.h"
#include "neural/network_graph.h"
#include "proto/net.pb.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"

namespace torvex::cudnn_backend {

namespace {

constexpr int kSquares = 64;
constexpr int kPolicyOutputs = kNumMoveIndices;
// The smallest scratch buffer: convolution workspace and general scratch.
constexpr size_t kMinScratchBytes = size_t{128} << 20;

// Follows the error of a machine without a usable GPU: which backend runs
// here instead (the most preferred one that can).
std::string NoDeviceHint() {
  const std::string instead = BackendRegistry::Instance().DefaultName();
  return "(no usable GPU here; use the backend \"" + instead +
         "\" instead: --backend=" + instead + " or UCI option Backend)";
}

// The pinned and mapped host memory and the device policy buffer of one
// computation, all sized for max_batch positions. Reused through the
// network's pool.
struct BatchBuffers {
  explicit BatchBuffers(int max_batch);

  HostPtr<uint64_t> input_masks;   // Mapped: max_batch x 112.
  HostPtr<float> input_values;     // Mapped: max_batch x 112.
  HostPtr<float> policy_host;      // Pinned: max_batch x 1858.
  DevicePtr<float> policy_device;  // max_batch x 1858.
  HostPtr<float> value_host;       // Mapped: max_batch.
  // Device addresses of the three mapped arrays.
  uint64_t* input_masks_device;
  float* input_values_device;
  float* value_device;
};

BatchBuffers::BatchBuffers(int max_batch)
    : input_masks(HostAlloc<uint64_t>(size_t(max_batch) * kInputPlanes,
                                      cudaHostAllocMapped)),
      input_values(HostAlloc<float>(size_t(max_batch) * kInputPlanes,
                                    cudaHostAllocMapped)),
      policy_host(HostAlloc<float>(size_t(max_batch) * kPolicyOutputs,
                                   cudaHostAllocDefault)),
      policy_device(DeviceAlloc<float>(size_t(max_batch) * kPolicyOutputs)),
      value_host(HostAlloc<float>(max_batch, cudaHostAllocMapped)),
      input_masks_device(MappedDevicePointer(input_masks)),
      input_values_device(MappedDevicePointer(input_values)),
      value_device(MappedDevicePointer(value_host)) {}

// Library handles, destroyed with their owner even when its constructor
// fails half way.
struct CudnnHandle {
  cudnnHandle_t handle = nullptr;
  ~CudnnHandle() {
    if (handle != nullptr) cudnnDestroy(handle);
  }
};
struct CublasHandle {
  cublasHandle_t handle = nullptr;
  ~CublasHandle() {
    if (handle != nullptr) Cublas().destroy(handle);
  }
};

template <typename T>
constexpr bool kIsFp16 = std::is_same_v<T, half>;

DeviceInfo ReadDeviceInfo(int gpu_id) {
  cudaDeviceProp properties{};
  TORVEX_CUDA_CALL(cudaGetDeviceProperties(&properties, gpu_id));
  DeviceInfo info;
  info.name = properties.name;
  info.total_memory_bytes = static_cast<double>(properties.totalGlobalMem);
  info.major = properties.major;
  info.minor = properties.minor;
  // The clock rate left cudaDeviceProp in CUDA 13; the attribute remains.
  cudaDeviceGetAttribute(&info.clock_rate_khz, cudaDevAttrClockRate, gpu_id);
  cudaRuntimeGetVersion(&info.runtime_version);
  cudaDriverGetVersion(&info.driver_version);
  info.cudnn_version = static_cast<int>(cudnnGetVersion());
  return info;
}

template <typename T>
class CudnnNetwork;

template <typename T>
class CudnnNetworkComputation : public NetworkComputation {
 public:
  CudnnNetworkComputation(CudnnNetwork<T>* network,
                          std::unique_ptr<BatchBuffers> buffers)
      : network_(network), buffers_(std::move(buffers)) {}
  ~CudnnNetworkComputation() override;

  void PushInput(PlaneList&& input) override;
  void RunBatch() override;
  int InputCount() const override { return count_; }
  float ValueOf(int sample) const override {
    CheckSample(sample);
    return buffers_->value_host.get()[sample];
  }
  float PriorOf(int sample, int move_index) const override {
    CheckSample(sample);
    if (move_index < 0 || move_index >= kPolicyOutputs) {
      throw Exception("Move index " + std::to_string(move_index) +
                      " is out of range.");
    }
    return buffers_->policy_host.get()[sample * kPolicyOutputs + move_index];
  }

 private:
  void CheckSample(int sample) const {
    if (sample < 0 || sample >= count_) {
      throw Exception("Sample " + std::to_string(sample) +
                      " is not in this batch of " + std::to_string(count_) +
                      ".");
    }
  }

  CudnnNetwork<T>* const network_;
  std::unique_ptr<BatchBuffers> buffers_;
  int count_ = 0;
};

template <typename T>
class CudnnNetwork : public Network {
 public:
  CudnnNetwork(const pbtorvex::Weights& weights, const OptionsDict& options);
  ~CudnnNetwork() override;

  std::unique_ptr<NetworkComputation> CreateComputation() override;

  // Runs the first N positions of `buffers` through the network; returns
  // when the values and the policy are in host memory.
  void Forward(BatchBuffers* buffers, int N);
  void ReturnBuffers(std::unique_ptr<BatchBuffers> buffers);
  int max_batch() const { return max_batch_; }

 private:
  size_t ConvolutionWorkspace(int channels);
  void BuildLayers(const NetworkGraph& graph);
  T* BufferFor(Buffer buffer, BatchBuffers* batch);

  int gpu_id_ = 0;
  int max_batch_ = 0;
  CudnnHandle cudnn_;
  CublasHandle cublas_;
  bool winograd_ = true;  // Winograd non-fused runs on this device.
  int num_blocks_ = 0;
  bool has_se_ = false;

  // Read-only after construction except inside Forward, which holds
  // forward_mutex_ for the whole pass: layers, plan, activations, scratch.
  std::vector<std::unique_ptr<BaseLayer<T>>> layers_;
  std::vector<ForwardStep> plan_;
  BaseLayer<T>* tower_output_ = nullptr;
  DevicePtr<T> activations_[3];
  DevicePtr<void> scratch_;
  size_t scratch_size_ = 0;
  std::mutex forward_mutex_;

  // Guards buffer_pool_ only. Never held together with forward_mutex_.
  std::mutex pool_mutex_;
  std::deque<std::unique_ptr<BatchBuffers>> buffer_pool_;
};

template <typename T>
CudnnNetwork<T>::CudnnNetwork(const pbtorvex::Weights& file_weights,
                              const OptionsDict& options) {
  DecodedWeights weights(file_weights);
  gpu_id_ = options.ValueOr<int>("gpu", 0);
  max_batch_ = options.ValueOr<int>("max_batch", 1024);
  if (max_batch_ < 1) {
    throw Exception("max_batch must be at least 1, not " +
                    std::to_string(max_batch_) + ".");
  }

  int devices = 0;
  try {
    TORVEX_CUDA_CALL(cudaGetDeviceCount(&devices));
  } catch (const Exception& error) {
    throw Exception(error.what() + NoDeviceHint());
  }
  if (gpu_id_ < 0 || gpu_id_ >= devices) {
    throw Exception("Invalid GPU Id: " + std::to_string(gpu_id_) +
                    (devices == 0 ? " " + NoDeviceHint() : ""));
  }
  TORVEX_CUDA_CALL(cudaSetDevice(gpu_id_));
  TORVEX_CUDNN_CALL(cudnnCreate(&cudnn_.handle));
  TORVEX_CUBLAS_CALL(Cublas().create(&cublas_.handle));
  const DeviceInfo info = ReadDeviceInfo(gpu_id_);
  for (const std::string& line :
       DeviceReportLines(info, {CUDART_VERSION, CUDNN_VERSION}, kIsFp16<T>)) {
    TORVEX_CONSOLE << line;
  }
  if constexpr (kIsFp16<T>) {
    if (info.major < 7) throw Exception("Your GPU doesn't support FP16");
    // Half GEMMs use tensor cores under the default math mode (the explicit
    // tensor-op mode is deprecated).
    TORVEX_CUBLAS_CALL(
        Cublas().set_math_mode(cublas_.handle, CUBLAS_DEFAULT_MATH));
  }

  // Folds the batch norms, checks every shape and rejects towers that mix
  // SE and plain blocks.
  const NetworkGraph graph = BuildNetworkGraph(std::move(weights));
  const int C = graph.filters;
  num_blocks_ = graph.num_blocks;
  has_se_ = graph.has_se;
  plan_ = PlanForward(graph);

  // Scratch must hold the convolution workspace and, for half, every float
  // weight tensor on its way to conversion.
  const int channels = std::max(C, kInputPlanes);
  size_t largest_tensor = 0;
  size_t largest_output = size_t(channels) * kSquares;
  for (const GraphLayer& layer : graph.layers) {
    largest_tensor = std::max(
        {largest_tensor, layer.weights.size(), layer.se_weights2.size()});
    const bool board = layer.kind == LayerKind::kConvolution ||
                       layer.kind == LayerKind::kSqueezeExcitation;
    largest_output = std::max(
        largest_output, size_t(layer.output_channels) * (board ? kSquares : 1));
  }
  scratch_size_ = std::max({ConvolutionWorkspace(channels), kMinScratchBytes,
                            largest_tensor * sizeof(float)});
  void* scratch = nullptr;
  TORVEX_CUDA_CALL(cudaMalloc(&scratch, scratch_size_));
  scratch_.reset(scratch);

  BuildLayers(graph);

  const size_t activation_elements = size_t(max_batch_) * largest_output;
  for (DevicePtr<T>& buffer : activations_) {
    buffer = DeviceAlloc<T>(activation_elements);
    TORVEX_CUDA_CALL(
        cudaMemset(buffer.get(), 0, activation_elements * sizeof(T)));
  }
  TORVEX_CUDA_CALL(cudaDeviceSynchronize());
}

template <typename T>
CudnnNetwork<T>::~CudnnNetwork() {
  // Pending uploads or a failed pass must not outlive the memory they use.
  cudaDeviceSynchronize();
}

// The workspace of the largest convolution the network runs (3 x 3,
// `channels` in and out, max_batch positions), with the algorithm the
// layers will use. When cuDNN cannot run Winograd non-fused for it, the
// float layers fall back to implicit precomputed GEMM.
template <typename T>
size_t CudnnNetwork<T>::ConvolutionWorkspace(int channels) {
  constexpr cudnnDataType_t kData =
      kIsFp16<T> ? CUDNN_DATA_HALF : CUDNN_DATA_FLOAT;
  constexpr cudnnTensorFormat_t kLayout =
      kIsFp16<T> ? CUDNN_TENSOR_NHWC : CUDNN_TENSOR_NCHW;
  TensorDescriptor tensor;
  FilterDescriptor filter;
  ConvolutionDescriptor conv;
  TORVEX_CUDNN_CALL(cudnnSetTensor4dDescriptor(tensor.get(), kLayout, kData,
                                               max_batch_, channels, 8, 8));
  TORVEX_CUDNN_CALL(cudnnSetFilter4dDescriptor(filter.get(), kData, kLayout,
                                               channels, channels, 3, 3));
  TORVEX_CUDNN_CALL(cudnnSetConvolution2dDescriptor(
      conv.get(), 1, 1, 1, 1, 1, 1, CUDNN_CROSS_CORRELATION, CUDNN_DATA_FLOAT));
  if constexpr (kIsFp16<T>) {
    TORVEX_CUDNN_CALL(
        cudnnSetConvolutionMathType(conv.get(), CUDNN_TENSOR_OP_MATH));
  }
  size_t bytes = 0;
  const cudnnConvolutionFwdAlgo_t preferred =
      ConvAlgorithmFor(kIsFp16<T>, channels, 3, true);
  const cudnnStatus_t status = cudnnGetConvolutionForwardWorkspaceSize(
      cudnn_.handle, tensor.get(), filter.get(), conv.get(), tensor.get(),
      preferred, &bytes);
  if (status == CUDNN_STATUS_SUCCESS) return bytes;
  if (preferred != CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD_NONFUSED ||
      (status != CUDNN_STATUS_NOT_SUPPORTED &&
       status != CUDNN_STATUS_BAD_PARAM)) {
    TORVEX_CUDNN_CALL(status);
  }
  winograd_ = false;
  TORVEX_CUDNN_CALL(cudnnGetConvolutionForwardWorkspaceSize(
      cudnn_.handle, tensor.get(), filter.get(), conv.get(), tensor.get(),
      ConvAlgorithmFor(kIsFp16<T>, channels, 3, false), &bytes));
  return bytes;
}

template <typename T>
void CudnnNetwork<T>::BuildLayers(const NetworkGraph& graph) {
  void* scratch = scratch_.get();
  for (const GraphLayer& layer : graph.layers) {
    BaseLayer<T>* input =
        layer.input == kNetworkInput ? nullptr : layers_[layer.input].get();
    switch (layer.kind) {
      case LayerKind::kConvolution: {
        auto conv = std::make_unique<ConvLayer<T>>(
            input, layer.output_channels, 8, 8, layer.kernel_size,
            layer.input_channels, layer.use_relu, layer.use_bias, winograd_);
        conv->SetWeights(layer.weights,
                         layer.use_bias ? layer.biases : FloatVector{},
                         scratch);
        layers_.push_back(std::move(conv));
        break;
      }
      case LayerKind::kSqueezeExcitation: {
        auto se = std::make_unique<SELayer<T>>(input, layer.se_channels);
        se->SetWeights(layer.weights, layer.biases, layer.se_weights2,
                       layer.se_biases2, layer.previous_biases, scratch);
        layers_.push_back(std::move(se));
        break;
      }
      case LayerKind::kFullyConnected: {
        if (input == nullptr || layer.input_channels != input->GetC() *
                                                            input->GetH() *
                                                            input->GetW()) {
          throw Exception(
              "GPU backend: a fully connected layer does not fit "
              "its input.");
        }
        auto fc = std::make_unique<FCLayer<T>>(input, layer.output_channels, 1,
                                               1, layer.use_relu,
                                               layer.use_bias, layer.use_tanh);
        fc->SetWeights(layer.weights, layer.biases, scratch);
        layers_.push_back(std::move(fc));
        break;
      }
      case LayerKind::kSoftmax:
        layers_.push_back(std::make_unique<SoftMaxLayer<T>>(input));
        break;
    }
  }
  tower_output_ = layers_[graph.tower_output].get();
}

template <typename T>
T* CudnnNetwork<T>::BufferFor(Buffer buffer, BatchBuffers* batch) {
  switch (buffer) {
    case Buffer::kNone:
      return nullptr;
    case Buffer::kA0:
      return activations_[0].get();
    case Buffer::kA1:
      return activations_[1].get();
    case Buffer::kA2:
      return activations_[2].get();
    case Buffer::kPolicy:
      if constexpr (kIsFp16<T>) {
        return activations_[0].get();
      } else {
        return batch->policy_device.get();
      }
    case Buffer::kValue:
      if constexpr (kIsFp16<T>) {
        return activations_[2].get();
      } else {
        return batch->value_device;
      }
  }
  return nullptr;
}

template <typename T>
void CudnnNetwork<T>::Forward(BatchBuffers* batch, int N) {
  std::lock_guard<std::mutex> lock(forward_mutex_);
  if constexpr (kIsFp16<T>) {
    ExpandPlanesFp16Nhwc(activations_[0].get(), batch->input_masks_device,
                         batch->input_values_device, N * kInputPlanes);
  } else {
    ExpandPlanesFp32Nchw(activations_[0].get(), batch->input_masks_device,
                         batch->input_values_device, N * kInputPlanes);
  }
  for (const ForwardStep& step : plan_) {
    T* output = BufferFor(step.output, batch);
    layers_[step.layer]->Evaluate(N, output, BufferFor(step.input, batch),
                                  BufferFor(step.skip, batch), scratch_.get(),
                                  scratch_size_, cudnn_.handle, cublas_.handle);
    if (step.output == Buffer::kPolicy) {
      if constexpr (kIsFp16<T>) {
        CopyTypeConverted(batch->policy_device.get(), output,
                          N * kPolicyOutputs);
      }
      TORVEX_CUDA_CALL(cudaMemcpyAsync(
          batch->policy_host.get(), batch->policy_device.get(),
          sizeof(float) * N * kPolicyOutputs, cudaMemcpyDeviceToHost));
    } else if (step.output == Buffer::kValue) {
      if constexpr (kIsFp16<T>) {
        CopyTypeConverted(batch->value_device, output, N);
      }
    }
  }
  TORVEX_CUDA_CALL(cudaDeviceSynchronize());
}

template <typename T>
std::unique_ptr<NetworkComputation> CudnnNetwork<T>::CreateComputation() {
  // The calling thread is the one that will run the batch.
  TORVEX_CUDA_CALL(cudaSetDevice(gpu_id_));
  std::unique_ptr<BatchBuffers> buffers;
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    if (!buffer_pool_.empty()) {
      buffers = std::move(buffer_pool_.front());
      buffer_pool_.pop_front();
    }
  }
  if (!buffers) buffers = std::make_unique<BatchBuffers>(max_batch_);
  return std::make_unique<CudnnNetworkComputation<T>>(this, std::move(buffers));
}

template <typename T>
void CudnnNetwork<T>::ReturnBuffers(std::unique_ptr<BatchBuffers> buffers) {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  buffer_pool_.push_back(std::move(buffers));
}

template <typename T>
CudnnNetworkComputation<T>::~CudnnNetworkComputation() {
  network_->ReturnBuffers(std::move(buffers_));
}

template <typename T>
void CudnnNetworkComputation<T>::PushInput(PlaneList&& input) {
  if (count_ >= network_->max_batch()) {
    throw Exception("The batch is full: max_batch is " +
                    std::to_string(network_->max_batch()) + " positions.");
  }
  if (input.size() != static_cast<size_t>(kInputPlanes)) {
    throw Exception("An input has " + std::to_string(input.size()) +
                    " planes, expected " + std::to_string(kInputPlanes) + ".");
  }
  uint64_t* masks = buffers_->input_masks.get() + count_ * kInputPlanes;
  float* values = buffers_->input_values.get() + count_ * kInputPlanes;
  for (int j = 0; j < kInputPlanes; ++j) {
    masks[j] = input[j].mask;
    values[j] = input[j].value;
  }
  ++count_;
}

template <typename T>
void CudnnNetworkComputation<T>::RunBatch() {
  // cuDNN refuses empty tensors; an empty batch has nothing to compute.
  if (count_ == 0) return;
  network_->Forward(buffers_.get(), count_);
}

std::unique_ptr<Network> MakeCudnn(const pbtorvex::Net& net,
                                   const OptionsDict& options) {
  return MakeCudnnNetwork(net, options, false);
}

std::unique_ptr<Network> MakeCudnnFp16(const pbtorvex::Net& net,
                                       const OptionsDict& options) {
  return MakeCudnnNetwork(net, options, true);
}

const BackendRegistration kCudnnRegistration("cudnn", MakeCudnn, 110, [] {
  return CudaDevicePresent(false);
});
const BackendRegistration kCudnnFp16Registration(
    "cudnn-fp16", MakeCudnnFp16, 105, [] { return CudaDevicePresent(true); });

}  // namespace

bool CudaDevicePresent(bool fp16) {
  struct Devices {
    bool any = false;
    bool fp16 = false;
  };
  static const Devices devices = [] {
    Devices found;
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess || count < 1) {
      // Clear the sticky error so that later calls start afresh.
      cudaGetLastError();
      return found;
    }
    found.any = true;
    cudaDeviceProp properties{};
    found.fp16 = cudaGetDeviceProperties(&properties, 0) == cudaSuccess &&
                 properties.major >= 7;
    return found;
  }();
  return fp16 ? devices.fp16 : devices.any;
}

void CheckNetworkFormat(const pbtorvex::Net& net) {
  const int structure =
      static_cast<int>(net.format().network_format().network());
  if (structure != pbtorvex::NetworkFormat::NETWORK_CLASSICAL &&
      structure != pbtorvex::NetworkFormat::NETWORK_SE) {
    throw Exception("Network format " + std::to_string(structure) +
                    " is not supported by CuDNN backend.");
  }
}

std::unique_ptr<Network> MakeCudnnNetwork(const pbtorvex::Net& net,
                                          const OptionsDict& options,
                                          bool fp16) {
  CheckNetworkFormat(net);
  if (fp16) return std::make_unique<CudnnNetwork<half>>(net.weights(), options);
  return std::make_unique<CudnnNetwork<float>>(net.weights(), options);
}

}  // namespace torvex::cudnn_backend
