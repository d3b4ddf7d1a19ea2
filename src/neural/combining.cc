/*
 * Turns failures around worker threads into messages that name the backend: bad thread counts,
 * threads that cannot start, errors caught in a batch, and shutdown.
 */
#include "neural/combining.h"

#include <exception>
#include <system_error>

#include "utils/exception.h"
#include "utils/optionsdict.h"

namespace torvex {

int ReadWorkerThreads(const OptionsDict& options, const std::string& key,
                      int fallback, const std::string& backend) {
  const int threads = options.ValueOr<int>(key, fallback);
  if (threads < 1) {
    throw Exception("Backend " + backend + ": option " + key +
                    " must be at least 1, not " + std::to_string(threads) +
                    ".");
  }
  return threads;
}

std::thread StartWorkerThread(std::function<void()> body,
                              const std::string& backend) {
  try {
    // The std::thread constructor reports a failed start by throwing std::system_error, which is
    // caught here.
    return std::thread(std::move(body));
  } catch (const std::system_error& error) {
    throw Exception("Backend " + backend +
                    ": cannot start a worker thread: " + error.what());
  }
}

std::string CurrentErrorMessage() {
  try {
    // Rethrows the exception being handled so that its type can be matched below. With none
    // active, this would call std::terminate.
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error in a backend batch";
  }
}

std::string ShutDownMessage(const std::string& backend) {
  return "Backend " + backend +
         " was shut down before the batch was evaluated.";
}

}  // namespace torvex
