// The engine over the wrapping backends: a child that cannot be built is
// reported as an "error" line and leaves the engine usable; working
// combinations play legal moves. Searches run real threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "chess/board.h"
#include "engine_test_helpers.h"

namespace torvex {
namespace {

using engine_testing::ExpectLegalBestMove;
using engine_testing::RecordingEngineLoop;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives an engine loop through its text commands, with the backend chosen by options as a user
// would choose it. The loop is new for each test, but inside a test the cases share it, so one
// case also shows what the previous one left behind.
class EngineCombiningConcurrentTest : public ::testing::Test {
 protected:
  void SetUp() override { loop_.UseRandomBackend(); }

  void UseBackend(const std::string& backend, const std::string& options) {
    // Setting the options gives no output even for a child that does not exist. The error appears
    // when a command needs the backend.
    EXPECT_THAT(loop_.Send("setoption name Backend value " + backend),
                IsEmpty());
    EXPECT_THAT(loop_.Send("setoption name BackendOptions value " + options),
                IsEmpty());
  }

  std::string GoAndWait(const std::string& go) {
    // Counted before the command is sent, so the wait starts after the lines of earlier searches
    // and cannot miss a quick answer.
    const size_t from = loop_.LineCount();
    EXPECT_THAT(loop_.Send(go), IsEmpty()) << go;
    return loop_.WaitFor("bestmove ", from);
  }

  RecordingEngineLoop loop_;
};

TEST_F(EngineCombiningConcurrentTest, ChildThatFailsToLoadIsAnErrorLine) {
  struct Case {
    const char* backend;
    const char* options;
    const char* error;
  };
  const Case cases[] = {
      {"multiplexing", "a(backend=random),b(backend=nosuch)",
       "error Unknown backend: nosuch"},
      {"demux", "backend=random,threads=0",
       "error Backend demux: option threads must be at least 1, not 0."},
      {"roundrobin", "x", "error Unknown backend: x"},
      {"check", "(backend=random),(backend=nosuch)",
       "error Unknown backend: nosuch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend);
    UseBackend(c.backend, c.options);
    EXPECT_THAT(loop_.Send("ucinewgame"), ElementsAre(c.error));
    // A failed build leaves no network behind, and the loop still answers isready.
    EXPECT_EQ(loop_.core().network(), nullptr);
    EXPECT_THAT(loop_.Send("isready"), ElementsAre("readyok"));
  }
  // A working configuration afterwards plays.
  UseBackend("multiplexing", "backend=random,threads=2");
  // Follows four failed builds on the same loop, without a ucinewgame in between.
  ExpectLegalBestMove(GoAndWait("go nodes 50"), kStartposFen, {});
}

TEST_F(EngineCombiningConcurrentTest, WrappersPlayLegalMoves) {
  const std::pair<const char*, const char*> cases[] = {
      {"multiplexing",
       "threads=2,max_batch=16,(backend=random),(backend=random)"},
      {"demux", "minimum-split-size=2,(backend=random),(backend=random)"},
      {"roundrobin", "(backend=random,seed=1),(backend=random,seed=2)"},
      {"check", "freq=0.5,(backend=random),(backend=random)"},
  };
  EXPECT_THAT(loop_.Send("setoption name Threads value 3"), IsEmpty());
  for (const auto& [backend, options] : cases) {
    SCOPED_TRACE(backend);
    // The backend changes between searches on one loop, again without ucinewgame, so go is the
    // first command to run with the new options.
    UseBackend(backend, options);
    ExpectLegalBestMove(GoAndWait("go nodes 200"), kStartposFen, {});
  }
}

}  // namespace
}  // namespace torvex
