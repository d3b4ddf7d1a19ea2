/*
 * Runs a self-play tournament, either straight from the command line or under UCI-like commands,
 * and prints its progress as text lines. In the first mode RunTournament plays on the calling
 * thread; in interactive mode OnStart plays on thread_ while the main thread reads input.
 * signal_mutex_ guards tournament_ and the recording of a stop signal, so a signal either finds a
 * tournament to abort or prevents the next one. Shutdown goes in a fixed order: abort, join the
 * thread if there is one, then destroy the tournament.
 */
#include "selfplay/selfplay_loop.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <utility>

#include "selfplay/stop_signals.h"
#include "utils/exception.h"

namespace torvex {
namespace {

const OptionSpec kInteractiveId{
    "interactive", "", "Run in interactive mode with UCI-like interface."};

const char* ResultText(GameOutcome result) {
  switch (result) {
    case GameOutcome::kWhiteWon:
      return "whitewon";
    case GameOutcome::kBlackWon:
      return "blackwon";
    // An undecided game would also come out as "draw"; FormatGameReport leaves the result out
    // before that can happen.
    default:
      return "draw";
  }
}

}  // namespace

// Absent parts are left out rather than printed empty, as in "gameready gameid 3 player1 black
// result whitewon". The resignation report, if there is one, is a line of its own ahead of the
// game line.
std::vector<std::string> FormatGameReport(const GameInfo& info) {
  std::vector<std::string> lines;
  if (info.fp_threshold) {
    char value[64];
    // %f prints six decimals, so 0.03125 becomes "0.031250". Even the largest float fits in the 64
    // bytes.
    std::snprintf(value, sizeof(value), "%f",
                  static_cast<double>(*info.fp_threshold));
    lines.push_back("resign_report fp_threshold " + std::string(value));
  }
  std::string line = "gameready";
  if (!info.training_file.empty()) {
    line += " trainingfile ";
    line += info.training_file;
  }
  if (info.game_number != -1) {
    line += " gameid ";
    line += std::to_string(info.game_number);
  }
  if (info.player1_black) {
    line += " player1 ";
    line += *info.player1_black ? "black" : "white";
  }
  if (info.result != GameOutcome::kUndecided) {
    line += " result ";
    line += ResultText(info.result);
  }
  if (!info.moves.empty()) {
    line += " moves";
    for (Move move : info.moves) {
      line += ' ';
      line += Text(move);
    }
  }
  lines.push_back(line);
  return lines;
}

std::string FormatTournamentStatus(const TournamentInfo& info) {
  std::string line = "tournamentstatus";
  if (info.finished) line += " final";
  // Player1's wins, losses and draws, each as (as white, as black).
  for (const auto& [word, outcome] :
       {std::pair{" win ", 0}, std::pair{" lose ", 2},
        std::pair{" draw ", 1}}) {
    line += word;
    line += std::to_string(info.results[outcome][0]);
    line += ' ';
    line += std::to_string(info.results[outcome][1]);
  }
  return line;
}

SelfPlayLoop::SelfPlayLoop() {
  options_.Add<BoolOption>(kInteractiveId) = false;
  Tournament::DeclareOptions(&options_);
}

// Destroying a std::thread that is still joinable ends the process, and the game thread uses this
// object, so it must be joined first.
SelfPlayLoop::~SelfPlayLoop() { StopTournament(); }

void SelfPlayLoop::StopTournament() {
  std::lock_guard<std::mutex> lock(signal_mutex_);
  // Abort comes first, or the join would wait for the games to play out; the reset comes last,
  // because the thread uses the tournament through a raw pointer. The mutex is held across the
  // join, so nothing that thread calls may lock it.
  if (tournament_) tournament_->Abort();
  if (thread_.joinable()) thread_.join();
  tournament_.reset();
}

// The callbacks capture `this`, so the tournament must not outlive the loop.
std::unique_ptr<Tournament> SelfPlayLoop::MakeTournament() {
  return std::make_unique<Tournament>(
      options_.Values(),
      [this](const BestMoveInfo& info) { ReportBestMove(info); },
      [this](const std::vector<ThinkingInfo>& infos) { ReportInfo(infos); },
      [this](const GameInfo& info) { ReportGame(info); },
      [this](const TournamentInfo& info) { ReportTournament(info); });
}

void SelfPlayLoop::Run() {
  // Only the command line counts in this mode: no configuration file.
  if (!options_.ParseAllArguments()) return;
  if (options_.Values().Value<bool>(OptionKey(kInteractiveId))) {
    // Set before the watcher exists, because OnStopSignal chooses its way of stopping by this
    // flag.
    interactive_ = true;
    StopSignalWatcher watcher([this](int signal) { OnStopSignal(signal); });
    UciLoop::Run();
    StopTournament();
    return;
  }
  WriteIdentity();
  RunTournament();
}

void SelfPlayLoop::RunTournament() {
  // The watcher starts before the tournament is built, so a signal during that time is recorded
  // and found by the check below.
  StopSignalWatcher watcher([this](int signal) { OnStopSignal(signal); });
  try {
    std::unique_ptr<Tournament> tournament = MakeTournament();
    Tournament* running = nullptr;
    {
      std::lock_guard<std::mutex> lock(signal_mutex_);
      // A signal during the network load: no game is started.
      if (stop_signal_ == 0) {
        tournament_ = std::move(tournament);
        running = tournament_.get();
      }
    }
    // Runs without the mutex so that OnStopSignal can take it and call Abort. The pointer stays
    // valid because, outside interactive mode, the signal handler aborts the tournament but does
    // not destroy it.
    if (running) running->RunToEnd();
  } catch (const std::exception& error) {
    ReportError(error);
  }
  std::unique_ptr<Tournament> finished;
  int signal = 0;
  {
    std::lock_guard<std::mutex> lock(signal_mutex_);
    finished = std::move(tournament_);
    signal = stop_signal_;
  }
  // Destroyed outside the mutex: a signal arriving now finds tournament_ null and does not wait
  // for the destructor.
  finished.reset();
  if (signal != 0) {
    std::cerr << "Self-play stopped by signal " << signal
              << "; games in progress were discarded." << std::endl;
  }
}

void SelfPlayLoop::OnStopSignal(int signal) {
  std::lock_guard<std::mutex> lock(signal_mutex_);
  // The first signal decides the exit status; later ones do not replace it.
  if (stop_signal_ == 0) stop_signal_ = signal;
  if (tournament_) tournament_->Abort();
  if (!interactive_) return;  // RunTournament ends once RunToEnd returns.
  // The main thread waits for input and cannot be woken: the tournament is
  // stopped here, every game file is whole or gone, and the process ends.
  if (thread_.joinable()) thread_.join();
  tournament_.reset();
  std::cerr << "Self-play stopped by signal " << stop_signal_
            << "; games in progress were discarded." << std::endl;
  // _Exit runs no destructors or exit handlers, which could wait on the blocked main thread or on
  // the mutex held here. Signal 15 gives status 143.
  std::_Exit(128 + stop_signal_);
}

// A signal takes precedence over a failure, so a stopped run reports 128 plus the signal even if
// an error was also reported.
int SelfPlayLoop::ExitStatus() const {
  if (stop_signal_ != 0) return 128 + stop_signal_;
  return failed_.load() ? 1 : 0;
}

void SelfPlayLoop::OnUci() {
  WriteIdentity();
  for (const auto& line : options_.UciOptionLines()) WriteLine(line);
  WriteLine("uciok");
}

void SelfPlayLoop::OnSetOption(const std::string& name,
                               const std::string& value,
                               const std::string& context) {
  options_.SetFromUci(name, value, context);
}

void SelfPlayLoop::OnStart() {
  std::lock_guard<std::mutex> lock(signal_mutex_);
  // Also keeps thread_ from being assigned while joinable, which would end the process: only
  // StopTournament clears tournament_ and lets the loop continue, and it joins the thread first.
  if (tournament_ || stop_signal_ != 0) return;
  // Built before it is kept: a failure leaves no tournament, so a corrected
  // option and a new "start" work.
  std::unique_ptr<Tournament> tournament = MakeTournament();
  tournament_ = std::move(tournament);
  Tournament* running = tournament_.get();
  thread_ = std::thread([this, running] {
    // An exception leaving a thread's function would end the process, so it is reported as a line
    // instead.
    try {
      running->RunToEnd();
    } catch (const std::exception& error) {
      ReportError(error);
    }
  });
}

void SelfPlayLoop::ReportError(const std::exception& error) {
  // Set before anything that can throw, so the exit status is 1 even when the error line cannot be
  // written.
  failed_ = true;
  const bool memory = dynamic_cast<const std::bad_alloc*>(&error) != nullptr;
  try {
    WriteLine(std::string("error ") +
              (memory ? "Not enough memory to play the games." : error.what()));
  } catch (...) {
    // Not even the line could be made; the tournament has stopped anyway.
  }
}

void SelfPlayLoop::ReportGame(const GameInfo& info) {
  WriteLines(FormatGameReport(info));
}

void SelfPlayLoop::ReportTournament(const TournamentInfo& info) {
  WriteLine(FormatTournamentStatus(info));
}

}  // namespace torvex
