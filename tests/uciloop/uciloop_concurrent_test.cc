#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chess/uciloop.h"

namespace torvex {
namespace {

// Search threads report through the base writer while the main thread
// answers commands; the lines of one report must stay together.
TEST(UciLoopConcurrentTest, ReportsFromManyThreadsNeverInterleave) {
  const bool sanitized = std::getenv("TORVEX_SANITIZED") != nullptr;
  const int kThreads = 4;
  const int kReports = sanitized ? 20 : 100;
  const int kLinesPerReport = 3;

  UciLoop loop;
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&loop, t, kReports, kLinesPerReport] {
      for (int r = 0; r < kReports; ++r) {
        std::vector<ThinkingInfo> infos(kLinesPerReport);
        for (int i = 0; i < kLinesPerReport; ++i) {
          infos[i].gameid = t;
          infos[i].depth = r;
          infos[i].multipv = i;
        }
        loop.ReportInfo(infos);
      }
    });
  }
  for (int r = 0; r < kReports; ++r) loop.WriteLine("xyzzy");
  for (auto& thread : threads) thread.join();
  const std::string out = ::testing::internal::GetCapturedStdout();

  std::istringstream in(out);
  std::string line;
  int lines = 0;
  int plain = 0;
  while (std::getline(in, line)) {
    ++lines;
    if (line == "xyzzy") {
      ++plain;
      continue;
    }
    // The first line of a report must be followed by its other lines.
    ASSERT_NE(line.find(" multipv 0"), std::string::npos) << line;
    const std::string head = line.substr(0, line.find(" multipv "));
    for (int i = 1; i < kLinesPerReport; ++i) {
      std::string next;
      ASSERT_TRUE(std::getline(in, next));
      ++lines;
      EXPECT_EQ(next, head + " multipv " + std::to_string(i));
    }
  }
  EXPECT_EQ(plain, kReports);
  EXPECT_EQ(lines, kReports + kThreads * kReports * kLinesPerReport);
}

}  // namespace
}  // namespace torvex
