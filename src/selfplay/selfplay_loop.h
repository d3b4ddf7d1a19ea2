// The "selfplay" mode: runs a tournament of self-play games at once, or, in
// interactive mode, reads UCI-like commands ("uci", "setoption", "start")
// and starts the tournament on "start". Reports finished games
// ("resign_report", "gameready") and the score ("tournamentstatus").
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chess/uciloop.h"
#include "selfplay/match_game.h"
#include "selfplay/tournament.h"
#include "utils/optionsparser.h"

namespace torvex {

// The lines of one finished game: "resign_report fp_threshold X" when the
// game was played without resignation, then "gameready ...".
std::vector<std::string> FormatGameReport(const GameInfo& info);
// "tournamentstatus[ final] win W1 W2 lose L1 L2 draw D1 D2".
std::string FormatTournamentStatus(const TournamentInfo& info);

// Threads. Run and every handler run on the main thread, which alone
// creates and destroys the tournament and its thread. The reports come from
// the tournament's worker and search threads and only write lines.
class SelfPlayLoop : public UciLoop {
 public:
  // Declares the mode's options.
  SelfPlayLoop();
  // Stops a running tournament (its unfinished games are not reported).
  ~SelfPlayLoop() override;

  // Parses the command line; then either the read loop (interactive) or the
  // identity and a whole tournament on this thread. A tournament that
  // cannot be built or that fails is reported as an "error" line. SIGINT or
  // SIGTERM stops the tournament: the games in hand are discarded (a game
  // whose file is being written is finished) and a message goes to
  // standard error; then Run returns, or in interactive mode, where the
  // main thread waits for input, the process ends with 128 + the signal.
  void Run() override;
  void OnUci() override;
  void OnSetOption(const std::string& name, const std::string& value,
                   const std::string& context) override;
  // Builds the tournament (an Exception leaves no tournament behind) and
  // runs it on its own thread. Ignored once a tournament exists.
  void OnStart() override;

  void ReportGame(const GameInfo& info);
  void ReportTournament(const TournamentInfo& info);

  // Aborts a running tournament, joins its thread and destroys it. Loops
  // derived from this one call it in their own destructor, since the
  // tournament reports through WriteLines.
  void StopTournament();

  OptionsParser& options() { return options_; }
  // The process exit status after Run: 128 + the signal number when a
  // signal stopped the tournament, 1 when a tournament failed (its "error"
  // line was written), else 0.
  int ExitStatus() const;

 private:
  std::unique_ptr<Tournament> MakeTournament();
  // The "error" line of a tournament that could not be built or failed.
  void ReportError(const std::exception& error);
  // Runs a whole tournament on this thread, stopped early by SIGINT or
  // SIGTERM.
  void RunTournament();
  // From the signal watcher's thread: stops the running tournament, or the
  // one about to run.
  void OnStopSignal(int signal);

  OptionsParser options_;
  // Locks, in this order: signal_mutex_, then the tournament's own (taken
  // by Abort). signal_mutex_ guards tournament_, thread_ and stop_signal_,
  // which the main thread and the signal watcher's thread share; it is held
  // while the tournament's thread is joined, which never takes it.
  std::mutex signal_mutex_;
  std::unique_ptr<Tournament> tournament_;
  std::thread thread_;
  int stop_signal_ = 0;
  // Set by Run before the signal watcher starts; read-only afterwards.
  bool interactive_ = false;
  // Set by ReportError, from the main thread or the tournament's thread.
  std::atomic<bool> failed_{false};
};

}  // namespace torvex
