/*
 * Steps a playout worker through its search iterations on one thread and checks the tree after the
 * steps. BeginIteration comes first, then leaves are selected or a batch is collected, the network
 * batch runs, its results are read, and the visits are backed up; RunIteration does a whole round
 * in one call. The tests share no state with each other: each builds its own setup, whose tree
 * holds the visit and in-flight counts and whose cache holds past evaluations. The last two tests
 * need no worker and check the root noise and the policy temperature function on plain numbers.
 */
#include "mcts/worker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "chess/position.h"
#include "mcts/search.h"
#include "neural/encoder.h"
#include "search_test_helpers.h"

namespace torvex {
namespace {

using search_testing::SearchSetup;
using search_testing::VisitsLimit;

// The root's child reached by a move given in absolute coordinates.
Node* SpawnChildFor(Node* parent, bool black, const std::string& text) {
  const Move wanted = ParseMove(text, false);
  for (int i = 0; i < parent->edge_count(); ++i) {
    // MoveAs(black) puts the edge's move into the same absolute coordinates as the text, so a
    // black move such as d8h4 can be matched. Castling is left out of the comparison.
    if (parent->edge(i).MoveAs(black).SameIgnoringCastling(wanted)) {
      return parent->SpawnChild(i);
    }
  }
  // ADD_FAILURE does not stop the test, so the caller must check for null before using the result.
  ADD_FAILURE() << "no edge for " << text;
  return nullptr;
}

float PriorSum(Node* node) {
  float sum = 0.0f;
  for (int i = 0; i < node->edge_count(); ++i) sum += node->edge(i).Prior();
  return sum;
}

TEST(PlayoutWorkerTest, FreshRootIsReservedThenCollides) {
  SearchSetup setup;
  auto search = setup.MakeSearch(VisitsLimit(100));
  PlayoutWorker worker(search.get());
  worker.BeginIteration();

  // The root itself counts as depth 1. Although up to 10 visits are offered, a node that needs
  // evaluating takes one.
  const PickedNode first = worker.SelectLeaf(10);
  EXPECT_EQ(first.node, setup.root());
  EXPECT_EQ(first.depth, 1);
  EXPECT_EQ(first.multivisit, 1);
  EXPECT_FALSE(first.collision);
  EXPECT_EQ(setup.root()->visits_in_flight(), 1u);

  // The root is still waiting for its evaluation, so this pick can only collide, and it takes the
  // full 10 visits offered.
  const PickedNode second = worker.SelectLeaf(10);
  EXPECT_TRUE(second.collision);
  EXPECT_EQ(second.node, setup.root());
  EXPECT_EQ(second.multivisit, 10);
  // A collision at the root reserves nothing above it.
  EXPECT_EQ(setup.root()->visits_in_flight(), 1u);
  // Nothing was reserved for this collision, so backing it up must leave the count at 1, which
  // belongs to the first pick.
  worker.BackUpOne(second);
  EXPECT_EQ(setup.root()->visits_in_flight(), 1u);
}

TEST(PlayoutWorkerTest, CollisionReservesAndCancelsExactlyItsMultivisit) {
  SearchSetup setup;
  // Black's only legal move is Kh8-h7.
  setup.SetPosition("7k/8/8/8/8/8/8/6RK b - - 0 1");
  auto search = setup.MakeSearch(VisitsLimit(100));
  PlayoutWorker worker(search.get());
  worker.RunIteration();  // Root evaluated and expanded.
  Node* root = setup.root();
  ASSERT_EQ(root->edge_count(), 1);
  ASSERT_EQ(root->visits(), 1u);

  worker.BeginIteration();
  // This pick reserves one visit on the root and one on the new child. Both stay in flight until
  // the leaf is backed up.
  PickedNode leaf = worker.SelectLeaf(50);
  ASSERT_FALSE(leaf.collision);
  EXPECT_EQ(leaf.depth, 2);
  EXPECT_EQ(leaf.node->parent(), root);

  // The only path leads to the pending child, so the collision reserves its 50 visits on the root:
  // 1 + 50 = 51 in flight.
  const PickedNode collision = worker.SelectLeaf(50);
  ASSERT_TRUE(collision.collision);
  EXPECT_EQ(collision.node, leaf.node);
  EXPECT_EQ(collision.multivisit, 50);
  EXPECT_EQ(root->visits_in_flight(), 51u);
  // The pending node's own count is not changed by a collision.
  EXPECT_EQ(leaf.node->visits_in_flight(), 1u);

  // Backing up a collision only cancels: 51 - 50 leaves the pending leaf's own reservation, and no
  // visit is added.
  worker.BackUpOne(collision);
  EXPECT_EQ(root->visits_in_flight(), 1u);
  EXPECT_EQ(leaf.node->visits_in_flight(), 1u);

  leaf.nn_queried = true;  // As if the network had answered 0.25.
  leaf.v = 0.25f;
  // Backing up a real leaf turns the reservation into a visit along the path: the root goes from 1
  // to 0 in flight and from 1 to 2 visits.
  worker.BackUpOne(leaf);
  EXPECT_EQ(root->visits_in_flight(), 0u);
  EXPECT_EQ(root->visits(), 2u);
  EXPECT_EQ(leaf.node->visits(), 1u);
  EXPECT_FLOAT_EQ(leaf.node->q(), 0.25f);
  // The two playouts are the root's evaluation and this leaf; the collision does not count.
  EXPECT_EQ(search->GetPlayouts(), 2);
}

TEST(PlayoutWorkerTest, SecondIterationSpreadsOverDistinctChildren) {
  SearchSetup setup;
  setup.SetOption("MinibatchSize", "8");
  auto search = setup.MakeSearch(VisitsLimit(1000));
  PlayoutWorker worker(search.get());
  // A fresh root can only be evaluated once, so the first iteration adds one visit whatever the
  // batch size. The second adds 8, giving 9.
  worker.RunIteration();
  worker.RunIteration();
  Node* root = setup.root();
  ASSERT_EQ(root->edge_count(), 20);
  EXPECT_EQ(root->visits(), 9u);
  int visited_children = 0;
  for (Node* c = root->first_child(); c; c = c->next_sibling()) {
    // With at most one visit per child, a sum of 8 below proves that 8 different children were
    // visited.
    EXPECT_LE(c->visits(), 1u);
    visited_children += c->visits();
  }
  EXPECT_EQ(visited_children, 8);
  EXPECT_EQ(search_testing::CountInconsistentNodes(root), 0);
  EXPECT_EQ(search->GetPlayouts(), 9);
}

// Priors read from the network: raised to 1/T and renormalised over the
// legal moves; the value is negated into the mover's point of view.
class PolicyTemperatureTest : public ::testing::TestWithParam<float> {};

// The expected priors are computed twice from a separate evaluation. Those made with the search's
// own power function must match closely; those made with std::pow get ten times the relative
// tolerance, so that an error in the shared function would still show.
TEST_P(PolicyTemperatureTest, PriorsFollowTheNetworkRaisedAndNormalised) {
  const float temperature = GetParam();
  SearchSetup setup;
  setup.SetOption("PolicyTemperature", std::to_string(temperature));
  auto search = setup.MakeSearch(VisitsLimit(100));
  PlayoutWorker worker(search.get());
  worker.RunIteration();
  Node* root = setup.root();
  ASSERT_EQ(root->edge_count(), 20);

  // The same evaluation straight from the backend.
  RandomNetwork network(0, 0);
  auto computation = network.CreateComputation();
  computation->PushInput(
      EncodePosition(setup.tree().history(), HistoryFillMode::kFenOnly));
  computation->RunBatch();
  std::vector<double> expected;  // With the search's fast power.
  std::vector<double> exact;     // With the true power.
  for (int i = 0; i < root->edge_count(); ++i) {
    const float raw = computation->PriorOf(0, NetworkIndex(root->edge(i).move));
    expected.push_back(ApplyPolicyTemperature(raw, temperature));
    exact.push_back(std::pow(raw, 1.0 / temperature));
  }
  // Only the legal moves enter the sums, so dividing by them repeats the search's renormalisation.
  const double total = std::accumulate(expected.begin(), expected.end(), 0.0);
  const double exact_total = std::accumulate(exact.begin(), exact.end(), 0.0);
  for (int i = 0; i < root->edge_count(); ++i) {
    const double p = root->edge(i).Prior();
    // Two 11-bit prior roundings.
    EXPECT_NEAR(p, expected[i] / total, 2e-3 * expected[i] / total + 1e-6)
        << "edge " << i;
    // The fast logarithm and power are within about 1% of the real thing.
    EXPECT_NEAR(p, exact[i] / exact_total, 2e-2 * exact[i] / exact_total + 1e-6)
        << "edge " << i;
  }
  // The tolerance is wider than for one prior because 20 separately rounded values are added.
  EXPECT_NEAR(PriorSum(root), 1.0f, 5e-3f);
  EXPECT_FLOAT_EQ(root->q(), -computation->ValueOf(0));
}

// The exponent is 1/T: 1 leaves the priors alone, 2.2 flattens them, and 0.5 squares them, so a
// raw 0.3 becomes 0.09 before renormalising.
INSTANTIATE_TEST_SUITE_P(Temperatures, PolicyTemperatureTest,
                         ::testing::Values(1.0f, 2.2f, 0.5f));

// One position, the move that leads to the leaf, and the verdict expected there. The move is in
// absolute coordinates for either colour.
struct ExpandCase {
  const char* name;
  const char* fen;
  std::vector<std::string> moves;  // Played before the root.
  const char* child_move;          // From the root to the leaf expanded.
  bool terminal;
  // Read only when terminal is true. It is the value for the side that made child_move, so giving
  // mate is 1.
  float q;
};

class ExpandLeafTest : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandLeafTest, DecidesLeavesByTheRules) {
  const ExpandCase& c = GetParam();
  SearchSetup setup;
  setup.SetPosition(c.fen, c.moves);
  auto search = setup.MakeSearch(VisitsLimit(100));
  PlayoutWorker worker(search.get());
  worker.BeginIteration();
  Node* root = setup.root();
  // The root must be expanded first, since the leaf is spawned from one of the edges this creates.
  worker.ExpandLeaf(root);
  ASSERT_TRUE(root->HasEdges()) << "the root is never decided by draw rules";
  Node* leaf = SpawnChildFor(root, setup.tree().IsBlackToMove(), c.child_move);
  ASSERT_NE(leaf, nullptr);
  // The leaf is expanded without being selected or evaluated, so the verdict comes from the rules
  // alone.
  worker.ExpandLeaf(leaf);
  EXPECT_EQ(leaf->terminal(), c.terminal);
  if (c.terminal) {
    EXPECT_FLOAT_EQ(leaf->q(), c.q);
    EXPECT_FALSE(leaf->HasEdges());
  } else {
    EXPECT_TRUE(leaf->HasEdges());
  }
}

// Several cases sit on either side of a rule's limit. A halfmove clock of 99 plus one quiet move
// reaches 100 and draws, while 98 reaches only 99. The knight moves return to the start position
// after 4 and 8 plies: with seven moves played, f6g8 makes the third occurrence, with three only
// the second. In the bishop cases the capture removes the last knight, leaving bishops on the same
// or on opposite colours.
INSTANTIATE_TEST_SUITE_P(
    Rules, ExpandLeafTest,
    ::testing::Values(
        ExpandCase{"Checkmate",
                   "rnbqkbnr/pppp1ppp/8/4p3/6P1/5P2/PPPPP2P/RNBQKBNR b KQkq - "
                   "0 2",
                   {},
                   "d8h4",
                   true,
                   1.0f},
        ExpandCase{"Stalemate",
                   "k7/8/1K6/8/8/8/8/2Q5 w - - 0 1",
                   {},
                   "c1c7",
                   true,
                   0.0f},
        ExpandCase{"KingAndBishopAgainstKing",
                   "k7/8/8/8/8/8/1r6/KB6 w - - 0 1",
                   {},
                   "a1b2",
                   true,
                   0.0f},
        ExpandCase{"SameColouredBishops",
                   "5b1k/8/7n/8/8/8/8/K1B5 w - - 0 1",
                   {},
                   "c1h6",
                   true,
                   0.0f},
        ExpandCase{"OppositeColouredBishops",
                   "5b1k/8/8/1n6/8/8/8/K4B2 w - - 0 1",
                   {},
                   "f1b5",
                   false,
                   0.0f},
        ExpandCase{"FiftyMoveRule",
                   "k7/8/8/8/8/8/8/KQ6 w - - 99 80",
                   {},
                   "b1b2",
                   true,
                   0.0f},
        ExpandCase{"FiftyMoveRuleNotYet",
                   "k7/8/8/8/8/8/8/KQ6 w - - 98 80",
                   {},
                   "b1b2",
                   false,
                   0.0f},
        ExpandCase{"ThirdRepetition",
                   kStartposFen,
                   {"g1f3", "g8f6", "f3g1", "f6g8", "g1f3", "g8f6", "f3g1"},
                   "f6g8",
                   true,
                   0.0f},
        ExpandCase{"SecondOccurrenceIsPlayedOn",
                   kStartposFen,
                   {"g1f3", "g8f6", "f3g1"},
                   "f6g8",
                   false,
                   0.0f}),
    [](const ::testing::TestParamInfo<ExpandCase>& info) {
      // The name becomes part of the test's name, so it must be unique and hold only letters,
      // digits or underscores.
      return std::string(info.param.name);
    });

// A leaf with this material is terminal in the cases above. At the root the draw is ignored, so
// that there are still moves to search.
TEST(PlayoutWorkerTest, DeadDrawRootIsStillExpanded) {
  SearchSetup setup;
  setup.SetPosition("k7/8/8/8/8/8/8/KB6 w - - 0 1");
  auto search = setup.MakeSearch(VisitsLimit(100));
  PlayoutWorker worker(search.get());
  worker.BeginIteration();
  worker.ExpandLeaf(setup.root());
  EXPECT_FALSE(setup.root()->terminal());
  EXPECT_TRUE(setup.root()->HasEdges());
}

TEST(PlayoutWorkerTest, SearchMovesRestrictTheRootChildren) {
  SearchSetup setup;
  setup.SetOption("MinibatchSize", "16");
  GoLimits limits = VisitsLimit(1000);
  limits.searchmoves = {ParseMove("a2a3", false), ParseMove("g1f3", false)};
  auto search = setup.MakeSearch(limits);
  PlayoutWorker worker(search.get());
  // The first round only evaluates the root; the later ones spread visits over the two allowed
  // moves.
  for (int i = 0; i < 4; ++i) worker.RunIteration();
  Node* root = setup.root();
  int visits = 0;
  for (Node* c = root->first_child(); c; c = c->next_sibling()) {
    const std::string text = Text(root->edge(c->edge_index()).move);
    EXPECT_TRUE(text == "a2a3" || text == "g1f3") << text;
    visits += c->visits();
  }
  // The extra visit is the root's own evaluation, so no visit may have gone anywhere but to the
  // listed children.
  EXPECT_EQ(visits + 1, static_cast<int>(root->visits()));
  // More than two visits means the search went on after trying each allowed move once.
  EXPECT_GT(visits, 2);
}

TEST(PlayoutWorkerTest, PrefetchFillsTheBatchUpToMaxPrefetch) {
  SearchSetup setup;
  setup.SetOption("MinibatchSize", "4");
  setup.SetOption("MaxPrefetch", "20");
  auto search = setup.MakeSearch(VisitsLimit(1000));
  PlayoutWorker worker(search.get());
  worker.RunIteration();  // The root.
  // Taken after the root's evaluation, so that the growth checked later comes from the second
  // batch alone.
  const int cached_before = setup.cache().Size();

  worker.BeginIteration();
  worker.CollectBatch();
  ASSERT_EQ(worker.batch().size(), 4u);
  ASSERT_EQ(worker.computation()->CacheMisses(), 4);
  // Prefetching adds positions to the computation but not to the batch: 4 collected plus 16
  // prefetched make 20 misses.
  worker.TopUpWithPrefetch();
  // 16 of the 20 root children are not started: each takes one unit.
  EXPECT_EQ(worker.computation()->CacheMisses(), 20);
  EXPECT_EQ(worker.batch().size(), 4u);
  worker.computation()->RunBatch();
  // Every prefetched evaluation is stored as well, not just the four that belong to picked leaves.
  EXPECT_EQ(setup.cache().Size(), cached_before + 20);
  worker.ReadBatchResults();
  worker.BackUpBatch();
  // Prefetched positions earn no visits: the root has its own one plus the 4 collected leaves.
  EXPECT_EQ(setup.root()->visits(), 5u);
}

class OutOfOrderConcurrentTest : public ::testing::TestWithParam<bool> {};

TEST_P(OutOfOrderConcurrentTest, CacheHitsAreBackedUpDuringCollection) {
  const bool out_of_order = GetParam();
  SearchSetup setup;
  setup.SetOption("MinibatchSize", "8");
  setup.SetOption("OutOfOrderEval", out_of_order ? "true" : "false");
  // A full search from the same position fills the cache, so the second search meets hits from the
  // root onwards.
  setup.RunSearch(VisitsLimit(200));
  setup.tree().ClearHead();  // Fresh root; its evaluations stay cached.

  auto search = setup.MakeSearch(VisitsLimit(200));
  PlayoutWorker worker(search.get());
  worker.BeginIteration();
  worker.CollectBatch();
  if (out_of_order) {
    // A hit is backed up as soon as it is found, so the root gains visits before the network batch
    // runs, and no hit is left in the batch.
    EXPECT_GE(worker.out_of_order_count(), 1);
    EXPECT_GE(setup.root()->visits(), 1u);
    for (const PickedNode& e : worker.batch()) EXPECT_FALSE(e.cache_hit);
  } else {
    // A first cache hit ends the collection and waits for the batch.
    EXPECT_EQ(worker.out_of_order_count(), 0);
    ASSERT_EQ(worker.batch().size(), 1u);
    EXPECT_TRUE(worker.batch()[0].cache_hit);
    // The root's hit is still in the batch here, so its visit only arrives with BackUpBatch.
    EXPECT_EQ(setup.root()->visits(), 0u);
  }
  worker.computation()->RunBatch();
  worker.ReadBatchResults();
  worker.BackUpBatch();
  EXPECT_EQ(search_testing::CountInconsistentNodes(setup.root()), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, OutOfOrderConcurrentTest, ::testing::Bool());

TEST(PlayoutWorkerTest, MatedRootIsBackedUpAsTerminal) {
  SearchSetup setup;
  setup.SetOption("MinibatchSize", "8");
  // Fool's mate: white is checkmated.
  setup.SetPosition(
      "rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3");
  auto search = setup.MakeSearch(VisitsLimit(100));
  PlayoutWorker worker(search.get());
  worker.RunIteration();
  EXPECT_TRUE(setup.root()->terminal());
  // The value belongs to the side that moved last, here black, who gave mate.
  EXPECT_FLOAT_EQ(setup.root()->q(), 1.0f);
  // A mated root needs no evaluation, so one iteration gives it 8 visits, the whole minibatch,
  // where an ordinary fresh root gets one.
  EXPECT_EQ(setup.root()->visits(), 8u);
  EXPECT_EQ(setup.root()->visits_in_flight(), 0u);
}

TEST(AddRootNoiseTest, MixesNoiseAndKeepsPriorsNormalised) {
  Node node;
  MoveList moves;
  for (int i = 1; i <= 30; ++i)
    moves.push_back(Move(0, static_cast<Square>(i)));
  // The moves need only be distinct, not legal, because the noise works on the edges' priors
  // alone.
  node.CreateEdges(moves);
  for (int i = 0; i < 30; ++i) node.edge(i).SetPrior(1.0f / 30);
  AddRootNoise(&node, 0.25f, 0.3f);
  int changed = 0;
  for (int i = 0; i < 30; ++i) {
    const float p = node.edge(i).Prior();
    // Noise cannot be negative, so each prior keeps at least its 0.75 share: 0.75 / 30 = 0.025,
    // less a little for rounding.
    EXPECT_GE(p, 0.75f / 30 - 1e-4f);
    // The threshold is far above the rounding of a stored prior, so only the noise can pass it.
    if (std::abs(p - 1.0f / 30) > 1e-3f) ++changed;
  }
  EXPECT_NEAR(PriorSum(&node), 1.0f, 5e-3f);
  // The noise is random, so the test asks only that some prior moved, not which or by how much.
  EXPECT_GT(changed, 0);
}

TEST(ApplyPolicyTemperatureTest, RaisesToTheInversePower) {
  // A temperature of 1 must return the input exactly, without the error of the fast power.
  EXPECT_EQ(ApplyPolicyTemperature(0.3f, 1.0f), 0.3f);
  // Inputs too small to be normal floats give exactly zero, although the true power would be about
  // 2e-18.
  EXPECT_EQ(ApplyPolicyTemperature(1e-39f, 2.2f), 0.0f);
  // Fast approximations: within 2% of the true power.
  for (float p : {0.01f, 0.1f, 0.25f, 0.6f, 0.99f}) {
    // The exponents are 2, about 0.45 and 0.25, so the loop covers both sharpening and flattening.
    for (float t : {0.5f, 2.2f, 4.0f}) {
      const float exact = std::pow(p, 1.0f / t);
      // The tolerance scales with the result: for p = 0.01 and t = 0.5 the exact value is 1e-4 and
      // the allowed error 2e-6.
      EXPECT_NEAR(ApplyPolicyTemperature(p, t), exact, 2e-2f * exact)
          << p << " " << t;
    }
  }
}

}  // namespace
}  // namespace torvex
