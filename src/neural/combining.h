// Helpers shared by the backends that run their children on worker threads
// ("multiplexing", "demux").
#pragma once

#include <functional>
#include <string>
#include <thread>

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

}  // namespace torvex
