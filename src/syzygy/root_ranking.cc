// The root rankings: every legal move of the root ranked by its tablebase
// result, keeping the best-ranked ones.
#include <algorithm>
#include <vector>

#include "syzygy/probe_search.h"
#include "syzygy/syzygy.h"

namespace torvex {
namespace {

constexpr int kMaxRank = 1000;

// Rank of a move whose DTZ from the root's side is dtz, with cnt50 plies
// already played since the last zeroing move. Wins inside the fifty-move
// limit rank equally unless use_rule50 asks for the fastest; losses rank
// equally unless the fifty-move rule may still save the game.
int DtzRank(int dtz, int cnt50, bool use_rule50) {
  if (dtz > 0) {
    return (dtz + cnt50 >= 100 || use_rule50) ? kMaxRank - dtz - cnt50
                                              : kMaxRank;
  }
  if (dtz < 0) {
    return cnt50 - 2 * dtz >= 100 ? cnt50 - dtz - kMaxRank : -kMaxRank;
  }
  return 0;
}

int WdlRank(int wdl) {
  static constexpr int kRanks[5] = {-1000, -899, 0, 899, 1000};
  return kRanks[wdl + 2];
}

void KeepBest(const MoveList& legal, const std::vector<int>& ranks,
              MoveList* moves) {
  moves->clear();
  const int best = *std::max_element(ranks.begin(), ranks.end());
  for (size_t i = 0; i < legal.size(); ++i) {
    if (ranks[i] == best) moves->push_back(legal[i]);
  }
}

}  // namespace

bool SyzygyTablebase::RankRootMovesByDtz(const Position& root, bool use_rule50,
                                         MoveList* moves) const {
  const int cnt50 = root.rule50_ply;
  const MoveList legal = root.board.ListLegalMoves();
  if (legal.empty()) return false;
  std::vector<int> ranks;
  ranks.reserve(legal.size());
  for (Move m : legal) {
    const Position child(root, m);
    ProbeStatus state = kProbeOk;
    int dtz;
    if (child.rule50_ply == 0) {
      dtz = syzygy::DtzBeforeZeroing(-LookupWdl(child, &state));
    } else {
      const int d = LookupDtz(child, &state);
      dtz = d > 0 ? -d - 1 : d < 0 ? 1 - d : 0;
    }
    if (dtz == 2 && child.board.IsUnderCheck() &&
        child.board.ListLegalMoves().empty()) {
      dtz = 1;  // The move mates.
    }
    if (state == kProbeFailed) return false;
    ranks.push_back(DtzRank(dtz, cnt50, use_rule50));
  }
  KeepBest(legal, ranks, moves);
  return true;
}

bool SyzygyTablebase::RankRootMovesByWdl(const Position& root,
                                         MoveList* moves) const {
  const MoveList legal = root.board.ListLegalMoves();
  if (legal.empty()) return false;
  std::vector<int> ranks;
  ranks.reserve(legal.size());
  for (Move m : legal) {
    ProbeStatus state = kProbeOk;
    const int w = -LookupWdl(Position(root, m), &state);
    if (state == kProbeFailed) return false;
    ranks.push_back(WdlRank(w));
  }
  KeepBest(legal, ranks, moves);
  return true;
}

}  // namespace torvex
