// The process-wide log sink. Every test returns the sink to buffering with an
// empty buffer, so tests do not see each other's lines.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_helpers.h"
#include "utils/exception.h"

namespace torvex {
namespace {

// Splits on newlines; std::getline drops each one, so a final "\n" adds no extra empty element,
// while blank lines in the middle or at the start are kept as "". Empty text gives an empty
// vector.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The size check has to come first: with a longer tail the unsigned subtraction would wrap around
// and compare would throw.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

const std::string kHeader = "============= Log started. =============";

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty directory name the paths below would start at "/", so the test stops here.
    ASSERT_FALSE(dir_.path().empty());
    // Flush whatever earlier tests buffered, then buffer afresh.
    LogSink::Get().SetLogFile(dir_.path() + "/discard.log");
    LogSink::Get().SetLogFile("");
  }
  // Runs even when an assertion in SetUp failed, and before dir_ is destroyed, so the sink has let
  // go of the test's file by then.
  void TearDown() override { LogSink::Get().SetLogFile(""); }

  std::string Path(const std::string& name) { return dir_.path() + "/" + name; }

  ScratchDir dir_;
};

TEST_F(LoggingTest, BufferKeepsNewest200LinesUntilFileIsSet) {
  // Nothing is set as the destination yet, so these 250 lines go through the buffer, which drops
  // the oldest 50.
  for (int i = 1; i <= 250; ++i) TORVEX_LOG << "line " << i;
  LogSink::Get().SetLogFile(Path("a.log"));
  const std::vector<std::string> lines = Lines(ReadWholeFile(Path("a.log")));
  // Opening a log file writes two blank lines and the header, hence the 3 on top of the 200
  // buffered lines.
  ASSERT_EQ(lines.size(), 3u + 200u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], kHeader);
  for (int i = 51; i <= 250; ++i) {
    const std::string& line = lines[i - 51 + 3];
    EXPECT_TRUE(EndsWith(line, "] line " + std::to_string(i))) << line;
  }
  // Lines written after the file is set go straight to it.
  TORVEX_LOG << "after";
  EXPECT_EQ(Lines(ReadWholeFile(Path("a.log"))).size(), 204u);
}

TEST_F(LoggingTest, SameFileTwiceWritesHeaderOnce) {
  LogSink::Get().SetLogFile(Path("a.log"));
  TORVEX_LOG << "one";
  LogSink::Get().SetLogFile(Path("a.log"));
  TORVEX_LOG << "two";
  const std::string text = ReadWholeFile(Path("a.log"));
  // The first and the last match are the same position only if the header occurs once.
  EXPECT_EQ(text.find(kHeader), text.rfind(kHeader));
  // Three header lines plus "one" and "two".
  EXPECT_EQ(Lines(text).size(), 5u);
}

TEST_F(LoggingTest, SwitchingFilesCopiesNothingOver) {
  LogSink::Get().SetLogFile(Path("a.log"));
  TORVEX_LOG << "first-file";
  LogSink::Get().SetLogFile(Path("b.log"));
  TORVEX_LOG << "second-file";
  const std::string a = ReadWholeFile(Path("a.log"));
  const std::string b = ReadWholeFile(Path("b.log"));
  EXPECT_NE(a.find("first-file"), std::string::npos);
  EXPECT_EQ(a.find("second-file"), std::string::npos);
  EXPECT_NE(b.find(kHeader), std::string::npos);
  EXPECT_NE(b.find("second-file"), std::string::npos);
  EXPECT_EQ(b.find("first-file"), std::string::npos);
}

TEST_F(LoggingTest, FileIsAppendedNotTruncated) {
  WriteWholeFile(Path("a.log"), "old content\n");
  LogSink::Get().SetLogFile(Path("a.log"));
  TORVEX_LOG << "new";
  const std::vector<std::string> lines = Lines(ReadWholeFile(Path("a.log")));
  // The old line, two blank lines, the header and "new" make five, which puts the header at index
  // 3.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "old content");
  EXPECT_EQ(lines[3], kHeader);
}

TEST_F(LoggingTest, MultiLineMessageIsOneEntry) {
  TORVEX_LOG << "a\nb";
  LogSink::Get().SetLogFile(Path("a.log"));
  const std::string text = ReadWholeFile(Path("a.log"));
  // The prefix stands only before "a"; the second line of the message follows without one.
  EXPECT_TRUE(EndsWith(text, "] a\nb\n")) << text;
}

TEST_F(LoggingTest, ConsoleMessageGoesBareToStderrAndPrefixedToLog) {
  LogSink::Get().SetLogFile(Path("a.log"));
  ::testing::internal::CaptureStderr();
  TORVEX_CONSOLE << "visible " << 42;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "visible 42\n");
  const std::vector<std::string> lines = Lines(ReadWholeFile(Path("a.log")));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find("logging_test.cc:"), std::string::npos);
  EXPECT_TRUE(EndsWith(lines[3], "] visible 42")) << lines[3];
}

TEST_F(LoggingTest, StderrDestinationShowsConsoleMessagesTwice) {
  ::testing::internal::CaptureStderr();
  LogSink::Get().SetLogFile("<stderr>");
  TORVEX_CONSOLE << "twice";
  const std::vector<std::string> lines =
      Lines(::testing::internal::GetCapturedStderr());
  // Three header lines, then the bare console text, then the same message with its prefix, in that
  // order.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], kHeader);
  EXPECT_EQ(lines[3], "twice");
  EXPECT_TRUE(EndsWith(lines[4], "] twice")) << lines[4];
}

TEST_F(LoggingTest, ExceptionLogsOnceAndKeepsMessage) {
  LogSink::Get().SetLogFile(Path("a.log"));
  try {
    throw Exception("boom happened");
  } catch (const Exception& e) {
    // Copying must not write a second log line; the count below is taken after this copy was made.
    const Exception copy = e;
    EXPECT_STREQ(copy.what(), "boom happened");
  }
  const std::string text = ReadWholeFile(Path("a.log"));
  const size_t first = text.find("] Exception: boom happened\n");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(first, text.rfind("] Exception: boom happened\n"));
}

// Lines from several threads never mix inside the log.
TEST(LogSinkConcurrentTest, LinesFromThreadsStayWhole) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/threads.log";
  // This test has no fixture, so it sets the file itself and returns the sink to buffering before
  // it reads the file.
  LogSink::Get().SetLogFile(path);
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads may still be
    // running.
    threads.emplace_back([t] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        TORVEX_LOG << "thread " << t << " line " << i << " end";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  LogSink::Get().SetLogFile("");

  std::vector<int> next_line(kThreads, 0);
  int count = 0;
  for (const std::string& line : Lines(ReadWholeFile(path))) {
    const size_t at = line.find("] thread ");
    // Skips the header lines and whatever else was still buffered when the file was set.
    if (at == std::string::npos) continue;
    int t = -1, i = -1;
    // Room for "end" and its terminator, matching the width in %3s.
    char end[4] = {};
    ASSERT_EQ(
        std::sscanf(line.c_str() + at, "] thread %d line %d %3s", &t, &i, end),
        3)
        << line;
    // Must hold before t is used as an index into next_line.
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_STREQ(end, "end");
    // Each thread's lines keep their order.
    EXPECT_EQ(i, next_line[t]++) << line;
    ++count;
  }
  // The checks in the loop cannot notice a missing tail of a thread's lines; the total of 800
  // does.
  EXPECT_EQ(count, kThreads * kLinesPerThread);
}

TEST(LogPrefixTest, FormatsTimeThreadAndPosition) {
  // Fixed zone so that the expected local times do not depend on the machine.
  const char* old_tz = getenv("TZ");
  // A copy, because the setenv below may invalidate the pointer returned by getenv.
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // The last six digits are the fraction: 1549028707123456 is second 1549028707, 1 February
  // 13:45:07 in UTC, plus .123456. Small values show that the fraction is padded with zeros to six
  // digits.
  const struct {
    long long micros;
    std::string expected;
  } cases[] = {
      {7, "0101 00:00:00.000007 4711 src/x.cc:12] "},
      {999999, "0101 00:00:00.999999 4711 src/x.cc:12] "},
      {1549028707123456LL, "0201 13:45:07.123456 4711 src/x.cc:12] "},
      {1549028707000000LL, "0201 13:45:07.000000 4711 src/x.cc:12] "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLogPrefix(c.micros, 4711, "src/x.cc", 12), c.expected);
  }
  // An unset TZ and an empty one mean different things, so the variable is removed again if it was
  // not there before.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace torvex
