// Owning handles for device memory, pinned host memory and cuDNN
// descriptors, so that a constructor that fails half way frees what it had
// already obtained.
#pragma once

#include <cuda_runtime.h>
#include <cudnn.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "neural/cuda/cuda_checks.h"

namespace torvex::cudnn_backend {

struct CudaFreeDevice {
  void operator()(void* p) const { cudaFree(p); }
};
struct CudaFreeHost {
  void operator()(void* p) const { cudaFreeHost(p); }
};

template <typename T>
using DevicePtr = std::unique_ptr<T, CudaFreeDevice>;
template <typename T>
using HostPtr = std::unique_ptr<T, CudaFreeHost>;

template <typename T>
DevicePtr<T> DeviceAlloc(size_t elements) {
  void* p = nullptr;
  TORVEX_CUDA_CALL(cudaMalloc(&p, elements * sizeof(T)));
  return DevicePtr<T>(static_cast<T*>(p));
}

// cudaHostAllocMapped (2) for buffers the device reads or writes through
// the mapping, cudaHostAllocDefault (0) for plain pinned memory.
template <typename T>
HostPtr<T> HostAlloc(size_t elements, unsigned int flags) {
  void* p = nullptr;
  TORVEX_CUDA_CALL(cudaHostAlloc(&p, elements * sizeof(T), flags));
  return HostPtr<T>(static_cast<T*>(p));
}

template <typename T>
T* MappedDevicePointer(const HostPtr<T>& host) {
  void* device = nullptr;
  TORVEX_CUDA_CALL(cudaHostGetDevicePointer(&device, host.get(), 0));
  return static_cast<T*>(device);
}

// Host-to-device copy of a whole vector. A plain copy: `host` is pageable
// and usually a temporary freed right after, which an asynchronous copy
// would not promise to have read by then. It waits for the work already
// queued on the default stream and returns once the values have left `host`;
// later work on the default stream sees them.
template <typename T>
void CopyToDevice(void* device, const std::vector<T>& host) {
  TORVEX_CUDA_CALL(cudaMemcpy(device, host.data(), host.size() * sizeof(T),
                              cudaMemcpyHostToDevice));
}

template <typename Handle, cudnnStatus_t (*Create)(Handle*),
          cudnnStatus_t (*Destroy)(Handle)>
class CudnnDescriptor {
 public:
  CudnnDescriptor() { TORVEX_CUDNN_CALL(Create(&handle_)); }
  ~CudnnDescriptor() {
    if (handle_ != nullptr) Destroy(handle_);
  }
  CudnnDescriptor(const CudnnDescriptor&) = delete;
  CudnnDescriptor& operator=(const CudnnDescriptor&) = delete;
  Handle get() const { return handle_; }

 private:
  Handle handle_ = nullptr;
};

using TensorDescriptor =
    CudnnDescriptor<cudnnTensorDescriptor_t, cudnnCreateTensorDescriptor,
                    cudnnDestroyTensorDescriptor>;
using FilterDescriptor =
    CudnnDescriptor<cudnnFilterDescriptor_t, cudnnCreateFilterDescriptor,
                    cudnnDestroyFilterDescriptor>;
using ConvolutionDescriptor =
    CudnnDescriptor<cudnnConvolutionDescriptor_t,
                    cudnnCreateConvolutionDescriptor,
                    cudnnDestroyConvolutionDescriptor>;
using ActivationDescriptor = CudnnDescriptor<cudnnActivationDescriptor_t,
                                             cudnnCreateActivationDescriptor,
                                             cudnnDestroyActivationDescriptor>;

}  // namespace torvex::cudnn_backend
