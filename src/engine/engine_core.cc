#include "engine/engine_core.h"

#include <chrono>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "chess/board.h"
#include "engine/move_check.h"
#include "engine/ponder_translator.h"
#include "neural/factory.h"
#include "syzygy/syzygy.h"
#include "utils/exception.h"

namespace torvex {
namespace {

// Capacity of the cache before the options are first applied.
constexpr int kInitialCacheCapacity = 128;

// "MMDD HH:MM:SS.uuuuuu" of a monotonic time point, like a log line's time.
std::string WallClockText(SearchClock::time_point t) {
  const auto wall =
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          t - SearchClock::now());
  const long long micros =
      std::chrono::duration_cast<std::chrono::microseconds>(
          wall.time_since_epoch())
          .count();
  // The prefix starts with the 20 characters of the time.
  return FormatLogPrefix(micros, 0, "", 0).substr(0, 20);
}

}  // namespace

EngineCore::EngineCore(const OptionsDict& options,
                       BestMoveCallback on_best_move, ThinkingCallback on_info,
                       FailureCallback on_failure)
    : options_(options),
      on_best_move_(std::move(on_best_move)),
      on_info_(std::move(on_info)),
      on_failure_(std::move(on_failure)),
      cache_(kInitialCacheCapacity),
      clock_start_(SearchClock::now()) {}

EngineCore::~EngineCore() { DestroySearch(); }

void EngineCore::DeclareOptions(OptionsParser* parser) {
  DeclareEngineOptions(parser);
}

void EngineCore::WaitUntilReady() {
  busy_lock_.LockExclusive();
  clock_start_ = SearchClock::now();
  busy_lock_.UnlockExclusive();
}

void EngineCore::StartNewGame() {
  clock_start_ = SearchClock::now();
  SharedBusyHold hold(busy_lock_);
  // The search goes first: it may still read the cache and the tree.
  DestroySearch();
  cache_.Clear();
  tree_.reset();
  saved_time_ms_ = 0;
  pending_position_.reset();
  position_error_.reset();
  ApplyOptions();
}

void EngineCore::StorePosition(const std::string& fen,
                               const std::vector<std::string>& moves) {
  clock_start_ = SearchClock::now();
  SharedBusyHold hold(busy_lock_);
  DestroySearch();
  try {
    CheckGameMoves(fen, moves);
  } catch (const Exception& error) {
    pending_position_.reset();
    position_error_ = error.what();
    throw;
  }
  position_error_.reset();
  pending_position_ = PendingPosition{fen, moves};
}

void EngineCore::StartSearch(const GoCommand& go) {
  const SearchClock::time_point start = clock_start_;
  // Without a stored position the tree is searched as it is, maybe by a
  // search still running: it must end before anything reads the tree or the
  // time balance.
  DestroySearch();
  if (position_error_) {
    throw Exception("No position to search: " + *position_error_);
  }
  last_go_ = go;

  const std::optional<PonderMove> ponder = PrepareTreeFor(go);
  if (!network_) throw Exception("No network is loaded.");
  const GoLimits limits =
      ComputeLimits(tree_->GetPlyCount(), tree_->IsBlackToMove(), go, start);
  TORVEX_LOG << "Limits: " << limits.DebugText();

  BestMoveCallback best_move = on_best_move_;
  ThinkingCallback info = on_info_;
  if (limits.deadline) {
    best_move = SavingWrapper(std::move(best_move), *limits.deadline);
  }
  if (ponder) {
    best_move = MakePonderBestMoveTranslator(std::move(best_move), *ponder);
    info = MakePonderTranslator(std::move(info), ponder->text);
  }
  search_ = std::make_unique<Search>(
      *tree_, network_.get(), std::move(best_move), std::move(info), limits,
      options_, &cache_, tablebase_.get());
  search_->SetFailureCallback([this](const std::string& message) {
    search_failed_.store(true);
    if (on_failure_) on_failure_(message);
  });
  search_->AnswerFailures();
  pondering_ = go.ponder;
  if (limits.deadline) {
    TORVEX_LOG << "Timer started at " << WallClockText(clock_start_);
  }
  LaunchSearchThreads(options_.Value<int>(OptionKey(kThreadsId)));
}

void EngineCore::LaunchSearchThreads(int threads) {
  // One worker at a time, so that a machine that cannot start them all
  // still searches with those it could start.
  for (int started = 1; started <= threads; ++started) {
    try {
      search_->LaunchThreads(started);
    } catch (const std::system_error& error) {
      if (started == 1) {
        // Not even one worker: nothing would ever answer.
        DestroySearch();
        throw Exception(std::string("Cannot start the search threads: ") +
                        error.what());
      }
      TORVEX_CONSOLE << "Started only " << started - 1 << " of " << threads
                     << " search threads: " << error.what();
      return;
    }
  }
}

std::optional<PonderMove> EngineCore::PrepareTreeFor(const GoCommand& go) {
  if (!pending_position_) {
    if (!tree_) {
      PrepareTree(kStartposFen, {});
    } else {
      SharedBusyHold hold(busy_lock_);
      ApplyOptions();
    }
    return std::nullopt;
  }
  const PendingPosition& position = *pending_position_;
  if (!go.ponder || position.moves.empty()) {
    PrepareTree(position.fen, position.moves);
    return std::nullopt;
  }
  // Pondering: the search starts one move early, before the ponder move.
  const std::vector<std::string> before(position.moves.begin(),
                                        position.moves.end() - 1);
  PrepareTree(position.fen, before);
  return ResolvePonderMove(tree_->history().Last().board,
                           position.moves.back());
}

void EngineCore::AnswerFailedGo(const GoCommand& go) {
  BestMoveInfo answer;
  answer.bestmove = FirstLegalMove();
  if (go.ponder || go.infinite) {
    deferred_answer_ = answer;
    if (go.ponder) failed_ponder_go_ = go;
    return;
  }
  on_best_move_(answer);
}

Move EngineCore::FirstLegalMove() const {
  if (position_error_) return Move();
  try {
    if (pending_position_) {
      return FirstLegalMoveAfter(pending_position_->fen,
                                 pending_position_->moves);
    }
    if (!tree_) return FirstLegalMoveAfter(kStartposFen, {});
  } catch (const Exception&) {
    return Move();  // Checked when stored; cannot fail here.
  }
  const Board& board = tree_->history().Last().board;
  const std::vector<Move> legal = board.ListLegalMoves();
  if (legal.empty()) return Move();
  return tree_->IsBlackToMove() ? Flip(legal.front()) : legal.front();
}

void EngineCore::ResumeAfterPonder() {
  if (failed_ponder_go_) {
    // The ponder search never started: search the game as it now stands.
    GoCommand go = *failed_ponder_go_;
    go.ponder = false;
    clock_start_ = SearchClock::now();
    StartSearch(go);
    return;
  }
  if (!pondering_) {
    TORVEX_LOG << "Ignoring ponderhit: no ponder search is running.";
    return;
  }
  clock_start_ = SearchClock::now();
  last_go_.ponder = false;
  const GoCommand go = last_go_;
  StartSearch(go);
}

void EngineCore::StopSearch() {
  pondering_ = false;
  failed_ponder_go_.reset();
  if (deferred_answer_) {
    const BestMoveInfo answer = *deferred_answer_;
    deferred_answer_.reset();
    on_best_move_(answer);
    return;
  }
  if (search_) search_->RequestStop();
}

void EngineCore::ReloadLiveOptions() {
  if (search_) search_->ReloadLiveOptions();
}

void EngineCore::EndSearch() { DestroySearch(); }

void EngineCore::WaitForSearchEnd() {
  if (search_) search_->JoinThreads();
}

void EngineCore::DestroySearch() {
  search_.reset();
  pondering_ = false;
  deferred_answer_.reset();
  failed_ponder_go_.reset();
  // A failed search leaves visits in the tree that were never backed up:
  // the next search starts from a fresh tree of the same game.
  if (search_failed_.exchange(false)) tree_.reset();
}

void EngineCore::PrepareTree(const std::string& fen,
                             const std::vector<std::string>& moves) {
  SharedBusyHold hold(busy_lock_);
  DestroySearch();
  ApplyOptions();
  // Checked again: the board plays whatever it is given.
  const std::vector<Move> checked = CheckGameMoves(fen, moves);
  if (!tree_) tree_ = std::make_unique<NodeTree>();
  const bool same_game = tree_->SetPosition(fen, checked);
  if (!same_game) saved_time_ms_ = 0;
}

void EngineCore::ApplyOptions() {
  SharedBusyHold hold(busy_lock_);
  LoadTablebasesIfChanged();
  LoadNetworkIfChanged();
  ResizeCache(options_.Value<int>(OptionKey(kNNCacheSizeId)));
}

void EngineCore::ResizeCache(int capacity) {
  const int previous = cache_.Capacity();
  try {
    cache_.Resize(capacity);
  } catch (const std::bad_alloc&) {
    // A size the machine cannot hold is the user's error, not a crash: the
    // cache keeps its old size and the command is refused.
    cache_.Resize(previous);
    throw Exception("Not enough memory for a cache of " +
                    std::to_string(capacity) + " positions.");
  }
}

void EngineCore::LoadTablebasesIfChanged() {
  // An empty path keeps whatever is loaded.
  const std::string paths =
      options_.Value<std::string>(OptionKey(kSyzygyPathId));
  if (paths.empty() || paths == tablebase_paths_) return;
  tablebase_ = std::make_unique<SyzygyTablebase>();
  TORVEX_CONSOLE << "Loading Syzygy tablebases from " << paths;
  if (tablebase_->Load(paths)) {
    tablebase_paths_ = paths;
  } else {
    // Retried at every later ApplyOptions while the path stays different.
    TORVEX_CONSOLE << "Failed to load Syzygy tablebases!";
    tablebase_.reset();
  }
}

void EngineCore::LoadNetworkIfChanged() {
  const NetworkConfig config = ReadNetworkConfig(options_);
  if (config == network_config_ && network_) return;
  // A failure throws before anything changes: the old network stays.
  std::unique_ptr<Network> loaded = LoadBackend(options_);
  network_ = std::move(loaded);
  network_config_ = config;
}

GoLimits EngineCore::ComputeLimits(int32_t ply, bool is_black,
                                   const GoCommand& go,
                                   SearchClock::time_point start) {
  int64_t saved = saved_time_ms_.load();
  GoLimits limits = ComputeGoLimits(ReadTimeSettings(options_), ply, is_black,
                                    go, start, &saved);
  saved_time_ms_.store(saved);
  return limits;
}

BestMoveCallback EngineCore::SavingWrapper(BestMoveCallback inner,
                                           SearchClock::time_point deadline) {
  return [this, inner = std::move(inner), deadline](const BestMoveInfo& info) {
    inner(info);
    saved_time_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - SearchClock::now())
                          .count();
  };
}

}  // namespace torvex
