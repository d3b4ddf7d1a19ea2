// Search parameters: the 26 search options, the per-search view of them
// (SearchSettings) and the exploration and first-play-urgency formulas.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "neural/encoder.h"
#include "utils/optionsparser.h"

namespace torvex {

class Node;

// Declares the 26 search options on a mode's parser, in their fixed order,
// with kinds, ranges, help texts and defaults.
void DeclareSearchOptions(OptionsParser* parser);

// log2(x) for x > 0 from the float's exponent and a quadratic in its
// mantissa; absolute error about 1e-5 near 1.
float FastLog2(float x);
// 2^x from the integer part in the exponent and a quadratic for the
// fraction; 0 for x < -126.
float FastPow2(float x);

// The search's view of the options. Built once per search from the options
// dictionary (which must outlive it): option changes made between searches
// take effect at the next search.
//
// The "live" values (prefetch budget, temperature settings, verbose move
// statistics, MultiPV, score type) may change during a search: the thread
// that owns the dictionary calls ReloadLiveValues() after changing it. They
// are never read from the dictionary by the search threads themselves,
// because the dictionary has no lock and a concurrent write could rehash it
// under a reader.
class SearchSettings {
 public:
  // Option identities, in declaration order.
  static const OptionSpec kMiniBatchSizeId;
  static const OptionSpec kMaxPrefetchBatchId;
  static const OptionSpec kCpuctId;
  static const OptionSpec kCpuctBaseId;
  static const OptionSpec kCpuctFactorId;
  static const OptionSpec kTemperatureId;
  static const OptionSpec kTempDecayMovesId;
  static const OptionSpec kTemperatureCutoffMoveId;
  static const OptionSpec kTemperatureEndgameId;
  static const OptionSpec kTemperatureWinpctCutoffId;
  static const OptionSpec kTemperatureVisitOffsetId;
  static const OptionSpec kNoiseId;
  static const OptionSpec kVerboseStatsId;
  static const OptionSpec kSmartPruningFactorId;
  static const OptionSpec kFpuStrategyId;
  static const OptionSpec kFpuReductionId;
  static const OptionSpec kFpuValueId;
  static const OptionSpec kCacheHistoryLengthId;
  static const OptionSpec kPolicySoftmaxTempId;
  static const OptionSpec kMaxCollisionEventsId;
  static const OptionSpec kMaxCollisionVisitsId;
  static const OptionSpec kOutOfOrderEvalId;
  static const OptionSpec kSyzygyFastPlayId;
  static const OptionSpec kMultiPvId;
  static const OptionSpec kScoreTypeId;
  static const OptionSpec kHistoryFillId;

  explicit SearchSettings(const OptionsDict& options);
  SearchSettings(const SearchSettings&) = delete;
  SearchSettings& operator=(const SearchSettings&) = delete;

  const OptionsDict& options() const { return options_; }

  // Fixed for the life of the settings.
  float cpuct() const { return cpuct_; }
  float cpuct_base() const { return cpuct_base_; }
  float cpuct_factor() const { return cpuct_factor_; }
  bool noise() const { return noise_; }
  float smart_pruning_factor() const { return smart_pruning_factor_; }
  bool fpu_absolute() const { return fpu_absolute_; }
  float fpu_reduction() const { return fpu_reduction_; }
  float fpu_value() const { return fpu_value_; }
  int32_t cache_history_length() const { return cache_history_length_; }
  float policy_softmax_temp() const { return policy_softmax_temp_; }
  int32_t max_collision_events() const { return max_collision_events_; }
  int32_t max_collision_visits() const { return max_collision_visits_; }
  bool out_of_order_eval() const { return out_of_order_eval_; }
  bool syzygy_fast_play() const { return syzygy_fast_play_; }
  HistoryFillMode history_fill() const { return history_fill_; }
  int32_t minibatch_size() const { return minibatch_size_; }

  // Live values; safe to call from any thread.
  int32_t GetMaxPrefetch() const;
  float GetTemperature() const;
  int32_t GetTempDecayMoves() const;
  int32_t GetTempCutoffMove() const;
  float GetTempEndgame() const;
  float GetTempValueCutoff() const;
  float GetTempVisitOffset() const;
  bool GetVerboseMoveStats() const;
  int32_t GetMultiPv() const;
  std::string GetScoreType() const;

  // Re-reads the live values from the dictionary. Call only from the thread
  // that writes the dictionary (or while nobody writes it).
  void ReloadLiveValues();

  // Exploration constant for a node with n visits:
  // cpuct + cpuct_factor * ln((n + cpuct_base) / cpuct_base).
  float CpuctFor(uint32_t n) const;
  // Value assumed for a child of node without completed visits, from the
  // point of view of the player to move at node (comparable with the
  // children's q). Reads the node's q and visited_prior_sum, so the caller
  // holds the tree lock.
  float FpuFor(const Node& node, bool is_root) const;

 private:
  struct LiveValues {
    int32_t max_prefetch = 0;
    float temperature = 0.0f;
    int32_t temp_decay_moves = 0;
    int32_t temp_cutoff_move = 0;
    float temp_endgame = 0.0f;
    float temp_value_cutoff = 0.0f;
    float temp_visit_offset = 0.0f;
    bool verbose_move_stats = false;
    int32_t multipv = 1;
    std::string score_type;
  };
  LiveValues ReadLiveValues() const;

  const OptionsDict& options_;
  const float cpuct_;
  const float cpuct_base_;
  const float cpuct_factor_;
  const bool noise_;
  const float smart_pruning_factor_;
  const bool fpu_absolute_;
  const float fpu_reduction_;
  const float fpu_value_;
  const int32_t cache_history_length_;
  const float policy_softmax_temp_;
  const int32_t max_collision_events_;
  const int32_t max_collision_visits_;
  const bool out_of_order_eval_;
  const bool syzygy_fast_play_;
  const HistoryFillMode history_fill_;
  const int32_t minibatch_size_;

  // Guards live_ only. A leaf lock: taken briefly by any thread, under or
  // outside the search's locks.
  mutable std::mutex live_mutex_;
  LiveValues live_;
};

}  // namespace torvex
