#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../utils/fifo_test_util.h"
#include "neural/loader.h"
#include "neural/weights_writer.h"
#include "utils/commandline.h"
#include "utils/exception.h"
#include "weights_test_util.h"

namespace torvex {
namespace {

namespace fs = std::filesystem;
using weights_testing::Serialized;
using weights_testing::TempDir;
using weights_testing::TinyShape;
using weights_testing::WriteBytes;

// A file that discovery takes for a protocol-buffer network: the magic key
// and value, then filler up to `size` bytes.
std::string PbLookalike(size_t size) {
  std::string bytes("\x0d\xc0\x01\x00\x00", 5);
  bytes.resize(size, '\x7f');
  return bytes;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    base_time_ = fs::file_time_type::clock::now() - std::chrono::hours(1);
  }

  // Writes `bytes` at `name` (relative to the base) with a write time
  // `age_seconds` before the base time.
  std::string Put(const std::string& name, const std::string& bytes,
                  int age_seconds) {
    const std::string path = dir_.Join(name);
    fs::create_directories(fs::path(path).parent_path());
    WriteBytes(path, bytes);
    SetAge(path, age_seconds);
    return path;
  }
  std::string PutNet(const std::string& name, bool gzip, int age_seconds) {
    const std::string path = dir_.Join(name);
    fs::create_directories(fs::path(path).parent_path());
    RandomNetShape shape = TinyShape(1, 4);
    shape.policy_channels = 4;  // Over 500000 bytes even when compressed.
    WriteWeightsFile(MakeRandomNet(shape), path, gzip);
    SetAge(path, age_seconds);
    return path;
  }
  void SetAge(const std::string& path, int age_seconds) {
    fs::last_write_time(path, base_time_ - std::chrono::seconds(age_seconds));
  }
  std::string Find() {
    ::testing::internal::CaptureStderr();
    std::string found;
    try {
      found = FindWeightsFileIn(dir_.path());
    } catch (...) {
      stderr_ = ::testing::internal::GetCapturedStderr();
      throw;
    }
    stderr_ = ::testing::internal::GetCapturedStderr();
    return found;
  }

  TempDir dir_;
  fs::file_time_type base_time_;
  std::string stderr_;
};

TEST_F(DiscoveryTest, EmptyDirectoryWithoutNetworksSubdirectoryFindsNothing) {
  Put("small.pb", PbLookalike(1000), 0);
  try {
    Find();
    FAIL() << "found a file";
  } catch (const Exception& error) {
    // The message starts as it always did, then says where discovery looked
    // (from the search list itself) and how to name a file instead.
    const std::string message = error.what();
    EXPECT_THAT(message,
                ::testing::StartsWith("Network weights file not found. "));
    for (const std::string& directory : WeightsSearchDirectories(dir_.path())) {
      EXPECT_THAT(message, ::testing::HasSubstr(directory));
    }
    EXPECT_THAT(message, ::testing::HasSubstr(dir_.path() + "/networks"));
    EXPECT_THAT(message, ::testing::HasSubstr("--weights=PATH"));
    EXPECT_THAT(message, ::testing::HasSubstr("WeightsFile"));
  }
}

TEST_F(DiscoveryTest, SizeLimitIsFiveHundredThousandBytes) {
  Put("short.pb", PbLookalike(499999), 0);  // Newest, but too small.
  const std::string enough = Put("enough.pb", PbLookalike(500000), 10);
  EXPECT_EQ(Find(), enough);
  EXPECT_THAT(stderr_,
              ::testing::HasSubstr("Found pb network file: " + enough));
}

TEST_F(DiscoveryTest, NewestCandidateWinsAcrossBothDirectories) {
  Put("old.pb", PbLookalike(600000), 50);
  const std::string newest = Put("networks/new.pb", PbLookalike(600000), 5);
  Put("networks/older.pb", PbLookalike(600000), 20);
  EXPECT_EQ(Find(), newest);
}

// The installed layout: the program in PREFIX/bin, the network in
// PREFIX/share/torvex/networks. That folder is searched only when the
// program's own folders have no network, whatever the file times.
TEST_F(DiscoveryTest, InstalledDataFolderIsTheLastResort) {
  fs::create_directories(dir_.Join("bin"));
  const std::string installed =
      Put("share/torvex/networks/shipped.pb", PbLookalike(600000), 0);
  EXPECT_EQ(FindWeightsFileIn(dir_.Join("bin")),
            fs::path(installed).lexically_normal().string());

  const std::string beside =
      Put("bin/networks/mine.pb", PbLookalike(600000), 99);
  EXPECT_EQ(FindWeightsFileIn(dir_.Join("bin")), beside);
}

TEST_F(DiscoveryTest, EqualTimesPreferTheGreaterPath) {
  Put("a.pb", PbLookalike(600000), 0);
  Put("networks/z.pb", PbLookalike(600000), 0);  // "networks/z.pb" < "p.pb"
  const std::string greater = Put("p.pb", PbLookalike(600000), 0);
  EXPECT_EQ(Find(), greater);
}

TEST_F(DiscoveryTest, SkipsCandidatesThatAreNoNetwork) {
  const std::string older = PutNet("networks/real.pb.gz", true, 30);
  Put("junk.bin", std::string(600000, 'j'), 0);
  std::string wrong_magic = PbLookalike(600000);
  wrong_magic[1] = '\xc1';
  Put("wrong_magic.pb", wrong_magic, 1);
  Put("text1.txt", "1\n" + std::string(600000, '0'), 2);
  Put("four_bytes.pb", std::string("\x0d\xc0\x01\x00", 4), 3);
  EXPECT_EQ(Find(), older);
  EXPECT_EQ(ReadWeightsFile(older).magic(), kWeightsMagic);
}

// Named pipes among the candidates (newer than the real network) are passed
// over; the search neither waits for a writer nor fails.
TEST_F(DiscoveryTest, PassesOverNamedPipes) {
  const std::string real = PutNet("networks/real.pb.gz", true, 30);
  fs::create_directories(dir_.Join("networks"));
  const std::string pipe = dir_.Join("pipe.pb.gz");
  ASSERT_TRUE(fifo_testing::MakeFifo(pipe));
  ASSERT_TRUE(fifo_testing::MakeFifo(dir_.Join("networks/pipe.pb")));
  std::string found;
  EXPECT_TRUE(
      fifo_testing::ReturnsWithoutBlocking(pipe, [&] { found = Find(); }));
  EXPECT_EQ(found, real);
}

// An entry that is listed but cannot be examined (here a dangling symbolic
// link; in use, a file another program removes while the engine searches) is
// passed over instead of failing the whole search.
TEST_F(DiscoveryTest, PassesOverEntriesThatVanished) {
  const std::string real = PutNet("networks/real.pb.gz", true, 30);
  fs::create_symlink(dir_.Join("gone.pb.gz"), dir_.Join("dangling.pb.gz"));
  fs::create_symlink(dir_.Join("gone.pb"), dir_.Join("networks/dangling.pb"));
  EXPECT_EQ(Find(), real);
}

TEST_F(DiscoveryTest, FindsUncompressedAndCompressedNetworksThatLoad) {
  for (const bool gzip : {false, true}) {
    const std::string path =
        PutNet(gzip ? "net.pb.gz" : "net.pb", gzip, gzip ? 0 : 10);
    EXPECT_EQ(Find(), path);
    EXPECT_NO_THROW(DecodedWeights(ReadWeightsFile(path).weights()));
  }
}

TEST_F(DiscoveryTest, TextNetworkIsFoundAndThenRefused) {
  PutNet("older.pb.gz", true, 60);
  const std::string text = Put("text.txt", "2\n" + std::string(600000, '1'), 0);
  EXPECT_EQ(Find(), text);
  EXPECT_THAT(stderr_, ::testing::HasSubstr("Found txt network file: " + text));
  try {
    ReadWeightsFile(text);
    FAIL() << "text network loaded";
  } catch (const Exception& error) {
    EXPECT_THAT(error.what(), ::testing::StartsWith("Text format weights"));
  }
}

TEST_F(DiscoveryTest, ProgramDirectoryIsSearched) {
  const std::string saved_program = CommandLine::BinaryName();
  std::vector<std::string> saved = CommandLine::Arguments();
  std::vector<const char*> argv;
  const std::string program = dir_.Join("torvex");
  const std::string path = Put("networks/found.pb", PbLookalike(500000), 0);
  const char* fake[] = {program.c_str()};
  CommandLine::Init(1, fake);
  std::string found;
  EXPECT_NO_THROW(found = FindWeightsFile());
  EXPECT_EQ(found, path);

  argv.push_back(saved_program.c_str());
  for (const std::string& argument : saved) argv.push_back(argument.c_str());
  CommandLine::Init(static_cast<int>(argv.size()), argv.data());
}

}  // namespace
}  // namespace torvex
