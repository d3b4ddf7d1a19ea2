// The "selfplay" mode: tournaments of games the engine plays against itself.
#pragma once

#include "chess/uciloop.h"

namespace torvex {

// Placeholder until self-play exists: Run says so on standard error and
// returns, so that the mode word is already recognised by the entry point.
class SelfPlayLoop : public UciLoop {
 public:
  void Run() override;
};

}  // namespace torvex
