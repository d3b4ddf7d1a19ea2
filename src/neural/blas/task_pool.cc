#include "neural/blas/task_pool.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <chrono>

namespace torvex::blas_backend {

namespace {

// How long an idle worker, or a caller whose last tasks still run elsewhere,
// spins before it sleeps: longer than the gap between the layers of one
// evaluation, short enough that idle workers cost nothing between searches.
constexpr auto kSpin = std::chrono::microseconds(200);
// After this much of kSpin a spinning thread yields between its checks: on
// a machine with more runnable threads than cores it then hands its core to
// one that works (perhaps the one running the task it waits for).
constexpr auto kSpinWithoutYield = std::chrono::microseconds(20);

constexpr uint64_t kIndexMask = 0xffffffffu;

// Spins until `ready()` or kSpin has passed; returns ready().
template <typename F>
bool SpinUntil(F&& ready) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      _mm_pause();
    }
    const auto spun = std::chrono::steady_clock::now() - start;
    if (spun > kSpin) return ready();
    if (spun > kSpinWithoutYield) std::this_thread::yield();
  }
}

bool Claimable(uint64_t claims) {
  return (claims & kIndexMask) < (claims >> 32);
}

}  // namespace

TaskPool::TaskPool(int threads) {
  for (int i = 1; i < threads; ++i) {
    workers_.emplace_back([this] { WorkerMain(); });
  }
}

TaskPool::~TaskPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_.store(true, std::memory_order_release);
  }
  work_available_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

TaskPool::Slot* TaskPool::AcquireSlot() {
  uint64_t owned = owned_.load(std::memory_order_relaxed);
  while (~owned != 0) {
    const uint64_t bit = uint64_t{1} << std::countr_zero(~owned);
    if (owned_.compare_exchange_weak(owned, owned | bit,
                                     std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return &slots_[std::countr_zero(bit)];
    }
  }
  return nullptr;
}

void TaskPool::ReleaseSlot(Slot* slot) {
  owned_.fetch_and(~(uint64_t{1} << (slot - slots_)),
                   std::memory_order_release);
}

int TaskPool::Work(Slot* slot, bool* more_follow) {
  int done = 0;
  // Look before claiming, so that threads passing an exhausted loop only
  // read its line.
  while (Claimable(slot->claims.load(std::memory_order_relaxed))) {
    const uint64_t claim =
        slot->claims.fetch_add(1, std::memory_order_acq_rel);
    if (!Claimable(claim)) break;
    const int count = static_cast<int>(claim >> 32);
    if (more_follow) *more_follow = *more_follow || slot->more_follow;
    (*slot->task)(static_cast<int>(claim & kIndexMask));
    ++done;
    // The last access to the loop's own fields: its caller may reuse the
    // slot once `finished` reaches the count.
    if (slot->finished.fetch_add(1, std::memory_order_seq_cst) + 1 == count &&
        slot->waiting.load(std::memory_order_seq_cst)) {
      // The caller sleeps, or is about to (it holds the mutex from setting
      // `waiting` until it waits). A late read of a reused slot's flag only
      // wakes a caller that finds its own loop unfinished and waits on.
      { std::lock_guard<std::mutex> lock(mutex_); }
      loop_done_.notify_all();
    }
  }
  return done;
}

bool TaskPool::WorkAny(bool* more_follow) {
  bool ran = false;
  for (;;) {
    uint64_t published = published_.load(std::memory_order_acquire);
    bool any = false;
    while (published != 0) {
      Slot* slot = &slots_[std::countr_zero(published)];
      published &= published - 1;
      if (Work(slot, more_follow) > 0) any = true;
    }
    if (!any) return ran;
    ran = true;
  }
}

bool TaskPool::HasWork() const {
  uint64_t published = published_.load(std::memory_order_seq_cst);
  while (published != 0) {
    const Slot& slot = slots_[std::countr_zero(published)];
    if (Claimable(slot.claims.load(std::memory_order_seq_cst))) return true;
    published &= published - 1;
  }
  return false;
}

void TaskPool::RunLoop(int count, TaskRef task, bool more_follow) {
  if (count <= 0) return;
  Slot* slot = count > 1 && !workers_.empty() ? AcquireSlot() : nullptr;
  if (slot == nullptr) {
    for (int i = 0; i < count; ++i) task(i);
    return;
  }
  const uint64_t bit = uint64_t{1} << (slot - slots_);
  slot->task = &task;
  slot->more_follow = more_follow;
  slot->finished.store(0, std::memory_order_relaxed);
  slot->claims.store(static_cast<uint64_t>(count) << 32,
                     std::memory_order_release);
  published_.fetch_or(bit, std::memory_order_seq_cst);
  // Wake sleepers for the tasks that neither the caller nor the spinning
  // workers will take. A worker going to sleep counts itself in sleeping_
  // before its last look for work, so either it sees this loop or this
  // sees it.
  const int wanted =
      count - 1 - spinning_.load(std::memory_order_seq_cst);
  if (wanted > 0 && sleeping_.load(std::memory_order_seq_cst) > 0) {
    int sleepers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++wake_epoch_;
      sleepers = sleeping_.load(std::memory_order_relaxed);
    }
    if (wanted >= sleepers) {
      work_available_.notify_all();
    } else {
      for (int i = 0; i < wanted; ++i) work_available_.notify_one();
    }
  }
  Work(slot, nullptr);

  // Every index is claimed: withdraw the loop, then wait for the tasks still
  // running elsewhere (the TaskRef lives on this stack frame).
  published_.fetch_and(~bit, std::memory_order_release);
  auto done = [&] {
    return slot->finished.load(std::memory_order_seq_cst) == count;
  };
  if (!done() && !(more_follow && SpinUntil(done))) {
    std::unique_lock<std::mutex> lock(mutex_);
    slot->waiting.store(true, std::memory_order_seq_cst);
    loop_done_.wait(lock, done);
    slot->waiting.store(false, std::memory_order_relaxed);
  }
  ReleaseSlot(slot);
}

void TaskPool::WorkerMain() {
  // Only a worker that ran tasks of a loop with more to follow spins for the
  // next one; one that found nothing left was not needed and sleeps at
  // once, so that loops of few tasks keep only as many threads busy as they
  // use.
  bool needed = false;
  for (;;) {
    bool more_follow = false;
    if (WorkAny(&more_follow)) {
      needed = more_follow;
      continue;
    }
    if (stop_.load(std::memory_order_acquire)) return;
    if (needed) {
      needed = false;
      spinning_.fetch_add(1, std::memory_order_seq_cst);
      SpinUntil([&] {
        return HasWork() || stop_.load(std::memory_order_relaxed);
      });
      spinning_.fetch_sub(1, std::memory_order_seq_cst);
      continue;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (stop_.load(std::memory_order_relaxed)) return;
    sleeping_.fetch_add(1, std::memory_order_seq_cst);
    if (!HasWork()) {
      const uint64_t epoch = wake_epoch_;
      work_available_.wait(lock, [&] {
        return wake_epoch_ != epoch || stop_.load(std::memory_order_relaxed);
      });
    }
    sleeping_.fetch_sub(1, std::memory_order_seq_cst);
  }
}

}  // namespace torvex::blas_backend
