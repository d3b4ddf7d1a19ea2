#include "neural/cuda/network_cudnn.h"

#include <cublas_v2.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <cudnn.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "chess/bitboard.h"
#include "neural/cuda/conv_setup.h"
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
  ~CudnnHandle() { Reset(); }
  void Reset() {
    if (handle != nullptr) cudnnDestroy(handle);
    handle = nullptr;
  }
};
struct CublasHandle {
  cublasHandle_t handle = nullptr;
  ~CublasHandle() { Reset(); }
  void Reset() {
    if (handle != nullptr) Cublas().destroy(handle);
    handle = nullptr;
  }
};

// The device facts from the CUDA runtime. A failing query counts as no
// device (and its error is cleared, so later calls start afresh).
class RuntimeDevices : public DeviceQuery {
 public:
  int Count() const override {
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) {
      cudaGetLastError();
      return 0;
    }
    return count;
  }
  ComputeCapability CapabilityOf(int gpu) const override {
    ComputeCapability capability;
    if (cudaDeviceGetAttribute(&capability.major,
                               cudaDevAttrComputeCapabilityMajor,
                               gpu) != cudaSuccess ||
        cudaDeviceGetAttribute(&capability.minor,
                               cudaDevAttrComputeCapabilityMinor,
                               gpu) != cudaSuccess) {
      cudaGetLastError();
      return {};
    }
    return capability;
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
    CheckComputed();
    CheckSample(sample);
    return buffers_->value_host.get()[sample];
  }
  float PriorOf(int sample, int move_index) const override {
    CheckComputed();
    CheckSample(sample);
    if (move_index < 0 || move_index >= kPolicyOutputs) {
      throw Exception("Move index " + std::to_string(move_index) +
                      " is out of range.");
    }
    return buffers_->policy_host.get()[sample * kPolicyOutputs + move_index];
  }

 private:
  // The buffers come from a pool and keep the last batch's results: reading
  // them is allowed only after this computation's own pass succeeded.
  void CheckComputed() const {
    if (!computed_) {
      throw Exception(
          "GPU backend: no results, the batch was not run or its run failed.");
    }
  }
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
  bool computed_ = false;  // RunBatch succeeded since the last PushInput.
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
  void SetStepHook(std::function<void(int)> hook) {
    std::lock_guard<std::mutex> lock(forward_mutex_);
    step_hook_ = std::move(hook);
  }

 private:
  WorkspaceChoice ConvolutionWorkspace(int channels);
  void BuildLayers(const NetworkGraph& graph);
  void TrialPass();
  // Queues the layers of the plan for N positions; with `trial`, each
  // convolution runs as ConvLayer::Trial.
  void RunPlan(BatchBuffers* batch, int N, bool trial);
  T* BufferFor(Buffer buffer, BatchBuffers* batch);

  int gpu_id_ = 0;
  int max_batch_ = 0;
  CudnnHandle cudnn_;
  CublasHandle cublas_;
  bool winograd_ = true;  // Winograd non-fused runs on this device.
  int num_blocks_ = 0;
  bool has_se_ = false;

  // Read-only after construction except inside Forward, which holds
  // forward_mutex_ for the whole pass: layers, conv_layers_ (and the
  // algorithm each convolution holds), plan, activations, scratch,
  // step_hook_. forward_mutex_ and pool_mutex_ are never held together, so
  // they have no order.
  std::vector<std::unique_ptr<BaseLayer<T>>> layers_;
  // The convolution among layers_ at each index, null for other layers.
  std::vector<ConvLayer<T>*> conv_layers_;
  std::vector<ForwardStep> plan_;
  // Called after each step of a pass with the step's index (tests make a
  // pass fail part way with it).
  std::function<void(int)> step_hook_;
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
  CheckDeviceCanRun(RuntimeDevices(), gpu_id_, kIsFp16<T>);
  // A device below every architecture the build targets has been refused
  // above; this catches a build for newer architectures only.
  TORVEX_CUDA_CALL(KernelImageStatus());
  // The default math mode: half GEMMs with float sums use tensor cores (the
  // explicit tensor-op mode is deprecated), float GEMMs with
  // CUBLAS_COMPUTE_32F never round to TF32.
  TORVEX_CUBLAS_CALL(
      Cublas().set_math_mode(cublas_.handle, CUBLAS_DEFAULT_MATH));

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
  const WorkspaceChoice workspace = ConvolutionWorkspace(channels);
  winograd_ = workspace.winograd;
  scratch_size_ = std::max(
      {workspace.bytes, kMinScratchBytes, largest_tensor * sizeof(float)});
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
  TrialPass();
}

template <typename T>
CudnnNetwork<T>::~CudnnNetwork() {
  // Any thread may destroy the network: make its device current, let the
  // pending work finish, free everything on that device, and give the thread
  // its device back.
  int previous = -1;
  if (cudaGetDevice(&previous) != cudaSuccess) previous = -1;
  cudaSetDevice(gpu_id_);
  cudaDeviceSynchronize();
  buffer_pool_.clear();
  conv_layers_.clear();
  layers_.clear();
  for (DevicePtr<T>& buffer : activations_) buffer.reset();
  scratch_.reset();
  cublas_.Reset();
  cudnn_.Reset();
  if (previous >= 0) cudaSetDevice(previous);
  cudaGetLastError();
}

// The workspace of the largest convolution the network runs (3 x 3,
// `channels` in and out, max_batch positions), asked with the descriptors
// the layers use, for the preferred algorithm and for the fallback.
template <typename T>
WorkspaceChoice CudnnNetwork<T>::ConvolutionWorkspace(int channels) {
  const bool fp16 = kIsFp16<T>;
  TensorDescriptor tensor;
  TORVEX_CUDNN_CALL(cudnnSetTensor4dDescriptor(tensor.get(), ConvLayout(fp16),
                                               ConvDataType(fp16), max_batch_,
                                               channels, 8, 8));
  const ConvolutionDescriptors conv(fp16, channels, channels, 3, true);
  return ChooseWorkspace(
      fp16, channels, [&](cudnnConvolutionFwdAlgo_t algorithm, size_t* bytes) {
        return cudnnGetConvolutionForwardWorkspaceSize(
            cudnn_.handle, tensor.get(), conv.filter(), conv.convolution(),
            tensor.get(), algorithm, bytes);
      });
}

// One pass of one (empty) position through every layer, each convolution
// as a trial, so that a configuration cuDNN refuses shows now, per layer,
// and not in the middle of a search. The batch buffers join the pool.
template <typename T>
void CudnnNetwork<T>::TrialPass() {
  auto batch = std::make_unique<BatchBuffers>(max_batch_);
  std::fill_n(batch->input_masks.get(), kInputPlanes, uint64_t{0});
  std::fill_n(batch->input_values.get(), kInputPlanes, 0.0f);
  RunPlan(batch.get(), 1, true);
  TORVEX_CUDA_CALL(cudaDeviceSynchronize());
  ReturnBuffers(std::move(batch));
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
        conv_layers_.resize(layers_.size() + 1, nullptr);
        conv_layers_.back() = conv.get();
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
  conv_layers_.resize(layers_.size(), nullptr);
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
  // The calling thread may have made another network's device current
  // since it created this computation.
  TORVEX_CUDA_CALL(cudaSetDevice(gpu_id_));
  try {
    RunPlan(batch, N, false);
    TORVEX_CUDA_CALL(cudaDeviceSynchronize());
  } catch (...) {
    // Work queued before the failure may still use the batch's buffers and
    // the activations: let it end before the computation can return its
    // buffers to the pool, and clear a recoverable error for the next pass.
    cudaDeviceSynchronize();
    cudaGetLastError();
    throw;
  }
}

template <typename T>
void CudnnNetwork<T>::RunPlan(BatchBuffers* batch, int N, bool trial) {
  if constexpr (kIsFp16<T>) {
    ExpandPlanesFp16Nhwc(activations_[0].get(), batch->input_masks_device,
                         batch->input_values_device, N * kInputPlanes);
  } else {
    ExpandPlanesFp32Nchw(activations_[0].get(), batch->input_masks_device,
                         batch->input_values_device, N * kInputPlanes);
  }
  for (size_t index = 0; index < plan_.size(); ++index) {
    const ForwardStep& step = plan_[index];
    T* output = BufferFor(step.output, batch);
    const T* input = BufferFor(step.input, batch);
    const T* skip = BufferFor(step.skip, batch);
    ConvLayer<T>* conv = conv_layers_[step.layer];
    if (trial && conv != nullptr) {
      if (conv->Trial(output, input, skip, scratch_.get(), scratch_size_,
                      cudnn_.handle)) {
        TORVEX_CONSOLE << "GPU layer " << step.layer
                       << ": cuDNN refused Winograd non-fused, using implicit "
                          "precomputed GEMM.";
      }
    } else {
      layers_[step.layer]->Evaluate(N, output, input, skip, scratch_.get(),
                                    scratch_size_, cudnn_.handle,
                                    cublas_.handle);
    }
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
    if (step_hook_) step_hook_(static_cast<int>(index));
  }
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
  computed_ = false;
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
  computed_ = false;
  // cuDNN refuses empty tensors; an empty batch has nothing to compute.
  if (count_ > 0) network_->Forward(buffers_.get(), count_);
  computed_ = true;
}

std::unique_ptr<Network> MakeCudnn(const pbtorvex::Net& net,
                                   const OptionsDict& options) {
  return MakeCudnnNetwork(net, options, false);
}

std::unique_ptr<Network> MakeCudnnFp16(const pbtorvex::Net& net,
                                       const OptionsDict& options) {
  return MakeCudnnNetwork(net, options, true);
}

const BackendRegistration kCudnnRegistration("cudnn", MakeCudnn, 110,
                                             DefaultDeviceCanRun);
const BackendRegistration kCudnnFp16Registration("cudnn-fp16", MakeCudnnFp16,
                                                 105, DefaultDeviceCanRun);

}  // namespace

bool DefaultDeviceCanRun() {
  static const bool can_run = DeviceCanRun(RuntimeDevices(), 0);
  return can_run;
}

void SetForwardStepHookForTesting(Network* network,
                                  std::function<void(int)> hook) {
  if (auto* fp32 = dynamic_cast<CudnnNetwork<float>*>(network)) {
    fp32->SetStepHook(std::move(hook));
  } else if (auto* fp16 = dynamic_cast<CudnnNetwork<half>*>(network)) {
    fp16->SetStepHook(std::move(hook));
  } else {
    throw Exception("Not a GPU network.");
  }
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
