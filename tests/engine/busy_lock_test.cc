/*
 * Checks with real threads that an exclusive lock waits until the last shared hold is gone, and
 * that shared holds nest and coexist.
 */
#include "engine/busy_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace torvex {
namespace {

TEST(BusyLockConcurrentTest, ExclusiveWaitsForEverySharedHolder) {
  BusyLock lock;
  std::atomic<bool> released{false};
  std::atomic<bool> got_exclusive{false};
  lock.LockShared();
  lock.LockShared();  // Nested on the same thread.
  EXPECT_EQ(lock.pending_shared(), 2);
  std::thread ready([&] {
    lock.LockExclusive();
    // Only reachable once both holds are gone.
    EXPECT_TRUE(released.load());
    got_exclusive = true;
    lock.UnlockExclusive();
  });
  lock.UnlockShared();
  // One of the two holds is still there, so this cannot depend on timing.
  EXPECT_FALSE(got_exclusive.load());
  // Set before the last unlock, so the waiting thread must find it true.
  released = true;
  lock.UnlockShared();
  ready.join();
  EXPECT_TRUE(got_exclusive.load());
  EXPECT_EQ(lock.pending_shared(), 0);
}

TEST(BusyLockConcurrentTest, SharedHoldersOfManyThreadsDoNotBlockEachOther) {
  BusyLock lock;
  SharedBusyHold outer(lock);
  std::atomic<int> inside{0};
  std::thread others[3];
  for (auto& t : others) {
    t = std::thread([&] {
      SharedBusyHold hold(lock);
      SharedBusyHold nested(lock);
      ++inside;
    });
  }
  // Joins while the outer hold is in place: blocked threads would hang here.
  for (auto& t : others) t.join();
  EXPECT_EQ(inside.load(), 3);
  EXPECT_EQ(lock.pending_shared(), 1);
}

}  // namespace
}  // namespace torvex
