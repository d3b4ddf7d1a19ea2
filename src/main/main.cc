// The entry point: brings the process up in a fixed order, then hands control
// to exactly one mode object, whose Run does everything else.
#include <cstring>
#include <iostream>
#include <string>

#include "benchmark/benchmark_mode.h"
#include "chess/board.h"
#include "engine/engine_loop.h"
#include "selfplay/selfplay_loop.h"
#include "utils/commandline.h"
#include "utils/exception.h"

namespace torvex {
namespace {

// Three lines on standard error (and the log); the third carries the version
// and the build date.
void PrintBanner() {
  TORVEX_CONSOLE << " ___";
  TORVEX_CONSOLE << "  |  _  _";
  TORVEX_CONSOLE << "  | |_||   v" << kVersionText << " built " << BuildDate();
}

void RegisterModes() {
  CommandLine::AddMode("uci", "(default) Act as UCI engine");
  CommandLine::AddMode("selfplay", "Play games with itself");
  CommandLine::AddMode("benchmark", "Quick benchmark");
}

void RunChosenMode() {
  if (CommandLine::TakeModeWord("selfplay")) {
    SelfPlayLoop loop;
    loop.Run();
  } else if (CommandLine::TakeModeWord("benchmark")) {
    Benchmark benchmark;
    benchmark.Run();
  } else {
    // A leading "uci" is optional.
    CommandLine::TakeModeWord("uci");
    EngineLoop loop;
    loop.Run();
  }
}

}  // namespace
}  // namespace torvex

int main(int argc, char** argv) {
  using namespace torvex;
  // Answered before anything else, so that a package manager or a script can
  // ask which build this is without starting a mode.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::cout << VersionLine() << std::endl;
    return 0;
  }
  TORVEX_LOG << "Torvex started.";
  PrintBanner();
  // Before anything touches a board.
  InitializeSliderAttacks();
  CommandLine::Init(argc, argv);
  RegisterModes();
  RunChosenMode();
  // Non-zero when the command line could not be used.
  return CommandLine::ExitStatus();
}
