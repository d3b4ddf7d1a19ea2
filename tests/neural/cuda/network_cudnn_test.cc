#include "neural/cuda/network_cudnn.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "../weights_test_util.h"
#include "chess/board.h"
#include "chess/position.h"
#include "neural/encoder.h"
#include "neural/factory.h"
#include "neural/weights_writer.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"

namespace torvex::cudnn_backend {
namespace {

using weights_testing::TinyShape;

std::string MakeError(const std::string& backend, const pbtorvex::Net& net,
                      const std::string& options_text = "") {
  OptionsDict options;
  options.ParseText(options_text);
  try {
    BackendRegistry::Instance().Make(backend, net, options);
  } catch (const Exception& e) {
    return e.what();
  }
  return "no exception";
}

// The text the runtime gives for the device query on this machine.
std::string DeviceQueryError() {
  int count = 0;
  const cudaError_t status = cudaGetDeviceCount(&count);
  cudaGetLastError();
  return status == cudaSuccess ? "" : cudaGetErrorString(status);
}

TEST(CudnnRegistrationTest, BothPrecisionsAreRegisteredFirst) {
  const std::vector<std::string> names = BackendRegistry::Instance().Names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "cudnn");
  EXPECT_EQ(names[1], "cudnn-fp16");
}

TEST(CudnnRegistrationTest, DefaultBackendIsAGpuOneOnlyWithADevice) {
  const std::string chosen = BackendRegistry::Instance().DefaultName();
  if (CudaDevicePresent(false)) {
    EXPECT_EQ(chosen, "cudnn");
  } else {
    EXPECT_NE(chosen, "cudnn");
    EXPECT_NE(chosen, "cudnn-fp16");
    EXPECT_FALSE(CudaDevicePresent(true));
  }
}

TEST(CudnnNetworkTest, UnsupportedNetworkFormatsAreRefusedFirst) {
  // Only 0 can be set: the schema's enumeration has no other unsupported
  // value, and a file's unknown value reads as 0.
  pbtorvex::Net net = MakeRandomNet(TinyShape());
  net.mutable_format()->mutable_network_format()->set_network(
      pbtorvex::NetworkFormat::NETWORK_UNKNOWN);
  for (const char* backend : {"cudnn", "cudnn-fp16"}) {
    EXPECT_EQ(MakeError(backend, net),
              "Network format 0 is not supported by CuDNN backend.")
        << backend;
  }
}

TEST(CudnnNetworkTest, WithoutADeviceConstructionFailsWithTheRuntimeError) {
  const std::string query_error = DeviceQueryError();
  if (query_error.empty()) GTEST_SKIP() << "a CUDA device is present";
  const pbtorvex::Net net = MakeRandomNet(TinyShape(2, 8));
  for (const char* backend : {"cudnn", "cudnn-fp16"}) {
    const std::string message = MakeError(backend, net);
    EXPECT_EQ(message.rfind("CUDA error: " + query_error + " (", 0), 0u)
        << message;
    EXPECT_NE(message.find("network_cudnn.cc:"), std::string::npos) << message;
    EXPECT_EQ(message.back(), ' ');
  }
  // Option mistakes still come first.
  EXPECT_EQ(MakeError("cudnn", net, "max_batch=0"),
            "max_batch must be at least 1, not 0.");
}

// Options of the wrong kind are found before the device is touched, so
// this holds on any machine. (Unknown keys are found once the backend is
// built, which needs a device.)
TEST(CudnnNetworkTest, WronglyTypedOptionsNameTheOptionAndTheBackend) {
  const pbtorvex::Net net = MakeRandomNet(TinyShape(2, 8));
  const struct {
    const char* backend;
    const char* options;
    const char* error;
  } cases[] = {
      {"cudnn", "gpu=abc",
       "Backend cudnn: option gpu must be a whole number, not abc."},
      {"cudnn-fp16", "max_batch=1.5",
       "Backend cudnn-fp16: option max_batch must be a whole number, not "
       "1.5."},
  };
  for (const auto& c : cases) {
    try {
      MakeBackend(c.backend, net, c.options, nullptr);
      ADD_FAILURE() << c.options << " accepted";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// Everything below needs a device.
class CudnnDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CudaDevicePresent(false)) {
      GTEST_SKIP() << "no CUDA device: " << DeviceQueryError();
    }
  }
};

PlaneList StartPlanes() {
  GameHistory history;
  history.Reset(Board::FromFen(kStartposFen), 0, 0);
  return EncodePosition(history, HistoryFillMode::kFenOnly);
}

TEST_F(CudnnDeviceTest, EvaluatesABatchInBothPrecisions) {
  const pbtorvex::Net net = MakeRandomNet(TinyShape(2, 64, 32));
  for (const char* backend : {"cudnn", "cudnn-fp16"}) {
    SCOPED_TRACE(backend);
    if (std::string(backend) == "cudnn-fp16" && !CudaDevicePresent(true)) {
      continue;
    }
    OptionsDict options;
    options.ParseText("max_batch=4");
    auto network = BackendRegistry::Instance().Make(backend, net, options);
    auto computation = network->CreateComputation();
    for (int i = 0; i < 4; ++i) computation->PushInput(StartPlanes());
    EXPECT_THROW(computation->PushInput(StartPlanes()), Exception);
    computation->RunBatch();
    ASSERT_EQ(computation->InputCount(), 4);
    for (int i = 0; i < 4; ++i) {
      double sum = 0;
      for (int m = 0; m < 1858; ++m) sum += computation->PriorOf(i, m);
      EXPECT_NEAR(sum, 1.0, 1e-2);
      EXPECT_GE(computation->ValueOf(i), -1.0f);
      EXPECT_LE(computation->ValueOf(i), 1.0f);
      EXPECT_FLOAT_EQ(computation->ValueOf(i), computation->ValueOf(0));
    }
  }
}

TEST_F(CudnnDeviceTest, GpuIdBeyondTheDevicesIsRefused) {
  int count = 0;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  const pbtorvex::Net net = MakeRandomNet(TinyShape());
  EXPECT_EQ(MakeError("cudnn", net, "gpu=" + std::to_string(count)),
            "Invalid GPU Id: " + std::to_string(count));
}

TEST_F(CudnnDeviceTest, Fp16SeTowerOfUnsupportedWidthIsRefused) {
  if (!CudaDevicePresent(true)) GTEST_SKIP() << "no device for 16 bits";
  const pbtorvex::Net net = MakeRandomNet(TinyShape(1, 96, 32));
  EXPECT_EQ(MakeError("cudnn-fp16", net),
            "channel count unsupported by SE layer");
}

// Several search threads share one network: batches are serialised by the
// forward mutex and batch buffers come from the pool.
class CudnnConcurrentTest : public CudnnDeviceTest {};

TEST_F(CudnnConcurrentTest, ThreadsShareOneNetwork) {
  const pbtorvex::Net net = MakeRandomNet(TinyShape(1, 16));
  OptionsDict options;
  options.ParseText("max_batch=8");
  auto network = BackendRegistry::Instance().Make("cudnn", net, options);
  constexpr int kThreads = 4;
  std::vector<float> values(kThreads * 3, -5.0f);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&network, &values, t] {
      for (int round = 0; round < 3; ++round) {
        auto computation = network->CreateComputation();
        for (int i = 0; i <= t; ++i) computation->PushInput(StartPlanes());
        computation->RunBatch();
        values[t * 3 + round] = computation->ValueOf(t);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (float value : values) EXPECT_FLOAT_EQ(value, values[0]);
}

}  // namespace
}  // namespace torvex::cudnn_backend
