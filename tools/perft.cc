// torvex-perft: counts the legal move paths from a position.
//
//   torvex-perft --fen="FEN" --depth=N [--divide]
//
// With --divide, one line per root move ("e2e4: 20", absolute coordinates).
// The last line is "nodes <count> ms <milliseconds>". An unreadable FEN,
// bad arguments or any other failure print a message (with the usage for
// bad arguments) on standard error and exit with status 1; --help prints the
// usage and exits with 0.
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <new>
#include <string>

#include "chess/board.h"
#include "chess/perft.h"
#include "tool_args.h"
#include "utils/exception.h"

namespace {

constexpr const char* kUsage =
    "Usage: torvex-perft [--fen=\"FEN\"] [--depth=N] [--divide]\n"
    "  --fen=FEN   position to count from (default: the start position)\n"
    "  --depth=N   plies to count, 0 to 20 (default 1)\n"
    "  --divide    one line per root move with the count below it\n"
    "Prints \"nodes <count> ms <milliseconds>\" last.\n";

struct Args {
  std::string fen = torvex::kStartposFen;
  int depth = 1;
  bool divide = false;
};

int ParseDepth(const std::string& text) {
  size_t used = 0;
  const int depth = std::stoi(text, &used);
  if (used != text.size() || depth < 0 || depth > 20) {
    throw torvex::Exception("Bad depth: " + text);
  }
  return depth;
}

Args ParseArgs(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--fen=", 0) == 0) {
      args.fen = arg.substr(6);
    } else if (arg.rfind("--depth=", 0) == 0) {
      try {
        args.depth = ParseDepth(arg.substr(8));
      } catch (const std::logic_error&) {
        throw torvex::Exception("Bad depth: " + arg.substr(8));
      }
    } else if (arg == "--divide") {
      args.divide = true;
    } else {
      throw torvex::Exception("Unknown argument: " + arg);
    }
  }
  return args;
}

uint64_t Run(const Args& args) {
  torvex::Board board;
  board.LoadFen(args.fen);
  if (!args.divide || args.depth == 0) return torvex::Perft(board, args.depth);
  uint64_t total = 0;
  for (torvex::Move m : board.ListLegalMoves()) {
    torvex::Board child = board;
    child.DoMove(m);
    child.Flip();
    const uint64_t nodes = torvex::Perft(child, args.depth - 1);
    total += nodes;
    const torvex::Move absolute = board.black_to_move ? torvex::Flip(m) : m;
    std::cout << absolute.Text() << ": " << nodes << "\n";
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  torvex::InitializeSliderAttacks();
  return torvex::tools::RunTool(
      "torvex-perft", kUsage, argc, argv,
      [&] {
        const Args args = ParseArgs(argc, argv);
        const auto start = std::chrono::steady_clock::now();
        const uint64_t nodes = Run(args);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        std::cout << "nodes " << nodes << " ms " << ms << std::endl;
      },
      /*usage_after_error=*/true);
}
