/*
 * Lets one writer or many readers in, first by repeated attempts and then by sleeping on a
 * condition variable. The state changes only under mutex_, which also orders it between threads,
 * so the atomics can be relaxed. A sleeping writer passes two stages: it claims writer_present_ at
 * the gate, then waits for the readers already inside to drain.
 */
#include "mcts/tree_lock.h"

#include <thread>

namespace torvex {
namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

void TreeLock::Backoff(int attempt) {
  // Attempts 0 to 4095 pause and 4096 to 4159 yield, so a caller makes 4160 attempts before it
  // sleeps.
  if (attempt < kPauseSpins) {
    CpuRelax();
  } else {
    std::this_thread::yield();
  }
}

bool TreeLock::TryLockOnce() {
  // This unlocked look only avoids contending for mutex_; the decision is made by the repeated
  // test under it.
  if (writer_present_.load(std::memory_order_relaxed) ||
      readers_.load(std::memory_order_relaxed) != 0) {
    return false;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  if (writer_present_.load(std::memory_order_relaxed) ||
      readers_.load(std::memory_order_relaxed) != 0) {
    return false;
  }
  writer_present_.store(true, std::memory_order_relaxed);
  return true;
}

bool TreeLock::TryLockSharedOnce() {
  if (writer_present_.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  if (writer_present_.load(std::memory_order_relaxed) ||
      readers_.load(std::memory_order_relaxed) == kMaxReaders) {
    return false;
  }
  readers_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void TreeLock::lock() {
  for (int i = 0; i < kPauseSpins + kYieldSpins; ++i) {
    if (TryLockOnce()) return;
    Backoff(i);
  }
  std::unique_lock<std::mutex> guard(mutex_);
  ++gate_waiters_;
  gate_.wait(guard, [this] {
    return !writer_present_.load(std::memory_order_relaxed);
  });
  --gate_waiters_;
  // Set before the readers have left: from here on new readers fail their test, so the count can
  // only fall.
  writer_present_.store(true, std::memory_order_relaxed);
  ++drain_waiters_;
  readers_gone_.wait(
      guard, [this] { return readers_.load(std::memory_order_relaxed) == 0; });
  --drain_waiters_;
}

void TreeLock::unlock() {
  bool wake;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    writer_present_.store(false, std::memory_order_relaxed);
    // Sampled under mutex_, where waiters register, so a thread about to sleep is not missed.
    wake = gate_waiters_ > 0;
  }
  if (wake) gate_.notify_all();
}

void TreeLock::lock_shared() {
  for (int i = 0; i < kPauseSpins + kYieldSpins; ++i) {
    if (TryLockSharedOnce()) return;
    Backoff(i);
  }
  std::unique_lock<std::mutex> guard(mutex_);
  ++gate_waiters_;
  gate_.wait(guard, [this] {
    return !writer_present_.load(std::memory_order_relaxed) &&
           readers_.load(std::memory_order_relaxed) < kMaxReaders;
  });
  --gate_waiters_;
  readers_.fetch_add(1, std::memory_order_relaxed);
}

void TreeLock::unlock_shared() {
  bool wake_writer = false;
  bool wake_gate = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const bool was_full =
        readers_.fetch_sub(1, std::memory_order_relaxed) == kMaxReaders;
    // With a writer present only the last reader out has someone to wake. Without one, readers can
    // be held at the gate only by a full count.
    if (writer_present_.load(std::memory_order_relaxed)) {
      wake_writer =
          readers_.load(std::memory_order_relaxed) == 0 && drain_waiters_ > 0;
    } else {
      wake_gate = was_full && gate_waiters_ > 0;
    }
  }
  if (wake_writer) readers_gone_.notify_one();
  if (wake_gate) gate_.notify_all();
}

}  // namespace torvex
