// The search's readers-writer lock over the tree and the search counters.
//
// Writer-preferring: once a writer waits, new readers queue behind it, so the
// exclusive descents of the workers are never starved by a stream of
// prefetching readers. Meets the standard Lockable and SharedLockable
// requirements, so std::unique_lock and std::shared_lock work with it.
//
// The critical sections it protects are short (one descent, one backup), so
// a thread first retries briefly before it sleeps on a condition variable;
// waking sleepers only when there are any keeps the hand-over cheap.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

namespace torvex {

class TreeLock {
 public:
  TreeLock() = default;
  TreeLock(const TreeLock&) = delete;
  TreeLock& operator=(const TreeLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  static constexpr uint32_t kMaxReaders = std::numeric_limits<uint32_t>::max();
  // Attempts before a thread sleeps: the first ones only pause the CPU, the
  // later ones yield it (in case the holder waits for a core).
  static constexpr int kPauseSpins = 4096;
  static constexpr int kYieldSpins = 64;

  bool TryLockOnce();
  bool TryLockSharedOnce();
  static void Backoff(int attempt);

  // Guards the four counters below; held only inside the operations above.
  // A leaf lock below everything else.
  std::mutex mutex_;
  // Waited on while a writer is present (or the reader count is full).
  std::condition_variable gate_;
  // Waited on by the writer until the last reader leaves.
  std::condition_variable readers_gone_;
  // Written under mutex_; also read without it as a hint while spinning.
  std::atomic<bool> writer_present_{false};
  std::atomic<uint32_t> readers_{0};
  int gate_waiters_ = 0;
  int drain_waiters_ = 0;
};

}  // namespace torvex
