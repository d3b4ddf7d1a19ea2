// Several threads using one pool and one network at once (also run under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "neural/blas/network_blas.h"
#include "neural/blas/packed_product.h"
#include "neural/blas/task_pool.h"
#include "neural/weights_writer.h"

namespace torvex::blas_backend {
namespace {

TEST(TaskPoolConcurrentTest, EveryIndexRunsOnceForEveryCaller) {
  TaskPool pool(3);
  constexpr int kCallers = 4, kLoops = 30, kCount = 37;
  std::vector<std::atomic<int>> visits(kCallers * kCount);
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int loop = 0; loop < kLoops; ++loop) {
        std::vector<int> seen(kCount, 0);
        pool.ParallelFor(kCount, [&](int i) {
          ++seen[i];
          visits[t * kCount + i].fetch_add(1);
        });
        // Every task has returned when ParallelFor returns.
        for (int i = 0; i < kCount; ++i) ASSERT_EQ(seen[i], 1);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  for (const auto& count : visits) EXPECT_EQ(count.load(), kLoops);
}

TEST(TaskPoolConcurrentTest, SingleThreadPoolRunsInline) {
  TaskPool pool(1);
  EXPECT_EQ(pool.threads(), 1);
  const auto caller = std::this_thread::get_id();
  bool all_inline = true;
  pool.ParallelFor(5, [&](int) {
    all_inline = all_inline && std::this_thread::get_id() == caller;
  });
  EXPECT_TRUE(all_inline);
}

// Loops nested deeper than the pool has slots for loops in flight: each
// level holds its slot while its first task runs the next level, so the
// deepest levels find none free and run on their callers alone.
void NestedLevel(TaskPool* pool, int level, std::vector<int>* runs) {
  if (level == 0) return;
  pool->ParallelFor(2, [&](int i) {
    ++(*runs)[2 * level + i];
    if (i == 0) NestedLevel(pool, level - 1, runs);
  });
}

TEST(TaskPoolConcurrentTest, LoopsBeyondTheSlotsRunOnTheirCallers) {
  TaskPool pool(3);
  constexpr int kLevels = 100;
  for (int round = 0; round < 3; ++round) {
    std::vector<int> runs(2 * (kLevels + 1), 0);
    NestedLevel(&pool, kLevels, &runs);
    for (int level = 1; level <= kLevels; ++level) {
      ASSERT_EQ(runs[2 * level], 1) << level;
      ASSERT_EQ(runs[2 * level + 1], 1) << level;
    }
  }
}

// Tasks far longer than any spin, with pauses between the loops: callers
// fall asleep waiting for their last tasks and workers between the loops,
// and each must be woken for the next step.
TEST(TaskPoolConcurrentTest, SleepingCallersAndWorkersAreWoken) {
  TaskPool pool(4);
  constexpr int kCallers = 2, kLoops = 12, kCount = 6;
  std::vector<std::thread> callers;
  std::atomic<int> runs{0};
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int loop = 0; loop < kLoops; ++loop) {
        std::vector<int> seen(kCount, 0);
        pool.ParallelFor(
            kCount,
            [&](int i) {
              ++seen[i];
              runs.fetch_add(1);
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            },
            /*more_follow=*/loop % 2 == 0);
        for (int i = 0; i < kCount; ++i) ASSERT_EQ(seen[i], 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + t));
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(runs.load(), kCallers * kLoops * kCount);
}

PlaneList SomeInput(uint64_t seed) {
  std::mt19937_64 random(seed);
  PlaneList planes(kInputPlanes);
  for (InputPlane& plane : planes) plane.mask = random() & random();
  planes[109].Fill(static_cast<float>(seed % 100));
  return planes;
}

class BlasNetworkConcurrentTest : public ::testing::TestWithParam<Precision> {
 protected:
  void SetUp() override {
    if (GetParam() == Precision::kBf16 && !Bf16Supported()) {
      GTEST_SKIP() << "this processor lacks AVX-512 BF16";
    }
    if (GetParam() == Precision::kBf16 &&
        SelectKernelIsa() != KernelIsa::kAvx512) {
      GTEST_SKIP() << "bf16 runs only with the avx512 kernels, and "
                      "TORVEX_BLAS_KERNELS chose "
                   << KernelIsaName(SelectKernelIsa());
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Precisions, BlasNetworkConcurrentTest,
                         ::testing::Values(Precision::kFp32, Precision::kBf16),
                         [](const auto& info) {
                           return std::string(PrecisionName(info.param));
                         });

// Search threads create and run computations concurrently; each gets the
// results the same inputs give when evaluated alone (in bf16 too, whose
// products round their inputs in per-thread scratch).
TEST_P(BlasNetworkConcurrentTest, ConcurrentComputationsGetTheirOwnResults) {
  RandomNetShape shape;
  shape.blocks = 1;
  shape.filters = 8;
  shape.se_channels = 2;
  shape.policy_channels = 2;
  shape.value_channels = 2;
  shape.value_hidden = 8;
  const pbtorvex::Net net = MakeRandomNet(shape);
  BlasNetwork network(net.weights(), BlasOptions{4, 3, {}, GetParam()});

  constexpr int kSamples = 12;
  std::vector<float> values(kSamples), priors(kSamples);
  for (int s = 0; s < kSamples; ++s) {
    auto computation = network.CreateComputation();
    computation->PushInput(SomeInput(s));
    computation->RunBatch();
    values[s] = computation->ValueOf(0);
    priors[s] = computation->PriorOf(0, 77);
  }

  constexpr int kThreads = 4;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        auto computation = network.CreateComputation();
        const int batch = 1 + (t + round) % 6;  // Some split (max_batch 4).
        for (int b = 0; b < batch; ++b) {
          computation->PushInput(SomeInput((t * 5 + round + b) % kSamples));
        }
        computation->RunBatch();
        for (int b = 0; b < batch; ++b) {
          const int s = (t * 5 + round + b) % kSamples;
          if (std::abs(computation->ValueOf(b) - values[s]) > 1e-6f ||
              std::abs(computation->PriorOf(b, 77) - priors[s]) > 1e-7f) {
            ++mismatches;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Loops that run loops on the same pool from their tasks (a split run of
// positions inside a batch cut into runs) finish, with every inner index run
// once, while other callers do the same.
TEST(TaskPoolConcurrentTest, NestedLoopsFromSeveralCallersFinish) {
  TaskPool pool(4);
  constexpr int kCallers = 3, kOuter = 5, kInner = 23;
  std::atomic<int> inner_runs{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        pool.ParallelFor(kOuter, [&](int) {
          std::vector<int> seen(kInner, 0);
          pool.ParallelFor(kInner, [&](int i) { ++seen[i]; });
          for (int i = 0; i < kInner; ++i) ASSERT_EQ(seen[i], 1);
          inner_runs.fetch_add(kInner);
        });
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(inner_runs.load(), kCallers * 20 * kOuter * kInner);
}

// Search threads evaluating single positions at once on a pool with more
// threads than positions: each computation cuts every layer of its position
// across the shared pool, and each still gets the result the position gives
// alone on one thread.
TEST(BlasNetworkConcurrentTest, ConcurrentSplitSinglePositions) {
  RandomNetShape shape;
  shape.blocks = 1;
  shape.filters = 128;  // Wide enough to be split, and direct convolution.
  shape.se_channels = 8;
  shape.policy_channels = 4;
  shape.value_channels = 2;
  shape.value_hidden = 8;
  const pbtorvex::Net net = MakeRandomNet(shape);
  BlasNetwork alone(net.weights(), BlasOptions{4, 1, {}});
  BlasNetwork shared(net.weights(), BlasOptions{4, 4, {}});

  constexpr int kSamples = 6;
  std::vector<float> values(kSamples), priors(kSamples);
  for (int s = 0; s < kSamples; ++s) {
    auto computation = alone.CreateComputation();
    computation->PushInput(SomeInput(s));
    computation->RunBatch();
    values[s] = computation->ValueOf(0);
    priors[s] = computation->PriorOf(0, 77);
  }

  constexpr int kThreads = 3;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        const int s = (t * 2 + round) % kSamples;
        auto computation = shared.CreateComputation();
        computation->PushInput(SomeInput(s));
        computation->RunBatch();
        // The same arithmetic in another order of tasks: equal to rounding.
        if (std::abs(computation->ValueOf(0) - values[s]) > 1e-5f ||
            std::abs(computation->PriorOf(0, 77) - priors[s]) > 1e-6f) {
          ++mismatches;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace torvex::blas_backend
