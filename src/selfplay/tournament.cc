#include "selfplay/tournament.h"

#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include "mcts/params.h"
#include "neural/factory.h"
#include "selfplay/training_data.h"
#include "utils/exception.h"
#include "utils/random.h"

namespace torvex {
namespace {

const char* const kPlayerContexts[2] = {"player1", "player2"};

// The options that choose a player's network; equal texts share a network.
bool SameNetworkOptions(const OptionsDict& a, const OptionsDict& b) {
  for (const OptionSpec* spec :
       {&kWeightsOptionId, &kBackendOptionId, &kBackendOptionsOptionId}) {
    // The raw texts are compared, so two spellings of the same settings count as different and
    // load two networks.
    if (a.Value<std::string>(OptionKey(*spec)) !=
        b.Value<std::string>(OptionKey(*spec))) {
      return false;
    }
  }
  return true;
}

// Outcome index of TournamentInfo::results for player1.
int Player1OutcomeIndex(GameOutcome result, bool player1_black) {
  if (result == GameOutcome::kDraw) return 1;
  const bool white_won = result == GameOutcome::kWhiteWon;
  // Example: White won and player1 is black, so true != true is false and the index is 2, a loss;
  // had Black won, false != true gives 0, a win.
  return white_won != player1_black ? 0 : 2;
}

// A cache of `capacity` positions. A size the machine cannot hold is the
// user's error, reported like any other, not a crash.
std::shared_ptr<NNCache> MakeCache(int capacity) {
  try {
    return std::make_shared<NNCache>(capacity);
  } catch (const std::bad_alloc&) {
    throw Exception("Not enough memory for a cache of " +
                    std::to_string(capacity) + " positions.");
  }
}

}  // namespace

const OptionSpec Tournament::kShareTreesId{
    "share-trees", "ShareTrees",
    "When on, game tree is shared for two players; when off, each side has a "
    "separate tree."};
const OptionSpec Tournament::kGamesId{"games", "Games",
                                      "Number of games to play."};
const OptionSpec Tournament::kParallelismId{
    "parallelism", "Parallelism", "Number of games to play in parallel."};
const OptionSpec Tournament::kThreadsId{
    "threads", "Threads",
    "Number of (CPU) worker threads to use for every game. Besides them the "
    "backend computes on threads of its own: the CPU backend \"blas\" takes "
    "one per core but one unless BackendOptions sets threads=N, once per "
    "network (one network, or one per player when the players' network "
    "options differ).",
    't'};
const OptionSpec Tournament::kNNCacheId{
    "nncache", "NNCache",
    "Number of positions to store in a memory cache. A large cache can speed "
    "up searching, but takes memory."};
const OptionSpec Tournament::kPlayoutsId{
    "playouts", "Playouts", "Number of playouts per move to search."};
const OptionSpec Tournament::kVisitsId{"visits", "Visits",
                                       "Number of visits per move to search."};
const OptionSpec Tournament::kMoveTimeId{"movetime", "MoveTime",
                                         "Time per move, in milliseconds."};
const OptionSpec Tournament::kTrainingId{
    "training", "Training",
    "Enables writing training data. The training data is stored into a "
    "temporary subdirectory that the engine creates."};
const OptionSpec Tournament::kVerboseThinkingId{
    "verbose-thinking", "VerboseThinking", "Show verbose thinking messages."};
const OptionSpec Tournament::kResignPlaythroughId{
    "resign-playthrough", "ResignPlaythrough",
    "The percentage of games which ignore resign."};

void Tournament::DeclareOptions(OptionsParser* parser) {
  // The constructor fetches each player's options with Subdict under these same two names.
  parser->DeclareContext(kPlayerContexts[0]);
  parser->DeclareContext(kPlayerContexts[1]);
  parser->Add<BoolOption>(kShareTreesId) = true;
  // -1 means no limit: GameWorkerLoop then skips its count check, and the tournament runs until it
  // is aborted or fails.
  parser->Add<IntOption>(kGamesId, -1, 999999) = -1;
  parser->Add<IntOption>(kParallelismId, 1, 256) = 8;
  parser->Add<IntOption>(kThreadsId, 1, 8) = 1;
  parser->Add<IntOption>(kNNCacheId, 0, 999999999) = 200000;
  // For this and the next two options -1 means "not given". The constructor refuses a player with
  // all three at -1, so the defaults alone never start a tournament.
  parser->Add<IntOption>(kPlayoutsId, -1, 999999999) = -1;
  parser->Add<IntOption>(kVisitsId, -1, 999999999) = -1;
  parser->Add<IntOption>(kMoveTimeId, -1, 999999999) = -1;
  parser->Add<BoolOption>(kTrainingId) = false;
  parser->Add<BoolOption>(kVerboseThinkingId) = false;
  parser->Add<FloatOption>(kResignPlaythroughId, 0.0f, 100.0f) = 0.0f;

  DeclareBackendOptions(parser);
  DeclareSearchOptions(parser);
  MatchGame::DeclareOptions(parser);

  // Self-play explores: wide, noisy, sampled by visit count, and searches
  // every move to its full budget.
  using S = SearchSettings;
  // These stores must stay after the declarations above, because they replace default values of
  // options declared there.
  OptionsDict& defaults = parser->MutableDefaults();
  defaults.Store<int>(OptionKey(S::kMiniBatchSizeId), 32);
  defaults.Store<float>(OptionKey(S::kCpuctId), 1.2f);
  defaults.Store<float>(OptionKey(S::kCpuctFactorId), 0.0f);
  defaults.Store<float>(OptionKey(S::kPolicySoftmaxTempId), 1.0f);
  defaults.Store<int>(OptionKey(S::kMaxCollisionVisitsId), 1);
  defaults.Store<int>(OptionKey(S::kMaxCollisionEventsId), 1);
  defaults.Store<int>(OptionKey(S::kCacheHistoryLengthId), 7);
  defaults.Store<bool>(OptionKey(S::kOutOfOrderEvalId), false);
  defaults.Store<float>(OptionKey(S::kSmartPruningFactorId), 0.0f);
  defaults.Store<float>(OptionKey(S::kTemperatureId), 1.0f);
  defaults.Store<bool>(OptionKey(S::kNoiseId), true);
  defaults.Store<float>(OptionKey(S::kFpuReductionId), 0.0f);
  defaults.Store<std::string>(OptionKey(S::kHistoryFillId), "no");
  defaults.Store<std::string>(OptionKey(kBackendOptionId), "multiplexing");
}

Tournament::Tournament(const OptionsDict& options,
                       BestMoveCallback on_best_move, ThinkingCallback on_info,
                       GameCallback on_game, TournamentCallback on_tournament)
    : options_(options),
      on_best_move_(std::move(on_best_move)),
      on_info_(std::move(on_info)),
      on_game_(std::move(on_game)),
      on_tournament_(std::move(on_tournament)) {
  // The pointers lead into options_, the tournament's own copy, and not into the caller's
  // dictionary, so they stay valid as long as the tournament does.
  for (int i = 0; i < 2; ++i) {
    player_options_[i] = &options_.Subdict(kPlayerContexts[i]);
  }
  const OptionsDict& p1 = *player_options_[0];
  const OptionsDict& p2 = *player_options_[1];

  for (int i = 0; i < 2; ++i) {
    const OptionsDict& o = *player_options_[i];
    player_threads_[i] = o.Value<int>(OptionKey(kThreadsId));
    player_verbose_[i] = o.Value<bool>(OptionKey(kVerboseThinkingId));
  }
  // From here on the values come from the common dictionary, because they apply to the tournament
  // as a whole and not to one player.
  total_games_ = options_.Value<int>(OptionKey(kGamesId));
  share_trees_ = options_.Value<bool>(OptionKey(kShareTreesId));
  parallelism_ = options_.Value<int>(OptionKey(kParallelismId));
  training_ = options_.Value<bool>(OptionKey(kTrainingId));
  resign_playthrough_ = options_.Value<float>(OptionKey(kResignPlaythroughId));

  // With a single game player1 plays white.
  if (total_games_ != 1) next_player1_black_ = SharedRandom::Get().RandomBool();

  // Checked before anything is loaded: a missing limit is a typing error.
  for (int i = 0; i < 2; ++i) {
    const OptionsDict& o = *player_options_[i];
    PlayerLimits& limits = player_limits_[i];
    limits.visits = o.Value<int>(OptionKey(kVisitsId));
    limits.playouts = o.Value<int>(OptionKey(kPlayoutsId));
    limits.movetime = o.Value<int>(OptionKey(kMoveTimeId));
    // One limit is enough, and only -1 counts as missing; a limit of 0 passes this check.
    if (limits.visits == -1 && limits.playouts == -1 && limits.movetime == -1) {
      throw Exception(
          "Please define --visits, --playouts or --movetime, otherwise it's "
          "not clear when to stop search.");
    }
  }

  // Before anything is loaded or played: a training directory that cannot
  // take the games would otherwise show only after the first game.
  if (training_) PrepareTrainingDirectory(TrainingDirectory());

  networks_[0] = LoadBackend(p1);
  // With equal options both entries own the same network, so it is loaded once.
  networks_[1] = SameNetworkOptions(p1, p2) ? networks_[0] : LoadBackend(p2);

  // With shared trees both players use this cache, and player2's NNCache value is not read.
  caches_[0] = MakeCache(p1.Value<int>(OptionKey(kNNCacheId)));
  caches_[1] = share_trees_ ? caches_[0]
                            : MakeCache(p2.Value<int>(OptionKey(kNNCacheId)));
}

Tournament::~Tournament() {
  Abort();
  std::lock_guard<std::mutex> lock(workers_lock_);
  // RunToEnd removes each thread it joins, so after a normal run there is nothing left to join
  // here.
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void Tournament::RunToEnd() {
  // With one game at a time the caller's thread does the work. Failures still arrive through the
  // stored fields, because GameWorkerLoop catches them in both cases.
  if (parallelism_ == 1) {
    GameWorkerLoop();
  } else {
    // Filled while workers_lock_ is held but handed to Fail after its release, since Fail takes
    // lock_ and the two are never held together.
    std::optional<std::string> start_failure;
    {
      std::lock_guard<std::mutex> lock(workers_lock_);
      try {
        while (static_cast<int>(workers_.size()) < parallelism_) {
          workers_.emplace_back([this] { GameWorkerLoop(); });
        }
      } catch (const std::system_error& error) {
        start_failure =
            std::string("Cannot start the game threads: ") + error.what();
      } catch (const std::bad_alloc&) {
        start_failure = "Not enough memory to play the games.";
      }
    }
    // The workers already running stop at once; nothing is reported.
    if (start_failure) Fail(start_failure->c_str());
    std::lock_guard<std::mutex> lock(workers_lock_);
    while (!workers_.empty()) {
      workers_.back().join();
      workers_.pop_back();
    }
  }
  std::lock_guard<std::mutex> lock(lock_);
  // The failure is tested before abort_, because Fail sets abort_ too; the other order would make
  // a failed tournament look like one stopped on request.
  if (failure_) throw Exception(*failure_);
  if (failure_without_message_) {
    throw Exception("Not enough memory to play the games.");
  }
  if (!abort_) {
    info_.finished = true;
    on_tournament_(info_);
  }
}

void Tournament::Abort() {
  std::lock_guard<std::mutex> lock(lock_);
  AbortLocked();
}

void Tournament::AbortLocked() {
  // The flag and the walk over the list belong under one hold of lock_. PlaySingleGame inserts its
  // game and tests the flag under the same lock, so a game is either in the list now or sees the
  // flag.
  abort_ = true;
  for (const auto& game : games_) game->Abort();
}

void Tournament::Fail(const char* message) noexcept {
  std::lock_guard<std::mutex> lock(lock_);
  // Only the first message is kept; later failures still go on to the abort below.
  if (!failure_) {
    // Often the failure is a lack of memory: keeping the message may fail
    // too, and nothing may leave a game thread.
    try {
      failure_ = message;
    } catch (...) {
      // Setting a flag needs no memory; RunToEnd builds the message for it after the workers have
      // ended.
      failure_without_message_ = true;
    }
  }
  AbortLocked();
}

void Tournament::GameWorkerLoop() {
  // Nothing may leave a game thread: the failure stops the tournament and
  // RunToEnd reports it once every worker is done.
  try {
    while (true) {
      int32_t game_number;
      {
        std::lock_guard<std::mutex> lock(lock_);
        if (abort_) return;
        // Counts games started, not finished. With 3 games and 8 workers, the numbers 0, 1 and 2
        // are handed out and the other workers return at once.
        if (total_games_ != -1 && games_started_ >= total_games_) return;
        game_number = games_started_++;
      }
      PlaySingleGame(game_number);
    }
  } catch (const std::bad_alloc&) {
    // Needs its own handler ahead of the general one, as std::bad_alloc derives from
    // std::exception; the fixed text replaces the library's what().
    Fail("Not enough memory to play the games.");
  } catch (const std::exception& error) {
    Fail(error.what());
  }
}

PlayerSetup Tournament::MakePlayerSetup(
    int player, int32_t game_number, bool black,
    std::shared_ptr<std::vector<ThinkingInfo>> pending) const {
  PlayerSetup setup;
  // The setup borrows the network and cache through raw pointers. The tournament owns both, and
  // PlaySingleGame destroys the game before it returns to the worker loop.
  setup.network = networks_[player].get();
  setup.cache = caches_[player].get();
  setup.options = player_options_[player];
  setup.limits = player_limits_[player];
  const bool verbose = player_verbose_[player];
  // Output numbers the players from 1, while the arrays here are indexed from 0.
  const int32_t tag = player + 1;

  // Both callbacks run on the threads of the game's current search, one at
  // a time (the search serialises its reports), so the pending list needs
  // no lock.
  setup.on_info = [this, verbose, tag, game_number, black,
                   pending](const std::vector<ThinkingInfo>& infos) {
    std::vector<ThinkingInfo> tagged = infos;
    for (ThinkingInfo& info : tagged) {
      info.player = tag;
      info.gameid = game_number;
      info.black_side = black;
    }
    if (verbose) {
      on_info_(tagged);
    } else {
      *pending = std::move(tagged);
    }
  };
  setup.on_best_move = [this, verbose, tag, game_number, black,
                        pending](const BestMoveInfo& info) {
    // A quiet player shows only the last report of each move.
    if (!verbose && !pending->empty()) {
      on_info_(*pending);
      // Without this, a move that brings no report of its own would show the previous one again.
      pending->clear();
    }
    BestMoveInfo tagged = info;
    tagged.player = tag;
    tagged.gameid = game_number;
    tagged.black_side = black;
    on_best_move_(tagged);
  };
  return setup;
}

void Tournament::PlaySingleGame(int32_t game_number) {
  bool player1_black;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The colour is taken under a different hold of lock_ than the game number. With several
    // workers another game can slip in between, so a colour must not be derived from whether the
    // number is odd or even.
    player1_black = next_player1_black_;
    next_player1_black_ = !next_player1_black_;
  }
  // Colour slot of each player: 0 white, 1 black.
  const int slot[2] = {player1_black ? 1 : 0, player1_black ? 0 : 1};
  // One list serves both players' setups; the callbacks share its ownership, so it lives as long
  // as they do.
  auto pending = std::make_shared<std::vector<ThinkingInfo>>();
  PlayerSetup setups[2];
  for (int i = 0; i < 2; ++i) {
    // Setups are ordered by colour, not by player. If player1 is black, slot is {1, 0}: player1's
    // setup goes to index 1 and player2's to index 0.
    setups[slot[i]] = MakePlayerSetup(i, game_number, slot[i] == 1, pending);
  }

  // A list iterator stays valid while other workers add and remove their own games, which the
  // removal below relies on.
  std::list<std::unique_ptr<MatchGame>>::iterator entry;
  {
    std::lock_guard<std::mutex> lock(lock_);
    entry = games_.insert(
        games_.end(),
        std::make_unique<MatchGame>(setups[0], setups[1], share_trees_));
    // A game that starts after an abort (or a failure elsewhere) must not
    // play: the abort has already passed over the list.
    if (abort_) (*entry)->Abort();
  }
  // The game leaves the list however this function ends; it is destroyed
  // outside the tournament lock, since that joins its search.
  struct Remover {
    Tournament* tournament;
    std::list<std::unique_ptr<MatchGame>>::iterator entry;
    ~Remover() {
      // Declared outside the inner block so that the game is destroyed after the lock has been
      // released.
      std::unique_ptr<MatchGame> game;
      {
        std::lock_guard<std::mutex> lock(tournament->lock_);
        // Moving the game out and erasing its entry happen under one hold of the lock, so
        // AbortLocked never meets an empty pointer.
        game = std::move(*entry);
        tournament->games_.erase(entry);
      }
    }
  } remover{this, entry};
  // Usable without the lock: the game sits on the heap, and only this function's remover takes it
  // off the list.
  MatchGame& game = **entry;

  // Example: with ResignPlaythrough at 20, a draw of 15 turns resignation off for this game and a
  // draw of 50 leaves it on.
  const bool enable_resign =
      SharedRandom::Get().UniformFloat(100.0f) >= resign_playthrough_;
  // Turns the colour back into a player index, since the thread counts are stored by player while
  // PlayToEnd is given White's first.
  const int white_player = player1_black ? 1 : 0;
  game.PlayToEnd(player_threads_[white_player],
                 player_threads_[1 - white_player], training_, enable_resign);
  // A game without a result, such as one stopped by an abort, leaves no file, report or count; its
  // number is not handed out again.
  if (game.FinalResult() == GameOutcome::kUndecided) return;

  GameInfo info;
  info.result = game.FinalResult();
  info.player1_black = player1_black;
  info.game_number = game_number;
  info.moves = game.PlayedMoves();
  if (!enable_resign) info.fp_threshold = game.LowestNonLoserEval();
  if (training_) {
    TrainingFileWriter writer(game_number);
    game.SaveRecords(&writer);
    // The file gets its final name here, before the game is reported, so a reported file name
    // already exists. If saving throws, the writer's destructor deletes the partial file and the
    // exception ends the tournament through Fail.
    writer.Close();
    info.training_file = writer.FileName();
  }
  on_game_(info);

  // Declared after the remover and therefore released before it runs. That order matters: the
  // remover locks the same non-recursive mutex and would otherwise deadlock.
  std::lock_guard<std::mutex> lock(lock_);
  CountResultLocked(info.result, player1_black);
  on_tournament_(info_);
}

void Tournament::CountResultLocked(GameOutcome result, bool player1_black) {
  // Example: player1 plays black and White wins, so results[2][1] goes up by one.
  ++info_.results[Player1OutcomeIndex(result, player1_black)]
                 [player1_black ? 1 : 0];
}

}  // namespace torvex
