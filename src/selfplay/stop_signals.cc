#include "selfplay/stop_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "utils/exception.h"

namespace torvex {
namespace {

// The write end of the current watcher's pipe, -1 when there is none. Read
// by the signal handler, so lock-free.
std::atomic<int> signal_pipe{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnStopSignal(int signal) {
  const int saved_errno = errno;
  const int fd = signal_pipe.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    // Nothing can be done about a full pipe here; a signal is then lost,
    // but one is already waiting to be handled.
    [[maybe_unused]] const ssize_t ignored = write(fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

StopSignalWatcher::StopSignalWatcher(std::function<void(int)> on_signal)
    : on_signal_(std::move(on_signal)) {
  if (pipe2(pipe_, O_CLOEXEC) != 0) {
    throw Exception("Cannot watch for stop signals: no pipe.");
  }
  try {
    thread_ = std::thread([this] { WatchLoop(); });
  } catch (...) {
    close(pipe_[0]);
    close(pipe_[1]);
    throw;
  }
  signal_pipe = pipe_[1];
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previous_interrupt_);
  sigaction(SIGTERM, &action, &previous_terminate_);
}

StopSignalWatcher::~StopSignalWatcher() {
  sigaction(SIGINT, &previous_interrupt_, nullptr);
  sigaction(SIGTERM, &previous_terminate_, nullptr);
  signal_pipe = -1;
  const unsigned char stop = 0;
  while (write(pipe_[1], &stop, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  close(pipe_[0]);
  close(pipe_[1]);
}

void StopSignalWatcher::WatchLoop() {
  // The signals go to the other threads: a handler that ran on this one,
  // interrupting its read of the pipe, might not get its byte read (a
  // sanitizer's runtime, for one, delays handlers until the read returns).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  while (true) {
    unsigned char byte = 0;
    const ssize_t got = read(pipe_[0], &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || byte == 0) return;
    on_signal_(byte);
  }
}

}  // namespace torvex
