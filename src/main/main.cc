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

// The process exit status: not 0 when self-play or the benchmark failed
// (after its error message) or self-play was stopped by a signal, so that a
// script or a training driver never takes a failure for success. The UCI
// mode answers its errors with "error" lines and goes on; it ends with 0.
int RunChosenMode() {
  if (CommandLine::TakeModeWord("selfplay")) {
    SelfPlayLoop loop;
    loop.Run();
    return loop.ExitStatus();
  }
  if (CommandLine::TakeModeWord("benchmark")) {
    Benchmark benchmark;
    benchmark.Run();
    return benchmark.failed() ? 1 : 0;
  }
  // A leading "uci" is optional.
  CommandLine::TakeModeWord("uci");
  EngineLoop loop;
  loop.Run();
  return 0;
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
  const int mode_status = RunChosenMode();
  // A command line that could not be used (status 2) says more than the
  // failure of the mode it stopped.
  const int usage_status = CommandLine::ExitStatus();
  return usage_status != 0 ? usage_status : mode_status;
}
