// Host-side pieces of the GPU backend that need no CUDA headers: the texts
// of failed library calls, the checks on the fused SE kernel's sizes and the
// device report. Kept free of CUDA types so that they can be tested on any
// machine.
#pragma once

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

// The fused 16-bit SE kernel exists for C in {64, 128, 192, 256} and K
// (hidden units) in {32, 64}. Throws Exception "numOutputs unsupported by SE
// layer" for any other K, then "channel count unsupported by SE layer" for
// any other C.
void CheckSeLayerSizes(int channels, int hidden);

// A row-major rows x cols matrix as cols x rows. The 16-bit SE layer
// uploads w1 and w2 this way, in the order its fused kernel reads them.
std::vector<float> Transposed(const std::vector<float>& values, int rows,
                              int cols);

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
