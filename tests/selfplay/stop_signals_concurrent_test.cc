// SIGINT and SIGTERM while a watcher lives reach its callback on the
// watcher's thread, in order, instead of ending the process; afterwards the
// previous handlers are back.
#include "selfplay/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace torvex {
namespace {

TEST(StopSignalWatcherConcurrentTest, SignalsReachTheCallbackInOrder) {
  struct sigaction before_term {
  }, before_int{};
  sigaction(SIGTERM, nullptr, &before_term);
  sigaction(SIGINT, nullptr, &before_int);
  // Guards seen; a leaf lock.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> seen;
  {
    StopSignalWatcher watcher([&](int signal) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(signal);
      changed.notify_all();
    });
    // Sent at points the test chooses; the process goes on.
    ASSERT_EQ(raise(SIGTERM), 0);
    ASSERT_EQ(raise(SIGINT), 0);
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return seen.size() == 2; }));
  }
  EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGINT}));
  struct sigaction after_term {
  }, after_int{};
  sigaction(SIGTERM, nullptr, &after_term);
  sigaction(SIGINT, nullptr, &after_int);
  EXPECT_EQ(after_term.sa_handler, before_term.sa_handler);
  EXPECT_EQ(after_int.sa_handler, before_int.sa_handler);
}

}  // namespace
}  // namespace torvex
