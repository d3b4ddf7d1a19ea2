/*
 * Tests what a search reports: converted scores, move temperature, move statistics, the chosen
 * move and the info records. The pure conversions run from tables of cases. The choice and
 * statistics tests use a hand-built tree: a worker expands the root, the priors are levelled and
 * chosen edges get visits, so expected orders and probabilities can be worked out on paper. The
 * remaining tests run whole searches or drive a worker one iteration at a time, then compare the
 * recorded info with the tree.
 */
#include "mcts/reporting.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include "mcts/search.h"
#include "mcts/worker.h"
#include "search_test_helpers.h"

namespace torvex {
namespace {

using search_testing::SearchSetup;
using search_testing::VisitsLimit;

struct ScoreCase {
  float q;
  const char* type;
  std::optional<int32_t> expected;
};

class ScoreForQTest : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(ScoreForQTest, ConvertsToTheChosenUnit) {
  const ScoreCase& c = GetParam();
  EXPECT_EQ(ScoreForQ(c.q, c.type), c.expected);
}

// Q is scaled by 10000, and win_percentage maps -1..1 onto 0..10000: 0.19999 gives 1.19999 * 5000
// = 5999.95, cut to 5999. An unknown unit name gives nullopt.
INSTANTIATE_TEST_SUITE_P(
    Units, ScoreForQTest,
    ::testing::Values(ScoreCase{0.0f, "centipawn", 0},
                      ScoreCase{0.5f, "centipawn", 284},
                      ScoreCase{-0.5f, "centipawn", -284},
                      ScoreCase{0.0f, "Q", 0}, ScoreCase{-1.0f, "Q", -10000},
                      ScoreCase{0.25f, "Q", 2500},
                      ScoreCase{0.0f, "win_percentage", 5000},
                      ScoreCase{-1.0f, "win_percentage", 0},
                      ScoreCase{1.0f, "win_percentage", 10000},
                      ScoreCase{0.5f, "points", std::nullopt},
                      // Truncation toward zero, never rounding: each of
                      // these has a fraction of at least one half.
                      ScoreCase{0.2f, "centipawn", 92},     // 92.99
                      ScoreCase{0.3f, "centipawn", 145},    // 145.62
                      ScoreCase{0.6f, "centipawn", 388},    // 388.84
                      ScoreCase{0.7f, "centipawn", 548},    // 548.75
                      ScoreCase{0.95f, "centipawn", 2893},  // 2893.90
                      ScoreCase{-0.3f, "centipawn", -145},  // -145.62
                      ScoreCase{-0.7f, "centipawn", -548},  // -548.75
                      ScoreCase{0.12345f, "Q", 1234},       // 1234.5
                      ScoreCase{-0.12345f, "Q", -1234},
                      ScoreCase{0.00011f, "win_percentage", 5000},  // 5000.55
                      ScoreCase{0.19999f, "win_percentage", 5999}));

// The ply counts half-moves from 0, so the move number is ply / 2 + 1 in whole numbers: plies 10
// and 11 are both move 6. A decay or cutoff of 0 switches that part off.
struct TemperatureCase {
  float temperature;
  int32_t decay_moves;
  int32_t cutoff_move;
  float endgame;
  int32_t ply;
  float expected;
};

class MoveTemperatureTest : public ::testing::TestWithParam<TemperatureCase> {};

TEST_P(MoveTemperatureTest, FollowsDecayAndCutoff) {
  const TemperatureCase& c = GetParam();
  EXPECT_FLOAT_EQ(MoveTemperature(c.temperature, c.decay_moves, c.cutoff_move,
                                  c.endgame, c.ply),
                  c.expected);
}

// Decay is linear in the moves already completed: at ply 11 five are done, so 1.0 * (10 - 5) / 10
// = 0.5, and after ten nothing is left. The cutoff takes precedence, so from move 30 the endgame
// value applies even where decay would give 0.
INSTANTIATE_TEST_SUITE_P(
    Schedules, MoveTemperatureTest,
    ::testing::Values(
        TemperatureCase{1.0f, 0, 0, 0.0f, 40, 1.0f},    // No decay, no cutoff.
        TemperatureCase{1.0f, 10, 0, 0.0f, 0, 1.0f},    // Move 1.
        TemperatureCase{1.0f, 10, 0, 0.0f, 11, 0.5f},   // Move 6 (black).
        TemperatureCase{1.0f, 10, 0, 0.0f, 19, 0.1f},   // Move 10.
        TemperatureCase{1.0f, 10, 0, 0.0f, 20, 0.0f},   // Move 11.
        TemperatureCase{1.0f, 0, 30, 0.3f, 56, 1.0f},   // Move 29.
        TemperatureCase{1.0f, 0, 30, 0.3f, 58, 0.3f},   // Move 30: endgame.
        TemperatureCase{1.0f, 10, 30, 0.3f, 70, 0.3f},  // Endgame, no decay.
        TemperatureCase{0.0f, 10, 0, 0.0f, 0, 0.0f}));

// Numbers are padded so that the lines of different moves align. Q+U is the sum of the two columns
// before it, here 0.12345 + 0.5.
TEST(FormatMoveStatsLineTest, WritesTheFixedColumns) {
  MoveStatsRow row;
  row.move = ParseMove("e2e4", false);
  row.network_index = 322;
  row.visits = 123;
  row.prior = 0.1234f;
  row.q = 0.12345f;
  row.u = 0.5f;
  row.v = 0.1234f;
  EXPECT_EQ(FormatMoveStatsLine(row),
            "e2e4  (322 ) N:     123 (+ 0) (P: 12.34%) (Q:  0.12345) "
            "(U: 0.50000) (Q+U:  0.62345) (V:  0.1234) ");

  // This row sets no v, so a placeholder of the same width fills that column, and the terminal
  // flag adds the (T) mark.
  MoveStatsRow terminal;
  terminal.move = ParseMove("a7a8q", false);
  terminal.network_index = 1792;
  terminal.visits_in_flight = 3;
  terminal.prior = 0.05f;
  terminal.q = -1.0f;
  terminal.u = 1.25f;
  terminal.terminal = true;
  EXPECT_EQ(FormatMoveStatsLine(terminal),
            "a7a8q (1792) N:       0 (+ 3) (P:  5.00%) (Q: -1.00000) "
            "(U: 1.25000) (Q+U:  0.25000) (V:  -.----) (T) ");
}

// A search over a hand-made tree: the start position with its 20 edges.
class HandTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { Rebuild(); }

  // Tests call this again after SetOption, so that the new search is made with the changed
  // options, and before giving visits or priors. The old worker goes first, since it was built on
  // a raw pointer to the old search.
  void Rebuild() {
    worker_.reset();
    search_.reset();
    search_ = setup_.MakeSearch(VisitsLimit(1000));
    worker_ = std::make_unique<PlayoutWorker>(search_.get());
    worker_->BeginIteration();
    worker_->ExpandLeaf(root());
    // Equal priors replace the network's, so that a test can make one edge stand out by raising
    // its prior alone.
    for (int i = 0; i < root()->edge_count(); ++i) {
      root()->edge(i).SetPrior(0.01f);
    }
  }
  Node* root() { return setup_.root(); }
  // Gives edge i's child n completed visits of value q.
  Node* GiveVisits(int i, uint32_t n, float q) {
    Node* child = root()->SpawnChild(i);
    // The visits must be in flight first: adding the result turns them into completed ones and
    // leaves none pending.
    child->AddVisitsInFlight(n);
    child->AddVisitResult(q, n);
    return child;
  }
  // How often each edge index is drawn.
  std::map<int, int> Draw(float temperature, int draws) {
    std::map<int, int> counts;
    for (int k = 0; k < draws; ++k) {
      const ChildRef child =
          search_->SampleChildByTemperature(root(), temperature);
      // An unvisited child may have an edge but no node, so its index then comes from its place in
      // the edge array.
      counts[child.node ? child.node->edge_index()
                        : static_cast<int>(child.edge - root()->edges())]++;
    }
    return counts;
  }

  // The order of declaration matters: members are destroyed in reverse, so the worker goes before
  // the search it points to, and the search before the setup that made it.
  SearchSetup setup_;
  std::unique_ptr<Search> search_;
  std::unique_ptr<PlayoutWorker> worker_;
};

TEST_F(HandTreeTest, TemperatureOneDrawsProportionallyToVisits) {
  GiveVisits(0, 10, 0.0f);
  GiveVisits(1, 20, 0.0f);
  const auto counts = Draw(1.0f, 30000);
  EXPECT_EQ(counts.size(), 2u);
  // Expected 20000 of 30000; the standard deviation is about 82.
  EXPECT_NEAR(counts.at(1), 20000, 600);
}

// An unvisited move would count 0 - 0.5, below zero, and must be left out of the draw. Visits of 1
// and 3 become 0.5 and 2.5, so edge 0 gets one sixth of the draws.
TEST_F(HandTreeTest, NegativeVisitOffsetDropsUnvisitedChildren) {
  setup_.SetOption("TempVisitOffset", "-0.5");
  Rebuild();
  GiveVisits(0, 1, 0.0f);
  GiveVisits(1, 3, 0.0f);
  const auto counts = Draw(1.0f, 30000);
  EXPECT_EQ(counts.size(), 2u);
  // Weights 0.5 and 2.5.
  EXPECT_NEAR(counts.at(0), 5000, 400);
}

// All weights are 0, so the choice falls to the prior; with no chance involved, 100 draws give the
// same edge.
TEST_F(HandTreeTest, WithoutVisitsTheHighestPriorIsChosen) {
  root()->edge(5).SetPrior(0.3f);
  const auto counts = Draw(1.0f, 100);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts.begin()->first, 5);
}

TEST_F(HandTreeTest, ValueCutoffExcludesWeakMoves) {
  // The cutoff is in percentage points. Q spans -1 to 1, two units for 100 points, so a gap of 0.5
  // is 25 points. Edge 1 is out although it has twice the visits.
  setup_.SetOption("TempValueCutoff", "10");
  Rebuild();
  GiveVisits(0, 10, 0.5f);
  GiveVisits(1, 20, 0.0f);  // 25 points below the best: out.
  const auto counts = Draw(1.0f, 2000);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts.begin()->first, 0);
}

// How often SampleChildByTemperature picks each root move, by table: the
// weight of a child is ((visits + offset) / max)^(1/T) among the children
// that pass the value cutoff; when all of those weigh 0, the most visited
// of them (then the highest prior) is played.
struct SampleCase {
  const char* name;
  float temperature;
  const char* visit_offset;
  const char* value_cutoff;
  std::vector<std::tuple<int, uint32_t, float>> visits;  // edge, N, Q
  int high_prior_edge;                                   // -1: all priors equal
  std::map<int, double> expected;                        // edge -> probability
};

// GoogleTest finds this function by argument type and shows a failing case by its name instead of
// as raw bytes.
void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.name; }

// The parameter comes from WithParamInterface because the fixture already inherits from
// testing::Test through HandTreeTest; TestWithParam would add a second copy of that base.
class TemperatureSampleTest : public HandTreeTest,
                              public ::testing::WithParamInterface<SampleCase> {
};

TEST_P(TemperatureSampleTest, DrawsWithTheTabledProbabilities) {
  const SampleCase& c = GetParam();
  setup_.SetOption("TempVisitOffset", c.visit_offset);
  setup_.SetOption("TempValueCutoff", c.value_cutoff);
  Rebuild();
  for (const auto& [edge, n, q] : c.visits) GiveVisits(edge, n, q);
  // This must follow Rebuild, which sets all priors back to 0.01.
  if (c.high_prior_edge >= 0) root()->edge(c.high_prior_edge).SetPrior(0.3f);
  constexpr int kDraws = 20000;
  const auto counts = Draw(c.temperature, kDraws);
  // This loop rejects edges outside the table, since a rare stray one would slip through the
  // tolerance of the next loop. That one counts a tabled edge that was never drawn as a share of
  // 0.
  for (const auto& [edge, count] : counts) {
    EXPECT_TRUE(c.expected.count(edge)) << "drew edge " << edge;
  }
  for (const auto& [edge, probability] : c.expected) {
    const auto found = counts.find(edge);
    const double share = found == counts.end()
                             ? 0.0
                             : static_cast<double>(found->second) / kDraws;
    // Binomial standard deviation at most 0.0036: five of them.
    EXPECT_NEAR(share, probability, 0.018) << "edge " << edge;
  }
}

// Each probability is a weight over the sum of the weights: 0.25 / 1.25 = 0.2, 0.7071 / 1.7071 =
// 0.41421 and 0.4472 / 1.4472 = 0.30902. A temperature below 1 widens the gap between 10 and 20
// visits, one above 1 narrows it.
INSTANTIATE_TEST_SUITE_P(
    Table, TemperatureSampleTest,
    ::testing::Values(
        // Weights 0.5^2 = 0.25 and 1.
        SampleCase{"ColdSharpens",
                   0.5f,
                   "0",
                   "100",
                   {{0, 10, 0.0f}, {1, 20, 0.0f}},
                   -1,
                   {{0, 0.2}, {1, 0.8}}},
        // Weights 0.5^0.5 = 0.7071 and 1.
        SampleCase{"HotFlattens",
                   2.0f,
                   "0",
                   "100",
                   {{0, 10, 0.0f}, {1, 20, 0.0f}},
                   -1,
                   {{0, 0.41421}, {1, 0.58579}}},
        // Visits 1 and 3 count 0.5 and 2.5: weights 0.2^0.5 = 0.4472 and 1.
        SampleCase{"HotWithNegativeOffset",
                   2.0f,
                   "-0.5",
                   "100",
                   {{0, 1, 0.0f}, {1, 3, 0.0f}},
                   -1,
                   {{0, 0.30902}, {1, 0.69098}}},
        // Only the visited edge 0 has weight, but it lies more than 20
        // points below the unvisited moves' first-play value and is cut:
        // the remaining candidates all weigh 0, and the one with the
        // highest prior among them is played, never edge 0.
        SampleCase{"AllCandidatesWeighZero",
                   1.0f,
                   "0",
                   "10",
                   {{0, 3, -0.9f}},
                   7,
                   {{7, 1.0}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FinalChoiceCase {
  const char* temperature;
  const char* cutoff_move;
  bool sampled;  // Both visited moves are chosen sometimes.
};

class FinalMoveChoiceTest
    : public HandTreeTest,
      public ::testing::WithParamInterface<FinalChoiceCase> {};

TEST_P(FinalMoveChoiceTest, ChoosesMostVisitedOrSamples) {
  setup_.SetOption("Temperature", GetParam().temperature);
  setup_.SetOption("TempCutoffMove", GetParam().cutoff_move);
  Rebuild();
  GiveVisits(0, 10, 0.0f);
  GiveVisits(1, 20, 0.0f);
  std::set<std::string> chosen;
  // At temperature 5 the weights are 0.5^(1/5) = 0.87 and 1, so edge 0 is played in about 47% of
  // the calls, and 300 calls practically cannot miss either move.
  for (int k = 0; k < 300; ++k)
    chosen.insert(Text(search_->BestMovePair().first));
  if (GetParam().sampled) {
    EXPECT_EQ(chosen.size(), 2u);
  } else {
    EXPECT_EQ(chosen, std::set<std::string>{Text(root()->edge(1).move)});
  }
}

INSTANTIATE_TEST_SUITE_P(Choices, FinalMoveChoiceTest,
                         ::testing::Values(FinalChoiceCase{"0", "0", false},
                                           FinalChoiceCase{"5", "0", true},
                                           // Endgame temperature 0 from move 1.
                                           FinalChoiceCase{"5", "1", false}));

// Edges 2, 3 and 4 tie on visits; Q 0.3 puts 3 and 4 ahead of 2, and prior 0.05 against 0.01 puts
// 3 ahead of 4. Edge 7 leads the unvisited by its prior, and the rest tie on everything, so 19 and
// 18 come next.
TEST_F(HandTreeTest, TopChildrenOrderByVisitsQPriorThenLaterEdge) {
  root()->edge(7).SetPrior(0.2f);
  GiveVisits(2, 5, 0.1f);
  GiveVisits(3, 5, 0.3f);
  root()->edge(3).SetPrior(0.05f);
  GiveVisits(4, 5, 0.3f);
  const auto top = search_->TopChildren(root(), 6);
  ASSERT_EQ(top.size(), 6u);
  std::vector<int> order;
  for (const ChildRef& c : top) order.push_back(c.edge - root()->edges());
  EXPECT_EQ(order, (std::vector<int>{3, 4, 2, 7, 19, 18}));
  EXPECT_EQ(search_->MostVisitedChild(root()).edge, top[0].edge);
  // Asking for more children than there are edges returns all 20.
  EXPECT_EQ(search_->TopChildren(root(), 50).size(), 20u);
}

// Lines run from least to most visited, so the 12 visits end up at index 19 and the mate's 4 at
// 18. The mate's better value does not lift it past a move with more visits.
TEST_F(HandTreeTest, MoveStatsShowTerminalValuesAndSortBestLast) {
  Node* mate = root()->SpawnChild(6);
  mate->SetTerminal(1.0f);
  mate->AddVisitsInFlight(4);
  mate->AddVisitResult(1.0f, 4);
  GiveVisits(9, 12, -0.2f);
  const auto lines = search_->MoveStatsLines(root(), false);
  ASSERT_EQ(lines.size(), 20u);
  const std::string& terminal_line = lines[18];
  EXPECT_EQ(terminal_line.substr(0, 5), Text(root()->edge(6).move) + " ");
  EXPECT_NE(terminal_line.find("N:       4 (+ 0)"), std::string::npos);
  EXPECT_NE(terminal_line.find("(V:  1.0000) (T) "), std::string::npos);
  EXPECT_NE(lines[19].find("N:      12 "), std::string::npos);
  EXPECT_NE(lines[0].find("(V:  -.----) "), std::string::npos);
  EXPECT_EQ(lines[0].find("(T)"), std::string::npos);
}

// A child whose evaluation is pending belongs to the worker expanding it:
// what that worker has already written is not shown.
TEST_F(HandTreeTest, MoveStatsDoNotReadAChildBeingExpanded) {
  Node* pending = root()->SpawnChild(3);
  pending->AddVisitsInFlight(1);
  pending->SetTerminal(1.0f);  // Written by its worker, not yet backed up.
  const auto lines = search_->MoveStatsLines(root(), false);
  const std::string text = Text(root()->edge(3).move);
  int found = 0;
  for (const std::string& line : lines) {
    if (line.substr(0, text.size() + 1) != text + " ") continue;
    ++found;
    EXPECT_NE(line.find("N:       0 (+ 1)"), std::string::npos) << line;
    EXPECT_NE(line.find("(V:  -.----) "), std::string::npos) << line;
    EXPECT_EQ(line.find("(T)"), std::string::npos) << line;
  }
  // Without this count the test could pass by matching no line at all.
  EXPECT_EQ(found, 1);
}

struct InfoCase {
  const char* score_type;
  int multipv;
};

class InfoContentConcurrentTest : public ::testing::TestWithParam<InfoCase> {};

// One iteration driven by hand, so the tree is exactly what the info saw.
TEST_P(InfoContentConcurrentTest, RecordsDescribeTheTree) {
  const InfoCase& c = GetParam();
  SearchSetup setup;
  setup.SetOption("MinibatchSize", "32");
  setup.RunSearch(VisitsLimit(300));
  setup.SetOption("ScoreType", c.score_type);
  setup.SetOption("MultiPV", std::to_string(c.multipv));
  auto search = setup.MakeSearch(VisitsLimit(100000));
  // The first search left records too; those past this mark come from the single iteration below,
  // which must report one record per requested line.
  const size_t before = setup.recorder().AllRecords().size();
  PlayoutWorker worker(search.get());
  worker.RunIteration();
  const auto all = setup.recorder().AllRecords();
  ASSERT_EQ(all.size(), before + c.multipv);
  const std::vector<ThinkingInfo> records(all.begin() + before, all.end());
  const auto lines = search->TopChildren(setup.root(), c.multipv);
  ASSERT_EQ(records.size(), lines.size());
  for (size_t j = 0; j < records.size(); ++j) {
    const ThinkingInfo& info = records[j];
    // A single line is marked -1, several are numbered from 1.
    EXPECT_EQ(info.multipv, c.multipv > 1 ? static_cast<int>(j) + 1 : -1);
    EXPECT_EQ(info.nodes, static_cast<int64_t>(setup.root()->visits()));
    EXPECT_GE(info.depth, 1);
    EXPECT_GE(info.seldepth, info.depth);
    EXPECT_GE(info.time, 0);
    // The fill level is in thousandths: entries times 1000 over the capacity, in whole numbers.
    EXPECT_EQ(info.hashfull,
              setup.cache().Size() * 1000 / setup.cache().Capacity());
    EXPECT_EQ(info.tbhits, 0);
    EXPECT_EQ(info.score, ScoreForQ(lines[j].QOr(0.0f), c.score_type));
    // The principal variation follows the most visited children.
    std::vector<Move> pv{lines[j].edge->move};
    // The first move above is White's, so the replies start with Black and the flag flips at each
    // step.
    bool black = true;
    // Walks down while there is a node: a best child that has an edge but no node still adds its
    // move, and then the walk ends.
    for (Node* node = lines[j].node; node;) {
      const ChildRef next = search->MostVisitedChild(node);
      if (!next) break;
      pv.push_back(next.MoveAs(black));
      black = !black;
      node = next.node;
    }
    EXPECT_EQ(info.pv, pv);
    EXPECT_GT(info.pv.size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Scores, InfoContentConcurrentTest,
                         ::testing::Values(InfoCase{"centipawn", 1},
                                           InfoCase{"win_percentage", 1},
                                           InfoCase{"Q", 3}));

TEST(InfoConcurrentTest, MultiPvBeyondTheLegalMovesNumbersEachMove) {
  SearchSetup setup;
  setup.SetOption("MultiPV", "3");
  setup.SetOption("SmartPruningFactor", "0");
  // The rook checks along the first rank: Ka2 and Kb2 only.
  setup.SetPosition("k7/8/8/8/8/8/8/K6r w - - 0 1");
  setup.RunSearch(VisitsLimit(200));
  const auto batches = setup.recorder().infos();
  ASSERT_FALSE(batches.empty());
  // Three lines are asked for but two moves exist, so a batch holds two records, still numbered 1
  // and 2.
  for (const auto& batch : batches) {
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].multipv, 1);
    EXPECT_EQ(batch[1].multipv, 2);
  }
}

TEST(InfoConcurrentTest, UnvisitedMovesScoreZeroWithAOneMovePv) {
  SearchSetup setup;
  setup.SetOption("MultiPV", "20");
  // Batches of two without prefetch let the second iteration reach two children, which leaves the
  // other 18 unvisited.
  setup.SetOption("MinibatchSize", "2");
  setup.SetOption("MaxPrefetch", "0");
  auto search = setup.MakeSearch(VisitsLimit(1000));
  PlayoutWorker worker(search.get());
  worker.RunIteration();  // The root; no best child yet, so no info.
  EXPECT_TRUE(setup.recorder().AllRecords().empty());
  worker.RunIteration();  // Two children.
  const auto records = setup.recorder().AllRecords();
  ASSERT_EQ(records.size(), 20u);
  // Visited moves sort first, so from index 2 on there is no Q to convert and no reply to append.
  for (size_t j = 2; j < records.size(); ++j) {
    EXPECT_EQ(records[j].score, 0) << j;
    EXPECT_EQ(records[j].pv.size(), 1u) << j;
  }
}

class MoveStatsOutputConcurrentTest : public ::testing::TestWithParam<bool> {};

TEST_P(MoveStatsOutputConcurrentTest, VerboseStatsGoToInfoText) {
  const bool verbose = GetParam();
  SearchSetup setup;
  setup.SetOption("VerboseMoveStats", verbose ? "true" : "false");
  setup.RunSearch(VisitsLimit(200));
  int text_records = 0;
  for (const ThinkingInfo& info : setup.recorder().AllRecords()) {
    if (!info.text.empty()) {
      ++text_records;
      EXPECT_NE(info.text.find(" N: "), std::string::npos) << info.text;
    }
  }
  // The start position has 20 legal moves with one text record each, so the table must appear once
  // per search.
  EXPECT_EQ(text_records, verbose ? 20 : 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, MoveStatsOutputConcurrentTest,
                         ::testing::Bool());

}  // namespace
}  // namespace torvex
