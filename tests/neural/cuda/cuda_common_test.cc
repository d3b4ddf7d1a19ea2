/*
 * Checks the GPU backend's error texts, size limits, device choice, version decoding and report
 * lines against literal expectations, without asking for a real device. Checks that throw are run
 * through MessageOf, which turns the outcome into a string, so one comparison covers both the
 * refusal and its wording. Device rules read a FakeDevices table through the DeviceQuery
 * interface, and report lines are built from a hand-filled DeviceInfo, so both give the same
 * result on any machine.
 */
#include "neural/cuda/cuda_common.h"

#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <cudnn.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "neural/cuda/cuda_checks.h"
#include "utils/exception.h"

namespace torvex::cudnn_backend {
namespace {

// Only Exception is caught. Any other type escapes and fails the test, so a check cannot pass by
// throwing the wrong kind of error.
std::string MessageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.what();
  }
  return "no exception";
}

TEST(GpuErrorTest, MessagesNameTheLibraryTextAndCallSite) {
  EXPECT_EQ(FormatGpuError("CUDA", "out of memory", "layers.cc", 12),
            "CUDA error: out of memory (layers.cc:12) ");
  // Each lambda below stores __LINE__ before its macro throws, and the two must share a source
  // line for the numbers to match. That is why formatting is switched off around them.
  int line = 0;
  // Reads `line` when called, not when defined, so it must be evaluated after MessageOf has run
  // the lambda that sets it.
  auto site = [&line] {
    return std::string(__FILE__) + ":" + std::to_string(line) + ") ";
  };
  // clang-format off
  auto cuda = [&line] { line = __LINE__; TORVEX_CUDA_CALL(cudaErrorMemoryAllocation); };
  auto cudnn = [&line] { line = __LINE__; TORVEX_CUDNN_CALL(CUDNN_STATUS_BAD_PARAM); };
  auto cublas = [&line] { line = __LINE__; TORVEX_CUBLAS_CALL(CUBLAS_STATUS_ALLOC_FAILED); };
  // clang-format on
  std::string message = MessageOf(cuda);
  EXPECT_EQ(message, std::string("CUDA error: ") +
                         cudaGetErrorString(cudaErrorMemoryAllocation) + " (" +
                         site());
  message = MessageOf(cudnn);
  EXPECT_EQ(message, std::string("CUDNN error: ") +
                         cudnnGetErrorString(CUDNN_STATUS_BAD_PARAM) + " (" +
                         site());
  // cuBLAS failures use the cuDNN format with the status name.
  message = MessageOf(cublas);
  EXPECT_EQ(message, "CUDNN error: CUBLAS_STATUS_ALLOC_FAILED (" + site());
  // Success codes must fall through all three macros. If one threw, its message would replace the
  // expected text.
  EXPECT_EQ(MessageOf([] {
              TORVEX_CUDA_CALL(cudaSuccess);
              TORVEX_CUDNN_CALL(CUDNN_STATUS_SUCCESS);
              TORVEX_CUBLAS_CALL(CUBLAS_STATUS_SUCCESS);
            }),
            "no exception");
}

TEST(GpuErrorTest, CublasStatusNames) {
  // The codes have gaps: 2 lies between two known ones, 17 is just past the last and -1 is below
  // the first. All three must reach the fallback text.
  const std::pair<int, const char*> cases[] = {
      {0, "CUBLAS_STATUS_SUCCESS"},
      {1, "CUBLAS_STATUS_NOT_INITIALIZED"},
      {3, "CUBLAS_STATUS_ALLOC_FAILED"},
      {7, "CUBLAS_STATUS_INVALID_VALUE"},
      {8, "CUBLAS_STATUS_ARCH_MISMATCH"},
      {11, "CUBLAS_STATUS_MAPPING_ERROR"},
      {13, "CUBLAS_STATUS_EXECUTION_FAILED"},
      {14, "CUBLAS_STATUS_INTERNAL_ERROR"},
      {15, "CUBLAS_STATUS_NOT_SUPPORTED"},
      {16, "CUBLAS_STATUS_LICENSE_ERROR"},
      {2, "unknown cublas error"},
      {17, "unknown cublas error"},
      {-1, "unknown cublas error"},
  };
  for (const auto& [status, name] : cases) {
    EXPECT_EQ(CublasStatusName(status), name) << status;
  }
  // The table agrees with the library's own enumeration.
  EXPECT_EQ(CublasStatusName(CUBLAS_STATUS_EXECUTION_FAILED),
            "CUBLAS_STATUS_EXECUTION_FAILED");
}

TEST(SeLayerSizesTest, AnyHiddenSizeUpToTheWidthOfAnyTower) {
  // The shipped network's SE units have 16 hidden units on 64 filters.
  const std::pair<int, int> accepted[] = {
      {64, 16}, {64, 64}, {96, 48}, {320, 40}, {512, 32}, {1, 1}, {6144, 6144}};
  for (const auto& [channels, hidden] : accepted) {
    EXPECT_NO_THROW(CheckSeLayerSizes(channels, hidden))
        << channels << " " << hidden;
    // The kernel's shared memory stays within what every device gives.
    EXPECT_LE(SeSharedBytes(channels, hidden), 48u * 1024u);
  }
  struct Case {
    int channels, hidden;
    const char* message;
  };
  // 65 hidden units on 64 channels and 6145 channels are each one past their limit. The last row
  // breaks both rules, 8000 > 7000 and 7000 > 6144, so its message reveals which is tested first.
  const Case cases[] = {
      {64, 0, "numOutputs unsupported by SE layer"},
      {64, 65, "numOutputs unsupported by SE layer"},
      {6145, 16, "channel count unsupported by SE layer"},
      // The hidden size is checked first.
      {7000, 8000, "numOutputs unsupported by SE layer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageOf([&c] { CheckSeLayerSizes(c.channels, c.hidden); }),
              c.message)
        << c.channels << " " << c.hidden;
  }
}

// A machine's devices as a table.
class FakeDevices : public DeviceQuery {
 public:
  explicit FakeDevices(std::vector<ComputeCapability> devices)
      : devices_(std::move(devices)) {}
  int Count() const override { return static_cast<int>(devices_.size()); }
  // at() throws std::out_of_range for a bad id, which MessageOf does not catch. A check that asked
  // for the capability of GPU 6 or -1 before comparing with Count() would therefore fail its test.
  ComputeCapability CapabilityOf(int gpu) const override {
    return devices_.at(gpu);
  }

 private:
  std::vector<ComputeCapability> devices_;
};

TEST(DeviceChoiceTest, TheBuildsLowestArchitectureIsTheLimit) {
  const ComputeCapability lowest = LowestComputeCapability();
  // The build setting packs a capability as major * 10 + minor, so 7.5 is 75.
  EXPECT_EQ(lowest.major * 10 + lowest.minor, TORVEX_CUDA_LOWEST_ARCH);
}

TEST(DeviceChoiceTest, OnlyTheChosenDeviceAtTheLowestCapabilityOrAboveRuns) {
  // The default build: sm_75 code and compute_80 PTX.
  if (TORVEX_CUDA_LOWEST_ARCH != 75) GTEST_SKIP() << "not the default build";
  // The position in the list is the GPU id. Id 3 sits exactly on the 7.5 limit, id 2 just below
  // it, and id 5 has a two-digit major with minor 0, which must still count as newer.
  const FakeDevices machine({{6, 1}, {7, 0}, {7, 2}, {7, 5}, {8, 6}, {12, 0}});
  const std::string old_device =
      "; this build of the GPU backend needs 7.5 or later.";
  struct Case {
    int gpu;
    bool runs;
    const char* fp32_error;  // Empty: none.
    const char* fp16_error;
  };
  // Only GPU 0 gets a different text per precision: at 6.1 the FP16 refusal takes precedence over
  // the build's limit. 7.0 and 7.2 get past the FP16 check and fail on the limit in both modes.
  const Case cases[] = {
      {0, false, "GPU 0 has compute capability 6.1",
       "Your GPU doesn't support FP16"},
      {1, false, "GPU 1 has compute capability 7.0",
       "GPU 1 has compute capability 7.0"},
      {2, false, "GPU 2 has compute capability 7.2",
       "GPU 2 has compute capability 7.2"},
      {3, true, "", ""},
      {4, true, "", ""},
      {5, true, "", ""},
      {6, false, "Invalid GPU Id: 6", "Invalid GPU Id: 6"},
      {-1, false, "Invalid GPU Id: -1", "Invalid GPU Id: -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("gpu " + std::to_string(c.gpu));
    EXPECT_EQ(DeviceCanRun(machine, c.gpu), c.runs);
    // DeviceCanRun takes no precision, while CheckDeviceCanRun does, so only the latter is
    // repeated for both.
    for (bool fp16 : {false, true}) {
      std::string want = fp16 ? c.fp16_error : c.fp32_error;
      // rfind with position 0 is a starts-with test. It appends the shared ending to the "GPU n
      // has" texts and leaves "Your GPU" and "Invalid GPU Id" as they are.
      if (want.rfind("GPU ", 0) == 0) want += old_device;
      EXPECT_EQ(MessageOf([&] { CheckDeviceCanRun(machine, c.gpu, fp16); }),
                want.empty() ? "no exception" : want);
    }
  }
  // Device 0 is not the one asked about: an old device 0 does not stop a
  // newer device 1, nor does a new device 0 vouch for an old device 1.
  EXPECT_TRUE(DeviceCanRun(FakeDevices({{6, 1}, {8, 0}}), 1));
  EXPECT_FALSE(DeviceCanRun(FakeDevices({{8, 0}, {7, 0}}), 1));
  // With no devices even id 0 is out of range, so it is refused as an invalid id and not as an old
  // device.
  EXPECT_FALSE(DeviceCanRun(FakeDevices({}), 0));
  EXPECT_EQ(MessageOf([] { CheckDeviceCanRun(FakeDevices({}), 0, false); }),
            "Invalid GPU Id: 0");
}

// The runtime packs major * 1000 + minor * 10, so 12040 is 12.4. cuDNN has two packings: 7301 is 7
// * 1000 + 3 * 100 + 1, while from version 9 on 90100 is 9 * 10000 + 1 * 100 + 0. The decoder has
// to tell them apart by size.
TEST(VersionTextTest, DecodesRuntimeAndCudnnVersions) {
  EXPECT_EQ(CudaVersionText(10000), "10.0.0");
  EXPECT_EQ(CudaVersionText(12040), "12.4.0");
  EXPECT_EQ(CudaVersionText(13000), "13.0.0");
  EXPECT_EQ(CudnnVersionText(7301), "7.3.1");
  EXPECT_EQ(CudnnVersionText(8907), "8.9.7");
  EXPECT_EQ(CudnnVersionText(90100), "9.1.0");
  EXPECT_EQ(CudnnVersionText(91900), "9.19.0");
  // The headers this program was built with decode to their own parts.
  EXPECT_EQ(CudnnVersionText(CUDNN_VERSION),
            std::to_string(CUDNN_MAJOR) + "." + std::to_string(CUDNN_MINOR) +
                "." + std::to_string(CUDNN_PATCHLEVEL));
  // Asks the library loaded at run time, whose minor version may differ from the headers', so only
  // the major part is compared.
  EXPECT_EQ(CudnnVersionText(static_cast<int>(cudnnGetVersion())).substr(0, 2),
            std::to_string(CUDNN_MAJOR) + ".");
}

// Values chosen to print as round numbers: 8 * 2^30 bytes give "8 Gb" and 1500000 kHz give "1500
// MHz". The driver's 13.1 is newer than the runtime's 13.0, which must not cause a warning.
DeviceInfo SampleDevice() {
  DeviceInfo info;
  info.name = "Test GPU";
  info.total_memory_bytes = 8.0 * 1073741824.0;
  info.clock_rate_khz = 1500000;
  info.major = 7;
  info.minor = 5;
  info.runtime_version = 13000;
  info.cudnn_version = 91900;
  info.driver_version = 13010;
  return info;
}

TEST(DeviceReportTest, MatchingVersionsGiveNoWarnings) {
  const std::vector<std::string> want = {
      "GPU: Test GPU",
      "GPU memory: 8 Gb",
      "GPU clock frequency: 1500 MHz",
      "GPU compute capability: 7.5",
      "CUDA Runtime version: 13.0.0",
      "Cudnn version: 9.19.0",
      "Latest version of CUDA supported by the driver: 13.1.0",
  };
  // The pair holds the runtime and cuDNN versions compiled with. The final `true` means 16-bit
  // mode, which keeps the fp16 hint away although a 7.5 device qualifies for it.
  EXPECT_EQ(DeviceReportLines(SampleDevice(), {13000, 91900}, true), want);
}

TEST(DeviceReportTest, WarnsAgainstTheVersionsCompiledWith) {
  // Each changed field triggers one warning: the runtime and cuDNN differ from the compiled pair,
  // and the driver's 12040 is below the compiled 13000. The fp16 hint comes from the 7.5 device
  // running in 32 bits.
  DeviceInfo info = SampleDevice();
  info.runtime_version = 12040;
  info.cudnn_version = 90100;
  info.driver_version = 12040;
  const std::vector<std::string> lines =
      DeviceReportLines(info, {13000, 91900}, false);
  // Whole vectors are compared, so order counts too: each warning directly follows the line it
  // concerns, and the hint comes last.
  const std::vector<std::string> want = {
      "GPU: Test GPU",
      "GPU memory: 8 Gb",
      "GPU clock frequency: 1500 MHz",
      "GPU compute capability: 7.5",
      "CUDA Runtime version: 12.4.0",
      "WARNING: CUDA Runtime version mismatch, was compiled with version "
      "13.0.0",
      "Cudnn version: 9.1.0",
      "WARNING: CUDA Runtime version mismatch, was compiled with version "
      "9.19.0",
      "Latest version of CUDA supported by the driver: 12.4.0",
      "WARNING: code was compiled with unsupported CUDA version.",
      "WARNING: you will probably get better performance from the "
      "cudnn-fp16 backend.",
  };
  EXPECT_EQ(lines, want);
}

// In 32-bit mode a 6.1 device must get no hint, so the driver line stays last. The sizes also show
// that fractions survive: 1733500 kHz is 1733.5 MHz.
TEST(DeviceReportTest, Fp16HintOnlyForTensorCoreDevicesIn32Bits) {
  DeviceInfo info = SampleDevice();
  info.major = 6;
  info.minor = 1;
  info.total_memory_bytes = 1.5 * 1073741824.0;
  info.clock_rate_khz = 1733500;
  const std::vector<std::string> lines =
      DeviceReportLines(info, {13000, 91900}, false);
  EXPECT_EQ(lines[1], "GPU memory: 1.5 Gb");
  EXPECT_EQ(lines[2], "GPU clock frequency: 1733.5 MHz");
  EXPECT_EQ(lines.back(),
            "Latest version of CUDA supported by the driver: 13.1.0");
}

TEST(TransposedTest, RowsBecomeColumns) {
  const std::vector<float> m = {1, 2, 3, 4, 5, 6};  // 2 x 3.
  // Element r * 3 + c moves to c * 2 + r: the 4 at row 1, column 0 goes from index 3 to index 1.
  EXPECT_EQ(Transposed(m, 2, 3), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  // The second call passes the swapped dimensions, 3 x 2, because the vector itself carries no
  // shape.
  EXPECT_EQ(Transposed(Transposed(m, 2, 3), 3, 2), m);
}

}  // namespace
}  // namespace torvex::cudnn_backend
