/*
 * Defines the search options, registers them with a parser and turns the stored values into the
 * numbers the search works with. The same OptionSpec objects serve twice: DeclareSearchOptions
 * registers each one with a kind, range and default, and Read later looks its value up. The
 * SearchSettings constructor copies most values into const members, while the live ones pass
 * through ReadLiveValues into live_, which ReloadLiveValues replaces and the getters copy out
 * under live_mutex_. CpuctFor and FpuFor use only the const members and their arguments, so a
 * reload cannot change their formulas in the middle of a search.
 */
#include "mcts/params.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "mcts/node.h"

namespace torvex {

namespace {
// -0.99999 as the exact float the option's lower bound is defined by.
const float kMinTempVisitOffset = std::bit_cast<float>(0xBF7FFF58u);

// T has to fit the kind used in DeclareSearchOptions: int for IntOption, float for FloatOption,
// bool for BoolOption and std::string for ChoiceOption. When an option changes kind, change its
// Read call too.
template <typename T>
T Read(const OptionsDict& options, const OptionSpec& spec) {
  return options.Value<T>(OptionKey(spec));
}

}  // namespace

const OptionSpec SearchSettings::kMiniBatchSizeId{
    "minibatch-size", "MinibatchSize",
    "How many positions the engine tries to batch together for parallel NN "
    "computation. Larger batches may reduce strength a bit, especially with a "
    "small number of playouts."};
const OptionSpec SearchSettings::kMaxPrefetchBatchId{
    "max-prefetch", "MaxPrefetch",
    "When the engine cannot gather a large enough batch for immediate use, try "
    "to prefetch up to X positions which are likely to be useful soon, and put "
    "them into cache."};
// This is the value CpuctFor returns at zero visits; the growth term is added on top of it.
const OptionSpec SearchSettings::kCpuctId{
    "cpuct", "CPuct",
    "cpuct_init constant from \"UCT search\" algorithm. Higher values promote "
    "more exploration/wider search, lower values promote more "
    "confidence/deeper search."};
// Sets the visit scale of the growth: after this many visits the logarithm in CpuctFor reaches ln
// 2.
const OptionSpec SearchSettings::kCpuctBaseId{
    "cpuct-base", "CPuctBase",
    "cpuct_base constant from \"UCT search\" algorithm. Lower value means "
    "higher growth of Cpuct as number of node visits grows."};
const OptionSpec SearchSettings::kCpuctFactorId{
    "cpuct-factor", "CPuctFactor", "Multiplier for the cpuct growth formula."};
// A result of 0 from MoveTemperature makes ChooseFinalMove take the most visited move; other
// values lead to a random draw.
const OptionSpec SearchSettings::kTemperatureId{
    "temperature", "Temperature",
    "Tau value from softmax formula for the first move. If equal to 0, the "
    "engine picks the best move to make. Larger values increase randomness "
    "while making the move."};
// Counted in full moves, not plies. MoveTemperature returns 0 once this many moves have been
// played, unless the cutoff move has already switched to the endgame temperature.
const OptionSpec SearchSettings::kTempDecayMovesId{
    "tempdecay-moves", "TempDecayMoves",
    "Reduce temperature for every move from the game start to this number of "
    "moves, decreasing linearly from initial temperature to 0. A value of 0 "
    "disables tempdecay."};
const OptionSpec SearchSettings::kTemperatureCutoffMoveId{
    "temp-cutoff-move", "TempCutoffMove",
    "Move number, starting from which endgame temperature is used rather than "
    "initial temperature. Setting it to 0 disables cutoff."};
const OptionSpec SearchSettings::kTemperatureEndgameId{
    "temp-endgame", "TempEndgame",
    "Temperature used during endgame (starting from cutoff move). Endgame "
    "temperature doesn't decay."};
// Given in percent and divided by 50 before use, because Q spans 2 units from -1 to 1. A setting
// of 10 therefore drops moves whose Q is more than 0.2 below the best.
const OptionSpec SearchSettings::kTemperatureWinpctCutoffId{
    "temp-value-cutoff", "TempValueCutoff",
    "When move is selected using temperature, bad moves (with win probability "
    "less than X than the best move) are not considered at all."};
// SampleChildByTemperature adds this value to the visits of each move, so a negative setting
// lowers the count. A move whose sum is 0 or less gets weight 0 and is not drawn, while a positive
// setting lets unvisited moves be drawn.
const OptionSpec SearchSettings::kTemperatureVisitOffsetId{
    "temp-visit-offset", "TempVisitOffset",
    "Reduces visits by this value when picking a move with a temperature. When "
    "the offset is less than number of visits for a particular move, that move "
    "is not picked at all."};
// Besides the noise itself, this switches off the first-play reduction at the root in FpuFor.
const OptionSpec SearchSettings::kNoiseId{
    "noise", "DirichletNoise",
    "Add Dirichlet noise to root node prior probabilities. This allows the "
    "engine to discover new ideas during training by exploring moves which are "
    "known to be bad. Not normally used during play.",
    'n'};
const OptionSpec SearchSettings::kVerboseStatsId{
    "verbose-move-stats", "VerboseMoveStats",
    "Display Q, V, N, U and P values of every move candidate after each move."};
const OptionSpec SearchSettings::kSmartPruningFactorId{
    "smart-pruning-factor", "SmartPruningFactor",
    "Do not spend time on the moves which cannot become bestmove given the "
    "remaining time to search. When no other move can overtake the current "
    "best, the search stops, saving the time. Values greater than 1 stop less "
    "promising moves from being considered even earlier. Values less than 1 "
    "causes hopeless moves to still have some attention. When set to 0, smart "
    "pruning is deactivated."};
const OptionSpec SearchSettings::kFpuStrategyId{
    "fpu-strategy", "FpuStrategy",
    "How is an eval of unvisited node determined. \"reduction\" subtracts "
    "--fpu-reduction value from the parent eval. \"absolute\" sets eval of "
    "unvisited nodes to the value specified in --fpu-value."};
const OptionSpec SearchSettings::kFpuReductionId{
    "fpu-reduction", "FpuReduction",
    "\"First Play Urgency\" reduction (used when FPU strategy is "
    "\"reduction\"). Normally when a move has no visits, it's eval is assumed "
    "to be equal to parent's eval. With non-zero FPU reduction, eval of "
    "unvisited move is decreased by that value, discouraging visits of "
    "unvisited moves, and saving those visits for (hopefully) more promising "
    "moves."};
const OptionSpec SearchSettings::kFpuValueId{
    "fpu-value", "FpuValue",
    "\"First Play Urgency\" value. When FPU strategy is \"absolute\", value of "
    "unvisited node is assumed to be equal to this value, and does not depend "
    "on parent eval."};
// Counts positions before the current one, so the key covers one more: 0 hashes the current
// position alone and 7 hashes eight positions. MoveStatsLines adds the same 1 when it looks up
// cached values.
const OptionSpec SearchSettings::kCacheHistoryLengthId{
    "cache-history-length", "CacheHistoryLength",
    "Length of history, in half-moves, to include into the cache key. When "
    "this value is less than history that NN uses to eval a position, it's "
    "possble that the search will use eval of the same position with different "
    "history taken from cache."};
const OptionSpec SearchSettings::kPolicySoftmaxTempId{
    "policy-softmax-temp", "PolicyTemperature",
    "Policy softmax temperature. Higher values make priors of move candidates "
    "closer to each other, widening the search."};
const OptionSpec SearchSettings::kMaxCollisionEventsId{
    "max-collision-events", "MaxCollisionEvents",
    "Allowed node collision events, per batch."};
const OptionSpec SearchSettings::kMaxCollisionVisitsId{
    "max-collision-visits", "MaxCollisionVisits",
    "Total allowed node collision visits, per batch."};
const OptionSpec SearchSettings::kOutOfOrderEvalId{
    "out-of-order-eval", "OutOfOrderEval",
    "During the gathering of a batch for NN to eval, if position happens to be "
    "in the cache or is terminal, evaluate it right away without sending the "
    "batch to the NN. When off, this may only happen with the very first node "
    "of a batch; when on, this can happen with any node."};
const OptionSpec SearchSettings::kSyzygyFastPlayId{
    "syzygy-fast-play", "SyzygyFastPlay",
    "With DTZ tablebase files, only allow the network pick from winning moves "
    "that have shortest DTZ to play faster (but not necessarily optimally)."};
const OptionSpec SearchSettings::kMultiPvId{
    "multipv", "MultiPV",
    "Number of game play lines (principal variations) to show in UCI info "
    "output."};
// ScoreForQ compares against these exact choice strings and returns no score for a string it does
// not know.
const OptionSpec SearchSettings::kScoreTypeId{
    "score-type", "ScoreType",
    "What to display as score. Either centipawns (the UCI default), win "
    "percentage or Q (the actual internal score) multiplied by 100."};
const OptionSpec SearchSettings::kHistoryFillId{
    "history-fill", "HistoryFill",
    "Neural network uses 7 previous board positions in addition to the current "
    "one. During the first moves of the game such historical positions don't "
    "exist, but they can be synthesized. This parameter defines when to "
    "synthesize them (always, never, or only at non-standard fen position)."};

// Add returns something assignable, and the assignment after each call sets the default. Bounds
// matter beyond input checking, since some formulas divide by these values or rely on their sign.
void DeclareSearchOptions(OptionsParser* parser) {
  using S = SearchSettings;
  parser->Add<IntOption>(S::kMiniBatchSizeId, 1, 1024) = 256;
  parser->Add<IntOption>(S::kMaxPrefetchBatchId, 0, 1024) = 32;
  parser->Add<FloatOption>(S::kCpuctId, 0.0f, 100.0f) = 3.0f;
  // The lower bound of 1 keeps the division in CpuctFor away from zero.
  parser->Add<FloatOption>(S::kCpuctBaseId, 1.0f, 1000000000.0f) = 19652.0f;
  parser->Add<FloatOption>(S::kCpuctFactorId, 0.0f, 1000.0f) = 2.0f;
  parser->Add<FloatOption>(S::kTemperatureId, 0.0f, 100.0f) = 0.0f;
  parser->Add<IntOption>(S::kTempDecayMovesId, 0, 100) = 0;
  parser->Add<IntOption>(S::kTemperatureCutoffMoveId, 0, 1000) = 0;
  parser->Add<FloatOption>(S::kTemperatureEndgameId, 0.0f, 100.0f) = 0.0f;
  parser->Add<FloatOption>(S::kTemperatureWinpctCutoffId, 0.0f, 100.0f) =
      100.0f;
  // The lower bound stays just above -1, so a move with one visit keeps a positive weight: 1 -
  // 0.99999 is about 0.00001. Only unvisited moves can fall to weight 0.
  parser->Add<FloatOption>(S::kTemperatureVisitOffsetId, kMinTempVisitOffset,
                           1000.0f) = 0.0f;
  parser->Add<BoolOption>(S::kNoiseId) = false;
  parser->Add<BoolOption>(S::kVerboseStatsId) = false;
  parser->Add<FloatOption>(S::kSmartPruningFactorId, 0.0f, 10.0f) = 1.33f;
  // The constructor tests for "absolute" by text, so renaming that choice here alone would
  // silently select the reduction strategy.
  parser->Add<ChoiceOption>(S::kFpuStrategyId,
                            std::vector<std::string>{"reduction", "absolute"}) =
      "reduction";
  parser->Add<FloatOption>(S::kFpuReductionId, -100.0f, 100.0f) = 1.2f;
  parser->Add<FloatOption>(S::kFpuValueId, -1.0f, 1.0f) = -1.0f;
  parser->Add<IntOption>(S::kCacheHistoryLengthId, 0, 7) = 0;
  parser->Add<FloatOption>(S::kPolicySoftmaxTempId, 0.1f, 10.0f) = 2.2f;
  parser->Add<IntOption>(S::kMaxCollisionEventsId, 1, 1024) = 32;
  parser->Add<IntOption>(S::kMaxCollisionVisitsId, 1, 1000000) = 9999;
  parser->Add<BoolOption>(S::kOutOfOrderEvalId) = true;
  parser->Add<BoolOption>(S::kSyzygyFastPlayId) = true;
  parser->Add<IntOption>(S::kMultiPvId, 1, 500) = 1;
  parser->Add<ChoiceOption>(
      S::kScoreTypeId, std::vector<std::string>{"centipawn", "win_percentage",
                                                "Q"}) = "centipawn";
  parser->Add<ChoiceOption>(
      S::kHistoryFillId, std::vector<std::string>{"no", "fen_only", "always"}) =
      "fen_only";
}

// Splits the float into its exponent and a mantissa in [1, 2), then approximates the logarithm of
// the mantissa with a quadratic. Zero and negative input are outside its domain: the sign bit
// would be read as part of the exponent.
float FastLog2(float x) {
  const uint32_t bits = std::bit_cast<uint32_t>(x);
  // Still carries the float format's bias of 127, which c2 removes in the last step.
  const float exponent = static_cast<float>(bits >> 23);
  // Keeps the 23 fraction bits and forces the exponent of 1.0, which puts the value in [1, 2).
  const float mantissa = std::bit_cast<float>((bits & 0x7FFFFFu) | 0x3F800000u);
  const float c0 = std::bit_cast<float>(0x4001CAEFu);  // 2.028011
  const float c1 = std::bit_cast<float>(0x3EAF7293u);  // 0.342671
  const float c2 = std::bit_cast<float>(0x4300AF72u);  // 128.68533
  // The quadratic runs from about -127 at mantissa 1 to about -126 at mantissa 2, so neighbouring
  // powers of two join without a jump. For x = 8 the exponent field is 130 and the mantissa 1,
  // giving 130 - 127 = 3.
  return ((c0 - mantissa * c1) * mantissa - c2) + exponent;
}

// Builds 2^x as 2^floor(x) times 2^f with f in [0, 1). For x = 3.5 the quadratic gives about
// 1.4141 for f = 0.5, and adding 3 to its exponent yields about 11.313.
float FastPow2(float x) {
  // At -126 the exponent field is 1, the smallest normal float. Anything lower would leave the
  // field at 0 or below, so it is flushed to 0.
  if (x < -126.0f) return 0.0f;
  // Beyond the float range the exponent addition would overflow into the
  // sign bit; NaN stays NaN.
  if (std::isnan(x)) return x;
  if (x >= 128.0f) return std::numeric_limits<float>::infinity();
  // Floor, not a plain cast, keeps f non-negative for negative x: -1.5 splits into -2 and 0.5,
  // where truncation would give -1 and -0.5. The range and NaN checks must come first, because
  // converting such a value to an integer is undefined.
  const int32_t i = static_cast<int32_t>(std::floor(x));
  const float f = x - static_cast<float>(i);
  const float c1 = std::bit_cast<float>(0x3EAFF0CCu);  // 0.343634
  const float c0 = std::bit_cast<float>(0x3F28079Au);  // 0.656366
  // c0 and c1 add up to about 1, so g runs from 1 at f = 0 to about 2 at f = 1 and meets the next
  // power of two.
  const float g = (f * c1 + c0) * f + 1.0f;
  // Adds i to the exponent field. A negative i wraps as unsigned, and the modulo 2^32 addition
  // then subtracts from the exponent as intended.
  const uint32_t bits =
      std::bit_cast<uint32_t>(g) + static_cast<uint32_t>(i) * 0x800000u;
  return std::bit_cast<float>(bits);
}

// Members are initialised in their order of declaration in the class, not in the order of this
// list. ReadLiveValues reads options_, so options_ must stay declared before live_.
SearchSettings::SearchSettings(const OptionsDict& options)
    : options_(options),
      cpuct_(Read<float>(options, kCpuctId)),
      cpuct_base_(Read<float>(options, kCpuctBaseId)),
      cpuct_factor_(Read<float>(options, kCpuctFactorId)),
      noise_(Read<bool>(options, kNoiseId)),
      smart_pruning_factor_(Read<float>(options, kSmartPruningFactorId)),
      fpu_absolute_(Read<std::string>(options, kFpuStrategyId) == "absolute"),
      fpu_reduction_(Read<float>(options, kFpuReductionId)),
      fpu_value_(Read<float>(options, kFpuValueId)),
      cache_history_length_(Read<int>(options, kCacheHistoryLengthId)),
      policy_softmax_temp_(Read<float>(options, kPolicySoftmaxTempId)),
      max_collision_events_(Read<int>(options, kMaxCollisionEventsId)),
      max_collision_visits_(Read<int>(options, kMaxCollisionVisitsId)),
      out_of_order_eval_(Read<bool>(options, kOutOfOrderEvalId)),
      syzygy_fast_play_(Read<bool>(options, kSyzygyFastPlayId)),
      history_fill_(
          ParseHistoryFillMode(Read<std::string>(options, kHistoryFillId))),
      minibatch_size_(Read<int>(options, kMiniBatchSizeId)),
      live_(ReadLiveValues()) {}

// Reads the dictionary without a lock, so it belongs on the thread that writes the dictionary. A
// new live option needs a field in LiveValues, a line here and a getter below.
SearchSettings::LiveValues SearchSettings::ReadLiveValues() const {
  LiveValues live;
  live.max_prefetch = Read<int>(options_, kMaxPrefetchBatchId);
  live.temperature = Read<float>(options_, kTemperatureId);
  live.temp_decay_moves = Read<int>(options_, kTempDecayMovesId);
  live.temp_cutoff_move = Read<int>(options_, kTemperatureCutoffMoveId);
  live.temp_endgame = Read<float>(options_, kTemperatureEndgameId);
  live.temp_value_cutoff = Read<float>(options_, kTemperatureWinpctCutoffId);
  live.temp_visit_offset = Read<float>(options_, kTemperatureVisitOffsetId);
  live.verbose_move_stats = Read<bool>(options_, kVerboseStatsId);
  live.multipv = Read<int>(options_, kMultiPvId);
  live.score_type = Read<std::string>(options_, kScoreTypeId);
  return live;
}

// The dictionary is read before the mutex is taken, so search threads calling a getter wait only
// for the move. All fields are replaced together under one lock.
void SearchSettings::ReloadLiveValues() {
  LiveValues live = ReadLiveValues();
  std::lock_guard<std::mutex> lock(live_mutex_);
  live_ = std::move(live);
}

// Returns a copy made while the lock is held, which matters most for the score type string. Each
// getter locks separately, so two calls in a row can see values from before and after a reload.
#define TORVEX_LIVE_GETTER(type, name, field)      \
  type SearchSettings::name() const {              \
    std::lock_guard<std::mutex> lock(live_mutex_); \
    return live_.field;                            \
  }
TORVEX_LIVE_GETTER(int32_t, GetMaxPrefetch, max_prefetch)
TORVEX_LIVE_GETTER(float, GetTemperature, temperature)
TORVEX_LIVE_GETTER(int32_t, GetTempDecayMoves, temp_decay_moves)
TORVEX_LIVE_GETTER(int32_t, GetTempCutoffMove, temp_cutoff_move)
TORVEX_LIVE_GETTER(float, GetTempEndgame, temp_endgame)
TORVEX_LIVE_GETTER(float, GetTempValueCutoff, temp_value_cutoff)
TORVEX_LIVE_GETTER(float, GetTempVisitOffset, temp_visit_offset)
TORVEX_LIVE_GETTER(bool, GetVerboseMoveStats, verbose_move_stats)
TORVEX_LIVE_GETTER(int32_t, GetMultiPv, multipv)
TORVEX_LIVE_GETTER(std::string, GetScoreType, score_type)
#undef TORVEX_LIVE_GETTER

float SearchSettings::CpuctFor(uint32_t n) const {
  // Without growth the logarithm would be multiplied by 0, so it is skipped.
  if (cpuct_factor_ == 0.0f) return cpuct_;
  constexpr float kLn2 = 0.6931472f;  // the float 0x3F317218
  // At least 1 for any n, which satisfies the positive input FastLog2 needs. With the default
  // base, n = 19652 gives 2.
  const float x = (static_cast<float>(n) + cpuct_base_) / cpuct_base_;
  // Multiplying by ln 2 turns the base 2 logarithm into a natural one. With the defaults, x = 2
  // gives 3 + 1 * 0.6931 * 2, about 4.386.
  return cpuct_ + FastLog2(x) * kLn2 * cpuct_factor_;
}

float SearchSettings::FpuFor(const Node& node, bool is_root) const {
  // The absolute value applies at the root as well, with or without noise.
  if (fpu_absolute_) return fpu_value_;
  // No reduction at a noised root, so that noise can promote unvisited moves.
  if ((is_root && noise_) || fpu_reduction_ == 0.0f) return -node.q();
  // The sign flip moves the node's q to the side of the player choosing among its children. The
  // reduction grows as more of the prior has been visited: q = 0.2 and a visited prior of 0.25
  // give -0.2 - 1.2 * 0.5 = -0.8. The result is not clamped and can fall below -1.
  return -node.q() - fpu_reduction_ * std::sqrt(node.visited_prior_sum());
}

}  // namespace torvex
