// Shared pieces of the self-play tests: scratch directories, the program
// directory that the test environment gives the process (training files of
// the process land below it), a small weights file, networks with fixed
// values, and a self-play loop that records its output.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../utils/test_helpers.h"
#include "neural/network.h"
#include "selfplay/selfplay_loop.h"
#include "selfplay/training_data.h"

namespace torvex::selfplay_testing {

// Copies of packed record fields: a test assertion binds its arguments to
// references, which must not point at the record's unaligned members.
inline float Fraction(const TrainingRecord& r, int index) {
  return r.visit_fractions[index];
}
inline uint64_t StoredMask(const TrainingRecord& r, int plane) {
  return r.plane_masks[plane];
}
inline uint32_t Version(const TrainingRecord& r) { return r.format_version; }

// Generous bound on waiting for output; only guards against a hang.
inline constexpr std::chrono::seconds kReportTimeout{120};

using torvex::ScratchDir;
using torvex::Split;
using torvex::StartsWith;

// The directory of the program path recorded by the test environment: the
// process's training directory is "<this>/data-<letters>".
const std::string& TestProgramDirectory();

// A small weights file (written once per process, next to the program path
// of the environment) for the "random" backend.
const std::string& SmallWeightsFile();

// The name of a backend, registered by the test environment, whose every
// batch throws "The backend broke down.".
inline constexpr const char* kFailingBackend = "test-failing";

// Every position gets the same value for its side to move, one for white
// to move and one for black to move, and uniform priors. So white's searches
// see a win probability of (1 - black_value) / 2 for every move, and black's
// (1 - white_value) / 2.
class ColourValueNetwork : public Network {
 public:
  ColourValueNetwork(float white_value, float black_value)
      : white_value_(white_value), black_value_(black_value) {}
  std::unique_ptr<NetworkComputation> CreateComputation() override;

 private:
  const float white_value_;
  const float black_value_;
};

// Records every line the loop writes, from whichever thread.
class RecordingSelfPlayLoop : public SelfPlayLoop {
 public:
  // The tournament reports through WriteLines, which uses the members below.
  ~RecordingSelfPlayLoop() override { StopTournament(); }

  void WriteLines(const std::vector<std::string>& lines) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.insert(lines_.end(), lines.begin(), lines.end());
    changed_.notify_all();
  }

  // Waits until `done` holds for the lines so far; false after the timeout.
  bool WaitUntil(
      const std::function<bool(const std::vector<std::string>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kReportTimeout,
                             [&] { return done(lines_); });
  }
  // Waits for a line starting with `prefix`; false after the timeout.
  bool WaitFor(const std::string& prefix) {
    return WaitUntil([&](const std::vector<std::string>& lines) {
      for (const auto& line : lines) {
        if (StartsWith(line, prefix)) return true;
      }
      return false;
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<std::string> LinesStartingWith(const std::string& prefix) {
    std::vector<std::string> matching;
    for (const std::string& line : Lines()) {
      if (StartsWith(line, prefix)) matching.push_back(line);
    }
    return matching;
  }

 private:
  // Guards lines_; a leaf lock taken inside the reports.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace torvex::selfplay_testing
