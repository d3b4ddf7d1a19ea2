// The options of the UCI engine mode that the engine controller reads.
#pragma once

#include <string>

#include "engine/time_manager.h"
#include "utils/optionsdict.h"
#include "utils/optionsparser.h"

namespace torvex {

extern const OptionSpec kThreadsId;
extern const OptionSpec kNNCacheSizeId;
extern const OptionSpec kSlowmoverId;
extern const OptionSpec kMoveOverheadId;
extern const OptionSpec kTimeMidpointMoveId;
extern const OptionSpec kTimeSteepnessId;
extern const OptionSpec kSyzygyPathId;
extern const OptionSpec kPonderId;
extern const OptionSpec kImmediateTimeUseId;
extern const OptionSpec kRamLimitMbId;

// Declares the engine's own options, then the network, search and
// configuration-file options, in that order.
void DeclareEngineOptions(OptionsParser* parser);

// The time manager's view of the options.
TimeSettings ReadTimeSettings(const OptionsDict& options);

// The options that choose the network: weights path, backend name and
// backend options. Equal only when all three texts are equal.
struct NetworkConfig {
  std::string weights;
  std::string backend;
  std::string backend_options;

  bool operator==(const NetworkConfig&) const = default;
};

NetworkConfig ReadNetworkConfig(const OptionsDict& options);

}  // namespace torvex
