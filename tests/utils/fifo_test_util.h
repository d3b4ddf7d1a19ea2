// A named pipe (FIFO) where the program expects a file: making one, and
// checking that an action on it returns instead of waiting for a writer.
// Shared by the tests of every subsystem that reads files by name.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace torvex::fifo_testing {

// Creates a FIFO at path; false when that fails.
inline bool MakeFifo(const std::string& path) {
  return mkfifo(path.c_str(), 0600) == 0;
}

// Runs `action` on a thread of its own and returns whether it finished
// within `limit`. An action still blocked in opening one of `fifos` after
// the limit is released by a writer that opens and closes each FIFO (as
// often as needed), so that a broken build fails the test instead of
// hanging it. An exception thrown by the action is rethrown here.
inline bool ReturnsWithoutBlocking(
    const std::vector<std::string>& fifos, const std::function<void()>& action,
    std::chrono::seconds limit = std::chrono::seconds(10)) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread runner([&] {
    try {
      action();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  const bool returned = finished.wait_for(limit) == std::future_status::ready;
  while (finished.wait_for(std::chrono::milliseconds(10)) !=
         std::future_status::ready) {
    for (const std::string& fifo : fifos) {
      const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    }
  }
  runner.join();
  finished.get();
  return returned;
}

inline bool ReturnsWithoutBlocking(
    const std::string& fifo, const std::function<void()>& action,
    std::chrono::seconds limit = std::chrono::seconds(10)) {
  return ReturnsWithoutBlocking(std::vector<std::string>{fifo}, action, limit);
}

}  // namespace torvex::fifo_testing
