/*
 * Checks the version and build texts and the stored command line. Init sets the program name and
 * arguments, TakeModeWord removes a matching first argument, and Arguments returns what is left,
 * so tests that read them call InitWith first. Logging is checked by pointing the shared sink at a
 * scratch file for the length of one Init call.
 */
#include "utils/commandline.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "test_helpers.h"
#include "utils/exception.h"

namespace torvex {
namespace {

TEST(CommandLineTest, FormatVersion) {
  // The postfix brings its own dash, so an empty one must leave no dash behind.
  const struct {
    int major, minor, patch;
    std::string postfix, text;
  } cases[] = {{0, 20, 2, "", "0.20.2"},
               {0, 20, 2, "rc1", "0.20.2-rc1"},
               {1, 0, 10, "", "1.0.10"},
               {-1, 7, 0, "dev", "-1.7.0-dev"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FormatVersion(c.major, c.minor, c.patch, c.postfix), c.text);
  }
  EXPECT_EQ(kVersionText, "0.20.2");
  // 20 * 1000 + 2 gives 20002 for 0.20.2, so the text and the number have to change together.
  EXPECT_EQ(kVersionNumber, 20002);
}

TEST(CommandLineTest, BuildDateHasCompilerForm) {
  // "Feb  1 2019": a blank pads a one-digit day.
  EXPECT_TRUE(std::regex_match(
      BuildDate(), std::regex("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|"
                              "Dec) [ 123][0-9] [0-9]{4}")))
      << BuildDate();
}

// The pointers borrow the strings in args. No null pointer follows the last one, so the count
// alone marks the end.
void InitWith(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (const auto& arg : args) argv.push_back(arg.c_str());
  CommandLine::Init(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLineTest, InitStoresArgumentsUnchangedAndLogsThem) {
  ScratchDir dir;
  const std::string log = dir.path() + "/log.txt";
  LogSink::Get().SetLogFile(log);
  InitWith({"torvex.exe", "--threads=2", "--minibatch-size=64", "a b"});
  LogSink::Get().SetLogFile("");

  EXPECT_EQ(CommandLine::BinaryName(), "torvex.exe");
  EXPECT_EQ(
      CommandLine::Arguments(),
      (std::vector<std::string>{"--threads=2", "--minibatch-size=64", "a b"}));
  const std::string text = ReadWholeFile(log);
  // The log joins arguments with single blanks and no quotes: "a b" cannot be told from two
  // arguments there, though Arguments() keeps it whole.
  EXPECT_NE(text.find("] Command line: torvex.exe --threads=2 "
                      "--minibatch-size=64 a b\n"),
            std::string::npos)
      << text;

  // No arguments: the program path alone, without a trailing blank.
  const std::string bare_log = dir.path() + "/bare.txt";
  // A second file, so the longer line logged before cannot affect this check.
  LogSink::Get().SetLogFile(bare_log);
  InitWith({"/bin/torvex"});
  LogSink::Get().SetLogFile("");
  EXPECT_TRUE(CommandLine::Arguments().empty());
  const std::string bare = ReadWholeFile(bare_log);
  EXPECT_NE(bare.find("] Command line: /bin/torvex\n"), std::string::npos)
      << bare;
}

// The word must match in full and in case, and one call removes one word: {"uci", "uci"} leaves
// {"uci"}. Without a match the arguments stay as they were.
TEST(CommandLineTest, TakeModeWordLooksOnlyAtFirstArgument) {
  const struct {
    std::vector<std::string> args;
    std::string word;
    bool taken;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "uci", false, {}},
      {{"uci"}, "uci", true, {}},
      {{"uci", "uci"}, "uci", true, {"uci"}},
      {{"selfplay", "--x"}, "selfplay", true, {"--x"}},
      {{"--x", "selfplay"}, "selfplay", false, {"--x", "selfplay"}},
      {{"SelfPlay"}, "selfplay", false, {"SelfPlay"}},
      {{"selfplayx"}, "selfplay", false, {"selfplayx"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"torvex"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    InitWith(argv);
    EXPECT_EQ(CommandLine::TakeModeWord(c.word), c.taken) << argv.size();
    EXPECT_EQ(CommandLine::Arguments(), c.rest);
  }
}

TEST(CommandLineTest, ModesKeepRegistrationOrder) {
  // The list may already hold modes, so the test counts from its current size instead of assuming
  // that it is empty.
  const size_t before = CommandLine::Modes().size();
  CommandLine::AddMode("first", "One");
  CommandLine::AddMode("second", "Two");
  ASSERT_EQ(CommandLine::Modes().size(), before + 2);
  EXPECT_EQ(CommandLine::Modes()[before],
            (std::pair<std::string, std::string>{"first", "One"}));
  EXPECT_EQ(CommandLine::Modes()[before + 1].first, "second");
}

}  // namespace
}  // namespace torvex
