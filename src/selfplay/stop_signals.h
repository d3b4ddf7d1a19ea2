// SIGINT and SIGTERM as a request to stop: while a StopSignalWatcher lives,
// either signal calls its callback on a thread of the watcher's own (where
// taking locks is allowed), instead of ending the process at once, which
// would cut the game files being written.
#pragma once

#include <signal.h>

#include <functional>
#include <thread>

namespace torvex {

// At most one watcher exists at a time (the signal handler is process-wide).
class StopSignalWatcher {
 public:
  // Installs the handlers. `on_signal` gets the signal number, once per
  // signal received; it runs on the watcher's thread.
  explicit StopSignalWatcher(std::function<void(int)> on_signal);
  // Puts the previous handlers back, then stops and joins the thread.
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  void WatchLoop();

  std::function<void(int)> on_signal_;
  // The handler writes the signal number into pipe_[1]; the thread reads
  // pipe_[0]. A zero byte tells the thread to end.
  int pipe_[2] = {-1, -1};
  struct sigaction previous_interrupt_ {};
  struct sigaction previous_terminate_ {};
  std::thread thread_;
};

}  // namespace torvex
