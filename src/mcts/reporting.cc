/*
 * Reports the state of a running search and picks the move to play from its tree. ReportIfChanged
 * takes the tree lock and then the counters mutex, decides whether anything is worth sending and
 * leaves the records to BuildAndSendInfo, which relies on those locks. ChooseFinalMove stores
 * final_best_ and final_ponder_, either from the visit counts or by a draw in
 * SampleChildByTemperature. ReportMoveStats reads final_best_ for its table of replies, so the
 * choice has to be made first.
 */
#include "mcts/reporting.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "mcts/search.h"
#include "utils/exception.h"
#include "utils/random.h"

namespace torvex {

namespace {

constexpr const char* kNoProgressWarning =
    "WARNING: Search has reached limit and does not make any progress.";

}  // namespace

// Maps Q to an integer in the chosen unit. In centipawns, q = 0.5 gives 284 and q = 1 about 12800,
// finite because the angle stays short of pi/2.
std::optional<int32_t> ScoreForQ(float q, const std::string& score_type) {
  if (score_type == "centipawn") {
    // Q = 0 is 0 cp; the scale grows without bound as Q nears +-1
    // (1.548090806 is just below pi/2).
    return static_cast<int32_t>(
        std::trunc(290.680623072 * std::tan(1.548090806 * q)));
  }
  if (score_type == "win_percentage") {
    // Hundredths of a percent: q = -1 gives 0, 0 gives 5000 and 0.5 gives 7500.
    return static_cast<int32_t>(q * 5000.0f + 5000.0f);
  }
  if (score_type == "Q") return static_cast<int32_t>(q * 10000.0f);
  return std::nullopt;
}

// The cutoff is tested first, so the endgame temperature wins over decay. With temperature 1, 10
// decay moves and no cutoff, ply 6 means 3 moves played and gives 0.7.
float MoveTemperature(float temperature, int32_t decay_moves,
                      int32_t cutoff_move, float endgame_temperature,
                      int32_t ply) {
  const int32_t moves_played = ply / 2;
  // The move about to be played has number moves_played + 1, so a cutoff of 5 takes effect from
  // ply 8.
  if (cutoff_move != 0 && moves_played + 1 >= cutoff_move) {
    return endgame_temperature;
  }
  if (temperature != 0.0f && decay_moves != 0) {
    // Stops at 0; the formula below would turn negative after the last decay move.
    if (moves_played >= decay_moves) return 0.0f;
    return temperature * static_cast<float>(decay_moves - moves_played) /
           static_cast<float>(decay_moves);
  }
  return temperature;
}

std::string FormatMoveStatsLine(const MoveStatsRow& row) {
  char text[256];
  int len = std::snprintf(
      text, sizeof(text),
      "%-5s (%-4d) N: %7u (+%2u) (P: %5.2f%%) (Q: %8.5f) (U: %6.5f) "
      "(Q+U: %8.5f) ",
      Text(row.move).c_str(), row.network_index, row.visits,
      row.visits_in_flight, row.prior * 100.0f, row.q, row.u, row.u + row.q);
  std::string line(text, std::max(len, 0));
  if (row.v) {
    std::snprintf(text, sizeof(text), "(V: %7.4f) ", *row.v);
    line += text;
  } else {
    // As wide as the formatted value, so the columns stay aligned.
    line += "(V:  -.----) ";
  }
  if (row.terminal) line += "(T) ";
  return line;
}

void Search::ReportIfChanged() {
  std::unique_lock<TreeLock> tree(tree_lock_);
  std::lock_guard<std::mutex> counters(counters_mutex_);
  if (bestmove_sent_ || failed_ || !current_best_) return;
  // The average depth per playout; the floor of 1 avoids dividing by zero before the first
  // playout.
  const int64_t depth =
      static_cast<int64_t>(depth_sum_ / std::max<int64_t>(playouts_, 1));
  // With the same best move, depth and selective depth, an update is sent only when more than 5000
  // ms have passed since the last one.
  if (current_best_.edge == last_reported_best_edge_ &&
      last_info_.depth == depth && last_info_.seldepth == max_depth_ &&
      last_info_.time + 5000 >= ElapsedMs()) {
    return;
  }
  BuildAndSendInfo();
  // The search has been told to stop but may not send its move yet. The warning follows an info
  // update, so the check above limits its rate too.
  if (stop_.load() && !may_send_bestmove_) {
    ThinkingInfo warning;
    warning.text = kNoProgressWarning;
    on_info_({warning});
  }
}

// Takes neither the tree lock nor the counters mutex itself; the caller must hold both.
void Search::BuildAndSendInfo() {
  const int multipv = settings_.GetMultiPv();
  const std::vector<ChildRef> lines = TopChildren(root_, multipv);
  ThinkingInfo common;
  common.depth =
      static_cast<int32_t>(depth_sum_ / std::max<int64_t>(playouts_, 1));
  common.seldepth = max_depth_;
  common.time = ElapsedMs();
  // Counts visits that were there before this search, while nps below uses only the new playouts.
  common.nodes = playouts_ + initial_visits_;
  // Permille of the cache in use, so 50000 of 200000 entries give 250. The product is formed in 64
  // bits because a few million entries times 1000 exceed 32 bits.
  common.hashfull =
      static_cast<int32_t>(static_cast<int64_t>(cache_->Size()) * 1000 /
                           std::max(cache_->Capacity(), 1));
  common.nps = common.time > 0
                   ? static_cast<int32_t>(playouts_ * 1000 / common.time)
                   : 0;
  common.tbhits = tb_hits_.load();
  const std::string score_type = settings_.GetScoreType();
  const bool black = played_history_.IsBlackToMove();

  std::vector<ThinkingInfo> records;
  int j = 0;
  for (const ChildRef& line : lines) {
    ThinkingInfo info = common;
    info.score = ScoreForQ(line.QOr(0.0f), score_type);
    ++j;
    if (multipv > 1) info.multipv = j;
    info.pv.push_back(line.MoveAs(black));
    bool side = !black;
    // Follows the most visited child until a node is missing or has no child to offer, switching
    // the side at each step so that moves are written for the player making them.
    for (Node* node = line.node; node;) {
      const ChildRef next = MostVisitedChild(node);
      if (!next) break;
      info.pv.push_back(next.MoveAs(side));
      side = !side;
      node = next.node;
    }
    records.push_back(std::move(info));
  }
  // The first line becomes the reference for the next comparison in ReportIfChanged.
  if (!records.empty()) last_info_ = records.front();
  if (current_best_ && !lines.empty()) {
    last_reported_best_edge_ = current_best_.edge;
  }
  on_info_(records);
}

// Draws a child with weight (visits + offset)^(1 / temperature). The temperature must not be 0,
// since it is a divisor. With visits 60, 30 and 10, no offset and temperature 1, the running sums
// are 1, 1.5 and about 1.667, so a draw of 1.2 picks the second child.
ChildRef Search::SampleChildByTemperature(Node* parent,
                                          float temperature) const {
  static const std::vector<Move> kNoFilter;
  const std::vector<Move>& filter = parent == root_ ? root_filter_ : kNoFilter;
  const float offset = settings_.GetTempVisitOffset();
  const float fpu = settings_.FpuFor(*parent, parent == root_);
  const auto passes = [&filter](const ChildRef& child) {
    return filter.empty() || std::find(filter.begin(), filter.end(),
                                       child.edge->move) != filter.end();
  };
  // The first pass finds the largest count and best Q among the allowed moves; the second needs
  // both for its weights and cutoff.
  float max_n = 0.0f;
  float max_q = -1.0f;
  for (const ChildRef& child : parent->Children()) {
    if (!passes(child)) continue;
    max_n = std::max(max_n, static_cast<float>(child.Visits()) + offset);
    max_q = std::max(max_q, child.QOr(fpu));
  }
  if (max_n <= 0.0f) return MostVisitedChild(parent);

  const float cutoff = settings_.GetTempValueCutoff() / 50.0f;
  std::vector<ChildRef> candidates;
  std::vector<float> sums;
  float sum = 0.0f;
  for (const ChildRef& child : parent->Children()) {
    if (!passes(child) || max_q - cutoff > child.QOr(fpu)) continue;
    // Dividing by the largest count keeps shares at or below 1, so a small temperature cannot
    // overflow the power. The clamp at 0 avoids NaN from a negative base.
    const float share =
        std::max(0.0f, (static_cast<float>(child.Visits()) + offset) / max_n);
    sum += std::pow(share, 1.0f / temperature);
    candidates.push_back(child);
    sums.push_back(sum);
  }
  // Children of weight 0 are never drawn: pick the first running sum that
  // exceeds the draw. When every weight is 0, the most visited of the
  // candidates is played: a child that the value cutoff removed must not
  // come back through the fallback.
  if (sum <= 0.0f) {
    return candidates.empty() ? MostVisitedChild(parent)
                              : MostVisitedAmong(parent, candidates);
  }
  const float x = SharedRandom::Get().UniformFloat(sum);
  for (size_t i = 0; i < sums.size(); ++i) {
    if (sums[i] > x) return candidates[i];
  }
  // Reached if the draw is not below the final sum, for instance through rounding. Walking back
  // skips children that added nothing to the sum.
  for (size_t i = sums.size(); i-- > 0;) {
    if (i == 0 || sums[i] > sums[i - 1]) return candidates[i];
  }
  return MostVisitedChild(parent);
}

void Search::ChooseFinalMove() {
  // Once the move is sent it must not change, and a root without finished edges has nothing to
  // choose from.
  if (bestmove_sent_ || root_->IsBeingEvaluated() || !root_->HasEdges()) {
    return;
  }
  const float temperature =
      MoveTemperature(settings_.GetTemperature(), settings_.GetTempDecayMoves(),
                      settings_.GetTempCutoffMove(), settings_.GetTempEndgame(),
                      played_history_.Last().ply);
  final_best_ = temperature != 0.0f
                    ? SampleChildByTemperature(root_, temperature)
                    : MostVisitedChild(root_);
  // Clears any earlier reply, which might not belong to the newly chosen move.
  final_ponder_ = ChildRef();
  // A reply is known once the chosen child is expanded and no longer being
  // evaluated (its edges are written without the tree lock until then).
  if (final_best_.node && !final_best_.node->IsBeingEvaluated() &&
      final_best_.node->HasEdges()) {
    final_ponder_ = MostVisitedChild(final_best_.node);
  }
}

std::vector<std::string> Search::MoveStatsLines(Node* node, bool black) const {
  // A node being evaluated is being expanded without the tree lock.
  if (node->IsBeingEvaluated()) return {};
  const float fpu = settings_.FpuFor(*node, node == root_);
  // The part of U shared by all children. The floor of 1 keeps priors visible before any child
  // visit. With a CpuctFor result of 3 and 400 child visits it is 60, so a prior of 0.1 and 4
  // started visits give U = 60 * 0.1 / 5 = 1.2.
  const float u_factor = static_cast<float>(
      static_cast<double>(settings_.CpuctFor(node->visits())) *
      std::sqrt(static_cast<double>(std::max(node->ChildVisits(), 1u))));
  GameHistory history = HistoryAt(node);
  const int key_length = settings_.cache_history_length() + 1;

  std::vector<MoveStatsRow> rows;
  for (const ChildRef& child : node->Children()) {
    MoveStatsRow row;
    row.move = child.MoveAs(black);
    row.network_index = NetworkIndex(child.edge->move);
    row.visits = child.Visits();
    row.visits_in_flight = child.node ? child.node->visits_in_flight() : 0;
    row.prior = child.Prior();
    row.q = child.QOr(fpu);
    row.u =
        row.prior * u_factor / static_cast<float>(child.StartedVisits() + 1);
    // A child without completed visits may be being expanded by its worker
    // without the tree lock right now: its terminal flag and value are not
    // read until its first backup.
    if (child.node && child.node->visits() > 0 && child.node->terminal()) {
      row.terminal = true;
      row.v = child.node->q();
    } else if (child.node) {
      // Extends the history by this move only to compute its key, then restores it for the next
      // sibling.
      history.Append(child.edge->move);
      const uint64_t key = history.HashLast(key_length);
      history.Truncate(history.Size() - 1);
      // The entry is pinned while its value is read, and each successful find needs the matching
      // Unpin. The value is negated to bring it to the side of the player making the move.
      if (CachedNNRequest* cached = cache_->FindAndPin(key)) {
        row.v = -cached->q();
        cache_->Unpin(key, cached);
      }
    }
    rows.push_back(row);
  }
  // Ascending order puts the strongest candidate last; equal rows keep the order of the edges.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const MoveStatsRow& a, const MoveStatsRow& b) {
                     if (a.visits != b.visits) return a.visits < b.visits;
                     return a.q + a.u < b.q + b.u;
                   });
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (const MoveStatsRow& row : rows)
    lines.push_back(FormatMoveStatsLine(row));
  return lines;
}

void Search::ReportMoveStats() {
  const bool black = played_history_.IsBlackToMove();
  const std::vector<std::string> lines = MoveStatsLines(root_, black);
  if (settings_.GetVerboseMoveStats()) {
    std::vector<ThinkingInfo> records(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) records[i].text = lines[i];
    on_info_(records);
  } else {
    TORVEX_LOG << "=== Move stats:";
    for (const std::string& line : lines) TORVEX_LOG << line;
  }
  // Empty when the chosen move has no node. The replies belong to the other player, hence the
  // flipped side, and they go to the log in either mode.
  if (final_best_.node) {
    TORVEX_LOG << "--- Opponent moves after: "
               << Text(final_best_.MoveAs(black));
    for (const std::string& line : MoveStatsLines(final_best_.node, !black)) {
      TORVEX_LOG << line;
    }
  }
}

}  // namespace torvex
