/*
 * Exercises the directory, file status and open helpers against real entries, mostly ones that a
 * test makes in its own TempDir, so the tests share no files; DirectoryOfProgram is checked on
 * strings alone. Failure takes two forms here. Listing gives an empty result and opening gives a
 * negative descriptor, while the size, write time and directory creation calls throw an Exception
 * whose full text is compared. FIFOs take part because a plain open of one can wait for a peer,
 * hence the ReturnsWithoutBlocking wrapper.
 */
#include "utils/filesystem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "../utils/fifo_test_util.h"
#include "utils/exception.h"
#include "weights_test_util.h"

namespace torvex {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;
using weights_testing::TempDir;
using weights_testing::WriteBytes;

// A link is judged by its target: the one to a directory is left out, the one to a file is listed
// under its own name. The order of the entries is not part of the contract.
TEST(ListDirectoryFilesTest, ListsFilesButNotDirectories) {
  TempDir dir;
  WriteBytes(dir.Join("a.pb.gz"), "x");
  WriteBytes(dir.Join(".hidden"), "");
  fs::create_directory(dir.Join("networks"));
  fs::create_symlink(dir.Join("networks"), dir.Join("link-to-dir"));
  fs::create_symlink(dir.Join("a.pb.gz"), dir.Join("link-to-file"));
  EXPECT_THAT(ListDirectoryFiles(dir.path()),
              UnorderedElementsAre("a.pb.gz", ".hidden", "link-to-file"));
}

// A caller cannot tell a missing directory, or a path that is a file, from an empty directory.
TEST(ListDirectoryFilesTest, UnopenableDirectoryGivesEmptyList) {
  TempDir dir;
  WriteBytes(dir.Join("file"), "x");
  EXPECT_TRUE(ListDirectoryFiles(dir.Join("missing")).empty());
  EXPECT_TRUE(ListDirectoryFiles(dir.Join("file")).empty());
}

TEST(FileSizeOfTest, GivesSizeInBytes) {
  TempDir dir;
  for (const size_t size : {size_t{0}, size_t{1}, size_t{499999}}) {
    WriteBytes(dir.Join("f"), std::string(size, 'z'));
    EXPECT_EQ(FileSizeOf(dir.Join("f")), size);
  }
}

TEST(FileStatusTest, MissingFileThrows) {
  TempDir dir;
  const std::string path = dir.Join("missing");
  EXPECT_THROW(
      {
        try {
          FileSizeOf(path);
        } catch (const Exception& error) {
          EXPECT_EQ(std::string(error.what()), "Cannot stat file: " + path);
          // Rethrown so that EXPECT_THROW still sees it; the handler is there only to compare the
          // text.
          throw;
        }
      },
      Exception);
  EXPECT_THROW(
      {
        try {
          FileWriteTime(path);
        } catch (const Exception& error) {
          EXPECT_EQ(std::string(error.what()), "Cannot stat file: " + path);
          throw;
        }
      },
      Exception);
}

TEST(FileWriteTimeTest, CountsHundredNanosecondTicks) {
  TempDir dir;
  WriteBytes(dir.Join("old"), "");
  WriteBytes(dir.Join("new"), "");
  const auto base = fs::last_write_time(dir.Join("old"));
  // Three seconds are 3 * 10^7 ticks of 100 ns. Both shifts in this test are whole ticks, so
  // rounding of the base time cancels out of the difference.
  fs::last_write_time(dir.Join("new"), base + std::chrono::seconds(3));
  EXPECT_EQ(FileWriteTime(dir.Join("new")) - FileWriteTime(dir.Join("old")),
            30000000);
  // One microsecond is ten ticks, and a time before the base must give a negative difference.
  fs::last_write_time(dir.Join("new"), base - std::chrono::microseconds(1));
  EXPECT_EQ(FileWriteTime(dir.Join("new")) - FileWriteTime(dir.Join("old")),
            -10);
}

TEST(EnsureDirectoryTest, CreatesOnceAndAcceptsExisting) {
  TempDir dir;
  const std::string path = dir.Join("games");
  EnsureDirectory(path);
  EXPECT_TRUE(fs::is_directory(path));
  // This marker would be lost if the second call recreated the directory.
  WriteBytes(path + "/kept", "x");
  EXPECT_NO_THROW(EnsureDirectory(path));
  EXPECT_TRUE(fs::exists(path + "/kept"));
}

TEST(EnsureDirectoryTest, OtherFailuresThrow) {
  TempDir dir;
  WriteBytes(dir.Join("plain"), "x");
  // Parents are not created, an existing path counts only when it is a directory, and a plain file
  // cannot serve as a parent.
  for (const std::string& path :
       {dir.Join("missing/child"), dir.Join("plain"), dir.Join("plain/sub")}) {
    try {
      EnsureDirectory(path);
      ADD_FAILURE() << "no exception for " << path;
    } catch (const Exception& error) {
      EXPECT_EQ(std::string(error.what()), "Cannot create directory: " + path);
    }
  }
}

// Only regular files (also through a symbolic link) are opened; a FIFO, a
// device, a directory or a missing path is refused at once.
TEST(RegularFileTest, OpensOnlyRegularFilesWithoutBlocking) {
  TempDir dir;
  WriteBytes(dir.Join("plain"), "content");
  ASSERT_TRUE(fifo_testing::MakeFifo(dir.Join("fifo")));
  fs::create_directory(dir.Join("sub"));
  fs::create_symlink(dir.Join("plain"), dir.Join("link-to-plain"));
  fs::create_symlink(dir.Join("fifo"), dir.Join("link-to-fifo"));
  const struct {
    std::string path;
    bool regular;
  } cases[] = {
      {dir.Join("plain"), true}, {dir.Join("link-to-plain"), true},
      {dir.Join("fifo"), false}, {dir.Join("link-to-fifo"), false},
      {dir.Join("sub"), false},  {dir.Join("missing"), false},
      {"/dev/null", false},      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsRegularFile(c.path), c.regular) << c.path;
    int fd = -2;
    EXPECT_TRUE(fifo_testing::ReturnsWithoutBlocking(dir.Join("fifo"), [&] {
      fd = OpenRegularFile(c.path);
    })) << c.path;
    EXPECT_EQ(fd >= 0, c.regular) << c.path;
    if (fd >= 0) {
      // An ordinary blocking descriptor positioned at the start.
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.path;
      char buffer[16];
      EXPECT_EQ(read(fd, buffer, sizeof(buffer)), 7) << c.path;
      close(fd);
    }
  }
}

TEST(ProgramDirectoryTest, CutsBeforeTheLastSeparator) {
  // Both kinds of slash count as separators. Without one the result is ".", while a lone leading
  // slash leaves an empty string.
  const struct {
    const char* program;
    const char* directory;
  } cases[] = {
      {"/usr/local/bin/torvex", "/usr/local/bin"},
      {"./torvex", "."},
      {"torvex", "."},
      {"", "."},
      {"C:\\engines\\torvex.exe", "C:\\engines"},
      {"a/b\\c/torvex", "a/b\\c"},
      {"/torvex", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirectoryOfProgram(c.program), c.directory) << c.program;
  }
}

}  // namespace
}  // namespace torvex
