// torvex-tbprobe: probes Syzygy tablebases from the command line.
//
//   torvex-tbprobe --path=DIR[:DIR...] [--root] [FEN...]
//
// Prints one line per FEN (from the arguments, or one per line on standard
// input when none is given): "wdl <W> dtz <D>", or "fail" when a probe
// fails, or "error <message>" for a FEN that cannot be read. With --root the
// line goes on with "root" and the moves that the DTZ root ranking (or,
// failing that, the WDL ranking) keeps, in UCI text, or "root none".
//
// Exit status: 0 when every line is a result, 1 when a probe failed or a FEN
// could not be read, or when the folders hold no tables at all (then nothing
// is probed), 2 for a usage error (no --path, an unknown flag).
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "chess/board.h"
#include "chess/position.h"
#include "syzygy/syzygy.h"
#include "utils/exception.h"

namespace {

using namespace torvex;

std::string ProbeLine(const SyzygyTablebase& tb, const std::string& fen,
                      bool root) {
  Board board;
  int rule50 = 0;
  int full_moves = 1;
  try {
    board.LoadFen(fen, &rule50, &full_moves);
  } catch (const Exception& e) {
    return std::string("error ") + e.what();
  }
  const int ply = 2 * full_moves - (board.black_to_move ? 1 : 2);
  const Position position(board, rule50, ply < 0 ? 0 : ply);
  ProbeStatus wdl_state = kProbeOk;
  ProbeStatus dtz_state = kProbeOk;
  const int wdl = tb.LookupWdl(position, &wdl_state);
  const int dtz = tb.LookupDtz(position, &dtz_state);
  std::string line =
      (wdl_state == kProbeFailed || dtz_state == kProbeFailed)
          ? "fail"
          : "wdl " + std::to_string(wdl) + " dtz " + std::to_string(dtz);
  if (root) {
    MoveList moves;
    const bool ranked = tb.RankRootMovesByDtz(position, false, &moves) ||
                        tb.RankRootMovesByWdl(position, &moves);
    line += " root";
    if (!ranked) line += " none";
    for (Move m : moves) {
      line += " " + (board.black_to_move ? Flip(m) : m).Text();
    }
  }
  return line;
}

constexpr const char* kUsage =
    "Usage: torvex-tbprobe --path=DIR[:DIR...] [--root] [FEN...]\n"
    "  --path=DIRS  folders of Syzygy tables (.rtbw, .rtbz), separated by ':'\n"
    "  --root       also list the root moves that the tables keep\n"
    "  FEN...       positions to probe; without any, one FEN per line is read\n"
    "               from standard input\n"
    "Prints per position \"wdl <W> dtz <D>\" (W from -2, loss, to 2, win, for\n"
    "the side to move), \"fail\" when the tables cannot answer, or\n"
    "\"error <message>\" for a FEN that cannot be read. Exit status 1 when a\n"
    "line is not a result or no table is found, 2 for a usage error.\n";

int UsageError(const std::string& message) {
  std::cerr << "torvex-tbprobe: " << message << "\n" << kUsage;
  return 2;
}

bool IsResult(const std::string& line) { return line.rfind("wdl ", 0) == 0; }

// The whole tool; returns the exit status.
int Probe(int argc, char** argv) {
  std::string paths;
  bool root = false;
  std::vector<std::string> fens;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--path=", 0) == 0) {
      paths = arg.substr(7);
    } else if (arg == "--root") {
      root = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg.rfind("--", 0) == 0) {
      return UsageError("unknown flag " + arg);
    } else {
      fens.push_back(arg);
    }
  }
  if (paths.empty()) {
    return UsageError("no tables to probe: name their folders with --path");
  }
  torvex::InitializeSliderAttacks();
  torvex::SyzygyTablebase tb;
  int status = 0;
  if (!tb.Load(paths)) {
    std::cerr << "torvex-tbprobe: no Syzygy tables found in \"" << paths
              << "\" (folders of .rtbw and .rtbz files); nothing probed."
              << std::endl;
    return 1;
  }
  bool all_results = true;
  const auto probe = [&](const std::string& fen) {
    const std::string line = ProbeLine(tb, fen, root);
    all_results = all_results && IsResult(line);
    std::cout << line << "\n";
  };
  if (fens.empty()) {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty()) probe(line);
    }
  } else {
    for (const auto& fen : fens) probe(fen);
  }
  std::cout << std::flush;
  return all_results ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Probe(argc, argv);
  } catch (const std::bad_alloc&) {
    std::cout << std::flush;
    std::cerr << "torvex-tbprobe: not enough memory." << std::endl;
  } catch (const std::exception& error) {
    std::cout << std::flush;
    std::cerr << "torvex-tbprobe: " << error.what() << std::endl;
  }
  return 1;
}
