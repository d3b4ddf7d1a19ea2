#include "engine/busy_lock.h"

#include <thread>
#include <unordered_map>

namespace torvex {
namespace {

// Shared-hold depth of the calling thread per lock: only the outermost hold
// takes the mutex, because taking a shared_mutex twice on one thread is not
// allowed.
int& HoldDepth(const BusyLock* lock) {
  thread_local std::unordered_map<const BusyLock*, int> depths;
  return depths[lock];
}

}  // namespace

void BusyLock::LockShared() {
  pending_shared_.fetch_add(1);
  if (HoldDepth(this)++ == 0) mutex_.lock_shared();
}

void BusyLock::UnlockShared() {
  pending_shared_.fetch_sub(1);
  if (--HoldDepth(this) == 0) mutex_.unlock_shared();
}

void BusyLock::LockExclusive() {
  // Yield to every change in progress or announced, so that "isready" is
  // answered only after all of them.
  while (true) {
    mutex_.lock();
    if (pending_shared_.load() == 0) return;
    mutex_.unlock();
    std::this_thread::yield();
  }
}

void BusyLock::UnlockExclusive() { mutex_.unlock(); }

}  // namespace torvex
