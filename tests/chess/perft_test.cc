// Leaf counts of the legal move tree against published and reference counts.
#include "chess/perft.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "chess/board.h"

namespace torvex {
namespace {

struct PerftCase {
  const char* fen;
  // Counts for depth 1, 2, ...
  std::vector<uint64_t> counts;
};

const PerftCase kPerftCases[] = {
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
     {20, 400, 8902, 197281}},
    {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
     {48, 2039, 97862}},
    {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
     {14, 191, 2812, 43238, 674624}},
    {"r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
     {6, 264, 9467, 422333}},
    {"rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8",
     {44, 1486, 62379}},
    {"1k6/1b6/8/8/7R/8/8/4K2R b K - 0 1", {13, 284, 3529, 85765}},
    // Illegal en-passant capture (discovered check along the rank).
    {"3k4/3p4/8/K1P4r/8/8/8/8 b - - 0 1", {18, 92, 1670, 10138, 185429}},
    {"8/8/1k6/2b5/2pP4/8/5K2/8 b - d3 0 1", {15, 126, 1928, 13931, 206379}},
    {"r3k2r/1b4bq/8/8/8/8/7B/R3K2R w KQkq - 0 1", {26, 1141, 27826}},
    // Promotions for both sides.
    {"n1n5/PPPk4/8/8/8/8/4Kppp/5N1N b - - 0 1", {24, 496, 9483, 182838}},
    // Castling both ways for both sides, and with one right lost.
    {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", {26, 568, 13744}},
    {"r3k2r/8/8/8/8/8/8/1R2K2R b Kkq - 0 1", {26, 583, 14252}},
    // En passant that would expose the king along rank 4.
    {"8/8/8/8/k2Pp2Q/8/8/3K4 b - d3 0 1", {6, 136, 863, 20471}},
    {"rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3",
     {31, 707, 21637}},
};

TEST(PerftTest, MatchesReferenceCounts) {
  // Sanitized builds are an order of magnitude slower: skip the deepest
  // level there.
  const bool sanitized = std::getenv("TORVEX_SANITIZED") != nullptr;
  for (const PerftCase& c : kPerftCases) {
    const Board board = Board::FromFen(c.fen);
    const int max_depth =
        static_cast<int>(c.counts.size()) - (sanitized ? 1 : 0);
    for (int depth = 1; depth <= max_depth; ++depth) {
      EXPECT_EQ(Perft(board, depth), c.counts[depth - 1])
          << c.fen << " depth " << depth;
    }
  }
}

TEST(PerftTest, ListAndBufferGenerationAgree) {
  for (const PerftCase& c : kPerftCases) {
    const Board board = Board::FromFen(c.fen);
    Move buffer[kMaxLegalMoves];
    const int n = board.GenerateLegalMoves(buffer);
    const MoveList list = board.ListLegalMoves();
    ASSERT_EQ(list.size(), static_cast<size_t>(n)) << c.fen;
    for (int i = 0; i < n; ++i) EXPECT_EQ(list[i], buffer[i]) << c.fen;
    EXPECT_EQ(Perft(board, 0), 1u);
  }
}

TEST(PerftTest, MostMovesPositionFits) {
  // The position with the most legal moves known (218).
  const Board board =
      Board::FromFen("R6R/3Q4/1Q4Q1/4Q3/2Q4Q/Q4Q2/pp1Q4/kBNN1KB1 w - - 0 1");
  EXPECT_EQ(board.ListLegalMoves().size(), 218u);
}

TEST(PerftConcurrentTest, ThreadsShareTheTables) {
  // Search threads read the attack tables without locks and may call the
  // initializer again; every thread must still count exactly.
  std::vector<std::thread> threads;
  std::vector<uint64_t> counts(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &counts] {
      InitializeSliderAttacks();
      const PerftCase& c = kPerftCases[t];
      counts[t] = Perft(Board::FromFen(c.fen), 3);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(counts[t], kPerftCases[t].counts[2]);
}

// Runs the perft tool and returns its standard output and exit status.
std::string RunTool(const std::string& args, int* status) {
  const std::string command =
      std::string(TORVEX_BINARY_DIR "/torvex-perft ") + args + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    out.append(buffer.data(), n);
  }
  *status = pclose(pipe);
  return out;
}

TEST(PerftToolTest, DivideAndSummaryLine) {
  if (std::FILE* f = std::fopen(TORVEX_BINARY_DIR "/torvex-perft", "r")) {
    std::fclose(f);
  } else {
    GTEST_SKIP() << "torvex-perft is not built in " TORVEX_BINARY_DIR;
  }
  int status = 0;
  const std::string out = RunTool(
      "--fen=\"rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1\" "
      "--depth=2 --divide",
      &status);
  EXPECT_EQ(status, 0);
  // Root moves in absolute coordinates, in generation order.
  EXPECT_EQ(out.rfind("b8a6: 30\nb8c6: 30\ng8f6: 30\ng8h6: 30\na7a6: 30\n", 0),
            0u)
      << out;
  EXPECT_NE(out.find("\nnodes 600 ms "), std::string::npos) << out;

  const std::string bad =
      RunTool("--fen=\"8/8/8 w - - 0 1\" --depth=1", &status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(bad, "");
}

}  // namespace
}  // namespace torvex
