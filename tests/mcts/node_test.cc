/*
 * Exercises the search tree from its smallest part upwards: the 16-bit prior code, edges, single
 * nodes, the tree that follows a game, and the background release of nodes. Most node tests build
 * edges from a legal move list, spawn children by edge index, and then check links, order and
 * visit counts. A visit has two steps, first announced as in flight and then turned into a result,
 * and the tests keep that order. Tree tests call SetPosition repeatedly on one NodeTree to see
 * which nodes survive a new move list. The concurrent tests at the end share one process-wide
 * reclaimer and node pool, so they wait for idle or join their threads before they read any
 * totals.
 */
#include "mcts/node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chess/board.h"
#include "chess/position.h"
#include "utils/exception.h"

namespace torvex {
namespace {

// Googletest calls SetUp once the run has started but before the first test, so
// InitializeSliderAttacks is done by the time a test lists moves.
class SliderTables : public ::testing::Environment {
 public:
  void SetUp() override { InitializeSliderAttacks(); }
};
// Registration happens while this namespace-scope constant is initialized, before main runs, so no
// custom main is needed. Googletest takes ownership of the environment and deletes it.
const auto* const kSliderTables =
    ::testing::AddGlobalTestEnvironment(new SliderTables);

// Only the presence of the variable counts: any value, even an empty one, selects the smaller
// workloads.
bool Sanitized() { return std::getenv("TORVEX_SANITIZED") != nullptr; }

// ---------------------------------------------------------------- Priors

TEST(PriorCodeTest, KnownValues) {
  // A code holds a 5-bit exponent above an 11-bit mantissa with an implied leading one. For 0.5
  // the exponent field is 30 and the mantissa 0, so the code is 30 * 2048 = 0xF000 and the value
  // 2^(30-31). The largest code, 0xFFFF, stands for 2 - 2^-11, about 1.99951.
  struct Case {
    float p;
    uint16_t code;
  };
  const Case cases[] = {
      {1.0f, 0xF800},
      {0.5f, 0xF000},
      {0.0f, 0},
      {-0.25f, 0},
      {4.0e-10f, 0},  // below 2^-31: nothing smaller than code 0 exists
      {std::ldexp(1.0f, -31), 0},
      {std::ldexp(1.0f, -30), 0x0800},
      {1.9995f, 0xFFFF},
      {2.0f, 0xFFFF},  // saturates instead of wrapping around
      {1.0e30f, 0xFFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodePrior(c.p), c.code) << "p=" << c.p;
  }
  EXPECT_EQ(DecodePrior(0xF800), 1.0f);
  // Zero has no code of its own: zero, negative and tiny priors share code 0, which reads back as
  // 2^-31. A decoded prior is therefore positive even if 0 was stored.
  EXPECT_EQ(DecodePrior(0), std::ldexp(1.0f, -31));
  EXPECT_FLOAT_EQ(DecodePrior(0), 4.656613e-10f);
}

TEST(PriorCodeTest, EveryCodeDecodesPositiveAndRoundTrips) {
  // Starting from 0 makes the first comparison check that code 0 is positive; after that it checks
  // that values rise strictly, so codes can be compared in place of priors.
  float previous = 0.0f;
  // The counter is wider than the code because a 16-bit counter would wrap from 0xFFFF to 0 and
  // the loop would not end.
  for (uint32_t code = 0; code <= 0xFFFF; ++code) {
    const float p = DecodePrior(static_cast<uint16_t>(code));
    ASSERT_GT(p, previous) << "code " << code;
    ASSERT_LT(p, 2.0f) << "code " << code;
    ASSERT_EQ(EncodePrior(p), code) << "code " << code;
    previous = p;
  }
}

// The sweep multiplies p by a factor that is no power of two, so it meets many different mantissas
// in each exponent range. It stops below the saturated top, where the error bound would no longer
// hold. The factor 1.0001 leaves room for float rounding in the check itself.
TEST(PriorCodeTest, RoundsToNearestWithElevenMantissaBits) {
  // Relative error of an 11-bit mantissa rounded to nearest is at most
  // 2^-12; truncation would exceed it for values just below a code's upper
  // neighbour.
  for (float p = 1e-9f; p < 1.99f; p *= 1.0137f) {
    const float back = DecodePrior(EncodePrior(p));
    ASSERT_LE(std::fabs(back - p) / p, std::ldexp(1.0f, -12) * 1.0001f)
        << "p=" << p;
  }
  // Exactly halfway between two codes rounds up.
  const float lower = DecodePrior(0xF000);
  const float upper = DecodePrior(0xF001);
  // Both values share an exponent, so averaging their bit patterns gives the exact arithmetic
  // midpoint. Here 0x3F000000 and 0x3F001000 average to 0x3F000800, which is 0.5001220703125; the
  // sum still fits in 32 bits.
  const float mid = std::bit_cast<float>(
      (std::bit_cast<uint32_t>(lower) + std::bit_cast<uint32_t>(upper)) / 2);
  EXPECT_EQ(EncodePrior(mid), 0xF001);
}

TEST(EdgeTest, MoveAsMirrorsForTheOpponent) {
  Edge edge;
  edge.move = Move(MakeSquare(1, 4), MakeSquare(3, 4));  // e2e4
  EXPECT_EQ(edge.MoveAs(false), edge.move);
  // Squares are given as rank then file, both from zero. The opponent's view flips the ranks and
  // keeps the files, so e2e4 reads as e7e5.
  EXPECT_EQ(Text(edge.MoveAs(true)), "e7e5");
  edge.SetPrior(0.25f);
  // 0.25 is a power of two and survives encoding exactly, which is why plain equality works here;
  // other priors may come back slightly rounded.
  EXPECT_EQ(edge.Prior(), 0.25f);
}

// ----------------------------------------------------------------- Nodes

MoveList MovesOf(const std::string& fen) {
  return Board::FromFen(fen).ListLegalMoves();
}

TEST(NodeTest, FreshNodeIsBlank) {
  Node parent;
  Node node(&parent, 3);
  EXPECT_EQ(node.parent(), &parent);
  EXPECT_EQ(node.edge_index(), 3);
  EXPECT_FALSE(node.HasEdges());
  EXPECT_EQ(node.edge_count(), 0);
  EXPECT_EQ(node.visits(), 0u);
  EXPECT_EQ(node.visits_in_flight(), 0u);
  EXPECT_EQ(node.q(), 0.0f);
  EXPECT_FALSE(node.terminal());
  EXPECT_EQ(node.first_child(), nullptr);
  EXPECT_EQ(node.ChildVisits(), 0u);
  // Without visits there is no average to report, so QOr hands back the caller's fallback, while
  // q() itself reads 0.
  EXPECT_EQ(node.QOr(0.7f), 0.7f);
}

TEST(NodeTest, CreateEdgesKeepsListOrderWithCodeZero) {
  const MoveList moves = MovesOf(kStartposFen);
  Node node;
  node.CreateEdges(moves);
  ASSERT_EQ(node.edge_count(), moves.size());
  for (size_t i = 0; i < moves.size(); ++i) {
    EXPECT_EQ(node.edge(i).move, moves[i]);
    EXPECT_EQ(node.edge(i).prior, 0);
  }
}

// Spawning 5, then 2, then 7 covers an insertion into an empty list, one before the head and one
// at the tail. Iteration relies on this order to pair children with edges in a single pass.
TEST(NodeTest, SpawnChildKeepsChildrenSortedByEdge) {
  Node node;
  node.CreateEdges(MovesOf(kStartposFen));
  Node* c5 = node.SpawnChild(5);
  Node* c2 = node.SpawnChild(2);
  Node* c7 = node.SpawnChild(7);
  EXPECT_EQ(node.SpawnChild(5), c5);  // no duplicate per edge
  std::vector<int> order;
  for (Node* c = node.first_child(); c; c = c->next_sibling()) {
    order.push_back(c->edge_index());
    EXPECT_EQ(c->parent(), &node);
  }
  EXPECT_EQ(order, (std::vector<int>{2, 5, 7}));
  EXPECT_EQ(node.ChildAt(2), c2);
  EXPECT_EQ(node.ChildAt(7), c7);
  EXPECT_EQ(node.ChildAt(3), nullptr);
  EXPECT_EQ(c5->OwnEdge(), &node.edge(5));
}

// The spare is passed by pointer to its owner, so SpawnChild can take the node and leave the
// caller's pointer null. A caller that still holds a spare afterwards knows that the child already
// existed.
TEST(NodeTest, SpawnChildUsesTheSpareNode) {
  Node node;
  node.CreateEdges(MovesOf(kStartposFen));
  auto spare = std::make_unique<Node>();
  Node* const blank = spare.get();
  EXPECT_EQ(node.SpawnChild(4, &spare), blank);
  EXPECT_EQ(spare, nullptr);
  EXPECT_EQ(blank->parent(), &node);
  EXPECT_EQ(blank->edge_index(), 4);
  // An existing child does not consume the spare.
  spare = std::make_unique<Node>();
  EXPECT_EQ(node.SpawnChild(4, &spare), blank);
  EXPECT_NE(spare, nullptr);
}

TEST(NodeTest, ChildrenPairsEveryEdgeWithItsChild) {
  Node node;
  node.CreateEdges(MovesOf(kStartposFen));
  // The choice covers the first edge, two neighbours, a gap, and the last of the 20 opening moves,
  // where the walk along the sibling list could slip out of step with the edges.
  const std::vector<int> spawned = {0, 3, 4, 19};
  for (int i : spawned) node.SpawnChild(i);
  int index = 0;
  for (const ChildRef& child : node.Children()) {
    EXPECT_EQ(child.edge, &node.edge(index));
    const bool expect_node =
        std::find(spawned.begin(), spawned.end(), index) != spawned.end();
    EXPECT_EQ(child.node != nullptr, expect_node) << index;
    if (child.node) {
      EXPECT_EQ(child.node->edge_index(), index);
    }
    ++index;
  }
  EXPECT_EQ(index, 20);
  // A node without edges has no children to iterate.
  Node empty;
  EXPECT_EQ(empty.Children().begin(), empty.Children().end());
}

TEST(NodeTest, ChildRefReadsUnspawnedChildrenAsFresh) {
  Node node;
  node.CreateEdges(MovesOf(kStartposFen));
  node.edge(2).SetPrior(0.5f);
  auto it = node.Children().begin();
  ++it;
  ++it;
  // This is a copy of what the iterator yields. Spawn updates the copy's own node pointer, so the
  // later reads through ref see the new child without another iteration.
  ChildRef ref = *it;
  EXPECT_FALSE(ref.empty());
  EXPECT_EQ(ref.node, nullptr);
  EXPECT_EQ(ref.Visits(), 0u);
  EXPECT_EQ(ref.StartedVisits(), 0u);
  EXPECT_EQ(ref.QOr(-0.3f), -0.3f);
  EXPECT_EQ(ref.Prior(), 0.5f);
  EXPECT_EQ(ref.MoveAs(false), node.edge(2).move);
  Node* child = ref.Spawn(&node);
  EXPECT_EQ(child, node.ChildAt(2));
  child->AddVisitsInFlight(2);
  child->AddVisitResult(0.6f, 1);
  EXPECT_EQ(ref.Visits(), 1u);
  // Started visits are finished plus in flight: two were announced and one got its result, which
  // leaves 1 + 1 = 2.
  EXPECT_EQ(ref.StartedVisits(), 2u);
  EXPECT_EQ(ref.QOr(-0.3f), 0.6f);
  EXPECT_TRUE(ChildRef().empty());
}

TEST(NodeTest, AddVisitResultAveragesAndCountsPriorOnce) {
  Node parent;
  parent.CreateEdges(MovesOf(kStartposFen));
  parent.edge(1).SetPrior(0.25f);
  Node* child = parent.SpawnChild(1);
  child->AddVisitsInFlight(1);
  // The child serves here merely as a non-null pointer, so that the clearing below can be seen.
  child->SetCachedBest(child, 10);  // any update clears the cache
  child->AddVisitResult(0.5f, 1);
  EXPECT_EQ(child->q(), 0.5f);
  EXPECT_EQ(child->visits(), 1u);
  EXPECT_EQ(child->visits_in_flight(), 0u);
  EXPECT_EQ(child->cached_best_child(), nullptr);
  // The parent gains the child's prior with the child's first result only. The three further
  // visits below leave the sum at 0.25, since it measures which children were visited, not how
  // often.
  EXPECT_EQ(parent.visited_prior_sum(), 0.25f);

  child->AddVisitsInFlight(3);
  child->AddVisitResult(-0.5f, 3);  // (0.5 - 3 * 0.5) / 4
  EXPECT_FLOAT_EQ(child->q(), -0.25f);
  EXPECT_EQ(child->visits(), 4u);
  // One of a node's visits is its own evaluation, so 4 visits leave 3 for its children, whether or
  // not any have been spawned.
  EXPECT_EQ(child->ChildVisits(), 3u);
  EXPECT_EQ(child->visits_in_flight(), 0u);
  EXPECT_EQ(parent.visited_prior_sum(), 0.25f);
}

TEST(NodeTest, InFlightCountsAndCancel) {
  Node node;
  node.AddVisitsInFlight(5);
  EXPECT_TRUE(node.IsBeingEvaluated());
  EXPECT_EQ(node.StartedVisits(), 5u);
  node.SetCachedBest(&node, 7);
  // Cancelling lowers only the in-flight count and records no result: 5 - 4 leaves 1, which the
  // following result consumes. It also has to drop the cached best child, since that choice
  // depended on the old counts.
  node.CancelInFlight(4);
  EXPECT_EQ(node.visits_in_flight(), 1u);
  EXPECT_EQ(node.cached_best_child(), nullptr);
  node.AddVisitResult(1.0f, 1);
  EXPECT_FALSE(node.IsBeingEvaluated());
  EXPECT_EQ(node.StartedVisits(), 1u);
}

TEST(NodeTest, SetTerminalFixesValue) {
  Node node;
  // No visit is announced or recorded first: the terminal value becomes q at once.
  node.SetTerminal(-1.0f);
  EXPECT_TRUE(node.terminal());
  EXPECT_EQ(node.q(), -1.0f);
  EXPECT_FALSE(node.HasEdges());
}

// Covers a kept child at each place in the sibling list, and the two inputs that keep nothing:
// null, and a node that is no child of this one. Each child has a child of its own, so whole
// subtrees get released.
TEST(NodeTest, KeepOnlyChild) {
  struct Case {
    const char* name;
    int keep;  // edge index to keep, -1 none, -2 a foreign node
    std::vector<int> remaining;
  };
  const Case cases[] = {
      {"first", 1, {1}}, {"middle", 6, {6}},  {"last", 9, {9}},
      {"none", -1, {}},  {"foreign", -2, {}},
  };
  for (const Case& c : cases) {
    Node node;
    node.CreateEdges(MovesOf(kStartposFen));
    for (int i : {1, 6, 9}) node.SpawnChild(i)->SpawnChild(0);
    Node foreign;
    Node* keep = c.keep == -2   ? &foreign
                 : c.keep == -1 ? nullptr
                                : node.ChildAt(c.keep);
    // Remembered to show that the kept child's subtree stays the same objects and is not rebuilt.
    Node* grandchild = keep && keep != &foreign ? keep->first_child() : nullptr;
    node.KeepOnlyChild(keep);
    std::vector<int> remaining;
    for (Node* ch = node.first_child(); ch; ch = ch->next_sibling()) {
      remaining.push_back(ch->edge_index());
    }
    EXPECT_EQ(remaining, c.remaining) << c.name;
    if (grandchild) {
      EXPECT_EQ(node.first_child()->first_child(), grandchild) << c.name;
    }
  }
}

TEST(NodeTest, CreateSingleChildReplacesEdges) {
  Node node;
  node.CreateEdges(MovesOf(kStartposFen));
  // This child belongs to the old edge list, so it has to go with it; its index 3 would point past
  // the single new edge.
  node.SpawnChild(3);
  const Move move(MakeSquare(1, 3), MakeSquare(3, 3));  // d2d4
  Node* child = node.CreateSingleChild(move);
  EXPECT_EQ(node.edge_count(), 1);
  EXPECT_EQ(node.edge(0).move, move);
  EXPECT_EQ(node.edge(0).prior, 0);
  EXPECT_EQ(node.first_child(), child);
  EXPECT_EQ(child->next_sibling(), nullptr);
  EXPECT_EQ(child->edge_index(), 0);
  EXPECT_EQ(child->parent(), &node);
}

TEST(NodeTest, DeepChainIsFreedWithoutRecursion) {
  // A recursive free of this chain would need far more stack than a thread
  // has.
  const int depth = Sanitized() ? 200000 : 1000000;
  auto root = std::make_unique<Node>();
  Node* node = root.get();
  // Nodes in the chain get no edge lists; spawning needs only an index, which keeps a long chain
  // cheap. The test passes if the reset below returns.
  for (int i = 0; i < depth; ++i) node = node->SpawnChild(0);
  root.reset();
  SUCCEED();
}

// -------------------------------------------------------------- NodeTree

constexpr const char* kCastlingFen =
    "r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 1";

// Moves are written as they appear on the board, black's included. The tree turns them into the
// mover's view itself, so callers must not flip them first.
Move M(const std::string& text) { return ParseMove(text, false); }

std::vector<Move> Moves(const std::vector<std::string>& texts) {
  std::vector<Move> result;
  for (const auto& t : texts) result.push_back(M(t));
  return result;
}

// Expands the tree's head with its legal moves and records one visit, as a
// search would.
void ExpandHead(NodeTree* tree) {
  Node* head = tree->current_head();
  head->CreateEdges(tree->history().Last().board.ListLegalMoves());
  head->AddVisitsInFlight(1);
  head->AddVisitResult(0.1f, 1);
}

TEST(NodeTreeTest, FreshTreeStartsAtTheFen) {
  NodeTree tree;
  // The return value says whether the new move list reached the old head again. A fresh tree has
  // no old head, so it is false.
  EXPECT_FALSE(tree.SetPosition(kStartposFen, {}));
  ASSERT_NE(tree.current_head(), nullptr);
  EXPECT_EQ(tree.current_head(), tree.game_begin());
  EXPECT_EQ(tree.history().Size(), 1);
  EXPECT_EQ(tree.GetPlyCount(), 0);
  EXPECT_FALSE(tree.IsBlackToMove());
}

TEST(NodeTreeTest, PlyCountFollowsTheMoveNumber) {
  struct Case {
    const char* fen;
    int ply;
    bool black;
    int rule50;
  };
  // The ply is 2 * (move number - 1), plus 1 if black is to move: move 30 gives 58 for white and
  // 59 for black. The fifty-move counter comes straight from the FEN and does not affect it.
  const Case cases[] = {
      {"8/8/8/8/8/8/8/K6k w - - 3 1", 0, false, 3},
      {"8/8/8/8/8/8/8/K6k b - - 3 1", 1, true, 3},
      {"8/8/8/8/8/8/8/K6k w - - 0 30", 58, false, 0},
      {"8/8/8/8/8/8/8/K6k b - - 17 30", 59, true, 17},
      // Move number 0, as some tools write it, counts as the first move.
      {"8/8/8/8/8/8/8/K6k w - - 0 0", 0, false, 0},
      {"8/8/8/8/8/8/8/K6k b - - 0 0", 1, true, 0},
  };
  for (const Case& c : cases) {
    NodeTree tree;
    tree.SetPosition(c.fen, {});
    EXPECT_EQ(tree.GetPlyCount(), c.ply) << c.fen;
    EXPECT_EQ(tree.IsBlackToMove(), c.black) << c.fen;
    EXPECT_EQ(tree.history().Last().rule50_ply, c.rule50) << c.fen;
  }
}

TEST(NodeTreeTest, ExtendedMoveListKeepsTheOldHeadSubtree) {
  NodeTree tree;
  tree.SetPosition(kStartposFen, Moves({"e2e4"}));
  ExpandHead(&tree);
  Node* const old_head = tree.current_head();
  // Search-like statistics under the old head: e7e5 then g1f3.
  const MoveList replies = tree.history().Last().board.ListLegalMoves();
  int e7e5 = -1;
  for (size_t i = 0; i < replies.size(); ++i) {
    // After e2e4 the listed moves are in black's own orientation, so each is flipped back before
    // it is compared with board notation.
    if (Text(Flip(replies[i])) == "e7e5") e7e5 = static_cast<int>(i);
  }
  ASSERT_GE(e7e5, 0);
  Node* reply = old_head->SpawnChild(e7e5);
  reply->CreateEdges(
      Board::FromFen(
          "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq e6 0 2")
          .ListLegalMoves());
  reply->AddVisitsInFlight(1);
  reply->AddVisitResult(0.3f, 1);
  Node* deeper = reply->SpawnChild(0);
  old_head->SpawnChild(0);  // a sibling that must be released

  // The new list passes through the old head and on to g1h3, which has no node yet. Nodes on the
  // path keep their statistics, siblings off the path are released, and the last move gets a new
  // head.
  EXPECT_TRUE(tree.SetPosition(kStartposFen, Moves({"e2e4", "e7e5", "g1h3"})));
  EXPECT_EQ(tree.current_head()->parent(), reply);
  EXPECT_EQ(reply->visits(), 1u);
  EXPECT_EQ(reply->q(), 0.3f);
  EXPECT_EQ(reply->parent(), old_head);
  EXPECT_EQ(old_head->visits(), 1u);
  EXPECT_EQ(old_head->SpawnedChildCount(), 1);
  // The history holds the starting position plus one entry per move: 1 + 3.
  EXPECT_EQ(tree.history().Size(), 4);
  EXPECT_EQ(tree.GetPlyCount(), 3);
  EXPECT_TRUE(tree.IsBlackToMove());
  EXPECT_EQ(Text(reply->edge(tree.current_head()->edge_index()).move), "g1h3");
  EXPECT_NE(tree.current_head(), deeper);
}

TEST(NodeTreeTest, SameMovesAgainKeepsTheHead) {
  NodeTree tree;
  tree.SetPosition(kStartposFen, Moves({"d2d4", "d7d5"}));
  ExpandHead(&tree);
  Node* const head = tree.current_head();
  // An unchanged list also counts as reaching the old head, so its edges and visits are kept for
  // the next search.
  EXPECT_TRUE(tree.SetPosition(kStartposFen, Moves({"d2d4", "d7d5"})));
  EXPECT_EQ(tree.current_head(), head);
  EXPECT_TRUE(head->HasEdges());
  EXPECT_EQ(head->visits(), 1u);
}

TEST(NodeTreeTest, TakeBackClearsTheNewHead) {
  NodeTree tree;
  tree.SetPosition(kStartposFen, Moves({"e2e4"}));
  ExpandHead(&tree);
  tree.SetPosition(kStartposFen, Moves({"e2e4", "c7c5"}));
  ExpandHead(&tree);
  // The shorter list stops above the old head. The node after e2e4 had been searched, yet it is
  // replaced by a blank one, and the result is false because the old head was not reached.
  EXPECT_FALSE(tree.SetPosition(kStartposFen, Moves({"e2e4"})));
  Node* head = tree.current_head();
  EXPECT_FALSE(head->HasEdges());
  EXPECT_EQ(head->visits(), 0u);
  EXPECT_EQ(head->first_child(), nullptr);
  EXPECT_EQ(head->parent(), tree.game_begin());
  EXPECT_EQ(tree.game_begin()->first_child(), head);
  EXPECT_EQ(tree.history().Size(), 2);
}

TEST(NodeTreeTest, DifferentGameClearsTheHeadButKeepsTheCommonStart) {
  NodeTree tree;
  tree.SetPosition(kStartposFen, Moves({"e2e4", "e7e5"}));
  ExpandHead(&tree);
  EXPECT_FALSE(tree.SetPosition(kStartposFen, Moves({"d2d4"})));
  EXPECT_FALSE(tree.current_head()->HasEdges());
  // The root stays, but its e2e4 branch is released, so d2d4 is its only child.
  EXPECT_EQ(tree.game_begin()->SpawnedChildCount(), 1);
}

TEST(NodeTreeTest, DifferentFenReleasesTheWholeTree) {
  NodeTree tree;
  tree.SetPosition(kStartposFen, Moves({"e2e4"}));
  ExpandHead(&tree);
  tree.game_begin()->AddVisitsInFlight(1);
  tree.game_begin()->AddVisitResult(0.2f, 1);
  const std::string other = "8/8/8/8/8/8/8/K6k w - - 0 1";
  // Another starting position shares nothing with the old tree, so even the root's visit is gone.
  EXPECT_FALSE(tree.SetPosition(other, {}));
  EXPECT_EQ(tree.current_head(), tree.game_begin());
  EXPECT_EQ(tree.game_begin()->visits(), 0u);
  EXPECT_FALSE(tree.game_begin()->HasEdges());
  EXPECT_EQ(tree.history().GetPositionAt(0).board, Board::FromFen(other));
}

TEST(NodeTreeTest, BadFenThrowsAndKeepsTheTree) {
  NodeTree tree;
  tree.SetPosition(kStartposFen, Moves({"e2e4"}));
  ExpandHead(&tree);
  Node* const head = tree.current_head();
  // The FEN has to be parsed before anything is released: when that throws, the head, its edges
  // and the history are all as they were.
  EXPECT_THROW(tree.SetPosition("not a fen", {}), Exception);
  EXPECT_EQ(tree.current_head(), head);
  EXPECT_TRUE(head->HasEdges());
  EXPECT_EQ(tree.history().Size(), 2);
}

TEST(NodeTreeTest, PlayMoveOnUnexpandedHeadCreatesSingleEdge) {
  NodeTree tree;
  tree.SetPosition(kStartposFen, {});
  // A head without edges gets an edge list of just the played move. This lets a game be replayed
  // without generating moves for every position.
  tree.PlayMove(M("g1f3"));
  Node* begin = tree.game_begin();
  EXPECT_EQ(begin->edge_count(), 1);
  EXPECT_EQ(Text(begin->edge(0).move), "g1f3");
  EXPECT_EQ(tree.current_head(), begin->first_child());
  // Black's move is stored in black's own orientation.
  tree.PlayMove(M("g8f6"));
  EXPECT_EQ(Text(begin->first_child()->edge(0).move), "g1f3");
  EXPECT_EQ(tree.history().Size(), 3);
}

TEST(NodeTreeTest, CastlingMatchesWithOrWithoutTheFlag) {
  for (bool flagged : {false, true}) {
    NodeTree tree;
    tree.SetPosition(kCastlingFen, {});
    ExpandHead(&tree);
    Node* begin = tree.game_begin();
    int castle = -1;
    for (int i = 0; i < begin->edge_count(); ++i) {
      // Both conditions are needed: the flag alone would also match castling to the other side.
      if (begin->edge(i).move.is_castling() &&
          Text(begin->edge(i).move) == "e1g1") {
        castle = i;
      }
    }
    ASSERT_GE(castle, 0);
    Move move = M("e1g1");
    // The second round plays the generated move with its flag instead of the parsed text. Both
    // must find the existing edge; a failed match would show as another edge index or a replaced
    // edge list.
    if (flagged) move = begin->edge(castle).move;
    tree.PlayMove(move);
    EXPECT_EQ(tree.current_head()->edge_index(), castle) << flagged;
    EXPECT_EQ(begin->edge_count(),
              Board::FromFen(kCastlingFen).ListLegalMoves().size())
        << flagged;
    // The king and rook moved: white's rook now on f1.
    EXPECT_TRUE(
        tree.history().Last().mirrored_board.rook_movers.get(MakeSquare(0, 5)))
        << flagged;
  }
}

TEST(NodeTreeTest, ClearHeadKeepsThePathStatistics) {
  NodeTree tree;
  tree.SetPosition(kStartposFen, {});
  ExpandHead(&tree);
  tree.PlayMove(M("e2e4"));
  ExpandHead(&tree);
  tree.current_head()->SpawnChild(2);
  // Makes the parent remember the node that ClearHead is about to replace, for the last check
  // below.
  tree.game_begin()->SetCachedBest(tree.current_head(), 100);
  tree.ClearHead();
  Node* head = tree.current_head();
  EXPECT_EQ(head->visits(), 0u);
  EXPECT_FALSE(head->HasEdges());
  EXPECT_EQ(head->first_child(), nullptr);
  EXPECT_EQ(head->parent(), tree.game_begin());
  EXPECT_EQ(tree.game_begin()->first_child(), head);
  EXPECT_EQ(tree.game_begin()->visits(), 1u);
  // The parent's cache must not keep pointing at the replaced node.
  EXPECT_EQ(tree.game_begin()->cached_best_child(), nullptr);
}

TEST(NodeTreeTest, TerminalHeadIsCleared) {
  NodeTree tree;
  tree.SetPosition(kStartposFen, Moves({"f2f3"}));
  tree.current_head()->SetTerminal(1.0f);
  // True here means only that the list reached the old head, not that its contents survived: a
  // head marked terminal is replaced by a blank node.
  EXPECT_TRUE(tree.SetPosition(kStartposFen, Moves({"f2f3"})));
  EXPECT_FALSE(tree.current_head()->terminal());
}

TEST(NodeTreeTest, ReleaseAllEmptiesTheTree) {
  NodeTree tree;
  tree.SetPosition(kStartposFen, Moves({"e2e4"}));
  tree.ReleaseAll();
  EXPECT_EQ(tree.current_head(), nullptr);
  EXPECT_EQ(tree.game_begin(), nullptr);
  // With no head there is nothing to play from, so PlayMove throws until SetPosition has built a
  // tree again.
  EXPECT_THROW(tree.PlayMove(M("e7e5")), Exception);
  EXPECT_FALSE(tree.SetPosition(kStartposFen, {}));
  EXPECT_NE(tree.current_head(), nullptr);
}

// ------------------------------------------------------------ Reclaimer

// Builds a tree of about `count` nodes with `width` children per node.
std::unique_ptr<Node> BuildTree(int count, int width) {
  auto root = std::make_unique<Node>();
  std::vector<Node*> frontier = {root.get()};
  int made = 1;
  for (size_t next = 0; made < count; ++next) {
    Node* node = frontier[next];
    for (int i = 0; i < width && made < count; ++i, ++made) {
      frontier.push_back(node->SpawnChild(i));
    }
  }
  return root;
}

TEST(NodeReclaimerConcurrentTest, FreesSubtreesFromManyThreads) {
  const int kThreads = 8;
  const int kTreesPerThread = Sanitized() ? 20 : 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kTreesPerThread; ++i) {
        NodeReclaimer::Get().Enqueue(BuildTree(200, 4));
        NodeReclaimer::Get().Enqueue(nullptr);  // ignored
      }
    });
  }
  for (auto& t : threads) t.join();
  // Waiting makes sense only after the joins, when no thread can enqueue another tree; then an
  // idle reclaimer means that everything has been freed.
  NodeReclaimer::Get().WaitForIdle();
  EXPECT_EQ(NodeReclaimer::Get().PendingCount(), 0u);
}

TEST(NodeReclaimerConcurrentTest, DestroyingALargeTreeHandsItOver) {
  const int count = Sanitized() ? 100000 : 1000000;
  {
    NodeTree tree;
    tree.SetPosition(kStartposFen, {});
    ExpandHead(&tree);
    Node* head = tree.current_head();
    for (int i = 0; i < head->edge_count(); ++i) {
      Node* child = head->SpawnChild(i);
      child->SpawnChild(0)->CreateEdges(MovesOf(kStartposFen));
    }
    // Attach a large subtree below the first child.
    Node* below = head->first_child()->first_child();
    below->CreateSingleChild(M("a2a3"))->CreateEdges(MovesOf(kStartposFen));
    Node* big = below->first_child();
    std::vector<Node*> frontier = {big};
    // Each step adds 20 nodes, so a count of 100000 ends at 1 + 5000 * 20 = 100001. The frontier
    // holds plain pointers; the tree owns the nodes.
    for (size_t next = 0; frontier.size() < static_cast<size_t>(count);
         ++next) {
      for (int i = 0; i < 20; ++i) {
        frontier.push_back(frontier[next]->SpawnChild(i));
      }
    }
  }  // the tree's destructor only queues it
  NodeReclaimer::Get().WaitForIdle();
  EXPECT_EQ(NodeReclaimer::Get().PendingCount(), 0u);
}

TEST(NodePoolConcurrentTest, NodesMoveBetweenThreadsAndExitedThreadsGiveBack) {
  // Earlier tests in this process may have left memory in the pool, so the final check compares
  // with this reading rather than with zero.
  const NodePoolUsage before = GetNodePoolUsage();
  const int kMakers = 8;
  const int kFreers = 4;
  const int kPerThread = Sanitized() ? 2000 : 5000;
  std::mutex mutex;
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::thread> threads;
  for (int t = 0; t < kMakers; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::unique_ptr<Node>> mine;
      for (int i = 0; i < kPerThread; ++i) {
        mine.push_back(std::make_unique<Node>());
        // Stamps every node with its own number, from 1 up to makers times nodes per thread. Two
        // live nodes sharing a slot would overwrite each other, and the sorted stamps below would
        // show a duplicate and a gap.
        mine.back()->AddVisitsInFlight(t * kPerThread + i + 1);
      }
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& node : mine) nodes.push_back(std::move(node));
    });
  }
  for (auto& t : threads) t.join();
  // The joined threads must leave the vector, because the second join loop would otherwise join
  // them again, which throws.
  threads.clear();

  // Every live node has its own slot and kept its contents.
  std::vector<uint32_t> stamps;
  std::set<const Node*> addresses;
  for (const auto& node : nodes) {
    addresses.insert(node.get());
    stamps.push_back(node->visits_in_flight());
  }
  EXPECT_EQ(addresses.size(), nodes.size());
  std::sort(stamps.begin(), stamps.end());
  for (size_t i = 0; i < stamps.size(); ++i) ASSERT_EQ(stamps[i], i + 1);

  // Freed on other threads than the ones that made them.
  for (int t = 0; t < kFreers; ++t) {
    threads.emplace_back([&, t] {
      // Freer t takes the indices t, t + 4, t + 8 and so on, so no element is touched by two
      // threads. The vector itself does not change size, so no lock is needed.
      for (size_t i = t; i < nodes.size(); i += kFreers) nodes[i].reset();
    });
  }
  for (auto& t : threads) t.join();

  const NodePoolUsage after = GetNodePoolUsage();
  // The skip stands this late so that the checks on addresses and contents also run when the pool
  // is off.
  if (after.reserved_bytes == 0) GTEST_SKIP() << "node pool disabled";
  // All of those threads have exited and handed their cached slots back.
  const auto in_use = [](const NodePoolUsage& u) {
    // The signed type lets the difference go below zero when less is in use now than before,
    // instead of wrapping to a huge number.
    return static_cast<long long>(u.reserved_bytes - u.shared_free_bytes);
  };
  EXPECT_LE(in_use(after) - in_use(before), 512 * 64);
}

}  // namespace
}  // namespace torvex
