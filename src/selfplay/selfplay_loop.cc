#include "selfplay/selfplay_loop.h"

#include "utils/exception.h"

namespace torvex {

void SelfPlayLoop::Run() {
  TORVEX_CONSOLE << "Self-play mode is not built yet.";
}

}  // namespace torvex
