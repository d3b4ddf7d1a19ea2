// Exact values of the search's choices: which child the PUCT rule enters in
// small hand-made trees, how many nodes a visits limit lets a search make,
// and at which node count smart pruning stops it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mcts/search.h"
#include "mcts/worker.h"
#include "search_test_helpers.h"

namespace torvex {
namespace {

using search_testing::SearchSetup;
using search_testing::VisitsLimit;

// Hand-set statistics of one root child.
struct ChildSpec {
  int edge;
  float prior;
  uint32_t visits;
  float q;
  uint32_t in_flight = 0;
};

// Expands the root of `setup`'s tree and gives it the children's statistics
// (every other edge gets prior `other_prior`); the root's own visits are one
// more than its children's, as after a search.
void BuildRoot(SearchSetup& setup, const std::vector<ChildSpec>& children,
               float other_prior) {
  auto scratch = setup.MakeSearch(VisitsLimit(1));
  PlayoutWorker expander(scratch.get());
  expander.BeginIteration();
  Node* root = setup.root();
  expander.ExpandLeaf(root);
  for (int i = 0; i < root->edge_count(); ++i) {
    root->edge(i).SetPrior(other_prior);
  }
  uint32_t total = 1;
  for (const ChildSpec& c : children) {
    root->edge(c.edge).SetPrior(c.prior);
    if (c.visits == 0) continue;  // No node yet.
    Node* child = root->SpawnChild(c.edge);
    child->AddVisitsInFlight(c.visits);
    child->AddVisitResult(c.q, c.visits);
    child->AddVisitsInFlight(c.in_flight);
    total += c.visits;
  }
  root->AddVisitsInFlight(total);
  root->AddVisitResult(0.0f, total);
}

// The PUCT choice at a root of 5 visits (4 in its children), worked out by
// hand. With unvisited moves worth -1 (absolute FPU) and tiny priors, only
// edges 0 and 1 compete: score = Q + P * cpuct(5) * sqrt(4) / (1 + started
// visits), cpuct(5) = 3.0005.
//   Edge 0: Q 0.1, P 0.5, 3 visits: 0.1 + 0.5 * 6.001 / 4 = 0.8501
//   Edge 1: Q -0.376, P 0.4, 1 visit: -0.376 + 0.4 * 6.001 / 2 = 0.8242
// Taking sqrt of the root's own 5 visits instead of its children's 4 gives
// 0.9387 against 0.9658 and the other move.
struct PuctCase {
  const char* name;
  std::vector<ChildSpec> children;
  int expected_edge;
};

void PrintTo(const PuctCase& c, std::ostream* os) { *os << c.name; }

class PuctChoiceTest : public ::testing::TestWithParam<PuctCase> {};

TEST_P(PuctChoiceTest, EntersTheChildWithTheHighestScore) {
  SearchSetup setup;
  setup.SetOption("FpuStrategy", "absolute");
  setup.SetOption("FpuValue", "-1");
  BuildRoot(setup, GetParam().children, 0.005f);
  auto search = setup.MakeSearch(VisitsLimit(1000));
  PlayoutWorker worker(search.get());
  worker.BeginIteration();
  const PickedNode leaf = worker.SelectLeaf(1);
  ASSERT_FALSE(leaf.collision);
  ASSERT_EQ(leaf.node->parent(), setup.root());
  EXPECT_EQ(leaf.node->edge_index(), GetParam().expected_edge);
  EXPECT_EQ(leaf.depth, 2);
}

INSTANTIATE_TEST_SUITE_P(
    HandTrees, PuctChoiceTest,
    ::testing::Values(
        PuctCase{"ChildVisitsScaleExploration",
                 {{0, 0.5f, 3, 0.1f}, {1, 0.4f, 1, -0.376f}},
                 0},
        // Edge 1 at Q -0.3: 0.9002 beats 0.8501.
        PuctCase{
            "HigherValueWins", {{0, 0.5f, 3, 0.1f}, {1, 0.4f, 1, -0.3f}}, 1},
        // Two visits in flight on edge 0 count as started:
        // 0.1 + 0.5 * 6.001 / 6 = 0.6001 loses to 0.8242.
        PuctCase{"VisitsInFlightLowerExploration",
                 {{0, 0.5f, 3, 0.1f, 2}, {1, 0.4f, 1, -0.376f}},
                 1},
        // An unvisited move with a large prior: -1 + 0.9 * 6.001 = 4.40.
        PuctCase{"UnvisitedMoveWithLargePrior",
                 {{0, 0.05f, 3, 0.1f}, {1, 0.04f, 1, -0.376f}, {5, 0.9f, 0, 0}},
                 5}),
    [](const auto& info) { return std::string(info.param.name); });

// The node count that a visits limit gives a single-threaded search from
// the start position (random backend, fresh tree): the search stops after
// the iteration that reaches the limit, so it overshoots by less than that
// iteration's batch. With batches of one position the count is exact; the
// first batch of a fresh tree is the root alone. The other counts are those
// of this implementation's batching and are pinned so that a change to the
// limit check or to the batch sizes shows.
struct NodeCountCase {
  int64_t visits;
  int minibatch;
  int64_t expected;
};

void PrintTo(const NodeCountCase& c, std::ostream* os) {
  *os << "nodes " << c.visits << " minibatch " << c.minibatch;
}

class VisitsLimitConcurrentTest
    : public ::testing::TestWithParam<NodeCountCase> {};

TEST_P(VisitsLimitConcurrentTest, StopsAtTheTabledNodeCount) {
  const NodeCountCase& c = GetParam();
  SearchSetup setup;
  setup.SetOption("MinibatchSize", std::to_string(c.minibatch));
  setup.RunSearch(VisitsLimit(c.visits), 1);
  EXPECT_EQ(static_cast<int64_t>(setup.root()->visits()), c.expected);
  const auto best_moves = setup.recorder().best_moves();
  ASSERT_EQ(best_moves.size(), 1u);
  // The last info record, sent with the best move, reports the same count.
  const std::vector<ThinkingInfo> records = setup.recorder().AllRecords();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().nodes, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VisitsLimitConcurrentTest,
    ::testing::Values(NodeCountCase{1, 256, 1}, NodeCountCase{1, 1, 1},
                      NodeCountCase{2, 1, 2}, NodeCountCase{100, 1, 100},
                      NodeCountCase{2, 256, 18}, NodeCountCase{100, 256, 121},
                      NodeCountCase{100, 16, 112}, NodeCountCase{300, 256, 320},
                      NodeCountCase{1000, 256, 1053}));

// Smart pruning at the limit's edge. The root has two moves: edge 0 with 10
// visits (Q 0.9, prior 0.9) and edge 1 with 2 visits (Q -0.9), so PUCT
// always enters edge 0; the root has 13 visits. With batches of one, after
// the first playout the estimate of remaining playouts is
// limit - 1 + 1 - 1 - 13 = limit - 14, and edge 1 is pruned when that is
// below 11 - 2 = 9 visits of difference. Pruned, it leaves a single
// candidate and the search stops after that playout.
//   limit 22: estimate 8 < 9, pruned at the second playout.
//   limit 23: estimate 9 is not below 9; the third playout prunes it.
// Without smart pruning the visits limit stops at 22 - 13 = 9 playouts.
struct PruningCase {
  int64_t visits;
  const char* factor;
  int64_t expected_playouts;
};

void PrintTo(const PruningCase& c, std::ostream* os) {
  *os << "limit " << c.visits << " factor " << c.factor;
}

class SmartPruningConcurrentTest
    : public ::testing::TestWithParam<PruningCase> {};

TEST_P(SmartPruningConcurrentTest, StopsWhenTheOtherMoveCannotCatchUp) {
  const PruningCase& c = GetParam();
  SearchSetup setup;
  setup.SetPosition("7k/8/8/8/2n5/7p/7P/K7 w - - 0 1");  // Kb1 or Ka2.
  setup.SetOption("MinibatchSize", "1");
  setup.SetOption("SmartPruningFactor", c.factor);
  BuildRoot(setup, {{0, 0.9f, 10, 0.9f}, {1, 0.1f, 2, -0.9f}}, 0.0f);
  ASSERT_EQ(setup.root()->edge_count(), 2);
  ASSERT_EQ(setup.root()->visits(), 13u);
  auto search = setup.MakeSearch(VisitsLimit(c.visits));
  search->LaunchThreads(1);
  search->JoinThreads();
  EXPECT_EQ(search->GetPlayouts(), c.expected_playouts);
  ASSERT_EQ(setup.recorder().best_moves().size(), 1u);
  EXPECT_EQ(setup.recorder().best_moves()[0].bestmove.Text(), "a1b1");
}

INSTANTIATE_TEST_SUITE_P(Boundaries, SmartPruningConcurrentTest,
                         ::testing::Values(PruningCase{22, "1.33", 2},
                                           PruningCase{23, "1.33", 3},
                                           PruningCase{22, "0", 9}));

}  // namespace
}  // namespace torvex
