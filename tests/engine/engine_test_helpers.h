// Shared pieces of the engine tests: an EngineLoop that records its output
// from every thread, a small weights file for the random backend, and a
// legality check for reported moves.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "../utils/test_helpers.h"
#include "engine/engine_loop.h"
#include "engine/move_check.h"
#include "neural/weights_writer.h"
#include "utils/exception.h"

namespace torvex::engine_testing {

// Generous bound on waiting for a search to report; only guards against a
// hang, never measures speed.
inline constexpr std::chrono::seconds kReportTimeout{120};

// Writes (once per process) a small weights file and returns its path. The
// file is removed when the process exits.
inline const std::string& SmallWeightsFile() {
  static const std::string path = [] {
    RandomNetShape shape;
    shape.blocks = 1;
    shape.filters = 8;
    const std::string file = ::testing::TempDir() + "torvex_engine_test_" +
                             std::to_string(getpid()) + ".pb.gz";
    WriteWeightsFile(MakeRandomNet(shape), file, true);
    // A copy that outlives the static string, which is destroyed first.
    static const std::string* const to_remove = new std::string(file);
    std::atexit([] { std::remove(to_remove->c_str()); });
    return file;
  }();
  return path;
}

using torvex::Split;
using torvex::StartsWith;

// Records every response line, whichever thread writes it.
class RecordingEngineLoop : public EngineLoop {
 public:
  // The search reports through WriteLines, which uses the members below.
  ~RecordingEngineLoop() override { core().EndSearch(); }

  void WriteLines(const std::vector<std::string>& lines) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.insert(lines_.end(), lines.begin(), lines.end());
    changed_.notify_all();
  }

  // Handles one input line and returns what it answered itself (search
  // reports, which may arrive meanwhile, are left out).
  std::vector<std::string> Send(const std::string& line) {
    const size_t from = LineCount();
    ProcessLine(line);
    std::vector<std::string> answered;
    for (const std::string& out : LinesFrom(from)) {
      if (!StartsWith(out, "info ") && !StartsWith(out, "bestmove ")) {
        answered.push_back(out);
      }
    }
    return answered;
  }

  // Sends the options that select the random backend with a small file.
  void UseRandomBackend() {
    EXPECT_TRUE(
        Send("setoption name WeightsFile value " + SmallWeightsFile()).empty());
    EXPECT_TRUE(Send("setoption name Backend value random").empty());
  }

  // The first line at index >= from that starts with prefix, waiting for it
  // to be written; empty after the timeout.
  std::string WaitFor(const std::string& prefix, size_t from = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string found;
    changed_.wait_for(lock, kReportTimeout, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (StartsWith(lines_[i], prefix)) {
          found = lines_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  size_t LineCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }
  std::vector<std::string> LinesFrom(size_t from) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (from >= lines_.size()) return {};
    return std::vector<std::string>(lines_.begin() + from, lines_.end());
  }
  std::vector<std::string> LinesStartingWith(const std::string& prefix) {
    std::vector<std::string> matching;
    for (const std::string& line : LinesFrom(0)) {
      if (StartsWith(line, prefix)) matching.push_back(line);
    }
    return matching;
  }

 private:
  // Guards lines_; a leaf lock taken inside the search's callbacks.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Whether `moves` followed by `more` are all legal from `fen`.
inline bool AllLegal(const std::string& fen, std::vector<std::string> moves,
                     const std::vector<std::string>& more) {
  moves.insert(moves.end(), more.begin(), more.end());
  try {
    CheckGameMoves(fen, moves);
    return true;
  } catch (const Exception&) {
    return false;
  }
}

// Checks a "bestmove X [ponder Y]" line against the game it answers.
inline void ExpectLegalBestMove(const std::string& line, const std::string& fen,
                                const std::vector<std::string>& moves) {
  const std::vector<std::string> tokens = Split(line);
  ASSERT_TRUE(tokens.size() == 2 || tokens.size() == 4) << line;
  EXPECT_EQ(tokens[0], "bestmove") << line;
  EXPECT_TRUE(AllLegal(fen, moves, {tokens[1]})) << line;
  if (tokens.size() == 4) {
    EXPECT_EQ(tokens[2], "ponder") << line;
    EXPECT_TRUE(AllLegal(fen, moves, {tokens[1], tokens[3]})) << line;
  }
}

}  // namespace torvex::engine_testing
