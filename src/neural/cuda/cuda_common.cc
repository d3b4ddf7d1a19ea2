/*
 * Formats GPU statuses, versions and device facts as text, and rejects layer sizes and devices the
 * backend cannot use. The two device checks share AtLeast and LowestComputeCapability, so they
 * agree on which devices qualify: DeviceCanRun answers with a bool, CheckDeviceCanRun throws the
 * reason. DeviceReportLines only collects lines, warnings included, and leaves output to its
 * caller. No state is kept between calls.
 */
#include "neural/cuda/cuda_common.h"

#include <sstream>

#include "utils/exception.h"

namespace torvex::cudnn_backend {

std::string FormatGpuError(const char* library, const std::string& text,
                           const char* file, int line) {
  std::ostringstream out;
  out << library << " error: " << text << " (" << file << ":" << line << ") ";
  return out.str();
}

std::string CublasStatusName(int status) {
  // The codes are literals because no cuBLAS header is included here, so they must match the
  // values of cublasStatus_t. The numbering has gaps, and a code in a gap takes the default.
  switch (status) {
    case 0:
      return "CUBLAS_STATUS_SUCCESS";
    case 1:
      return "CUBLAS_STATUS_NOT_INITIALIZED";
    case 3:
      return "CUBLAS_STATUS_ALLOC_FAILED";
    case 7:
      return "CUBLAS_STATUS_INVALID_VALUE";
    case 8:
      return "CUBLAS_STATUS_ARCH_MISMATCH";
    case 11:
      return "CUBLAS_STATUS_MAPPING_ERROR";
    case 13:
      return "CUBLAS_STATUS_EXECUTION_FAILED";
    case 14:
      return "CUBLAS_STATUS_INTERNAL_ERROR";
    case 15:
      return "CUBLAS_STATUS_NOT_SUPPORTED";
    case 16:
      return "CUBLAS_STATUS_LICENSE_ERROR";
    default:
      return "unknown cublas error";
  }
}

void CheckSeLayerSizes(int channels, int hidden) {
  // Tested before the channel count, so channels 0 with hidden 1 is reported as an unsupported
  // numOutputs.
  if (hidden < 1 || hidden > channels) {
    throw Exception("numOutputs unsupported by SE layer");
  }
  if (channels < 1 || channels > kMaxSeChannels) {
    throw Exception("channel count unsupported by SE layer");
  }
}

std::vector<float> Transposed(const std::vector<float>& values, int rows,
                              int cols) {
  std::vector<float> out(values.size());
  for (int r = 0; r < rows; ++r) {
    // The caller must supply at least rows * cols values, as the indices are not checked. With 2
    // rows and 3 cols, the value at index 3 (r 1, c 0) moves to index 1, so 1 2 3 4 5 6 becomes 1
    // 4 2 5 3 6.
    for (int c = 0; c < cols; ++c) out[c * rows + r] = values[r * cols + c];
  }
  return out;
}

ComputeCapability LowestComputeCapability() {
#ifdef TORVEX_CUDA_LOWEST_ARCH
  constexpr int kArch = TORVEX_CUDA_LOWEST_ARCH;
#else
  constexpr int kArch = 75;
#endif
  // The architecture number is major * 10 + minor, so 75 splits into 7 and 5, and 120 into 12 and
  // 0.
  return {kArch / 10, kArch % 10};
}

namespace {
bool AtLeast(ComputeCapability have, ComputeCapability need) {
  // The minor number counts only when the majors are equal: 8.0 satisfies a need of 7.5, while 7.0
  // does not.
  return have.major != need.major ? have.major > need.major
                                  : have.minor >= need.minor;
}
}  // namespace

bool DeviceCanRun(const DeviceQuery& devices, int gpu) {
  // The range test comes first and short-circuits, which keeps CapabilityOf within the range it
  // requires.
  return gpu >= 0 && gpu < devices.Count() &&
         AtLeast(devices.CapabilityOf(gpu), LowestComputeCapability());
}

void CheckDeviceCanRun(const DeviceQuery& devices, int gpu, bool fp16) {
  if (gpu < 0 || gpu >= devices.Count()) {
    throw Exception("Invalid GPU Id: " + std::to_string(gpu));
  }
  const ComputeCapability have = devices.CapabilityOf(gpu);
  // Comes before the general check so that a 6.1 device asked for 16-bit gets this message; asked
  // for 32-bit, it gets the capability message below if the build needs more.
  if (fp16 && have.major < 7) throw Exception("Your GPU doesn't support FP16");
  const ComputeCapability need = LowestComputeCapability();
  if (!AtLeast(have, need)) {
    throw Exception(
        "GPU " + std::to_string(gpu) + " has compute capability " +
        std::to_string(have.major) + "." + std::to_string(have.minor) +
        "; this build of the GPU backend needs " + std::to_string(need.major) +
        "." + std::to_string(need.minor) + " or later.");
  }
}

namespace {
std::string Dotted(int a, int b, int c) {
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}
}  // namespace

std::string CudaVersionText(int version) {
  // For example, 12040 gives 12, then 2040 % 1000 = 40 and 40 / 10 = 4, then 0: "12.4.0".
  return Dotted(version / 1000, (version % 1000) / 10, version % 10);
}

std::string CudnnVersionText(int version) {
  // cuDNN 9 widened the minor field: 9.1.0 is 90100, 8.9.7 was 8907.
  if (version >= 10000) {
    return Dotted(version / 10000, (version % 10000) / 100, version % 100);
  }
  return Dotted(version / 1000, (version % 1000) / 100, version % 100);
}

std::vector<std::string> DeviceReportLines(const DeviceInfo& info,
                                           const CompiledVersions& compiled,
                                           bool fp16) {
  constexpr const char* kMismatch =
      "WARNING: CUDA Runtime version mismatch, was compiled with version ";
  std::vector<std::string> lines;
  // Each call yields one line. The fold streams the parts in order, so text and numbers can be
  // mixed without converting them first.
  auto add = [&lines](auto&&... parts) {
    std::ostringstream out;
    (out << ... << parts);
    lines.push_back(out.str());
  };
  add("GPU: ", info.name);
  // The divisor is 2 to the power 30, so 8589934592 bytes is shown as 8.
  add("GPU memory: ",
      static_cast<float>(info.total_memory_bytes / 1073741824.0), " Gb");
  add("GPU clock frequency: ", static_cast<float>(info.clock_rate_khz / 1000.0),
      " MHz");
  add("GPU compute capability: ", info.major, ".", info.minor);
  add("CUDA Runtime version: ", CudaVersionText(info.runtime_version));
  // A difference in either direction warns, newer or older, but does not stop the program.
  if (info.runtime_version != compiled.runtime) {
    add(kMismatch, CudaVersionText(compiled.runtime));
  }
  add("Cudnn version: ", CudnnVersionText(info.cudnn_version));
  if (info.cudnn_version != compiled.cudnn) {
    add(kMismatch, CudnnVersionText(compiled.cudnn));
  }
  add("Latest version of CUDA supported by the driver: ",
      CudaVersionText(info.driver_version));
  // Only an older driver warns; one newer than the compiled runtime is accepted.
  if (info.driver_version < compiled.runtime) {
    add("WARNING: code was compiled with unsupported CUDA version.");
  }
  if (!fp16 && info.major > 6) {
    add("WARNING: you will probably get better performance from the "
        "cudnn-fp16 backend.");
  }
  return lines;
}

}  // namespace torvex::cudnn_backend
