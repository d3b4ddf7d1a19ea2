// The UCI text-protocol front of the program.
//
// UciLoop reads commands line by line, splits each line into a command word
// and keyword parameters by a fixed command table, checks "position" and
// "go", and calls one virtual handler per command. It also owns the output
// side: every response goes through WriteLines, which holds one process-wide
// output lock for a whole batch of lines, so responses from the main thread
// and reports from search threads never interleave.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chess/bitboard.h"

namespace torvex {

// A parsed "go" command. Numeric fields are empty when their keyword was not
// given.
struct GoCommand {
  std::optional<int64_t> wtime;
  std::optional<int64_t> btime;
  std::optional<int64_t> winc;
  std::optional<int64_t> binc;
  std::optional<int32_t> movestogo;
  std::optional<int32_t> depth;
  std::optional<int32_t> nodes;
  std::optional<int64_t> movetime;
  bool infinite = false;
  std::vector<std::string> searchmoves;
  bool ponder = false;
};

// What a finished search reports; moves are in absolute (white's)
// coordinates. The self-play fields stay at their unset values otherwise.
struct BestMoveInfo {
  Move bestmove;
  Move ponder;  // The all-zero move means "no ponder move".
  int32_t player = -1;
  int32_t gameid = -1;
  std::optional<bool> black_side;
};

// One "info" line. Every field starts unset and is printed only when set.
struct ThinkingInfo {
  int32_t depth = -1;
  int32_t seldepth = -1;
  int64_t time = -1;
  int64_t nodes = -1;
  int32_t nps = -1;
  int32_t hashfull = -1;
  std::optional<int32_t> score;
  int32_t tbhits = -1;
  std::vector<Move> pv;
  int32_t multipv = -1;
  std::string text;
  int32_t player = -1;
  int32_t gameid = -1;
  std::optional<bool> black_side;
};

// Keyword -> value text of one command line. A keyword followed by nothing
// is present with an empty value.
using CommandParameters = std::unordered_map<std::string, std::string>;

// "bestmove e2e4 ponder e7e5" (plus the self-play fields when set).
std::string FormatBestMove(const BestMoveInfo& info);
// "info depth 5 seldepth 12 ... pv e2e4 e7e5" in the fixed protocol order.
std::string FormatThinkingInfo(const ThinkingInfo& info);

// Splits a line into its command word and keyword parameters. An empty
// command means the line held no token. Throws Exception for a word that is
// not a command and for tokens before the first keyword.
std::pair<std::string, CommandParameters> ParseCommand(const std::string& line);

// Builds the GoCommand of the parameters of a "go" line, checking every value.
GoCommand ParseGoCommand(const CommandParameters& params);

class UciLoop {
 public:
  virtual ~UciLoop() = default;

  // Reads standard input until "quit" or end of input.
  virtual void Run();
  // Logs each line with "<< " and writes it to standard output, all under the
  // process-wide output lock.
  virtual void WriteLines(const std::vector<std::string>& lines);

  // Handlers; the defaults answer "error Not supported".
  virtual void OnUci();
  virtual void OnIsReady();
  virtual void OnSetOption(const std::string& name, const std::string& value,
                           const std::string& context);
  virtual void OnNewGame();
  virtual void OnPosition(const std::string& fen,
                          const std::vector<std::string>& moves);
  virtual void OnGo(const GoCommand& go);
  virtual void OnStop();
  virtual void OnPonderHit();
  virtual void OnStart();

  // Calls the handler of one parsed command; false means "quit".
  bool Dispatch(const std::string& command, const CommandParameters& params);
  // Logs, parses and dispatches one input line, answering an Exception with
  // "error " + message. False means "quit".
  bool ProcessLine(const std::string& line);
  // The read loop over any stream; Run uses standard input.
  void RunLoop(std::istream& input);

  void WriteLine(const std::string& line);
  // "id name Torvex v<version>" and "id author The Torvex Authors.".
  void WriteIdentity();
  // Callbacks for searches; safe to call from any thread.
  void ReportBestMove(const BestMoveInfo& info);
  void ReportInfo(const std::vector<ThinkingInfo>& infos);
};

}  // namespace torvex
