// Probe speed on one thread over random legal 3- and 4-piece positions of
// every test material. Legal move generation on the same positions runs as
// the peer: a WDL probe generates moves once and then decodes one value, so
// the ratio shows what the table lookup adds.
//
//   torvex-bench-syzygy [--benchmark_filter=...]
// Needs the test tables in ../shared/testdata/syzygy (or $TORVEX_SYZYGY_DIR).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../google_bench_main.h"
#include "chess/board.h"
#include "chess/position.h"
#include "syzygy/syzygy.h"
#include "utils/exception.h"

namespace torvex {
namespace {

std::string TablesDir() {
  const char* dir = std::getenv("TORVEX_SYZYGY_DIR");
  // The fallback path is joined at compile time, so TORVEX_SOURCE_DIR must expand to a string
  // literal.
  return dir ? dir : TORVEX_SOURCE_DIR "/../shared/testdata/syzygy";
}

std::vector<std::string> Materials() {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error_code overload, a directory that cannot be opened gives an empty list instead of
  // an exception. The iteration order is unspecified, so the positions drawn can differ between
  // machines despite the fixed seed.
  for (const auto& f : std::filesystem::directory_iterator(TablesDir(), ec)) {
    if (f.path().extension() == ".rtbw") names.push_back(f.path().stem());
  }
  return names;
}

// A random legal position of the material, or false after many misses.
bool RandomPosition(const std::string& name, std::mt19937_64& rng,
                    Position* out) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    char board[64];
    std::fill(board, board + 64, '.');
    bool white = true;
    bool ok = true;
    for (char c : name) {
      // Letters before the 'v' are White's pieces and those after it Black's: "KRvK" places K and
      // R, then a lower-case k.
      if (c == 'v') {
        white = false;
        continue;
      }
      int sq;
      int tries = 0;
      // Draws again while the square is taken or would put a pawn on the first or last rank (0-7,
      // 56-63). `tries` grows only on a miss, so it reaches 100 only if the last draw was bad too;
      // the whole attempt is then dropped.
      do {
        sq = static_cast<int>(rng() % 64);
      } while ((board[sq] != '.' || (c == 'P' && (sq < 8 || sq >= 56))) &&
               ++tries < 100);
      if (tries >= 100) ok = false;
      board[sq] = white ? c : static_cast<char>(c - 'A' + 'a');
    }
    if (!ok) continue;
    std::string fen;
    // FEN starts with rank 8, while square 0 is a1, so ranks run downwards. A lone white king on
    // square 4 makes the last rank "4K3".
    for (int rank = 7; rank >= 0; --rank) {
      int empty = 0;
      for (int file = 0; file < 8; ++file) {
        const char p = board[rank * 8 + file];
        if (p == '.') {
          ++empty;
          continue;
        }
        if (empty) fen += std::to_string(empty);
        empty = 0;
        fen += p;
      }
      if (empty) fen += std::to_string(empty);
      if (rank) fen += '/';
    }
    fen += (rng() & 1) ? " b - - 0 1" : " w - - 0 1";
    Board b;
    try {
      b.LoadFen(fen);
    } catch (const Exception&) {
      continue;  // Adjacent kings and the like.
    }
    // The check test looks at the side to move, so a flipped copy is tested and `b` keeps its own
    // side to move.
    Board other = b;
    other.Flip();
    if (other.IsUnderCheck()) continue;  // The side not to move is in check.
    *out = Position(b, 0, 0);
    return true;
  }
  return false;
}

struct Fixture {
  Fixture() {
    InitializeSliderAttacks();
    loaded = tablebase.Load(TablesDir());
    std::mt19937_64 rng(20261222);
    const auto names = Materials();
    // Materials are taken in turn, and `i` advances even when no position was found, so one
    // difficult material cannot stall the loop. Without loaded tables the loop never runs, and
    // `positions` stays empty.
    for (int i = 0; loaded && positions.size() < 4096; ++i) {
      Position p;
      if (RandomPosition(names[i % names.size()], rng, &p)) {
        positions.push_back(p);
      }
    }
    // Open every table before timing.
    for (const Position& p : positions) {
      // The status is ignored here; failed probes are counted in the timed loops.
      ProbeStatus state = kProbeOk;
      tablebase.LookupWdl(p, &state);
      tablebase.LookupDtz(p, &state);
    }
  }
  SyzygyTablebase tablebase;
  bool loaded = false;
  std::vector<Position> positions;
};

Fixture& GetFixture() {
  // Built on the first call and then shared by all benchmarks, so tables are loaded and positions
  // drawn once. RunOverPositions makes that call before its timing loop, which keeps the setup out
  // of the figures.
  static Fixture fixture;
  return fixture;
}

// `probe` returns 1 for a failed lookup and 0 otherwise; the sum appears as the "failed" counter,
// so a fast figure made of failures can be recognised.
template <typename Probe>
void RunOverPositions(::benchmark::State& state, Probe probe) {
  Fixture& f = GetFixture();
  if (!f.loaded) {
    state.SkipWithError("test tables not found");
    return;
  }
  size_t i = 0;
  int64_t failures = 0;
  for (auto _ : state) {
    failures += probe(f, f.positions[i]);
    // Starts over after the last position, so long runs revisit the same set in the same order.
    if (++i == f.positions.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(failures);
}

void BM_LegalMoves(::benchmark::State& state) {
  RunOverPositions(state, [](Fixture&, const Position& p) {
    // Move generation has no failure status, so this peer always adds 0 to "failed".
    Move moves[kMaxLegalMoves];
    ::benchmark::DoNotOptimize(p.board.GenerateLegalMoves(moves));
    return 0;
  });
}

void BM_LookupWdl(::benchmark::State& state) {
  RunOverPositions(state, [](Fixture& f, const Position& p) {
    ProbeStatus s = kProbeOk;
    ::benchmark::DoNotOptimize(f.tablebase.LookupWdl(p, &s));
    // Only kProbeFailed counts as a failure; any other status is taken as an answer.
    return s == kProbeFailed ? 1 : 0;
  });
}

void BM_LookupDtz(::benchmark::State& state) {
  RunOverPositions(state, [](Fixture& f, const Position& p) {
    ProbeStatus s = kProbeOk;
    ::benchmark::DoNotOptimize(f.tablebase.LookupDtz(p, &s));
    return s == kProbeFailed ? 1 : 0;
  });
}

BENCHMARK(BM_LegalMoves);
BENCHMARK(BM_LookupWdl);
BENCHMARK(BM_LookupDtz);

}  // namespace
}  // namespace torvex

namespace {
constexpr const char* kUsage =
    "Usage: torvex-bench-syzygy [--benchmark_filter=REGEX] [Google Benchmark "
    "flags]\n"
    "Tablebase probes per second on one thread over random 3- and 4-piece\n"
    "positions, with legal move generation on the same positions as the\n"
    "peer. Reads the tables from $TORVEX_SYZYGY_DIR, by default\n"
    "../shared/testdata/syzygy beside the source tree.\n"
    "Other flags are Google Benchmark's own (--benchmark_list_tests=true,\n"
    "--benchmark_repetitions=N, --benchmark_format=json, ...).\n";
}  // namespace

int main(int argc, char** argv) {
  return torvex::bench::RunGoogleBenchmarks(argc, argv, kUsage);
}
