/*
 * Turns input lines into handler calls and search results into output lines. ProcessLine sends a
 * line through ParseCommand, which checks it against the command table, and then to Dispatch,
 * which picks the handler; "go" parameters pass through ParseGoCommand on the way. Bad input
 * throws Exception anywhere along this path and ends as one error line, after which the loop reads
 * on. Results travel the other way: a Format function builds the text and WriteLines prints it
 * under the output lock.
 */
#include "chess/uciloop.h"

#include <cctype>
#include <iostream>
#include <limits>
#include <mutex>
#include <sstream>
#include <unordered_set>

#include "utils/commandline.h"
#include "utils/exception.h"

namespace torvex {
namespace {

// Command word -> keywords that may follow it.
const std::unordered_map<std::string, std::unordered_set<std::string>>&
CommandTable() {
  // Built on first use and never deleted, so it stays valid while static objects are destroyed at
  // exit.
  static const auto* const kTable =
      new std::unordered_map<std::string, std::unordered_set<std::string>>{
          {"uci", {}},
          {"isready", {}},
          {"setoption", {"context", "name", "value"}},
          {"ucinewgame", {}},
          {"position", {"fen", "startpos", "moves"}},
          {"go",
           {"infinite", "wtime", "btime", "winc", "binc", "movestogo", "depth",
            "nodes", "movetime", "searchmoves", "ponder"}},
          {"start", {}},
          {"stop", {}},
          {"ponderhit", {}},
          {"quit", {}},
          {"xyzzy", {}},
      };
  return *kTable;
}

// Guards standard output: every batch of response lines is written whole.
// Taken only inside WriteLines; nothing else is locked while it is held
// except the log sink's own lock.
std::mutex& OutputLock() {
  // Never destroyed, so a thread that still reports during exit finds a live mutex.
  static std::mutex* const kLock = new std::mutex;
  return *kLock;
}

// The cast is needed because std::isspace is undefined for negative values, which a plain char can
// hold for non-ASCII bytes.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)); }

std::vector<std::string> SplitWhitespace(const std::string& text) {
  std::vector<std::string> tokens;
  std::string::size_type pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && IsSpace(text[pos])) ++pos;
    const auto start = pos;
    while (pos < text.size() && !IsSpace(text[pos])) ++pos;
    // After trailing whitespace both scans stop at the end with pos equal to start; the test keeps
    // that from adding an empty token.
    if (pos > start) tokens.push_back(text.substr(start, pos - start));
  }
  return tokens;
}

// A keyword that is absent and one given without a value look the same to the caller.
std::string ValueOrEmpty(const CommandParameters& params,
                         const std::string& key) {
  const auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

// Reads a base-10 signed 32-bit number the way text-to-int conversion does:
// leading whitespace, an optional sign, digits, and anything after them is
// ignored. Values that do not start with a digit or do not fit are rejected
// with a message naming the keyword.
int32_t ReadGoNumber(const std::string& keyword, const std::string& value) {
  if (value.empty()) throw Exception("expected value after " + keyword);
  std::string::size_type pos = 0;
  while (pos < value.size() && IsSpace(value[pos])) ++pos;
  bool negative = false;
  if (pos < value.size() && (value[pos] == '+' || value[pos] == '-')) {
    negative = value[pos] == '-';
    ++pos;
  }
  if (pos >= value.size() ||
      !std::isdigit(static_cast<unsigned char>(value[pos]))) {
    throw Exception("invalid value " + value);
  }
  // Accumulate the magnitude; anything beyond 2^31 no longer fits either way.
  constexpr int64_t kLimit = int64_t{1} << 31;
  // 64 bits are enough because the loop stops at the first value above 2^31: "99999999999" breaks
  // off at 9999999999, after ten digits, and then fails the range test.
  int64_t magnitude = 0;
  for (; pos < value.size() &&
         std::isdigit(static_cast<unsigned char>(value[pos]));
       ++pos) {
    magnitude = magnitude * 10 + (value[pos] - '0');
    if (magnitude > kLimit) break;
  }
  const int64_t result = negative ? -magnitude : magnitude;
  // The two ends differ by one: "-2147483648" is accepted, while "2147483648" passes the loop's
  // limit but is rejected here.
  if (result < std::numeric_limits<int32_t>::min() ||
      result > std::numeric_limits<int32_t>::max()) {
    throw Exception("value out of range for " + keyword + ": " + value);
  }
  return static_cast<int32_t>(result);
}

// "infinite" and "ponder" take no value.
bool ReadGoFlag(const CommandParameters& params, const std::string& keyword) {
  const auto it = params.find(keyword);
  if (it == params.end()) return false;
  // "go infinite 5" fails here, because 5 was collected as the value of "infinite"; "go infinite
  // depth 5" passes, since "depth" starts its own entry.
  if (!it->second.empty()) throw Exception("Unexpected token " + it->second);
  return true;
}

// An absent keyword leaves the field empty. Values go through ReadGoNumber, so the 64-bit fields
// are also limited to the signed 32-bit range.
template <typename T>
void ReadGoField(const CommandParameters& params, const std::string& keyword,
                 std::optional<T>* field) {
  const auto it = params.find(keyword);
  if (it != params.end()) *field = ReadGoNumber(keyword, it->second);
}

}  // namespace

std::string FormatBestMove(const BestMoveInfo& info) {
  // "0000" is the protocol's word for no move (a position without legal
  // moves).
  std::string line =
      "bestmove " +
      (info.bestmove.is_null() ? std::string("0000") : info.bestmove.Text());
  if (!info.ponder.is_null()) line += " ponder " + info.ponder.Text();
  if (info.player != -1) line += " player " + std::to_string(info.player);
  if (info.gameid != -1) line += " gameid " + std::to_string(info.gameid);
  // The first test asks whether a side is set, the second which one: a stored false prints "side
  // white".
  if (info.black_side) {
    line += std::string(" side ") + (*info.black_side ? "black" : "white");
  }
  return line;
}

std::string FormatThinkingInfo(const ThinkingInfo& info) {
  std::ostringstream out;
  out << "info";
  if (info.player != -1) out << " player " << info.player;
  if (info.gameid != -1) out << " gameid " << info.gameid;
  if (info.black_side)
    out << " side " << (*info.black_side ? "black" : "white");
  // Here and in the fields below, zero counts as set and is printed; only negative values mean
  // unset.
  if (info.depth >= 0) out << " depth " << info.depth;
  if (info.seldepth >= 0) out << " seldepth " << info.seldepth;
  if (info.time >= 0) out << " time " << info.time;
  if (info.nodes >= 0) out << " nodes " << info.nodes;
  // A score can rightly be negative, so it is an optional instead of using -1 as its unset mark.
  if (info.score) out << " score cp " << *info.score;
  if (info.hashfull >= 0) out << " hashfull " << info.hashfull;
  if (info.nps >= 0) out << " nps " << info.nps;
  if (info.tbhits >= 0) out << " tbhits " << info.tbhits;
  if (info.multipv >= 0) out << " multipv " << info.multipv;
  if (!info.pv.empty()) {
    out << " pv";
    for (const Move move : info.pv) out << " " << move.Text();
  }
  // Must stay last: in UCI, everything after "string" up to the end of the line belongs to the
  // text.
  if (!info.text.empty()) out << " string " << info.text;
  return out.str();
}

// Each keyword opens an entry and the following tokens are joined to it with single spaces.
// "position startpos moves e2e4  e7e5" gives "startpos" an empty value and "moves" the value "e2e4
// e7e5".
std::pair<std::string, CommandParameters> ParseCommand(
    const std::string& line) {
  const std::vector<std::string> tokens = SplitWhitespace(line);
  if (tokens.empty()) return {};

  const auto command = CommandTable().find(tokens[0]);
  if (command == CommandTable().end()) {
    throw Exception("Unknown command: " + line);
  }
  const auto& keywords = command->second;

  CommandParameters params;
  std::string* value = nullptr;
  const char* separator = "";
  for (size_t i = 1; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (keywords.count(token)) {
      // A repeated keyword continues its earlier value.
      value = &params[token];
      // No space goes before the next token, even when the keyword is repeated: "name a name b"
      // yields "ab".
      separator = "";
    } else if (value == nullptr) {
      // Commands without keywords end up here for any extra word, as in "stop now".
      throw Exception("Unexpected token: " + token);
    } else {
      *value += separator;
      *value += token;
      separator = " ";
    }
  }
  return {tokens[0], std::move(params)};
}

GoCommand ParseGoCommand(const CommandParameters& params) {
  GoCommand go;
  go.infinite = ReadGoFlag(params, "infinite");
  // The moves are only split here, not checked for being legal or well formed.
  if (const auto it = params.find("searchmoves"); it != params.end()) {
    go.searchmoves = SplitWhitespace(it->second);
  }
  go.ponder = ReadGoFlag(params, "ponder");
  ReadGoField(params, "wtime", &go.wtime);
  ReadGoField(params, "btime", &go.btime);
  ReadGoField(params, "winc", &go.winc);
  ReadGoField(params, "binc", &go.binc);
  ReadGoField(params, "movestogo", &go.movestogo);
  ReadGoField(params, "depth", &go.depth);
  ReadGoField(params, "nodes", &go.nodes);
  ReadGoField(params, "movetime", &go.movetime);
  return go;
}

void UciLoop::Run() {
  // Flushes after every output operation, so a program reading through a pipe does not wait for a
  // buffer to fill.
  std::cout.setf(std::ios::unitbuf);
  RunLoop(std::cin);
}

// A carriage return left at the end of a line does no harm, because the splitter treats it as
// whitespace.
void UciLoop::RunLoop(std::istream& input) {
  std::string line;
  while (std::getline(input, line)) {
    if (!ProcessLine(line)) return;
  }
}

bool UciLoop::ProcessLine(const std::string& line) {
  TORVEX_LOG << ">> " << line;
  // The try block covers the handlers as well as parsing, so an Exception thrown by either is
  // answered and the loop continues.
  try {
    auto [command, params] = ParseCommand(line);
    if (command.empty()) return true;
    return Dispatch(command, params);
  } catch (const Exception& e) {
    WriteLine(std::string("error ") + e.what());
  }
  return true;
}

bool UciLoop::Dispatch(const std::string& command,
                       const CommandParameters& params) {
  if (command == "uci") {
    OnUci();
  } else if (command == "isready") {
    OnIsReady();
  } else if (command == "setoption") {
    OnSetOption(ValueOrEmpty(params, "name"), ValueOrEmpty(params, "value"),
                ValueOrEmpty(params, "context"));
  } else if (command == "ucinewgame") {
    OnNewGame();
  } else if (command == "position") {
    const bool has_fen = params.count("fen");
    // Equal flags mean that both or neither were given, so this one comparison rejects both cases.
    if (has_fen == static_cast<bool>(params.count("startpos"))) {
      throw Exception("Position requires either fen or startpos");
    }
    // "startpos" reaches the handler as an empty fen.
    OnPosition(has_fen ? params.at("fen") : std::string(),
               SplitWhitespace(ValueOrEmpty(params, "moves")));
  } else if (command == "go") {
    OnGo(ParseGoCommand(params));
  } else if (command == "stop") {
    OnStop();
  } else if (command == "ponderhit") {
    OnPonderHit();
  } else if (command == "start") {
    OnStart();
  } else if (command == "xyzzy") {
    WriteLine("Nothing happens.");
  } else if (command == "quit") {
    return false;
  } else {
    // ParseCommand already rejects words outside the table, so a line from ProcessLine gets here
    // only if the table has a word without a branch above.
    throw Exception("Unknown command: " + command);
  }
  return true;
}

void UciLoop::WriteLines(const std::vector<std::string>& lines) {
  // Taken before logging too, so the log shows lines in the order they were printed.
  std::lock_guard<std::mutex> lock(OutputLock());
  for (const auto& line : lines) {
    TORVEX_LOG << "<< " << line;
    std::cout << line << std::endl;
  }
}

void UciLoop::WriteLine(const std::string& line) { WriteLines({line}); }

void UciLoop::WriteIdentity() {
  WriteLine("id name Torvex v" + kVersionText);
  WriteLine("id author The Torvex Authors.");
}

void UciLoop::ReportBestMove(const BestMoveInfo& info) {
  WriteLine(FormatBestMove(info));
}

// Formats everything before the lock is taken, then writes one batch so that the lines of one
// report stay together.
void UciLoop::ReportInfo(const std::vector<ThinkingInfo>& infos) {
  std::vector<std::string> lines;
  lines.reserve(infos.size());
  for (const auto& info : infos) lines.push_back(FormatThinkingInfo(info));
  WriteLines(lines);
}

// These defaults write nothing themselves: the exception unwinds through Dispatch to ProcessLine,
// which prints the error line. A derived class overrides the commands it supports.
void UciLoop::OnUci() { throw Exception("Not supported"); }
void UciLoop::OnIsReady() { throw Exception("Not supported"); }
void UciLoop::OnSetOption(const std::string&, const std::string&,
                          const std::string&) {
  throw Exception("Not supported");
}
void UciLoop::OnNewGame() { throw Exception("Not supported"); }
void UciLoop::OnPosition(const std::string&, const std::vector<std::string>&) {
  throw Exception("Not supported");
}
void UciLoop::OnGo(const GoCommand&) { throw Exception("Not supported"); }
void UciLoop::OnStop() { throw Exception("Not supported"); }
void UciLoop::OnPonderHit() { throw Exception("Not supported"); }
void UciLoop::OnStart() { throw Exception("Not supported"); }

}  // namespace torvex
