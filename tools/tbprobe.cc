// torvex-tbprobe: probes Syzygy tablebases from the command line.
//
//   torvex-tbprobe --path=DIR[:DIR...] [--root] [FEN...]
//
// Prints one line per FEN (from the arguments, or one per line on standard
// input when none is given): "wdl <W> dtz <D>", or "fail" when a probe
// fails, or "error <message>" for a FEN that cannot be read. With --root the
// line goes on with "root" and the moves that the DTZ root ranking (or,
// failing that, the WDL ranking) keeps, in UCI text, or "root none". The
// exit status is 1 when no table was found or a FEN could not be read (the
// other lines are still printed), and after any other failure.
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
      std::cout << "usage: torvex-tbprobe --path=DIR[:DIR...] [--root] "
                   "[FEN...]\n";
      return 0;
    } else {
      fens.push_back(arg);
    }
  }
  torvex::InitializeSliderAttacks();
  torvex::SyzygyTablebase tb;
  int status = 0;
  if (!tb.Load(paths)) {
    std::cerr << "No tablebase files found in \"" << paths << "\"."
              << std::endl;
    status = 1;
  }
  const auto answer = [&](const std::string& fen) {
    const std::string line = ProbeLine(tb, fen, root);
    if (line.rfind("error ", 0) == 0) status = 1;
    std::cout << line << "\n";
  };
  if (fens.empty()) {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty()) answer(line);
    }
  } else {
    for (const auto& fen : fens) answer(fen);
  }
  std::cout << std::flush;
  return status;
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
