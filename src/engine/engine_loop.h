// The UCI engine mode: the UCI loop that plays.
//
// EngineLoop owns the options parser of the mode and the engine controller.
// It reads the configuration file and the command-line flags, chooses the
// log file, then runs the read loop, mapping each command onto one
// EngineCore operation.
#pragma once

#include <string>
#include <vector>

#include "chess/uciloop.h"
#include "engine/engine_core.h"
#include "utils/optionsparser.h"

namespace torvex {

class EngineLoop : public UciLoop {
 public:
  EngineLoop();
  // A search still running is aborted and joined (no best move). Loops
  // derived from this one end the search in their own destructor, since the
  // search reports through WriteLines.
  ~EngineLoop() override;

  // Configuration file, then command-line flags, then the log file, then the
  // read loop. Returns without reading commands when start-up fails or help
  // was shown; at "quit" or the end of input a running search is aborted and
  // joined before it returns.
  void Run() override;
  // Identity, one "option" line per UCI option, "uciok".
  void OnUci() override;
  void OnIsReady() override;
  // Sets the option and re-applies the log file, so a new LogFile value takes
  // effect at once.
  void OnSetOption(const std::string& name, const std::string& value,
                   const std::string& context) override;
  void OnNewGame() override;
  // An empty FEN stands for the start position.
  void OnPosition(const std::string& fen,
                  const std::vector<std::string>& moves) override;
  void OnGo(const GoCommand& go) override;
  void OnStop() override;
  void OnPonderHit() override;

  // The mode's options (for tests).
  OptionsParser& options() { return options_; }
  EngineCore& core() { return core_; }

 private:
  // Start-up without the read loop: configuration file, flags, log file.
  // False when the mode must not run.
  bool Initialize();
  void ApplyLogFile();

  OptionsParser options_;
  EngineCore core_;
};

}  // namespace torvex
