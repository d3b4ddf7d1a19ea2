// A "go" that ends in an error: a backend that fails or computes NaN in the
// middle of a search, or a network that cannot be loaded. The engine answers
// with an "error" line, then still with a legal "bestmove" (a GUI has no
// other way to learn that the search is over), stays responsive, and
// searches again from a fresh tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../neural/weights_test_util.h"
#include "chess/board.h"
#include "engine_test_helpers.h"
#include "neural/factory.h"
#include "neural/network_random.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"

namespace torvex {
namespace {

using engine_testing::ExpectLegalBestMove;
using engine_testing::RecordingEngineLoop;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Evaluates like "random" for its first "good" batches (option, counting
// the one evaluation at load), then breaks as "fault" says: "throw" makes
// every batch throw, "nan" gives NaN values, "prior" infinite priors. The
// count is per network, so each load starts over.
class BreakingNetwork : public Network {
 public:
  BreakingNetwork(int good_batches, std::string fault)
      : good_batches_(good_batches), fault_(std::move(fault)) {}

  std::unique_ptr<NetworkComputation> CreateComputation() override {
    return std::make_unique<Computation>(this, random_.CreateComputation());
  }

 private:
  class Computation : public NetworkComputation {
   public:
    Computation(BreakingNetwork* network,
                std::unique_ptr<NetworkComputation> inner)
        : network_(network), inner_(std::move(inner)) {}
    void PushInput(PlaneList&& input) override {
      inner_->PushInput(std::move(input));
    }
    void RunBatch() override {
      broken_ = network_->batches_.fetch_add(1) >= network_->good_batches_;
      if (broken_ && network_->fault_ == "throw") {
        throw Exception("The backend broke down.");
      }
      inner_->RunBatch();
    }
    int InputCount() const override { return inner_->InputCount(); }
    float ValueOf(int sample) const override {
      if (broken_ && network_->fault_ == "nan") {
        return std::numeric_limits<float>::quiet_NaN();
      }
      return inner_->ValueOf(sample);
    }
    float PriorOf(int sample, int move) const override {
      if (broken_ && network_->fault_ == "prior") {
        return std::numeric_limits<float>::infinity();
      }
      return inner_->PriorOf(sample, move);
    }

   private:
    BreakingNetwork* const network_;
    const std::unique_ptr<NetworkComputation> inner_;
    bool broken_ = false;
  };

  const int good_batches_;
  const std::string fault_;
  std::atomic<int> batches_{0};
  RandomNetwork random_{0, 0};
};

const BackendRegistration kBreakingRegistration(
    "breaking-test",
    [](const pbtorvex::Net&, const OptionsDict& options) {
      return std::make_unique<BreakingNetwork>(
          options.ValueOr<int>("good", 1),
          options.ValueOr<std::string>("fault", "throw"));
    },
    -5000);

// Index of the first line at or after `from` that starts with `prefix`;
// lines.size() when there is none.
size_t IndexOf(const std::vector<std::string>& lines, const std::string& prefix,
               size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) return i;
  }
  return lines.size();
}

// Checks that the lines from `from` hold exactly one error line, `error`,
// followed by exactly one best move, which is legal after `moves` from the
// start position, and returns that best move line.
std::string ExpectErrorThenOneLegalBestMove(
    RecordingEngineLoop& loop, size_t from, const std::string& error,
    const std::vector<std::string>& moves) {
  EXPECT_EQ(loop.WaitFor("error ", from), error);
  const std::string best = loop.WaitFor("bestmove ", from);
  loop.core().WaitForSearchEnd();
  const std::vector<std::string> lines = loop.LinesFrom(from);
  const size_t error_at = IndexOf(lines, "error ");
  const size_t best_at = IndexOf(lines, "bestmove ");
  EXPECT_LT(error_at, best_at) << "the best move came before the error";
  EXPECT_EQ(IndexOf(lines, "error ", error_at + 1), lines.size());
  EXPECT_EQ(IndexOf(lines, "bestmove ", best_at + 1), lines.size());
  ExpectLegalBestMove(best, kStartposFen, moves);
  return best;
}

struct MidSearchCase {
  const char* name;
  const char* options;
  const char* error;
};

class EngineSearchFailureConcurrentTest
    : public ::testing::TestWithParam<MidSearchCase> {};

TEST_P(EngineSearchFailureConcurrentTest, ErrorLineBestMoveThenSearchesAgain) {
  const MidSearchCase& c = GetParam();
  RecordingEngineLoop loop;
  loop.UseRandomBackend();
  EXPECT_THAT(loop.Send("setoption name Backend value breaking-test"),
              IsEmpty());
  EXPECT_THAT(loop.Send(std::string("setoption name BackendOptions value ") +
                        c.options),
              IsEmpty());
  EXPECT_THAT(loop.Send("setoption name Threads value 2"), IsEmpty());
  EXPECT_THAT(loop.Send("position startpos moves e2e4"), IsEmpty());

  size_t from = loop.LineCount();
  // The error line may come before "go" has even returned.
  loop.Send("go nodes 5000");
  ExpectErrorThenOneLegalBestMove(loop, from, c.error, {"e2e4"});
  EXPECT_THAT(loop.Send("isready"), ElementsAre("readyok"));

  // The same game with a working backend: a full answer, searched from a
  // tree without the failed search's unfinished visits.
  EXPECT_THAT(loop.Send("setoption name Backend value random"), IsEmpty());
  // The breaking backend's options are not the random backend's.
  EXPECT_THAT(loop.Send("setoption name BackendOptions value seed=0"),
              IsEmpty());
  from = loop.LineCount();
  EXPECT_THAT(loop.Send("go nodes 200"), IsEmpty());
  const std::string best = loop.WaitFor("bestmove ", from);
  ExpectLegalBestMove(best, kStartposFen, {"e2e4"});
  loop.core().WaitForSearchEnd();
  const Node* root = loop.core().search()->root();
  EXPECT_GE(root->visits(), 200u);
  // Visits the failed search started but never finished would still count
  // as in flight in a reused tree.
  EXPECT_EQ(root->StartedVisits(), root->visits());
}

constexpr const char* kNaNValue =
    "error Backend breaking-test returned a value that is not finite (NaN); "
    "the search cannot go on with it.";

// The first batch after the check at load, and a later one, after some
// results have been backed up.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineSearchFailureConcurrentTest,
    ::testing::Values(
        MidSearchCase{"ThrowsAtFirstBatch", "good=1,fault=throw",
                      "error The backend broke down."},
        MidSearchCase{"ThrowsLater", "good=6,fault=throw",
                      "error The backend broke down."},
        MidSearchCase{"NaNAtFirstBatch", "good=1,fault=nan", kNaNValue},
        MidSearchCase{"NaNLater", "good=6,fault=nan", kNaNValue},
        MidSearchCase{"InfinitePriorLater", "good=6,fault=prior",
                      "error Backend breaking-test returned a prior that is "
                      "not finite (+infinity); the search cannot go on with "
                      "it."}),
    [](const auto& info) { return std::string(info.param.name); });

// When not even the root was evaluated, the answer is the first legal move
// the search was allowed to play.
TEST(EngineRootFailureConcurrentTest, AnswersTheFirstAllowedMove) {
  RecordingEngineLoop loop;
  loop.UseRandomBackend();
  loop.Send("setoption name Backend value breaking-test");
  loop.Send("setoption name BackendOptions value good=1,fault=throw");
  loop.Send("position startpos");
  const size_t from = loop.LineCount();
  loop.Send("go searchmoves h2h3 nodes 100");
  EXPECT_EQ(loop.WaitFor("error ", from), "error The backend broke down.");
  EXPECT_EQ(loop.WaitFor("bestmove ", from), "bestmove h2h3");
}

// An infinite search that fails keeps its answer for the "stop", as it
// would without the failure.
TEST(EngineInfiniteFailureConcurrentTest, AnswersAtStop) {
  RecordingEngineLoop loop;
  loop.UseRandomBackend();
  loop.Send("setoption name Backend value breaking-test");
  loop.Send("setoption name BackendOptions value good=3,fault=nan");
  loop.Send("position startpos");
  const size_t from = loop.LineCount();
  loop.Send("go infinite");
  EXPECT_EQ(loop.WaitFor("error ", from), kNaNValue);
  loop.core().WaitForSearchEnd();
  EXPECT_EQ(IndexOf(loop.LinesFrom(from), "bestmove "),
            loop.LinesFrom(from).size());
  loop.Send("stop");
  ExpectLegalBestMove(loop.WaitFor("bestmove ", from), kStartposFen, {});
  EXPECT_EQ(loop.LinesStartingWith("bestmove ").size(), 1u);
}

class FailedGoConcurrentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_.UseRandomBackend();
    missing_ = dir_.Join("missing.pb.gz");
  }
  weights_testing::TempDir dir_;
  RecordingEngineLoop loop_;
  std::string missing_;
};

// A network that cannot be loaded: "go" answers with the error, then with
// the first legal move of the position it was for.
TEST_F(FailedGoConcurrentTest, MissingWeightsFileIsAnsweredWithALegalMove) {
  loop_.Send("setoption name WeightsFile value " + missing_);
  loop_.Send("position startpos moves e2e4 e7e5");
  const size_t from = loop_.LineCount();
  loop_.Send("go wtime 10000 btime 10000");
  ExpectErrorThenOneLegalBestMove(loop_, from,
                                  "error Cannot read weights from " + missing_,
                                  {"e2e4", "e7e5"});
}

// Every number of the file is finite, but its network computes NaN: refused
// at load with a message that says so, and still answered.
TEST_F(FailedGoConcurrentTest, NetworkComputingNaNIsAnsweredWithALegalMove) {
  if (!BackendRegistry::Instance().CanRun("blas")) {
    GTEST_SKIP() << "the blas backend is not built";
  }
  const std::string path = dir_.Join("overflowing.pb.gz");
  WriteWeightsFile(weights_testing::OverflowingNet(), path, true);
  loop_.Send("setoption name WeightsFile value " + path);
  loop_.Send("setoption name Backend value blas");
  loop_.Send("position startpos");
  const size_t from = loop_.LineCount();
  loop_.Send("go wtime 10000 btime 10000");
  ExpectErrorThenOneLegalBestMove(
      loop_, from,
      "error The network of " + path +
          " computes outputs that are not finite with backend blas (value "
          "NaN for the starting position); it cannot be used.",
      {});
}

// A position without a legal move, or one that was refused, has no move to
// give: "0000".
TEST_F(FailedGoConcurrentTest, WithoutALegalMoveTheAnswerIsTheNullMove) {
  loop_.Send("setoption name WeightsFile value " + missing_);
  for (const char* position : {"position startpos moves f2f3 e7e5 g2g4 d8h4",
                               "position startpos moves e2e5"}) {
    SCOPED_TRACE(position);
    loop_.Send(position);
    const size_t from = loop_.LineCount();
    loop_.Send("go nodes 100");
    loop_.WaitFor("error ", from);
    EXPECT_EQ(loop_.WaitFor("bestmove ", from), "bestmove 0000");
  }
}

// "go ponder" and "go infinite" that fail keep their answer for the "stop";
// a "ponderhit" searches the game again and answers at once when that
// fails too.
TEST_F(FailedGoConcurrentTest, PonderAndInfiniteAnswerWhenTheSearchWouldHave) {
  loop_.Send("setoption name WeightsFile value " + missing_);
  loop_.Send("position startpos moves e2e4 e7e5");
  const std::string error = "error Cannot read weights from " + missing_;
  for (const char* go : {"go infinite", "go ponder wtime 1000 btime 1000"}) {
    SCOPED_TRACE(go);
    const size_t from = loop_.LineCount();
    EXPECT_THAT(loop_.Send(go), ElementsAre(error));
    EXPECT_THAT(loop_.Send("isready"), ElementsAre("readyok"));
    EXPECT_EQ(IndexOf(loop_.LinesFrom(from), "bestmove "),
              loop_.LinesFrom(from).size());
    loop_.Send("stop");
    ExpectLegalBestMove(loop_.WaitFor("bestmove ", from), kStartposFen,
                        {"e2e4", "e7e5"});
  }

  EXPECT_THAT(loop_.Send("go ponder wtime 1000 btime 1000"),
              ElementsAre(error));
  const size_t from = loop_.LineCount();
  EXPECT_THAT(loop_.Send("ponderhit"), ElementsAre(error));
  ExpectErrorThenOneLegalBestMove(loop_, from, error, {"e2e4", "e7e5"});
  // Nothing more is due: a "stop" now answers nothing.
  loop_.Send("stop");
  EXPECT_EQ(loop_.LinesStartingWith("bestmove ").size(), 3u);
}

// A "ponderhit" after a failed "go ponder" searches with the network that
// can now be loaded.
TEST_F(FailedGoConcurrentTest, PonderhitAfterAFailedPonderSearchesAgain) {
  loop_.Send("setoption name WeightsFile value " + missing_);
  loop_.Send("position startpos moves e2e4 e7e5");
  const size_t from = loop_.LineCount();
  loop_.Send("go ponder wtime 1000 btime 1000");
  loop_.Send("setoption name WeightsFile value " +
             engine_testing::SmallWeightsFile());
  EXPECT_THAT(loop_.Send("ponderhit"), IsEmpty());
  ExpectLegalBestMove(loop_.WaitFor("bestmove ", from), kStartposFen,
                      {"e2e4", "e7e5"});
  loop_.core().WaitForSearchEnd();
  EXPECT_EQ(loop_.LinesStartingWith("bestmove ").size(), 1u);
}

}  // namespace
}  // namespace torvex
