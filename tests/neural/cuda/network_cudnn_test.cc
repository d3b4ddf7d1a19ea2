/*
 * Builds the "cudnn" and "cudnn-fp16" backends through the backend registry and checks what a
 * caller sees of them: their order and default choice, their error messages and their results.
 * Tests outside the device fixture cover choices and refusals that need no working GPU, while
 * those on the fixture are skipped where this build cannot run on the default device. An
 * evaluation pushes encoded planes into a computation, calls RunBatch once, then reads values and
 * priors by input index. Accuracy is judged by the "check" backend, which gives one batch to two
 * children and prints a verdict that the tests search for in captured stderr.
 */
#include "neural/cuda/network_cudnn.h"

#include <cuda_runtime.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../weights_test_util.h"
#include "chess/board.h"
#include "chess/position.h"
#include "neural/encoder.h"
#include "neural/factory.h"
#include "neural/loader.h"
#include "neural/weights_writer.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"

namespace torvex::cudnn_backend {
namespace {

using weights_testing::TinyShape;

// The tolerances the README gives for checking "cudnn-fp16" against "blas".
constexpr const char* kFp16CheckTolerances = ",atol=0.02,rtol=0.05";

// Gives the message of the Exception thrown while the backend is built, or "no exception" when it
// builds; the new network is dropped at once. Only Exception is caught, so another type escapes
// and fails the calling test.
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
  // Clears the error the runtime keeps for this thread, so that a failed query is not reported
  // later by an unrelated call.
  cudaGetLastError();
  // An empty string means only that the query succeeded. Whether this build can run on the device
  // is a separate question, which DefaultDeviceCanRun answers.
  return status == cudaSuccess ? "" : cudaGetErrorString(status);
}

TEST(CudnnRegistrationTest, BothPrecisionsAreRegisteredFirst) {
  const std::vector<std::string> names = BackendRegistry::Instance().Names();
  // An ASSERT, because the two lines below index the list and must not run on a shorter one.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "cudnn");
  EXPECT_EQ(names[1], "cudnn-fp16");
}

TEST(CudnnRegistrationTest, DefaultBackendIsAGpuOneOnlyWithAUsableDevice) {
  const BackendRegistry& registry = BackendRegistry::Instance();
  const std::string chosen = registry.DefaultName();
  // The expected default depends on the machine, so the test follows one of two paths: with a
  // usable device the 32-bit backend wins, otherwise both GPU backends must say they cannot run.
  if (DefaultDeviceCanRun()) {
    EXPECT_EQ(chosen, "cudnn");
    return;
  }
  EXPECT_FALSE(registry.CanRun("cudnn"));
  EXPECT_FALSE(registry.CanRun("cudnn-fp16"));
  const std::vector<std::string> names = registry.Names();
  // "blas" is an optional part of the build. Without it the default may be any other backend, so
  // only the two GPU names are ruled out.
  if (std::find(names.begin(), names.end(), "blas") != names.end()) {
    EXPECT_EQ(chosen, "blas");
  } else {
    EXPECT_NE(chosen, "cudnn");
    EXPECT_NE(chosen, "cudnn-fp16");
  }
}

TEST(CudnnNetworkTest, UnsupportedNetworkFormatsAreRefusedFirst) {
  // Only 0 can be set: the schema's enumeration has no other unsupported
  // value, and a file's unknown value reads as 0.
  pbtorvex::Net net = MakeRandomNet(TinyShape());
  // The rest of the network stays valid, so the format is the one reason for refusal. The same
  // text is expected with or without a GPU, which holds only while the format is checked before
  // the device.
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
    // rfind with start position 0 can match only at the beginning, so a result of 0 means the
    // message starts with this text; a match further in gives npos.
    EXPECT_EQ(message.rfind("CUDA error: " + query_error + " (", 0), 0u)
        << message;
    // Stops at the colon, so the test does not depend on what follows the file name.
    EXPECT_NE(message.find("network_cudnn.cc:"), std::string::npos) << message;
    // Then what to use on this machine ("blas" where it is built).
    const std::string instead = BackendRegistry::Instance().DefaultName();
    // Advice to switch to the backend that has just failed would be useless, so the suggested name
    // must differ from both GPU names.
    EXPECT_NE(instead, backend);
    EXPECT_THAT(message, ::testing::EndsWith(
                             ") (no usable GPU here; use the backend \"" +
                             instead + "\" instead: --backend=" + instead +
                             " or UCI option Backend)"));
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
      // Records a failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.options << " accepted";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// Everything below needs a device.
class CudnnDeviceTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so the tests on this fixture need no
  // device check of their own.
  void SetUp() override {
    if (!DefaultDeviceCanRun()) {
      // Empty when the query succeeds but this build cannot use the device; the skip message then
      // ends without a reason.
      const std::string error = DeviceQueryError();
      GTEST_SKIP() << "no CUDA device this build can run on"
                   << (error.empty() ? "" : ": " + error);
    }
  }
};

// Gives the same single position on each call, which lets tests compare results between batch
// slots, passes and threads.
PlaneList StartPlanes() {
  GameHistory history;
  history.Reset(Board::FromFen(kStartposFen), 0, 0);
  return EncodePosition(history, HistoryFillMode::kFenOnly);
}

TEST_F(CudnnDeviceTest, EvaluatesABatchInBothPrecisions) {
  const pbtorvex::Net net = MakeRandomNet(TinyShape(2, 64, 32));
  for (const char* backend : {"cudnn", "cudnn-fp16"}) {
    SCOPED_TRACE(backend);
    OptionsDict options;
    options.ParseText("max_batch=4");
    auto network = BackendRegistry::Instance().Make(backend, net, options);
    auto computation = network->CreateComputation();
    for (int i = 0; i < 4; ++i) computation->PushInput(StartPlanes());
    // The batch is full at max_batch=4, so a fifth input must throw. The refused input must also
    // leave the batch intact: it still runs and still counts 4 inputs.
    EXPECT_THROW(computation->PushInput(StartPlanes()), Exception);
    computation->RunBatch();
    ASSERT_EQ(computation->InputCount(), 4);
    for (int i = 0; i < 4; ++i) {
      double sum = 0;
      for (int m = 0; m < 1858; ++m) sum += computation->PriorOf(i, m);
      // The priors of one position form a distribution. The margin of 0.01 has to cover 16-bit
      // rounding summed over 1858 entries.
      EXPECT_NEAR(sum, 1.0, 1e-2);
      EXPECT_GE(computation->ValueOf(i), -1.0f);
      EXPECT_LE(computation->ValueOf(i), 1.0f);
      // Identical inputs must give the same value in each slot, so a mix-up of offsets between
      // batch entries shows here.
      EXPECT_FLOAT_EQ(computation->ValueOf(i), computation->ValueOf(0));
    }
  }
}

TEST_F(CudnnDeviceTest, GpuIdBeyondTheDevicesIsRefused) {
  int count = 0;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  const pbtorvex::Net net = MakeRandomNet(TinyShape());
  // Device ids start at 0, so the count itself is the first invalid id: with 2 devices, ids 0 and
  // 1 exist and gpu=2 is refused.
  EXPECT_EQ(MakeError("cudnn", net, "gpu=" + std::to_string(count)),
            "Invalid GPU Id: " + std::to_string(count));
}

// The network that ships with Torvex, when the source tree has it.
std::string ShippedNetwork() {
  namespace fs = std::filesystem;
  const fs::path directory = fs::path(TORVEX_SOURCE_DIR) / "networks";
  std::error_code error;
  // With an error code passed in, a missing directory yields an empty range instead of an
  // exception, and the function returns "". The order of entries is unspecified, so with several
  // networks any one of them may be picked.
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    // The length test comes first because size() - 6 is unsigned and would wrap around for a
    // shorter name.
    if (name.size() > 6 && name.substr(name.size() - 6) == ".pb.gz") {
      return entry.path().string();
    }
  }
  return "";
}

// Positions of an opening, one per ply, so that the batch is not uniform.
std::vector<PlaneList> OpeningPlanes() {
  // The batch has five entries, the start position and four FENs. Tests look for "a batch of 5" in
  // the output, so a change in length must be made there too.
  std::vector<PlaneList> batch;
  GameHistory history;
  history.Reset(Board::FromFen(kStartposFen), 0, 0);
  batch.push_back(EncodePosition(history, HistoryFillMode::kFenOnly));
  for (const char* fen :
       {"rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1",
        "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2",
        "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3",
        "8/5k2/8/3K4/8/8/8/7R w - - 30 80"}) {
    history.Reset(Board::FromFen(fen), 0, 1);
    batch.push_back(EncodePosition(history, HistoryFillMode::kAlways));
  }
  return batch;
}

// Runs the batch through "check" (working: the GPU backend, reference:
// "blas" in float32; children in name order) at every batch and returns what
// it printed.
std::string CheckAgainstBlas(const pbtorvex::Net& net,
                             const std::string& gpu_backend,
                             const std::string& tolerances) {
  OptionsDict options;
  // A non-empty tolerances string brings its own leading comma, giving for example
  // "freq=1,atol=0.02,rtol=0.05,first(backend=cudnn-fp16),...". An empty one leaves the defaults
  // of "check" in force.
  options.ParseText("freq=1" + tolerances + ",first(backend=" + gpu_backend +
                    "),second(backend=blas,threads=2,precision=fp32)");
  auto check = BackendRegistry::Instance().Make("check", net, options);
  auto computation = check->CreateComputation();
  for (PlaneList& planes : OpeningPlanes()) {
    computation->PushInput(std::move(planes));
  }
  ::testing::internal::CaptureStderr();
  // Capturing starts just before this call, so the returned text holds the verdict without
  // anything printed while the backends were built.
  computation->RunBatch();
  return ::testing::internal::GetCapturedStderr();
}

TEST_F(CudnnDeviceTest, ShippedNetworkAgreesWithTheCpuBackend) {
  const std::vector<std::string> names = BackendRegistry::Instance().Names();
  if (std::find(names.begin(), names.end(), "blas") == names.end()) {
    GTEST_SKIP() << "the CPU backend (blas) is not built";
  }
  const std::string path = ShippedNetwork();
  if (path.empty()) GTEST_SKIP() << "no shipped network under networks/";
  const pbtorvex::Net net = ReadWeightsFile(path);
  // 32 bits at the check backend's own tolerances; 16 bits at those the
  // README gives for it.
  const std::pair<const char*, const char*> cases[] = {
      {"cudnn", ""}, {"cudnn-fp16", kFp16CheckTolerances}};
  for (const auto& [backend, tolerances] : cases) {
    SCOPED_TRACE(backend);
    const std::string printed = CheckAgainstBlas(net, backend, tolerances);
    EXPECT_NE(printed.find("Check passed for a batch of 5."), std::string::npos)
        << printed;
  }
}

TEST_F(CudnnDeviceTest, Fp16SeTowersOfAnyWidthAgreeWithTheCpuBackend) {
  const std::vector<std::string> names = BackendRegistry::Instance().Names();
  if (std::find(names.begin(), names.end(), "blas") == names.end()) {
    GTEST_SKIP() << "the CPU backend (blas) is not built";
  }
  // The first element is spelled as std::pair so that the list's type can be deduced; the bare
  // braces after it convert to that type. The widths include one that is no power of two (96) and
  // one above 256 (320).
  for (const auto& [filters, hidden] :
       {std::pair{96, 16}, {64, 64}, {320, 40}}) {
    SCOPED_TRACE(std::to_string(filters) + "x" + std::to_string(hidden));
    const pbtorvex::Net net = MakeRandomNet(TinyShape(2, filters, hidden));
    const std::string printed =
        CheckAgainstBlas(net, "cudnn-fp16", kFp16CheckTolerances);
    EXPECT_NE(printed.find("Check passed"), std::string::npos) << printed;
  }
}

TEST_F(CudnnDeviceTest, AFailedPassLeavesNoStaleResultsAndTheNextPassWorks) {
  const pbtorvex::Net net = MakeRandomNet(TinyShape(2, 64, 16));
  for (const char* backend : {"cudnn", "cudnn-fp16"}) {
    SCOPED_TRACE(backend);
    OptionsDict options;
    options.ParseText("max_batch=8");
    auto network = BackendRegistry::Instance().Make(backend, net, options);
    float first_value = 0;
    {
      // The inner scope destroys the computation and so hands its buffers back before the next one
      // is created. Without it the failing pass would get fresh buffers and could not expose old
      // results.
      auto computation = network->CreateComputation();
      computation->PushInput(StartPlanes());
      computation->RunBatch();
      first_value = computation->ValueOf(0);
    }
    // Fail the next pass after its last step, the value head, has been
    // queued (1 + 3 x 2 + 6 steps).
    SetForwardStepHookForTesting(network.get(), [](int step) {
      // Steps count from 0, so 13 steps end at index 12. The number follows the 2 blocks asked of
      // TinyShape: 3 blocks would make 1 + 9 + 6 = 16 steps, with the last at index 15.
      if (step == 12) throw Exception("injected failure");
    });
    {
      // Reuses the pooled buffers that hold the first pass's results.
      auto computation = network->CreateComputation();
      computation->PushInput(StartPlanes());
      EXPECT_THROW(computation->RunBatch(), Exception);
      // The buffers may still hold plausible numbers from the first pass, so reading after a
      // failed run must throw rather than return them.
      EXPECT_THROW(computation->ValueOf(0), Exception);
      EXPECT_THROW(computation->PriorOf(0, 0), Exception);
    }
    // The hook belongs to the network, not to one computation; left in place it would fail the
    // next pass as well.
    SetForwardStepHookForTesting(network.get(), nullptr);
    auto computation = network->CreateComputation();
    computation->PushInput(StartPlanes());
    computation->RunBatch();
    EXPECT_FLOAT_EQ(computation->ValueOf(0), first_value);
  }
}

TEST_F(CudnnDeviceTest, TwoNetworksOnTwoDevicesRunFromOneThread) {
  int count = 0;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  if (count < 2) GTEST_SKIP() << "needs two CUDA devices, found " << count;
  const pbtorvex::Net net = MakeRandomNet(TinyShape(2, 64, 16));
  for (const char* backend : {"cudnn", "cudnn-fp16"}) {
    SCOPED_TRACE(backend);
    // As the check backend does: create both computations, then run both.
    OptionsDict options;
    const std::string tolerances =
        std::string(backend) == "cudnn-fp16" ? kFp16CheckTolerances : "";
    options.ParseText("freq=1" + tolerances + ",a(backend=" + backend +
                      ",gpu=0),b(backend=" + backend + ",gpu=1)");
    auto check = BackendRegistry::Instance().Make("check", net, options);
    // The second round starts with whichever device the first left current, so it shows that a
    // pass does not rely on the device selected beforehand.
    for (int round = 0; round < 2; ++round) {
      auto computation = check->CreateComputation();
      for (PlaneList& planes : OpeningPlanes()) {
        computation->PushInput(std::move(planes));
      }
      ::testing::internal::CaptureStderr();
      computation->RunBatch();
      const std::string printed = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(printed.find("Check passed for a batch of 5."),
                std::string::npos)
          << printed;
    }
    // Destroyed with the other device current.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    // One child lives on device 1 while device 0 is current, so its resources must be released on
    // their own device and the caller's choice restored afterwards.
    check.reset();
    // Starts at -1 so that a failed query cannot pass for device 0.
    int current = -1;
    EXPECT_EQ(cudaGetDevice(&current), cudaSuccess);
    EXPECT_EQ(current, 0);
    // Waits for the device's queued work and also reports an earlier asynchronous failure, which
    // the release itself might not have shown.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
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
  // Each thread has three slots of its own, so the writes need no lock. The filler -5 lies outside
  // the -1 to 1 range of a value, so a slot left unwritten differs from a filled one.
  std::vector<float> values(kThreads * 3, -5.0f);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&network, &values, t] {
      for (int round = 0; round < 3; ++round) {
        auto computation = network->CreateComputation();
        // Thread t pushes t + 1 inputs and reads the last, so batches of 1 to 4 compete for the
        // network: thread 3 pushes four and reads entry 3.
        for (int i = 0; i <= t; ++i) computation->PushInput(StartPlanes());
        computation->RunBatch();
        values[t * 3 + round] = computation->ValueOf(t);
      }
    });
  }
  // The values may be read only after the joins, which make the threads' writes visible here.
  for (std::thread& thread : threads) thread.join();
  for (float value : values) EXPECT_FLOAT_EQ(value, values[0]);
}

}  // namespace
}  // namespace torvex::cudnn_backend
