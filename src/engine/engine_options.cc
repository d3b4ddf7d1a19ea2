/*
 * Gives each engine option its flag, UCI name and help text, registers the options with defaults
 * and ranges, and reads the chosen values back as plain structs. DeclareEngineOptions has to fill
 * the parser first; the two readers then look values up through the same OptionSpec objects. Each
 * reader returns a snapshot, so a later option change shows only in the next call.
 */
#include "engine/engine_options.h"

#include "mcts/params.h"
#include "neural/factory.h"
#include "utils/configfile.h"

namespace torvex {

// A const at namespace scope is internal to its source file by default. The extern declarations in
// the included header give these specs external linkage, so a new one needs its line there before
// other files can use it.
const OptionSpec kThreadsId{
    "threads", "Threads",
    std::string("Number of (CPU) worker threads to use.") + kCpuCoresHelp, 't'};
const OptionSpec kNNCacheSizeId{
    "nncache", "NNCacheSize",
    "Number of positions to store in a memory cache. A large cache can speed "
    "up searching, but takes memory."};
const OptionSpec kSlowmoverId{
    "slowmover", "Slowmover",
    "Budgeted time for a move is multiplied by this value, causing the engine "
    "to spend more time (if value is greater than 1) or less time (if the "
    "value is less than 1)."};
const OptionSpec kMoveOverheadId{
    "move-overhead", "MoveOverheadMs",
    "Amount of time, in milliseconds, that the engine subtracts from it's "
    "total available time (to compensate for slow connection, interprocess "
    "communication, etc)."};
const OptionSpec kTimeMidpointMoveId{
    "time-midpoint-move", "TimeMidpointMove",
    "The move where the time budgeting algorithm guesses half of all games "
    "to be completed by. Half of the time allocated for the first move is "
    "allocated at approximately this move."};
const OptionSpec kTimeSteepnessId{
    "time-steepness", "TimeSteepness",
    "\"Steepness\" of the function the time budgeting algorithm uses to "
    "consider when games are completed. Lower values leave more time for "
    "the endgame, higher values use more time for each move before the "
    "midpoint."};
const OptionSpec kSyzygyPathId{
    "syzygy-paths", "SyzygyPath",
    "List of Syzygy tablebase directories, list entries separated by system "
    "separator (\";\" for Windows, \":\" for Linux).",
    's'};
const OptionSpec kPonderId{"ponder", "Ponder",
                           "This option is ignored. Here to please chess "
                           "GUIs."};
const OptionSpec kImmediateTimeUseId{
    "immediate-time-use", "ImmediateTimeUse",
    "Fraction of time saved by smart pruning, which is added to the budget "
    "to the next move rather than to the entire game. When 1, all saved time "
    "is added to the next move's budget; when 0, saved time is distributed "
    "among all future moves."};
const OptionSpec kRamLimitMbId{
    "ramlimit-mb", "RamLimitMb",
    "Maximum memory usage for the engine, in megabytes. The estimation is "
    "very rough, and can be off by a lot. For example, multiple visits to a "
    "terminal node counted several times, and the estimation assumes that "
    "all positions have 30 possible moves. When set to 0, no RAM limit is "
    "enforced."};

// The value assigned to the result of Add becomes the option's default; the two numbers after an
// id are its lowest and highest value.
void DeclareEngineOptions(OptionsParser* parser) {
  parser->Add<IntOption>(kThreadsId, 1, 128) = 2;
  // Counted in positions, not bytes; the upper bound still fits a 32-bit int.
  parser->Add<IntOption>(kNNCacheSizeId, 0, 999999999) = 200000;
  parser->Add<FloatOption>(kSlowmoverId, 0.0f, 100.0f) = 1.0f;
  parser->Add<IntOption>(kMoveOverheadId, 0, 100000000) = 200;
  parser->Add<FloatOption>(kTimeMidpointMoveId, 1.0f, 100.0f) = 51.5f;
  parser->Add<FloatOption>(kTimeSteepnessId, 1.0f, 100.0f) = 7.0f;
  parser->Add<StringOption>(kSyzygyPathId);
  parser->Add<BoolOption>(kPonderId) = true;
  parser->Add<FloatOption>(kImmediateTimeUseId, 0.0f, 1.0f) = 1.0f;
  parser->Add<IntOption>(kRamLimitMbId, 0, 100000000) = 0;
  // Hidden options stay in force: ReadTimeSettings still reads both.
  parser->Hide(kTimeMidpointMoveId);
  parser->Hide(kTimeSteepnessId);

  // The ids that ReadNetworkConfig looks up are not among those added above, so it depends on
  // these calls.
  DeclareBackendOptions(parser);
  DeclareSearchOptions(parser);
  parser->Add<StringOption>(kConfigFileId) = kDefaultConfigFile;
}

// The type in each Value call has to match the kind declared above: int for an IntOption, float
// for a FloatOption.
TimeSettings ReadTimeSettings(const OptionsDict& options) {
  TimeSettings settings;
  settings.move_overhead_ms = options.Value<int>(OptionKey(kMoveOverheadId));
  settings.slowmover = options.Value<float>(OptionKey(kSlowmoverId));
  settings.midpoint_move = options.Value<float>(OptionKey(kTimeMidpointMoveId));
  settings.steepness = options.Value<float>(OptionKey(kTimeSteepnessId));
  settings.immediate_time_use =
      options.Value<float>(OptionKey(kImmediateTimeUseId));
  // This limit is in megabytes while the cache size below is in entries, so the two cannot be
  // compared directly.
  settings.ram_limit_mb = options.Value<int>(OptionKey(kRamLimitMbId));
  settings.cache_size = options.Value<int>(OptionKey(kNNCacheSizeId));
  return settings;
}

// The fields are filled by position, in the order weights, backend, backend options. All three are
// strings, so a swapped pair would still compile.
NetworkConfig ReadNetworkConfig(const OptionsDict& options) {
  return NetworkConfig{
      options.Value<std::string>(OptionKey(kWeightsOptionId)),
      options.Value<std::string>(OptionKey(kBackendOptionId)),
      options.Value<std::string>(OptionKey(kBackendOptionsOptionId))};
}

}  // namespace torvex
