// A reader-preferring shared lock: position and option changes hold it
// shared, "isready" takes it exclusively only once no change is in progress
// or about to start.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

namespace torvex {

class BusyLock {
 public:
  // Shared holds nest on one thread (a change may call another change);
  // only the outermost one takes the mutex.
  void LockShared();
  void UnlockShared();
  // Returns holding the mutex exclusively with no shared holder pending,
  // then the caller releases it with UnlockExclusive.
  void LockExclusive();
  void UnlockExclusive();

  // Shared holders, including those about to take the mutex.
  int32_t pending_shared() const { return pending_shared_.load(); }

 private:
  // Held shared by every change in progress, exclusively by the reader of
  // the ready state. Leaf lock: nothing else is taken while it is held
  // exclusively.
  std::shared_mutex mutex_;
  // Incremented before the mutex is taken shared, decremented before it is
  // released, so that an exclusive taker yields to announced changes.
  std::atomic<int32_t> pending_shared_{0};
};

// Holds a BusyLock shared for its lifetime.
class SharedBusyHold {
 public:
  explicit SharedBusyHold(BusyLock& lock) : lock_(lock) { lock_.LockShared(); }
  ~SharedBusyHold() { lock_.UnlockShared(); }
  SharedBusyHold(const SharedBusyHold&) = delete;
  SharedBusyHold& operator=(const SharedBusyHold&) = delete;

 private:
  BusyLock& lock_;
};

}  // namespace torvex
