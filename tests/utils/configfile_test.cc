/*
 * Runs the configuration file reader on files placed next to a made-up program path and checks the
 * arguments it yields. A test writes its file, sets the command line, which fixes both the
 * directory and the file name, and then calls Read; ConfigFileArguments holds the outcome until
 * the next reading. Two tests go on to ParseAllArguments to see how values from the file and the
 * command line combine.
 */
#include "utils/configfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fifo_test_util.h"
#include "test_helpers.h"
#include "utils/commandline.h"
#include "utils/optionsparser.h"

namespace torvex {
namespace {

// The program "lives" in a scratch directory, so the configuration file is
// looked for there.
class ConfigFileTest : public ::testing::Test {
 protected:
  // With an empty path, names built by Path would start at the file system root; a failed ASSERT
  // here keeps the test body from running.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  // Call this before Read. No program file is created, since only the directory part of the path
  // is used. The path is kept in a member, and argv points into it.
  void SetCommandLine(const std::vector<std::string>& args) {
    program_ = dir_.path() + "/torvex";
    std::vector<const char*> argv{program_.c_str()};
    for (const auto& arg : args) argv.push_back(arg.c_str());
    CommandLine::Init(static_cast<int>(argv.size()), argv.data());
  }

  // Reads the configuration and returns what went to standard error.
  std::string Read(bool* ok) {
    ::testing::internal::CaptureStderr();
    *ok = ReadConfigFile(&parser_);
    // Also ends the capture. The return value is the printed text, which is why success is passed
    // back through ok.
    return ::testing::internal::GetCapturedStderr();
  }

  std::string Path(const std::string& name) { return dir_.path() + "/" + name; }

  ScratchDir dir_;
  std::string program_;
  // Most tests register no option: names such as from-default are still read from the file,
  // because names are checked in ParseAllArguments and not while reading.
  OptionsParser parser_;
};

TEST_F(ConfigFileTest, LinesBecomeArguments) {
  // Seven lines give three arguments. Blanks around a line and the carriage return are cut off, a
  // bare name gets "--" in front, and an indented "#" still starts a comment. The blank inside "my
  // net.pb.gz" stays.
  WriteWholeFile(Path("torvex.config"),
                 "# comment\n\n  threads=4  \n--minibatch-size=32\n"
                 "\t--weights=C:\\nets\\my net.pb.gz\r\n   # indented\n");
  SetCommandLine({});
  bool ok = false;
  EXPECT_EQ(Read(&ok),
            "Found configuration file: " + Path("torvex.config") + "\n");
  EXPECT_TRUE(ok);
  EXPECT_EQ(ConfigFileArguments(),
            (std::vector<std::string>{"--threads=4", "--minibatch-size=32",
                                      "--weights=C:\\nets\\my net.pb.gz"}));
}

TEST_F(ConfigFileTest, FileNameChoice) {
  // Each file holds one line naming itself, so the resulting argument shows which file was read.
  WriteWholeFile(Path("torvex.config"), "from-default\n");
  WriteWholeFile(Path("a.cfg"), "from-a\n");
  WriteWholeFile(Path("b.cfg"), "from-b\n");
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  } cases[] = {
      {{}, {"--from-default"}},
      {{"--config=a.cfg"}, {"--from-a"}},
      {{"-c", "b.cfg"}, {"--from-b"}},
      {{"--config=a.cfg", "-c", "b.cfg"}, {"--from-b"}},  // the last one wins
      {{"-c", "b.cfg", "--config=a.cfg"}, {"--from-a"}},
      {{"--config="}, {}},                          // empty name: nothing read
      {{"--config", "a.cfg"}, {"--from-default"}},  // needs "="
      {{"--configx=a.cfg"}, {"--from-default"}},
      {{"-c"}, {"--from-default"}},  // no name after -c
      {{"--player1.config=a.cfg"}, {"--from-default"}},
  };
  for (const auto& c : cases) {
    SetCommandLine(c.args);
    bool ok = false;
    Read(&ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(ConfigFileArguments(), c.expected)
        << ::testing::PrintToString(c.args);
  }
}

TEST_F(ConfigFileTest, NameIsRelativeToProgramEvenWhenAbsolute) {
  std::filesystem::create_directories(Path("etc"));
  WriteWholeFile(Path("etc/x.cfg"), "--threads=3\n");
  // The name is appended to the program's directory plus "/", which gives the double slash in the
  // message. POSIX treats it as a single one, so the file under the scratch directory is opened
  // and not one in /etc.
  SetCommandLine({"--config=/etc/x.cfg"});
  bool ok = false;
  const std::string err = Read(&ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(err, "Found configuration file: " + dir_.path() + "//etc/x.cfg\n");
  EXPECT_EQ(ConfigFileArguments(), (std::vector<std::string>{"--threads=3"}));
}

TEST_F(ConfigFileTest, MissingFiles) {
  // The default name may be missing silently; a named file may not. A
  // directory of that name is no file either.
  const struct {
    std::string directory;  // made next to the program, when non-empty
    std::vector<std::string> args;
    std::string missing;  // the path reported, empty: nothing printed
  } cases[] = {
      {"", {}, ""},
      {"", {"--config=other.cfg"}, "other.cfg"},
      {"", {"-c", "other.cfg"}, "other.cfg"},
      {"torvex.config", {}, ""},
      {"sub", {"--config=sub"}, "sub"},
      {"", {"--config=torvex.config"}, "torvex.config"},
  };
  for (const auto& c : cases) {
    // Each case gets its own directory, so one made for an earlier row cannot be found by a later
    // one. SetCommandLine works with dir_, hence the command line is built by hand below.
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    if (!c.directory.empty()) {
      std::filesystem::create_directory(dir.path() + "/" + c.directory);
    }
    program_ = dir.path() + "/torvex";
    std::vector<const char*> argv{program_.c_str()};
    for (const auto& arg : c.args) argv.push_back(arg.c_str());
    CommandLine::Init(static_cast<int>(argv.size()), argv.data());
    bool ok = false;
    const std::string err = Read(&ok);
    const std::string label = ::testing::PrintToString(c.args) + c.directory;
    if (c.missing.empty()) {
      EXPECT_EQ(err, "") << label;
      EXPECT_TRUE(ok) << label;
    } else {
      EXPECT_EQ(err, "Could not open configuration file: " + dir.path() + "/" +
                         c.missing + "\n")
          << label;
      EXPECT_FALSE(ok) << label;
    }
    EXPECT_TRUE(ConfigFileArguments().empty()) << label;
  }
}

// A named pipe is no configuration file: under the default name it is
// passed over silently, under a given name it is reported as not opening.
// Either way start-up does not wait for a writer.
TEST_F(ConfigFileTest, NamedPipeIsTreatedAsMissing) {
  // ASSERT, because without the pipes the reader would merely find nothing and the test would
  // prove nothing.
  ASSERT_TRUE(fifo_testing::MakeFifo(Path("torvex.config")));
  ASSERT_TRUE(fifo_testing::MakeFifo(Path("pipe.cfg")));
  const struct {
    std::vector<std::string> args;
    std::string fifo;
    bool ok;
    std::string err;
  } cases[] = {
      {{}, "torvex.config", true, ""},
      {{"--config=pipe.cfg"},
       "pipe.cfg",
       false,
       "Could not open configuration file: " + Path("pipe.cfg") + "\n"},
  };
  for (const auto& c : cases) {
    SetCommandLine(c.args);
    // Starts as the opposite of the expected value, so the check fails if Read leaves it
    // untouched.
    bool ok = !c.ok;
    std::string err;
    EXPECT_TRUE(fifo_testing::ReturnsWithoutBlocking(Path(c.fifo), [&] {
      err = Read(&ok);
    })) << c.fifo;
    EXPECT_EQ(ok, c.ok) << c.fifo;
    EXPECT_EQ(err, c.err) << c.fifo;
    EXPECT_TRUE(ConfigFileArguments().empty()) << c.fifo;
  }
}

TEST_F(ConfigFileTest, SingleDashLineStopsReading) {
  // A bare name is completed with "--", but a single dash is refused instead of being completed.
  // Reading then ends with false, although a valid line follows.
  WriteWholeFile(Path("torvex.config"), "--threads=2\n-t 4\n--visits=1\n");
  SetCommandLine({});
  bool ok = true;
  const std::string err = Read(&ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(err.find("Only '--' arguments are supported in the configuration "
                     "file: '-t 4'.\n"),
            std::string::npos)
      << err;
}

TEST_F(ConfigFileTest, ArgumentsAreEmptiedOnEveryReading) {
  WriteWholeFile(Path("torvex.config"), "--threads=2\n");
  SetCommandLine({});
  bool ok = false;
  Read(&ok);
  ASSERT_EQ(ConfigFileArguments().size(), 1u);
  // This command line names no file to read, so the list can only be empty if the earlier argument
  // was dropped.
  SetCommandLine({"--config="});
  Read(&ok);
  EXPECT_TRUE(ConfigFileArguments().empty());
}

TEST_F(ConfigFileTest, CommandLineWinsOverFile) {
  // Static, so that the specs outlive the fixture's parser, which is destroyed after the test body
  // has ended.
  static const OptionSpec threads{"threads", "Threads", "Threads.", 't'};
  static const OptionSpec visits{"visits", "Visits", "Visits."};
  parser_.Add<IntOption>(threads, 1, 128) = 2;
  parser_.Add<IntOption>(visits, 0, 1000) = 0;
  // Registered because "-c my.cfg" is also seen by the parser, which rejects flags it does not
  // know.
  parser_.Add<StringOption>(kConfigFileId) = kDefaultConfigFile;
  WriteWholeFile(Path("my.cfg"), "threads=4\nvisits=9\n");
  // threads goes from the default 2 to 4 in the file and 8 on the command line; visits goes from 0
  // to 9 and is not mentioned again.
  SetCommandLine({"-c", "my.cfg", "--threads=8"});
  bool ok = false;
  Read(&ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(parser_.ParseAllArguments());
  EXPECT_EQ(parser_.Values().Value<int>(OptionKey(threads)), 8);
  EXPECT_EQ(parser_.Values().Value<int>(OptionKey(visits)), 9);
  EXPECT_EQ(parser_.Values().Value<std::string>(OptionKey(kConfigFileId)),
            "my.cfg");
}

TEST_F(ConfigFileTest, BadFlagInFileStopsBeforeCommandLine) {
  static const OptionSpec threads{"threads", "Threads", "Threads.", 't'};
  parser_.Add<IntOption>(threads, 1, 128) = 2;
  // Without "=" the line becomes the single argument "--threads 4". Reading accepts it, so ok is
  // true, and the parser then rejects it as an unknown flag.
  WriteWholeFile(Path("torvex.config"), "threads 4\n");
  SetCommandLine({"--threads=8"});
  bool ok = false;
  Read(&ok);
  ASSERT_TRUE(ok);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(parser_.ParseAllArguments());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Unknown command line flag: --threads 4."),
            std::string::npos)
      << err;
  // Still the default: neither the 4 from the file nor the 8 from the command line was applied.
  EXPECT_EQ(parser_.Values().Value<int>(OptionKey(threads)), 2);
}

TEST(ProgramDirectoryTest, CutsAtLastSeparator) {
  // Both kinds of slash count, so "a/b\c" is cut at the backslash. A bare name gives ".", and
  // "/torvex" gives an empty string, which still leads to the root once "/" and a file name are
  // added.
  const struct {
    std::string path, dir;
  } cases[] = {{"torvex", "."},
               {"./torvex", "."},
               {"/usr/games/torvex", "/usr/games"},
               {"C:\\chess\\torvex.exe", "C:\\chess"},
               {"a/b\\c", "a/b"},
               {"/torvex", ""}};
  for (const auto& c : cases) EXPECT_EQ(ProgramDirectory(c.path), c.dir);
}

}  // namespace
}  // namespace torvex
