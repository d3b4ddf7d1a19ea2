// Move generation micro-benchmarks: legal move lists, the buffer generator,
// playing a move, and perft from a few standard positions.
#include <benchmark/benchmark.h>

#include "../google_bench_main.h"
#include "chess/board.h"
#include "chess/perft.h"
#include "chess/position.h"

namespace torvex {
namespace {

// Google Benchmark timings of move generation over four fixed positions. A benchmark registered
// with DenseRange(0, 3) runs once per position: the index arrives as state.range(0) and BoardFor
// turns it into a shared board, parsed on the first call. The boards are const and reused by later
// benchmarks, so code that plays a move works on its own copy.
const char* const kFens[] = {
    kStartposFen,
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
    "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
};

const Board& BoardFor(int index) {
  // The comma expression runs the slider setup once, as a static initializer, and its place above
  // the boards makes it finish before they are parsed.
  static const bool initialized = (InitializeSliderAttacks(), true);
  (void)initialized;
  static Board boards[4] = {Board::FromFen(kFens[0]), Board::FromFen(kFens[1]),
                            Board::FromFen(kFens[2]), Board::FromFen(kFens[3])};
  // The index is not checked: it must be 0 to 3, which the DenseRange registrations keep to. A new
  // position needs a larger array here and a wider range there.
  return boards[index];
}

void BM_ListLegalMoves(benchmark::State& state) {
  const Board& board = BoardFor(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(board.ListLegalMoves());
}
BENCHMARK(BM_ListLegalMoves)->DenseRange(0, 3);

void BM_GenerateLegalMoves(benchmark::State& state) {
  const Board& board = BoardFor(state.range(0));
  Move moves[kMaxLegalMoves];
  for (auto _ : state) {
    benchmark::DoNotOptimize(board.GenerateLegalMoves(moves));
    // DoNotOptimize covers just the returned value; this is for the moves written to the buffer.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_GenerateLegalMoves)->DenseRange(0, 3);

void BM_DoMoveAndFlip(benchmark::State& state) {
  const Board& board = BoardFor(state.range(0));
  const MoveList moves = board.ListLegalMoves();
  size_t i = 0;
  for (auto _ : state) {
    // The copy is part of the measured time.
    Board child = board;
    child.DoMove(moves[i]);
    child.Flip();
    benchmark::DoNotOptimize(child);
    // Cycles through the legal moves, so with 20 moves i runs 0 to 19 and returns to 0. The list
    // must not be empty, as moves[0] is read before this test.
    if (++i == moves.size()) i = 0;
  }
}
BENCHMARK(BM_DoMoveAndFlip)->DenseRange(0, 3);

void BM_HistoryAppend(benchmark::State& state) {
  const Board& board = BoardFor(0);
  const Move knight_out = ParseMove("g1f3", false);
  for (auto _ : state) {
    GameHistory history;
    history.Reset(board, 0, 0);
    history.Append(knight_out);
    benchmark::DoNotOptimize(history.HashLast(8));
  }
}
BENCHMARK(BM_HistoryAppend);

void BM_Perft(benchmark::State& state) {
  const Board& board = BoardFor(state.range(0));
  uint64_t nodes = 0;
  for (auto _ : state) {
    nodes = Perft(board, 4);
    benchmark::DoNotOptimize(nodes);
  }
  // nodes holds the count of one iteration; the flag multiplies it by the iterations and divides
  // by the time. With 200000 nodes and 50 iterations in 1 s it shows 10 million per second.
  state.counters["nodes/s"] =
      benchmark::Counter(static_cast<double>(nodes),
                         benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Perft)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvex

namespace {
constexpr const char* kUsage =
    "Usage: torvex-bench-chess [--benchmark_filter=REGEX] [Google Benchmark "
    "flags]\n"
    "Move generation: legal move lists, the buffer generator, playing a move,\n"
    "and perft from a few standard positions, in Google Benchmark's table.\n"
    "Other flags are Google Benchmark's own (--benchmark_list_tests=true,\n"
    "--benchmark_repetitions=N, --benchmark_format=json, ...).\n";
}  // namespace

int main(int argc, char** argv) {
  return torvex::bench::RunGoogleBenchmarks(argc, argv, kUsage);
}
