// Host-side pieces of the GPU backend that need no CUDA headers: the texts
// of failed library calls, the checks on the fused SE kernel's sizes and the
// device report. Kept free of CUDA types so that they can be tested on any
// machine.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace torvex::cudnn_backend {

// "CUDA error: <text> (<file>:<line>) " for the runtime, "CUDNN error: ..."
// for cuDNN and cuBLAS. `library` is "CUDA" or "CUDNN".
std::string FormatGpuError(const char* library, const std::string& text,
                           const char* file, int line);

// The name of a cuBLAS status code, "unknown cublas error" for codes
// without one.
std::string CublasStatusName(int status);

// The fused 16-bit SE kernel runs any C up to kMaxSeChannels with any
// number of hidden units K from 1 to C; it keeps C + K floats in shared
// memory (SeSharedBytes), which stays within the 48 KiB every device gives a
// block. Throws Exception "numOutputs unsupported by SE layer" for any other
// K, then "channel count unsupported by SE layer" for any other C.
inline constexpr int kMaxSeChannels = 6144;
void CheckSeLayerSizes(int channels, int hidden);
inline size_t SeSharedBytes(int channels, int hidden) {
  return sizeof(float) * (static_cast<size_t>(channels) + hidden);
}

// A row-major rows x cols matrix as cols x rows. The 16-bit SE layer
// uploads w1 and w2 this way, in the order its fused kernel reads them.
std::vector<float> Transposed(const std::vector<float>& values, int rows,
                              int cols);

// A device's compute capability, major.minor.
struct ComputeCapability {
  int major = 0;
  int minor = 0;
};

// The lowest compute capability this build's device code runs on: the
// lowest architecture it was compiled for (7.5 by default). Older devices
// fail at the first launch with "no kernel image is available".
ComputeCapability LowestComputeCapability();

// The device facts the backend decides by. The runtime answers them in the
// program; tests fill in a table.
class DeviceQuery {
 public:
  virtual ~DeviceQuery() = default;
  // The number of devices; 0 when there is no driver or no device.
  virtual int Count() const = 0;
  // The compute capability of device `gpu` (0 <= gpu < Count()).
  virtual ComputeCapability CapabilityOf(int gpu) const = 0;
};

// Whether device `gpu` exists and can run this build's kernels, in either
// precision (every device the build runs on has the tensor cores and half
// arithmetic the 16-bit network needs).
bool DeviceCanRun(const DeviceQuery& devices, int gpu);

// Throws Exception unless DeviceCanRun: "Invalid GPU Id: <gpu>" when there
// is no such device; for the 16-bit network on compute capability below 7
// "Your GPU doesn't support FP16"; otherwise "GPU <gpu> has compute
// capability a.b; this build of the GPU backend needs c.d or later."
void CheckDeviceCanRun(const DeviceQuery& devices, int gpu, bool fp16);

// "a.b.c" of a CUDA runtime or driver version (major * 1000 + minor * 10).
std::string CudaVersionText(int version);
// "a.b.c" of a cuDNN version: major * 1000 + minor * 100 + patch up to
// cuDNN 8, major * 10000 + minor * 100 + patch from cuDNN 9 on.
std::string CudnnVersionText(int version);

// What the device report needs, gathered from the device properties and the
// version queries.
struct DeviceInfo {
  std::string name;
  double total_memory_bytes = 0;
  int clock_rate_khz = 0;
  int major = 0;
  int minor = 0;
  int runtime_version = 0;
  int cudnn_version = 0;
  int driver_version = 0;
};

// The versions the program was built with (CUDART_VERSION, CUDNN_VERSION).
struct CompiledVersions {
  int runtime = 0;
  int cudnn = 0;
};

// The lines of the device report, in order. Versions are compared with those
// the program was compiled against; the driver must support at least the
// compiled runtime. `fp16` selects the 16-bit network, which drops the hint
// to use it.
std::vector<std::string> DeviceReportLines(const DeviceInfo& info,
                                           const CompiledVersions& compiled,
                                           bool fp16);

}  // namespace torvex::cudnn_backend
