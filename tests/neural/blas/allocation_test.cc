// A steady-state batch allocates nothing: once a pooled workspace has seen a
// batch size, pushing, running and reading another batch of that size makes
// no heap allocation. Counted by replacing the global operator new in this
// test program.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "neural/blas/network_blas.h"
#include "neural/weights_writer.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

// Every plain form of new and delete is replaced together, so that memory
// from one is never released by another's counterpart (sanitizers check).
namespace {
void* CountedAllocation(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

void* operator new(std::size_t size) {
  if (void* p = CountedAllocation(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = CountedAllocation(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return CountedAllocation(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return CountedAllocation(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace torvex::blas_backend {
namespace {

TEST(BlasAllocationTest, SteadyStateBatchAllocatesNothing) {
  RandomNetShape shape;
  shape.blocks = 1;
  shape.filters = 8;
  shape.se_channels = 2;
  const pbtorvex::Net net = MakeRandomNet(shape);
  BlasNetwork network(net.weights(), BlasOptions{16, 3, {}});

  constexpr int kBatch = 20;  // Two passes.
  std::vector<PlaneList> inputs(2 * kBatch, PlaneList(kInputPlanes));
  auto run = [&](int first) {
    auto computation = network.CreateComputation();
    counting = true;
    for (int i = 0; i < kBatch; ++i) {
      computation->PushInput(std::move(inputs[first + i]));
    }
    computation->RunBatch();
    float sum = computation->ValueOf(kBatch - 1);
    for (int m = 0; m < 1858; ++m) sum += computation->PriorOf(0, m);
    counting = false;
    return sum;
  };
  run(0);  // Warms the workspace up.
  allocations = 0;
  run(kBatch);
  EXPECT_EQ(allocations.load(), 0);
}

}  // namespace
}  // namespace torvex::blas_backend
