// End-to-end sessions: the built torvex binary runs as a subprocess with a
// scripted standard input, and its exact output is checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_helpers.h"
#include "neural/blas/bf16_product.h"
#include "utils/commandline.h"

namespace torvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kBinary = TORVEX_BINARY_DIR "/torvex";

using RunResult = ShellResult;

class TorvexBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kBinary.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "torvex binary not built at " << kBinary;
    }
    std::string pattern = ::testing::TempDir() + "torvex_binary_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Runs the binary with the given arguments (already shell-quoted where
  // needed) and standard input; returns its exit status and both outputs.
  // `shell_prefix` runs first in the same shell (for example a ulimit).
  RunResult Run(const std::string& args, const std::string& input,
                const std::string& shell_prefix = "") {
    return RunShellCommand(shell_prefix + "'" + kBinary + "' " + args, input,
                           dir_);
  }

  std::string dir_;
};

TEST_F(TorvexBinaryTest, ScriptedSessionGivesExactResponses) {
  // No "quit": the end of input ends the program.
  const RunResult r = Run("",
                          "uci\n"
                          "xyzzy\n"
                          "foo bar\n"
                          "go wtime\n"
                          "go infinite now\n"
                          "go wtime 99999999999\n"
                          "quit now\n"
                          "setoption name Foo value 1\n"
                          "isready\n"
                          "\n"
                          "xyzzy\n");
  EXPECT_EQ(r.status, 0);
  const auto lines = SplitLines(r.out);
  ASSERT_GE(lines.size(), 3u);
  // Nothing precedes the identity on standard output.
  EXPECT_EQ(lines[0], "id name Torvex v0.20.2");
  EXPECT_EQ(lines[1], "id author The Torvex Authors.");
  const auto uciok = std::find(lines.begin(), lines.end(), "uciok");
  ASSERT_NE(uciok, lines.end());
  for (auto it = lines.begin() + 2; it != uciok; ++it) {
    EXPECT_THAT(*it, StartsWith("option name ")) << *it;
  }
  EXPECT_THAT(
      std::vector<std::string>(uciok + 1, lines.end()),
      ElementsAre("Nothing happens.", "error Unknown command: foo bar",
                  "error expected value after wtime",
                  "error Unexpected token now",
                  "error value out of range for wtime: 99999999999",
                  "error Unexpected token: now", "error Unknown option: Foo",
                  "readyok", "Nothing happens."));
}

TEST_F(TorvexBinaryTest, UciListsTheDeclaredOptions) {
  const RunResult r = Run("", "uci\nquit\n");
  EXPECT_EQ(r.status, 0);
  const auto lines = SplitLines(r.out);
  EXPECT_THAT(lines, testing::Contains("option name LogFile type string "
                                       "default "));
  EXPECT_THAT(lines, testing::Contains("option name ConfigFile type string "
                                       "default torvex.config"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "uciok");
}

TEST_F(TorvexBinaryTest, BannerGoesToStandardErrorOnly) {
  const RunResult r = Run("", "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  const auto lines = SplitLines(r.err);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_LE(lines[0].size(), 11u);
  EXPECT_LE(lines[1].size(), 11u);
  // The third line ends in the version and a build date like "Feb  1 2019".
  EXPECT_TRUE(std::regex_search(
      lines[2], std::regex(" v0\\.20\\.2 built [A-Z][a-z]{2} [ 123][0-9] "
                           "[0-9]{4}$")))
      << lines[2];
}

TEST_F(TorvexBinaryTest, HelpListsUsageModesAndOptions) {
  for (const std::string args : {"--help", "uci --help", "-h"}) {
    const RunResult r = Run(args, "uci\n");
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_THAT(r.out,
                StartsWith("Usage: " + kBinary + " [<mode>] [flags...]\n"))
        << args;
    EXPECT_THAT(r.out, HasSubstr("  uci        (default) Act as UCI engine\n"));
    EXPECT_THAT(r.out, HasSubstr("  selfplay   Play games with itself\n"));
    EXPECT_THAT(r.out, HasSubstr("  benchmark  Quick benchmark\n"));
    EXPECT_THAT(r.out, HasSubstr("--help"));
    EXPECT_THAT(r.out, HasSubstr("--logfile=STRING"));
    EXPECT_THAT(r.out, HasSubstr("--config=STRING"));
    // Help ends the program before any command is read.
    EXPECT_THAT(r.out, Not(HasSubstr("uciok"))) << args;
  }
}

// Every mode answers help on standard output with exit status 0: help is no
// usage error.
TEST_F(TorvexBinaryTest, HelpOfEveryModeExitsWithZero) {
  for (const std::string args : {"selfplay --help", "benchmark -h"}) {
    const RunResult r = Run(args, "");
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_THAT(r.out,
                StartsWith("Usage: " + kBinary + " [<mode>] [flags...]\n"))
        << args;
    EXPECT_THAT(r.out, HasSubstr("--weights=STRING")) << args;
  }
}

struct ModeCase {
  std::string args;
  int status;               // Expected exit status.
  std::string stderr_text;  // Must appear on standard error.
  bool shows_usage = true;  // A usage line follows a rejected flag.
};

class TorvexModeTest : public TorvexBinaryTest,
                       public ::testing::WithParamInterface<ModeCase> {};

// Modes that do not run the UCI loop, and flags that stop the engine before
// it reads commands: nothing on standard output. A command line that cannot
// be used exits with status 2 and shows the usage line.
TEST_P(TorvexModeTest, EndsWithoutReadingCommands) {
  const RunResult r = Run(GetParam().args, "uci\nxyzzy\n");
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr(GetParam().stderr_text));
  if (GetParam().status == kUsageErrorExitStatus && GetParam().shows_usage) {
    EXPECT_THAT(r.err, HasSubstr("Usage: " + kBinary +
                                 " [<mode>] [flags...]\n"
                                 "For help run:\n  " +
                                 kBinary + " --help"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Args, TorvexModeTest,
    ::testing::Values(
        // The selfplay mode reads its own flags before anything else.
        ModeCase{"selfplay --no-such-flag", 2,
                 "Unknown command line flag: --no-such-flag."},
        ModeCase{"benchmark --no-such-flag", 2,
                 "Unknown command line flag: --no-such-flag."},
        // Mode words are case-sensitive and count only as the first word.
        ModeCase{"SelfPlay", 2, "Unknown command line argument: SelfPlay."},
        ModeCase{"uci uci", 2, "Unknown command line argument: uci."},
        ModeCase{"--logfile=x selfplay", 2,
                 "Unknown command line argument: selfplay."},
        ModeCase{"--bogus", 2, "Unknown command line flag: --bogus."},
        ModeCase{"-x", 2, "Unknown command line flag: -x."},
        ModeCase{"--threads=0", 2,
                 "Flag '--threads' must be between 1 and 128."},
        ModeCase{"selfplay --games=x", 2,
                 "Flag '--games' must be an integer, got 'x'."},
        ModeCase{"--player1.threads=2", 2, "Subdictionary not found: player1"},
        ModeCase{"--config=no-such-torvex-file.cfg", 2,
                 "Could not open configuration file: " TORVEX_BINARY_DIR
                 "/no-such-torvex-file.cfg",
                 false}));

TEST_F(TorvexBinaryTest, LogFileGetsEarlyLinesAndProtocolTraffic) {
  const std::string log = dir_ + "/torvex.log";
  const RunResult r = Run("--logfile='" + log + "'", "xyzzy\nquit\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Nothing happens.\n");
  const std::string text = ReadWholeFile(log);
  const std::vector<std::string> in_order = {
      "============= Log started. =============\n",
      "] Torvex started.\n",
      "] Command line: " + kBinary + " --logfile=" + log + "\n",
      "] >> xyzzy\n",
      "] << Nothing happens.\n",
      "] >> quit\n"};
  size_t pos = 0;
  for (const auto& piece : in_order) {
    const size_t found = text.find(piece, pos);
    ASSERT_NE(found, std::string::npos)
        << "missing in order: " << piece << "\nlog:\n"
        << text;
    pos = found + piece.size();
  }
}

TEST_F(TorvexBinaryTest, SetOptionLogFileTakesEffectAtOnce) {
  const std::string log = dir_ + "/later.log";
  const RunResult r =
      Run("", "setoption name logfile value " + log + "\nxyzzy\nquit\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Nothing happens.\n");
  const std::string text = ReadWholeFile(log);
  // The lines before the switch were buffered and are written after the
  // header; the later traffic follows.
  EXPECT_THAT(text, HasSubstr("] >> setoption name logfile value " + log));
  EXPECT_THAT(text, HasSubstr("] << Nothing happens.\n"));
}

// The configuration file sits next to the program; its flags come before the
// command line, which wins.
TEST_F(TorvexBinaryTest, ConfigurationFileFlagsAreApplied) {
  const std::string name = "torvex-test-" + std::to_string(getpid()) + ".cfg";
  const std::string path = TORVEX_BINARY_DIR "/" + name;
  const std::string log = dir_ + "/from-config.log";
  std::ofstream(path) << "# written by the test\n\n  logfile=" << log << "  \n";
  const RunResult r = Run("--config=" + name, "uci\nquit\n");
  std::remove(path.c_str());
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("Found configuration file: " + path));
  EXPECT_THAT(ReadWholeFile(log), HasSubstr("] << uciok\n"));
  EXPECT_THAT(r.out, HasSubstr("option name ConfigFile type string default " +
                               name + "\n"));
}

TEST_F(TorvexBinaryTest, SingleDashLineInConfigurationFileStopsStartUp) {
  const std::string name =
      "torvex-test-dash-" + std::to_string(getpid()) + ".cfg";
  const std::string path = TORVEX_BINARY_DIR "/" + name;
  std::ofstream(path) << "-t 4\n";
  const RunResult r = Run("--config=" + name, "uci\n");
  std::remove(path.c_str());
  EXPECT_EQ(r.status, kUsageErrorExitStatus);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Only '--' arguments are supported in the "
                               "configuration file: '-t 4'."));
}

// Named pipes where files are expected (configuration file, weights file, a
// table in SyzygyPath) are reported like files that do not open, and the
// engine goes on answering. The time limit turns a hang into a failure.
TEST_F(TorvexBinaryTest, NamedPipesInPlaceOfFilesNeverBlock) {
  const std::string config =
      "torvex-test-fifo-" + std::to_string(getpid()) + ".cfg";
  const std::string config_path = TORVEX_BINARY_DIR "/" + config;
  ASSERT_EQ(mkfifo(config_path.c_str(), 0600), 0);
  const RunResult start = Run("--config=" + config, "uci\n", "timeout 20 ");
  std::remove(config_path.c_str());
  EXPECT_EQ(start.status, kUsageErrorExitStatus);
  EXPECT_EQ(start.out, "");
  EXPECT_THAT(start.err,
              HasSubstr("Could not open configuration file: " + config_path));

  const std::string weights = dir_ + "/net.pb.gz";
  ASSERT_EQ(mkfifo(weights.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((dir_ + "/KQvK.rtbw").c_str(), 0600), 0);
  const RunResult session =
      Run("",
          "setoption name SyzygyPath value " + dir_ + "\n" +
              "setoption name WeightsFile value " + weights + "\n" +
              "go nodes 10\nisready\nucinewgame\nisready\nquit\n",
          "timeout 20 ");
  EXPECT_EQ(session.status, 0);
  // The "go" that cannot load its network is still answered.
  EXPECT_THAT(
      SplitLines(session.out),
      ElementsAre("error Cannot read weights from " + weights,
                  StartsWith("bestmove "), "readyok",
                  "error Cannot read weights from " + weights, "readyok"));
  EXPECT_THAT(session.err, HasSubstr("Failed to load Syzygy tablebases!"));
}

// Whichever mode loads the network names the file it took on standard
// error, so an unexpected network beside the program is noticed.
TEST_F(TorvexBinaryTest, EveryModeNamesTheDiscoveredNetwork) {
  const std::string networks = TORVEX_BINARY_DIR "/networks";
  if (access(networks.c_str(), R_OK) != 0) {
    GTEST_SKIP() << "no shipped network in " << networks;
  }
  const struct {
    std::string args, input;
  } modes[] = {
      {"", "go nodes 5\nisready\nquit\n"},
      {"benchmark --nodes=5", ""},
      {"selfplay --games=1 --visits=2 --parallelism=1", ""},
  };
  for (const auto& mode : modes) {
    const RunResult r = Run(mode.args, mode.input);
    EXPECT_EQ(r.status, 0) << mode.args << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr("Found pb network file: " + networks + "/"))
        << mode.args;
  }
}

// A copy of the program without a network beside it says where it looked
// and how to name a file.
TEST_F(TorvexBinaryTest, CopiedProgramWithoutNetworkSaysWhatToDo) {
  const std::string copy = dir_ + "/torvex";
  ASSERT_EQ(std::system(("cp '" + kBinary + "' '" + copy + "'").c_str()), 0);
  const RunResult r =
      RunShellCommand("'" + copy + "'", "go nodes 5\nisready\nquit\n", dir_);
  EXPECT_EQ(r.status, 0);
  // The installed layout's folder, bin/../share/torvex/networks, comes last.
  const std::string share =
      std::filesystem::path(dir_ + "/../share/torvex/networks")
          .lexically_normal()
          .string();
  EXPECT_THAT(SplitLines(r.out),
              ElementsAre("error Network weights file not found. Searched " +
                              dir_ + ", " + dir_ + "/networks, " + share +
                              " for a file of at least 500000 bytes "
                              "that looks like weights. Put a network there "
                              "or name one with --weights=PATH (UCI option "
                              "WeightsFile).",
                          StartsWith("bestmove "), "readyok"));
}

// The example session of the README, pasted into a shell as it stands
// (with this build's binary and the shipped network), prints a best move.
TEST_F(TorvexBinaryTest, ReadmeExampleSessionPrintsABestMove) {
  const std::string readme = ReadWholeFile(TORVEX_SOURCE_DIR "/README.md");
  std::string session;
  for (const std::string& line : SplitLines(readme)) {
    if (line.starts_with("(echo ") &&
        line.find("| ./build/torvex") != std::string::npos) {
      session = line;
    }
  }
  ASSERT_FALSE(session.empty()) << "no pasteable session in the README";
  const auto replace = [&session](const std::string& from,
                                  const std::string& to) {
    const size_t at = session.find(from);
    ASSERT_NE(at, std::string::npos) << from << " not in: " << session;
    session.replace(at, from.size(), to);
  };
  replace("./build/torvex", kBinary);
  // The session gives the engine a few seconds to start, search and answer
  // before "quit"; a sanitized build on a busy machine gets longer, since a
  // late answer there says nothing about the session.
  if (std::getenv("TORVEX_SANITIZED")) replace("sleep 3", "sleep 15");
  // No weights option: the engine finds the network the build placed next
  // to it, as it does for a user.
  const std::string out = dir_ + "/session.out";
  const int raw = std::system(
      ("timeout 60 sh -c '" + session + "' > '" + out + "' 2>/dev/null")
          .c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << session;
  const auto lines = SplitLines(ReadWholeFile(out));
  ASSERT_FALSE(lines.empty()) << session;
  EXPECT_THAT(lines.back(), StartsWith("bestmove ")) << session;
}

TEST_F(TorvexBinaryTest, BenchmarkPrintsProgressAndTheFinalSpeed) {
  const RunResult r = Run("benchmark --backend=random --weights='" +
                              engine_testing::SmallWeightsFile() +
                              "' --nodes=3000 --movetime=-1 --threads=1",
                          "");
  EXPECT_EQ(r.status, 0);
  const auto lines = SplitLines(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  const std::regex progress(
      "Benchmark time [0-9]+ms, [0-9]+ nodes, -?[0-9]+ nps"
      "(, move [a-h][1-8][a-h][1-8][qrbn]?)?");
  for (size_t i = 0; i + 2 < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], progress)) << lines[i];
  }
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 2],
                               std::regex("bestmove [a-h][1-8][a-h][1-8]")))
      << lines[lines.size() - 2];
  EXPECT_TRUE(std::regex_match(
      lines.back(), std::regex("Benchmark final time [0-9.e+-]+s calculating "
                               "[0-9.e+-]+ nodes per second\\.")))
      << lines.back();
  EXPECT_THAT(r.err, Not(HasSubstr("rror")));
}

// A benchmark that cannot run reports why as the last line on standard
// error, writes nothing on standard output and exits with status 1, so that
// a script sees the failure.
TEST_F(TorvexBinaryTest, BenchmarkFailuresReportOnlyTheErrorAndExitWithOne) {
  const std::string weights =
      "--weights='" + engine_testing::SmallWeightsFile() + "'";
  struct Case {
    std::string args;
    std::string error;
  } cases[] = {
      {"--backend=random " + weights + " --fen=xyz", "Bad fen string: xyz"},
      {"--weights=/no/such/weights.pb.gz",
       "Cannot read weights from /no/such/weights.pb.gz"},
      {"--backend=random " + weights + " --backend-opts=seed=abc",
       "Backend random: option seed must be a whole number, not abc."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const RunResult r = Run("benchmark --nodes=10 " + c.args, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const auto lines = SplitLines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.error);
  }
}

// The CPU backend's precision travels in BackendOptions, from the command
// line (as a match script passes --backend-opts=precision=bf16) and from
// UCI's setoption: the backend logs the precision it loaded with, and a
// wrong value is the backend's error while the loaded network plays on.
TEST_F(TorvexBinaryTest, BackendOptionsCarryTheCpuPrecision) {
  const std::string precision = blas_backend::Bf16Supported() ? "bf16" : "fp32";
  if (precision != "bf16") {
    std::printf(
        "[ skipped ] bf16: this processor lacks AVX-512 BF16; "
        "checking fp32\n");
  }
  const std::string log = dir_ + "/torvex.log";
  const RunResult r =
      Run("--backend=blas --weights='" + engine_testing::SmallWeightsFile() +
              "' --logfile='" + log +
              "' --backend-opts=threads=1,precision=" + precision,
          "go nodes 5\nisready\n"
          "setoption name BackendOptions value threads=1,precision=half\n"
          "ucinewgame\nisready\nquit\n",
          "timeout 60 ");
  EXPECT_EQ(r.status, 0) << r.err;
  // The search of the first "go" may still be running at "quit".
  std::vector<std::string> replies;
  for (const std::string& line : SplitLines(r.out)) {
    if (!line.starts_with("info ") && !line.starts_with("bestmove ")) {
      replies.push_back(line);
    }
  }
  EXPECT_THAT(replies, ElementsAre("readyok",
                                   "error Backend blas: option precision must "
                                   "be auto, fp32 or bf16, not half.",
                                   "readyok"));
  EXPECT_THAT(ReadWholeFile(log),
              HasSubstr(" kernels, " + precision + " products"));
}

// Shell commands that limit the address space to 800 MB (and fix the
// thread stack size that the limit is measured against).
const std::string kMemoryLimit = "ulimit -s 8192; ulimit -v 800000; ";

struct BenchmarkLimitCase {
  std::string name;
  std::string flag;
  std::string error;  // The last line on standard error.
};

class TorvexBenchmarkLimitTest
    : public TorvexBinaryTest,
      public ::testing::WithParamInterface<BenchmarkLimitCase> {};

// A benchmark that the machine cannot afford ends with one error line and
// no speed line; before, the process aborted.
TEST_P(TorvexBenchmarkLimitTest, ReportsTheFailure) {
  if (std::getenv("TORVEX_SANITIZED")) {
    GTEST_SKIP() << "sanitizers reserve more address space than the limit";
  }
  const RunResult r = Run("benchmark --backend=random --weights='" +
                              engine_testing::SmallWeightsFile() +
                              "' --nodes=100 --movetime=-1 " + GetParam().flag,
                          "", kMemoryLimit);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("Benchmark final time")));
  const auto lines = SplitLines(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), StartsWith(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TorvexBenchmarkLimitTest,
    ::testing::Values(
        BenchmarkLimitCase{"HugeCache", "--nncache=999999999",
                           "Not enough memory for the benchmark."},
        BenchmarkLimitCase{"ManyThreads", "--threads=128",
                           "Cannot start the search threads: "}),
    [](const ::testing::TestParamInfo<BenchmarkLimitCase>& info) {
      return info.param.name;
    });

// Option values that the machine cannot afford (here: under an 800 MB
// address-space limit) never crash the engine: a cache too large refuses
// the "go" until the value is put back; too many threads search with those
// that could start. Before, the process aborted.
struct ResourceCase {
  std::string name;
  std::string option;               // "Name value V" of the costly setting.
  std::string restore;              // Sent before a second "go" when not empty.
  std::vector<std::string> starts;  // Each non-info line starts so.
  std::string console;              // Expected on standard error.
};

class TorvexResourceLimitTest
    : public TorvexBinaryTest,
      public ::testing::WithParamInterface<ResourceCase> {};

TEST_P(TorvexResourceLimitTest, NeverCrashes) {
  if (std::getenv("TORVEX_SANITIZED")) {
    GTEST_SKIP() << "sanitizers reserve more address space than the limit";
  }
  const ResourceCase& c = GetParam();
  const std::string in = dir_ + "/in", out = dir_ + "/out", err = dir_ + "/err";
  {
    std::ofstream input(in);
    input << "setoption name WeightsFile value "
          << engine_testing::SmallWeightsFile()
          << "\nsetoption name Backend value random\nposition startpos\n"
             "setoption name "
          << c.option << "\ngo nodes 10\n";
    if (!c.restore.empty()) {
      input << "setoption name " << c.restore << "\ngo nodes 10\n";
    }
  }
  // The input stays open until every "go" has been answered (or a minute
  // has passed), since the end of input would abort a search.
  const long answers = std::count_if(
      c.starts.begin(), c.starts.end(),
      [](const std::string& start) { return start.starts_with("bestmove"); });
  const std::string command =
      "{ cat '" + in + "'; for i in $(seq 600); do [ $(grep -c '^bestmove' '" +
      out + "') -ge " + std::to_string(answers) +
      " ] && break; sleep 0.1; done; } | (" + kMemoryLimit + "exec '" +
      kBinary + "' > '" + out + "' 2> '" + err + "')";
  const int raw = std::system(command.c_str());
  const std::string output = ReadWholeFile(out), console = ReadWholeFile(err);
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << console;
  std::vector<std::string> kept;
  for (const std::string& line : SplitLines(output)) {
    if (!line.starts_with("info")) kept.push_back(line);
  }
  ASSERT_EQ(kept.size(), c.starts.size()) << output << console;
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_THAT(kept[i], StartsWith(c.starts[i]));
  }
  EXPECT_THAT(console, HasSubstr(c.console));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TorvexResourceLimitTest,
    ::testing::Values(
        ResourceCase{"HugeCache",
                     "NNCacheSize value 999999999",
                     "NNCacheSize value 1000",
                     // The refused "go" is still answered, then the second one.
                     {"error Not enough memory for a cache of 999999999",
                      "bestmove ", "bestmove "},
                     "Creating backend"},
        ResourceCase{"ManyThreads",
                     "Threads value 128",
                     "",
                     {"bestmove "},
                     " of 128 search threads: "}),
    [](const ::testing::TestParamInfo<ResourceCase>& info) {
      return info.param.name;
    });

// How a session may end while a search runs. The process exits with 0 and
// the aborted search reports nothing.
class TorvexEndDuringSearchTest
    : public TorvexBinaryTest,
      public ::testing::WithParamInterface<std::string> {};

TEST_P(TorvexEndDuringSearchTest, ExitsCleanly) {
  const std::string input =
      "setoption name WeightsFile value " + engine_testing::SmallWeightsFile() +
      "\nsetoption name Backend value random\nposition startpos moves e2e4\n" +
      GetParam();
  const RunResult r = Run("", input);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = SplitLines(r.out);
  for (const std::string& line : lines) {
    EXPECT_THAT(line, Not(StartsWith("bestmove"))) << line;
    EXPECT_THAT(line, Not(StartsWith("error"))) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, TorvexEndDuringSearchTest,
    ::testing::Values("go infinite\n", "go infinite\nquit\n",
                      "go wtime 3600000 btime 3600000\n",
                      "go ponder wtime 3600000 btime 3600000\nquit\n",
                      "go infinite\nisready\n"));

}  // namespace
}  // namespace torvex
