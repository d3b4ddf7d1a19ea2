// "probe": a test backend over the random backend that records what reaches
// it and can be held up or made to fail, for the tests of the wrapping
// backends. Options (besides "seed" and "delay" of the random backend):
//   tag=T             records every batch size and creation under T
//   value_offset=F    added to every value
//   policy_offset=F   added to every prior
//   gate=create|batch CreateComputation / RunBatch wait while the gate is
//                     closed
//   fail=load         the maker throws "probe cannot load"
//   fail=marked       RunBatch throws "probe batch failed" when an input
//                     carries kFailMarker in the mask of plane 1
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "neural/network.h"

namespace torvex::probe {

inline constexpr uint64_t kFailMarker = 0xDEADull;

// Forgets every record (call at the start of a test).
void ResetRecords();
// Sizes of the batches run by probes of `tag`, in the order they ran.
std::vector<int> BatchSizes(const std::string& tag);
// Tags of the probes, one per CreateComputation, in call order.
std::vector<std::string> Creations();

// One gate shared by every probe with a "gate" option; open by default.
void CloseGate();
void OpenGate();
// Threads waiting at the closed gate.
int WaitingAtGate();

// Polls `condition` every millisecond; false after `timeout`.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Planes whose evaluation by the random backend is unique to `id`.
PlaneList NumberedPlanes(uint64_t id);

}  // namespace torvex::probe
