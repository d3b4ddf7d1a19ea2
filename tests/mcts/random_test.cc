/*
 * Checks the shared random source mainly by its statistics: large samples are drawn from the one
 * instance, and counts, means and variances are compared with theory, with margins of several
 * standard errors. Draws are also held to their ranges. One test starts this same binary twice as
 * a child process to see that two processes get different sequences. The last one draws from eight
 * threads at once and evaluates their results after joining.
 */
#include "utils/random.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

namespace torvex {
namespace {

// The variable's presence alone counts, so an empty value or 0 also selects the shorter run.
bool Sanitized() { return std::getenv("TORVEX_SANITIZED") != nullptr; }

TEST(SharedRandomTest, IsOneInstance) {
  EXPECT_EQ(&SharedRandom::Get(), &SharedRandom::Get());
}

TEST(SharedRandomTest, UniformIntCoversItsRangeOnly) {
  auto& random = SharedRandom::Get();
  // The bound is inclusive, so a bound of 0 leaves 0 as the one possible result.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(random.UniformInt(0), 0);
  const int kMax = 6;
  std::vector<int> counts(kMax + 1, 0);
  const int kDraws = 70000;
  for (int i = 0; i < kDraws; ++i) {
    const int v = random.UniformInt(kMax);
    ASSERT_GE(v, 0);
    ASSERT_LE(v, kMax);
    ++counts[v];
  }
  // Each value expects 10000 draws, standard deviation about 93.
  for (int v = 0; v <= kMax; ++v) {
    // The seven values share 70000 draws, and 600 is more than six standard deviations.
    EXPECT_NEAR(counts[v], kDraws / (kMax + 1), 600) << v;
  }
}

TEST(SharedRandomTest, RandomBoolIsFair) {
  auto& random = SharedRandom::Get();
  int trues = 0;
  const int kDraws = 40000;
  for (int i = 0; i < kDraws; ++i) trues += random.RandomBool();
  // Standard deviation 100.
  EXPECT_NEAR(trues, kDraws / 2, 700);
}

TEST(SharedRandomTest, UniformRealsStayInTheirHalfOpenRange) {
  auto& random = SharedRandom::Get();
  struct Case {
    double max;
  };
  const Case cases[] = {{1.0}, {3.5}, {1e-6}, {1e6}};
  for (const Case& c : cases) {
    double sum = 0.0;
    const int kDraws = 20000;
    for (int i = 0; i < kDraws; ++i) {
      const double d = random.UniformDouble(c.max);
      ASSERT_GE(d, 0.0);
      ASSERT_LT(d, c.max);
      const float f = random.UniformFloat(static_cast<float>(c.max));
      ASSERT_GE(f, 0.0f);
      // 1e-6 as a float differs from the double, so the draw is compared with the same narrowed
      // bound it was given.
      ASSERT_LT(f, static_cast<float>(c.max));
      sum += d;
    }
    // Mean of a uniform [0, max): max / 2 with standard error max / 245.
    EXPECT_NEAR(sum / kDraws, c.max / 2, c.max * 0.02) << c.max;
  }
}

TEST(SharedRandomTest, GammaHasTheExpectedMoments) {
  auto& random = SharedRandom::Get();
  struct Case {
    double alpha, beta;
  };
  // One shape below 1 and one above it. With beta as a scale, mean alpha * beta and variance alpha
  // * beta^2 give 0.3 and 0.3 for the first case, 1.0 and 0.5 for the second; a rate would put the
  // second mean at 4.
  const Case cases[] = {{0.3, 1.0}, {2.0, 0.5}};
  for (const Case& c : cases) {
    const int kDraws = 40000;
    double sum = 0.0, sum_sq = 0.0;
    for (int i = 0; i < kDraws; ++i) {
      const double g = random.Gamma(c.alpha, c.beta);
      ASSERT_GE(g, 0.0);
      sum += g;
      sum_sq += g * g;
    }
    const double mean = sum / kDraws;
    const double variance = sum_sq / kDraws - mean * mean;
    EXPECT_NEAR(mean, c.alpha * c.beta, 0.05 * c.alpha * c.beta + 0.01);
    EXPECT_NEAR(variance, c.alpha * c.beta * c.beta,
                0.1 * c.alpha * c.beta * c.beta + 0.01);
  }
}

TEST(SharedRandomTest, RandomLettersAreTwelveLowercaseLetters) {
  auto& random = SharedRandom::Get();
  std::set<std::string> seen;
  std::set<char> letters;
  for (int i = 0; i < 200; ++i) {
    const std::string text = random.RandomLetters();
    ASSERT_EQ(text.size(), 12u);
    for (char c : text) {
      ASSERT_GE(c, 'a');
      ASSERT_LE(c, 'z');
      letters.insert(c);
    }
    seen.insert(text);
  }
  // With 26^12 possible texts a repeat among 200 is practically impossible, and 2400 letters miss
  // one of the alphabet with a vanishing chance.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(letters.size(), 26u);  // 'z' included: the range is inclusive
}

// Runs this test binary as a child that prints its first draws.
std::string ChildSequence() {
  char self[4096];
  // readlink writes no terminator, so one byte is kept free for it.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return "";
  self[length] = '\0';
  // The quotes keep a path with spaces in one piece, and the filter limits the child to the one
  // test that prints.
  const std::string command =
      std::string("TORVEX_RANDOM_CHILD=1 '") + self +
      "' "
      "--gtest_filter=SharedRandomTest.ProcessesDrawDifferentSequences "
      "2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  std::string output;
  char buffer[256];
  while (fgets(buffer, sizeof(buffer), pipe)) output += buffer;
  pclose(pipe);
  const size_t start = output.find("SEQ:");
  if (start == std::string::npos) return "";
  return output.substr(start, output.find('\n', start) - start);
}

TEST(SharedRandomTest, ProcessesDrawDifferentSequences) {
  // The return in this branch keeps a child from launching children of its own without end.
  if (std::getenv("TORVEX_RANDOM_CHILD")) {
    std::string line = "SEQ:";
    for (int i = 0; i < 6; ++i) {
      line += " " + std::to_string(SharedRandom::Get().UniformInt(1000000000));
    }
    std::printf("%s\n", line.c_str());
    return;
  }
  const std::string first = ChildSequence();
  const std::string second = ChildSequence();
  if (first.empty() || second.empty()) {
    GTEST_SKIP() << "cannot run the test binary as a child process";
  }
  EXPECT_NE(first, second);
}

TEST(SharedRandomConcurrentTest, ManyThreadsDrawSafely) {
  const int kThreads = 8;
  const int kDraws = Sanitized() ? 2000 : 20000;
  std::vector<std::thread> threads;
  // Each thread writes to its own slot, so the two vectors need no lock; they are read after the
  // joins.
  std::vector<int> failures(kThreads, 0);
  std::vector<double> sums(kThreads, 0.0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto& random = SharedRandom::Get();
      for (int i = 0; i < kDraws; ++i) {
        const int v = random.UniformInt(9);
        const double d = random.UniformDouble(2.0);
        const float f = random.UniformFloat(1.0f);
        const double g = random.Gamma(0.3, 1.0);
        if (v < 0 || v > 9 || d < 0 || d >= 2.0 || f < 0 || f >= 1.0f ||
            g < 0) {
          ++failures[t];
        }
        sums[t] += d;
      }
      if (random.RandomLetters().size() != 12) ++failures[t];
    });
  }
  for (auto& th : threads) th.join();
  double total = 0.0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << t;
    total += sums[t];
  }
  // Uniform values in [0, 2) average 1; even the short run of 16000 draws has a standard error
  // near 0.005.
  EXPECT_NEAR(total / (kThreads * kDraws), 1.0, 0.05);
}

}  // namespace
}  // namespace torvex
