// Helpers shared by the backends that run their children on worker threads
// ("multiplexing", "demux").
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace torvex {

class OptionsDict;

// Reads integer `key` (searched up the parents, `fallback` when absent) as
// a number of worker threads. Throws Exception for a value below 1: a child
// without workers would leave every batch waiting for ever.
int ReadWorkerThreads(const OptionsDict& options, const std::string& key,
                      int fallback, const std::string& backend);

// Starts a worker thread running `body`. A thread the system cannot create
// becomes an Exception naming the backend.
std::thread StartWorkerThread(std::function<void()> body,
                              const std::string& backend);

// Inside a catch block: the message of the exception being handled. The
// worker threads hand errors to the waiting threads as text, and each
// waiting thread throws its own Exception: an exception object is never
// shared between threads.
std::string CurrentErrorMessage();

// The message RunBatch throws for a computation that was still waiting when
// its network was destroyed, or that arrived after the destruction began.
std::string ShutDownMessage(const std::string& backend);

// The first half of a backend's shutdown: sets *stopping under `mutex`,
// wakes every worker waiting on `wake`, joins them all, then takes what was
// still in *queue (under `mutex`) and returns it for the caller to release.
// No worker runs once it returns.
template <typename Queue>
Queue StopWorkers(std::mutex* mutex, bool* stopping,
                  std::condition_variable* wake,
                  std::vector<std::thread>* workers, Queue* queue) {
  {
    std::lock_guard<std::mutex> lock(*mutex);
    *stopping = true;
  }
  wake->notify_all();
  while (!workers->empty()) {
    workers->back().join();
    workers->pop_back();
  }
  Queue left;
  {
    std::lock_guard<std::mutex> lock(*mutex);
    left.swap(*queue);
  }
  return left;
}

}  // namespace torvex
