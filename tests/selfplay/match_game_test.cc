// One self-play game: resignation, tree sharing and reuse, the played moves,
// the lowest evaluations, abort, and the training records of a game.
#include "selfplay/match_game.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chess/board.h"
#include "mcts/params.h"
#include "neural/encoder.h"
#include "neural/network_random.h"
#include "selfplay/tournament.h"
#include "selfplay/training_data.h"
#include "selfplay_test_helpers.h"
#include "utils/exception.h"

namespace torvex {
namespace {

using selfplay_testing::ColourValueNetwork;
using selfplay_testing::Fraction;
using selfplay_testing::ScratchDir;
using selfplay_testing::StoredMask;

// The options of the selfplay mode with small searches, a network and a
// cache, and a game built from them.
class GameSetup {
 public:
  GameSetup() : network_(std::make_unique<RandomNetwork>(0, 0)), cache_(20000) {
    Tournament::DeclareOptions(&parser_);
    Set("MinibatchSize", "1");
    limits_.visits = 8;
  }

  void Set(const std::string& name, const std::string& value) {
    parser_.SetFromUci(name, value);
  }
  void UseNetwork(std::unique_ptr<Network> network) {
    network_ = std::move(network);
  }
  PlayerLimits& limits() { return limits_; }

  PlayerSetup Player() {
    PlayerSetup setup;
    setup.network = network_.get();
    setup.cache = &cache_;
    setup.options = &parser_.Values();
    setup.limits = limits_;
    setup.on_best_move = [](const BestMoveInfo&) {};
    setup.on_info = [](const std::vector<ThinkingInfo>&) {};
    return setup;
  }
  std::unique_ptr<MatchGame> MakeGame(bool share_trees = true) {
    return std::make_unique<MatchGame>(Player(), Player(), share_trees);
  }

 private:
  OptionsParser parser_;
  std::unique_ptr<Network> network_;
  NNCache cache_;
  PlayerLimits limits_;
};

// The history of the start position followed by `moves` (absolute).
GameHistory Replay(const std::vector<Move>& moves) {
  GameHistory history;
  history.Reset(Board::Startpos(), 0, 0);
  for (Move move : moves) {
    history.Append(history.IsBlackToMove() ? Flip(move) : move);
  }
  return history;
}

TEST(MatchGameTest, ResignsFromTheEarliestMoveBelowThePercentage) {
  // Every side sees a 5% win probability at every move (each search visits
  // the root and one child, so the value is exactly that of the child).
  struct Case {
    int earliest;
    int moves_played;
    GameOutcome result;
  } cases[] = {
      {1, 0, GameOutcome::kBlackWon},    // white's first move: move 1
      {2, 1, GameOutcome::kWhiteWon},    // black's first move: move 2
      {3, 3, GameOutcome::kWhiteWon},    // black's second move: move 3
      {5, 7, GameOutcome::kWhiteWon},    // black's fourth move: move 5
  };
  // The moves are chosen at random among equal children, and from the
  // eighth ply on a position can have come three times, a draw that ends
  // the game before any resignation: every case resigns before ply 8.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.earliest);
    GameSetup setup;
    setup.limits().visits = 2;
    setup.UseNetwork(std::make_unique<ColourValueNetwork>(0.9f, 0.9f));
    setup.Set("ResignPercentage", "10");
    setup.Set("ResignEarliestMove", std::to_string(c.earliest));
    auto game = setup.MakeGame();
    game->PlayToEnd(1, 1, false, true);
    EXPECT_EQ(game->FinalResult(), c.result);
    EXPECT_EQ(game->PlayedMoves().size(), static_cast<size_t>(c.moves_played));
  }
}

TEST(MatchGameTest, NoResignationWithZeroPercentOrWhenDisabled) {
  struct Case {
    std::string percentage;
    bool enable_resign;
  } cases[] = {{"0", true}, {"50", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percentage);
    GameSetup setup;
    setup.limits().visits = 2;
    setup.UseNetwork(std::make_unique<ColourValueNetwork>(0.9f, 0.9f));
    setup.Set("ResignPercentage", c.percentage);
    auto game = setup.MakeGame();
    game->PlayToEnd(1, 1, false, c.enable_resign);
    // Decided by the rules: the final position says so itself.
    ASSERT_NE(game->FinalResult(), GameOutcome::kUndecided);
    EXPECT_EQ(game->FinalResult(), Replay(game->PlayedMoves()).DecideOutcome());
    EXPECT_NEAR(game->LowestNonLoserEval(), 0.05f, 1e-5);
  }
}

TEST(MatchGameTest, LowestNonLoserEvalIsTheWinnersOwn) {
  // One side always sees 10%, the other 80%; at 20% the first resigns at
  // its second move (move_number 2).
  struct Case {
    float white_value, black_value;
    GameOutcome result;
    float expected;
  } cases[] = {
      {-0.6f, 0.8f, GameOutcome::kBlackWon, 0.8f},  // white sees 10%
      {0.8f, -0.6f, GameOutcome::kWhiteWon, 0.8f},  // black sees 10%
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.white_value);
    GameSetup setup;
    setup.limits().visits = 2;
    setup.UseNetwork(
        std::make_unique<ColourValueNetwork>(c.white_value, c.black_value));
    setup.Set("ResignPercentage", "20");
    setup.Set("ResignEarliestMove", "2");
    auto game = setup.MakeGame();
    game->PlayToEnd(1, 1, false, true);
    ASSERT_EQ(game->FinalResult(), c.result);
    EXPECT_NEAR(game->LowestNonLoserEval(), c.expected, 1e-5);
  }
  // Played out: a draw takes the lower of both sides.
  GameSetup setup;
  setup.limits().visits = 2;
  setup.UseNetwork(std::make_unique<ColourValueNetwork>(-0.6f, 0.8f));
  auto game = setup.MakeGame();
  game->PlayToEnd(1, 1, false, false);
  const float white_lowest = 0.1f, black_lowest = 0.8f;
  switch (game->FinalResult()) {
    case GameOutcome::kWhiteWon:
      EXPECT_NEAR(game->LowestNonLoserEval(), white_lowest, 1e-5);
      break;
    case GameOutcome::kBlackWon:
      EXPECT_NEAR(game->LowestNonLoserEval(), black_lowest, 1e-5);
      break;
    default:
      EXPECT_NEAR(game->LowestNonLoserEval(), white_lowest, 1e-5);
  }
}

TEST(MatchGameTest, SharedAndSeparateTreesFollowTheSameGame) {
  for (bool share : {true, false}) {
    SCOPED_TRACE(share);
    GameSetup setup;
    setup.limits().visits = 4;
    setup.Set("ResignPercentage", "100");  // Every side resigns at move 12.
    setup.Set("ResignEarliestMove", "12");
    auto game = setup.MakeGame(share);
    game->PlayToEnd(1, 1, false, true);
    EXPECT_EQ(&game->tree(0) == &game->tree(1), share);
    const std::vector<Move> moves = game->PlayedMoves();
    ASSERT_EQ(moves.size(), 21u);  // Black resigns at its 11th move.
    const GameHistory replayed = Replay(moves);
    for (int colour : {0, 1}) {
      const GameHistory& history = game->tree(colour).history();
      ASSERT_EQ(history.Size(), replayed.Size());
      EXPECT_EQ(history.Last().board, replayed.Last().board);
    }
  }
}

TEST(MatchGameTest, ReuseTreeKeepsTheSubtreeOfThePlayedMoves) {
  // The last search is white's second move (white resigns then); with a
  // playout limit its root ends with exactly that many visits unless it
  // kept visits from black's search.
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse);
    GameSetup setup;
    setup.limits().visits = -1;
    setup.limits().playouts = 30;
    setup.UseNetwork(std::make_unique<ColourValueNetwork>(-0.6f, 0.8f));
    setup.Set("ResignPercentage", "20");
    setup.Set("ResignEarliestMove", "2");
    setup.Set("ReuseTree", reuse ? "true" : "false");
    auto game = setup.MakeGame();
    game->PlayToEnd(1, 1, false, true);
    ASSERT_EQ(game->PlayedMoves().size(), 2u);
    const uint32_t visits = game->tree(0).current_head()->visits();
    if (reuse) {
      EXPECT_GT(visits, 30u);
    } else {
      EXPECT_EQ(visits, 30u);
    }
  }
}

TEST(MatchGameTest, TrainingRecordsMatchTheGame) {
  GameSetup setup;
  setup.limits().visits = 6;
  setup.Set("ResignPercentage", "100");
  setup.Set("ResignEarliestMove", "8");
  auto game = setup.MakeGame();
  game->PlayToEnd(1, 1, true, true);
  // Black resigns at its 7th move (move_number 8), after 13 moves; its own
  // search left a record too.
  ASSERT_EQ(game->FinalResult(), GameOutcome::kWhiteWon);
  const std::vector<Move> moves = game->PlayedMoves();
  ASSERT_EQ(moves.size(), 13u);

  ScratchDir scratch;
  std::string file;
  {
    TrainingFileWriter writer(1, scratch.path());
    game->SaveRecords(&writer);
    writer.Close();
    file = writer.FileName();
  }
  const std::vector<TrainingRecord> records = ReadTrainingFile(file);
  ASSERT_EQ(records.size(), moves.size() + 1);

  GameHistory history;
  history.Reset(Board::Startpos(), 0, 0);
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const TrainingRecord& r = records[i];
    const bool black = i % 2 == 1;
    EXPECT_EQ(r.black_to_move, black ? 1 : 0);
    EXPECT_EQ(r.outcome, black ? -1 : 1);
    const PlaneList planes = EncodePosition(history, HistoryFillMode::kNo);
    for (int j = 0; j < kRecordPlaneCount; ++j) {
      ASSERT_EQ(StoredMask(r, j), ReverseBitsInBytes(planes[j].mask)) << j;
    }
    const Board& board = history.Last().board;
    EXPECT_EQ(r.us_castle_short, board.we_can_castle_kingside() ? 1 : 0);
    EXPECT_EQ(r.them_castle_long, board.they_can_castle_queenside() ? 1 : 0);
    EXPECT_EQ(r.fifty_move_plies, history.Last().rule50_ply);

    // Fractions: only legal moves, summing to one, and the move played had
    // visits (it was sampled by visit count).
    std::vector<bool> legal(kRecordPolicySize, false);
    for (Move m : board.ListLegalMoves()) legal[NetworkIndex(m)] = true;
    double sum = 0;
    for (int k = 0; k < kRecordPolicySize; ++k) {
      if (!legal[k]) {
        ASSERT_EQ(Fraction(r, k), 0.0f) << k;
      }
      sum += Fraction(r, k);
    }
    EXPECT_NEAR(sum, 1.0, 1e-5);
    if (i < moves.size()) {
      const Move played = black ? Flip(moves[i]) : moves[i];
      Move generated = played;
      for (Move m : board.ListLegalMoves()) {
        if (m.SameIgnoringCastling(played)) generated = m;
      }
      EXPECT_GT(Fraction(r, NetworkIndex(generated)), 0.0f);
      history.Append(generated);
    }
  }
}

TEST(MatchGameTest, MoveTimeSetsEachSearchsDeadline) {
  // A time of 0 puts the deadline at the start of every search; each still
  // completes a playout and the game goes on to its end (here black's
  // resignation at move 3).
  GameSetup setup;
  setup.limits().visits = -1;
  setup.limits().movetime = 0;
  setup.Set("ResignPercentage", "100");
  setup.Set("ResignEarliestMove", "3");
  auto game = setup.MakeGame();
  const auto start = std::chrono::steady_clock::now();
  game->PlayToEnd(1, 1, false, true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(game->FinalResult(), GameOutcome::kWhiteWon);
  EXPECT_EQ(game->PlayedMoves().size(), 3u);
}

TEST(MatchGameTest, AbortBeforePlayingPreventsTheFirstSearch) {
  GameSetup setup;
  auto game = setup.MakeGame();
  game->Abort();
  game->PlayToEnd(1, 1, true, true);
  EXPECT_EQ(game->FinalResult(), GameOutcome::kUndecided);
  EXPECT_TRUE(game->PlayedMoves().empty());
  EXPECT_TRUE(game->records().empty());
  // The tree was never searched.
  EXPECT_EQ(game->tree(0).current_head()->visits(), 0u);
}

TEST(MatchGameTest, RecordOfASearchWithoutChildVisitsIsAnError) {
  GameSetup setup;
  setup.limits().visits = 1;  // The root's own evaluation only.
  auto game = setup.MakeGame();
  try {
    game->PlayToEnd(1, 1, true, false);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Search generated invalid data!");
  }
}

TEST(MatchGameConcurrentTest, AbortEndsTheRunningSearchWithoutAMove) {
  GameSetup setup;
  setup.limits().visits = -1;
  setup.limits().movetime = 100000;  // Only the abort can end this search.
  auto game = setup.MakeGame();
  const auto start = std::chrono::steady_clock::now();
  std::thread player([&] { game->PlayToEnd(2, 2, true, true); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  game->Abort();
  player.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
  EXPECT_EQ(game->FinalResult(), GameOutcome::kUndecided);
  EXPECT_TRUE(game->PlayedMoves().empty());
  EXPECT_TRUE(game->records().empty());
}

TEST(MatchGameConcurrentTest, FailingBackendIsThrownOnTheGameThread) {
  // A backend that cannot even start a batch.
  class Failing : public Network {
   public:
    std::unique_ptr<NetworkComputation> CreateComputation() override {
      throw Exception("The backend broke down.");
    }
  };
  GameSetup setup;
  setup.UseNetwork(std::make_unique<Failing>());
  auto game = setup.MakeGame();
  try {
    game->PlayToEnd(2, 2, true, true);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "The backend broke down.");
  }
}

}  // namespace
}  // namespace torvex
