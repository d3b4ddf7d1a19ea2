// Helpers shared by the tablebase tests: the real test tables, scratch
// directories with (damaged) copies of them, and positions from FENs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../utils/test_helpers.h"
#include "chess/board.h"
#include "chess/position.h"

namespace torvex {
namespace syzygy_test {

inline std::string TablesDir() { return SyzygyTestTablesDir(); }

inline bool TablesPresent() {
  return std::filesystem::exists(TablesDir() + "/KQvK.rtbw") &&
         std::filesystem::exists(TablesDir() + "/KRvKP.rtbz");
}

#define TORVEX_REQUIRE_TABLES()                      \
  do {                                               \
    if (!::torvex::syzygy_test::TablesPresent()) {   \
      GTEST_SKIP() << ::torvex::SyzygySkipMessage(); \
    }                                                \
  } while (0)

inline std::vector<char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, const std::vector<char>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A fresh directory, removed with everything in it at destruction.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "torvex-tb-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Copies a real table file (e.g. "KQvK.rtbw") into the directory.
  void Copy(const std::string& file) const {
    WriteFile(path_ + "/" + file, ReadFile(TablesDir() + "/" + file));
  }
  void Write(const std::string& file, const std::vector<char>& data) const {
    WriteFile(path_ + "/" + file, data);
  }

 private:
  std::string path_;
};

inline Position PositionFromFen(const std::string& fen) {
  Board board;
  int rule50 = 0;
  int full_moves = 1;
  board.LoadFen(fen, &rule50, &full_moves);
  return Position(board, rule50,
                  2 * full_moves - (board.black_to_move ? 1 : 2));
}

// UCI texts of moves of a position (absolute coordinates).
inline std::vector<std::string> MoveTexts(const Position& position,
                                          const MoveList& moves) {
  std::vector<std::string> texts;
  for (Move m : moves) {
    texts.push_back((position.IsBlackToMove() ? Flip(m) : m).Text());
  }
  return texts;
}

class SliderTables : public ::testing::Environment {
 public:
  void SetUp() override { InitializeSliderAttacks(); }
};

}  // namespace syzygy_test
}  // namespace torvex
