// torvex-makerecords: turns games described as text into standard training
// files, through the engine's own rules, input encoder and record code. The
// teacher-data generator (training/teacher.py) feeds it.
//
// Input, one item per line ('#' starts a comment line, blank lines are
// skipped), any number of games:
//   game N                    the game number (file game_NNNNNN.gz)
//   start startpos | start fen FEN
//   move MOVE                 a move played, kept as history only
//   move MOVE M:P M:P ...     a position to record: the distribution over its
//                             legal moves (UCI text, shares summing to 1),
//                             then MOVE is played
//   score cp N | score mate N the teacher's score of the next recorded
//                             position, for the side to move: centipawns, or
//                             moves to mate (negative: the side to move is
//                             mated); needs --record-version=4
//   result 1-0 | 0-1 | 1/2-1/2 | *
//   end
// Moves are in UCI text in absolute coordinates; castling as the king's
// two-square move or as king takes rook. Once a move carries a distribution
// every later move must carry one (the records of a game alternate sides).
// A game that the rules end earlier (mate, stalemate, repetition, 50-move
// rule, material, ply limit) is cut there and takes the rules' result;
// otherwise the result line counts. Each game number may be given once.
#include <charconv>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "chess/board.h"
#include "chess/position.h"
#include "engine/move_check.h"
#include "neural/encoder.h"
#include "plane_file.h"
#include "selfplay/training_data.h"
#include "tool_args.h"
#include "utils/exception.h"

namespace {

using torvex::Exception;
using torvex::tools::ParseWholeNumber;
using torvex::tools::SplitFlag;
using torvex::tools::UnknownFlag;

constexpr const char* kUsage =
    "Usage: torvex-makerecords --input=GAMES.txt --out-dir=DIR [options]\n"
    "  --input=PATH          games as text (format below)\n"
    "  --out-dir=DIR         directory for the files game_NNNNNN.gz\n"
    "  --history-fill=MODE   no, fen_only (default) or always\n"
    "  --dump-planes=PATH    also write the 112 input planes of every record,\n"
    "                        in torvex-evalplanes' input format\n"
    "  --record-version=N    3 (default) or 4, which adds the teacher's score\n"
    "                        of each position as a value target\n"
    "  --value-scale-cp=F    centipawns of the score-to-result conversion\n"
    "                        tanh(cp / F) (default 200)\n"
    "\n"
    "Input: one item per line, any number of games; '#' starts a comment\n"
    "line, blank lines are skipped.\n"
    "  game N                  the game number (file game_NNNNNN.gz)\n"
    "  start startpos | start fen FEN\n"
    "  move MOVE               a move played, kept as history only\n"
    "  move MOVE M:P M:P ...   a position to record: the shares P of its "
    "legal\n"
    "                          moves M (summing to 1), then MOVE is played\n"
    "  score cp N | score mate N\n"
    "                          the teacher's score of the next recorded\n"
    "                          position for the side to move (centipawns, or\n"
    "                          moves to mate, negative when it is mated);\n"
    "                          needs --record-version=4\n"
    "  result 1-0 | 0-1 | 1/2-1/2 | *\n"
    "  end\n"
    "Moves are UCI text in absolute coordinates (castling as e1g1 or as king\n"
    "takes rook). Once a move carries shares, every later move must. A game\n"
    "that the rules end earlier is cut there and takes the rules' result.\n"
    "Example:\n"
    "  game 1\n"
    "  start startpos\n"
    "  move e2e4 e2e4:0.6 d2d4:0.4\n"
    "  move e7e5 e7e5:0.5 c7c5:0.5\n"
    "  result 1/2-1/2\n"
    "  end\n";

// Shares of a distribution may miss 1 by this much (rounding in the text);
// they are normalised to sum to 1 exactly.
constexpr double kShareTolerance = 0.01;

struct Settings {
  std::string input;
  std::string out_dir;
  std::string dump_planes;
  torvex::HistoryFillMode fill = torvex::HistoryFillMode::kFenOnly;
  uint32_t record_version = torvex::kTrainingFormatVersion;
  double value_scale_cp = torvex::kDefaultValueScaleCp;
};

// A teacher's score line: centipawns or moves to mate.
struct Score {
  int32_t value = 0;
  bool is_mate = false;
  int line = 0;
};

struct GameText {
  int32_t number = -1;
  std::string fen;
  struct Ply {
    std::string move;
    std::vector<std::pair<std::string, double>> shares;  // Empty: history.
    std::optional<Score> score;
    int line = 0;
  };
  std::vector<Ply> plies;
  torvex::GameOutcome result = torvex::GameOutcome::kUndecided;
  bool has_result = false;
};

[[noreturn]] void Fail(const std::string& path, int line,
                       const std::string& what) {
  throw Exception(path + ":" + std::to_string(line) + ": " + what);
}

double ParseShare(const std::string& text, const std::string& path, int line) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || ptr != end ||
      !std::isfinite(value) || value < 0) {
    Fail(path, line, "bad share \"" + text + "\"");
  }
  return value;
}

torvex::GameOutcome ParseResult(const std::string& text,
                                const std::string& path, int line) {
  if (text == "1-0") return torvex::GameOutcome::kWhiteWon;
  if (text == "0-1") return torvex::GameOutcome::kBlackWon;
  if (text == "1/2-1/2") return torvex::GameOutcome::kDraw;
  if (text == "*") return torvex::GameOutcome::kUndecided;
  Fail(path, line, "bad result \"" + text + "\"");
}

// "cp N" or "mate N" (N not 0: a mated position has no move to record).
Score ParseScore(std::istringstream& words, const std::string& path, int line) {
  std::string kind, number, extra;
  words >> kind >> number;
  const std::optional<int32_t> value = ParseWholeNumber<int32_t>(number);
  if ((kind != "cp" && kind != "mate") || !value || (words >> extra) ||
      (kind == "mate" && *value == 0)) {
    Fail(path, line, "\"score\" needs \"cp N\" or \"mate N\" (mate not 0)");
  }
  return Score{*value, kind == "mate", line};
}

// Reads every game of the file, checking the syntax only.
std::vector<GameText> ReadGames(const std::string& path) {
  torvex::RequireRegularFile(path);
  std::ifstream in(path);
  if (!in) throw Exception("Cannot open " + path + ".");
  std::vector<GameText> games;
  // The line of each game number seen so far.
  std::map<int32_t, int> game_lines;
  GameText* game = nullptr;
  std::optional<Score> score;  // For the next move.
  std::string text;
  int line = 0;
  while (std::getline(in, text)) {
    ++line;
    std::istringstream words(text);
    std::string word;
    if (!(words >> word) || word[0] == '#') continue;
    if (word == "game") {
      if (game) Fail(path, line, "\"game\" before \"end\"");
      std::string number;
      words >> number;
      const std::optional<int32_t> value = ParseWholeNumber<int32_t>(number);
      if (!value || *value < 0) {
        Fail(path, line, "bad game number \"" + number + "\"");
      }
      // Two games of one number would write one file, the second
      // silently replacing the first.
      const auto [first, fresh] = game_lines.try_emplace(*value, line);
      if (!fresh) {
        Fail(path, line,
             "game " + number + " already given at line " +
                 std::to_string(first->second));
      }
      games.emplace_back();
      game = &games.back();
      game->number = *value;
      continue;
    }
    if (!game) Fail(path, line, "\"" + word + "\" outside a game");
    if (word != "move" && score) {
      Fail(path, line, "\"score\" not followed by a recorded move");
    }
    if (word == "score") {
      score = ParseScore(words, path, line);
      continue;
    }
    if (word == "start") {
      std::string kind;
      words >> kind;
      if (kind == "startpos") {
        game->fen = torvex::kStartposFen;
      } else if (kind == "fen") {
        std::getline(words >> std::ws, game->fen);
      } else {
        Fail(path, line, "\"start\" needs \"startpos\" or \"fen FEN\"");
      }
    } else if (word == "move") {
      if (game->fen.empty()) Fail(path, line, "\"move\" before \"start\"");
      GameText::Ply ply;
      ply.line = line;
      if (!(words >> ply.move)) Fail(path, line, "\"move\" without a move");
      std::string share;
      while (words >> share) {
        const size_t colon = share.find(':');
        if (colon == std::string::npos) {
          Fail(path, line, "bad distribution entry \"" + share + "\"");
        }
        ply.shares.emplace_back(
            share.substr(0, colon),
            ParseShare(share.substr(colon + 1), path, line));
      }
      if (ply.shares.empty() && !game->plies.empty() &&
          !game->plies.back().shares.empty()) {
        Fail(path, line, "a move without distribution after recorded ones");
      }
      if (score && ply.shares.empty()) {
        Fail(path, line, "\"score\" not followed by a recorded move");
      }
      ply.score = score;
      score.reset();
      game->plies.push_back(std::move(ply));
    } else if (word == "result") {
      std::string result;
      words >> result;
      game->result = ParseResult(result, path, line);
      game->has_result = true;
    } else if (word == "end") {
      if (game->fen.empty()) Fail(path, line, "game without \"start\"");
      if (!game->has_result) Fail(path, line, "game without \"result\"");
      game = nullptr;
    } else {
      Fail(path, line, "unknown keyword \"" + word + "\"");
    }
  }
  if (game) Fail(path, line, "last game has no \"end\"");
  return games;
}

// The legal move named by UCI text in the position's orientation.
torvex::Move LegalMove(const torvex::Board& board, const std::string& text,
                       const std::string& path, int line) {
  torvex::Move typed;
  try {
    typed = torvex::ParseMove(text, board.black_to_move);
  } catch (const Exception&) {
    Fail(path, line, "bad move \"" + text + "\"");
  }
  const torvex::Move legal = torvex::FindLegalMove(board, typed);
  if (legal.is_null()) Fail(path, line, "illegal move \"" + text + "\"");
  return legal;
}

void SetFractions(const torvex::Board& board, const GameText::Ply& ply,
                  const std::string& path, torvex::TrainingRecord* record) {
  double total = 0;
  for (const auto& [text, share] : ply.shares) total += share;
  if (std::fabs(total - 1.0) > kShareTolerance) {
    Fail(path, ply.line, "shares sum to " + std::to_string(total) + ", not 1");
  }
  for (const auto& [text, share] : ply.shares) {
    const uint16_t index =
        torvex::NetworkIndex(LegalMove(board, text, path, ply.line));
    if (record->visit_fractions[index] != 0) {
      Fail(path, ply.line, "move \"" + text + "\" listed twice");
    }
    record->visit_fractions[index] = static_cast<float>(share / total);
  }
}

// The record's version, and the teacher's score when it has one.
void SetVersion(const GameText::Ply& ply, const Settings& settings,
                torvex::TrainingRecord* record) {
  record->format_version = settings.record_version;
  if (!ply.score) return;
  if (settings.record_version < torvex::kTeacherValueFormatVersion) {
    Fail(settings.input, ply.score->line, "\"score\" needs --record-version=4");
  }
  torvex::SetTeacherScore(record, ply.score->value, ply.score->is_mate,
                          settings.value_scale_cp);
}

// The records of one replayed game, with the planes the encoder gave.
struct ReplayedGame {
  int32_t number = 0;
  std::vector<torvex::TrainingRecord> records;
  std::vector<torvex::PlaneList> planes;
};

// Replays one game through the engine's rules and builds its records.
ReplayedGame ReplayGame(const GameText& game, const Settings& settings) {
  torvex::Board start;
  int rule50 = 0;
  int full_moves = 1;
  try {
    start.LoadFen(game.fen, &rule50, &full_moves);
  } catch (const Exception& error) {
    throw Exception(settings.input + ": game " + std::to_string(game.number) +
                    ": " + error.what());
  }
  full_moves = std::max(full_moves, 1);
  torvex::GameHistory history;
  history.Reset(start, rule50,
                start.black_to_move ? 2 * full_moves - 1 : 2 * full_moves - 2);

  ReplayedGame replayed;
  replayed.number = game.number;
  bool black_starts = false;
  for (const GameText::Ply& ply : game.plies) {
    if (history.DecideOutcome() != torvex::GameOutcome::kUndecided) break;
    const torvex::Board& board = history.Last().board;
    if (!ply.shares.empty()) {
      if (replayed.records.empty()) black_starts = board.black_to_move;
      replayed.records.push_back(
          torvex::MakePositionRecord(history, settings.fill));
      SetFractions(board, ply, settings.input, &replayed.records.back());
      SetVersion(ply, settings, &replayed.records.back());
      if (!settings.dump_planes.empty()) {
        replayed.planes.push_back(
            torvex::EncodePosition(history, settings.fill));
      }
    }
    history.Append(LegalMove(board, ply.move, settings.input, ply.line));
  }
  torvex::GameOutcome result = history.DecideOutcome();
  if (result == torvex::GameOutcome::kUndecided) result = game.result;
  torvex::FillOutcomes(&replayed.records, result, black_starts);
  return replayed;
}

// Writes a game's file; a game without records gets none.
void WriteGame(const ReplayedGame& game, const Settings& settings) {
  if (game.records.empty()) return;
  torvex::TrainingFileWriter writer(game.number, settings.out_dir);
  for (const torvex::TrainingRecord& record : game.records) {
    writer.WriteRecord(record);
  }
  writer.Close();
}

void DumpPlanes(const std::vector<ReplayedGame>& games,
                const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw Exception("Cannot create " + path + ".");
  for (const ReplayedGame& game : games) {
    for (const torvex::PlaneList& planes : game.planes) {
      torvex::WritePlanes(planes, &out);
    }
  }
  out.close();
  if (!out) throw Exception("Cannot write " + path + ".");
}

Settings ParseArguments(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const auto [name, value] = SplitFlag(argv[i]);
    if (name == "input") {
      settings.input = value;
    } else if (name == "out-dir") {
      settings.out_dir = value;
    } else if (name == "dump-planes") {
      settings.dump_planes = value;
    } else if (name == "history-fill") {
      if (value != "no" && value != "fen_only" && value != "always") {
        throw Exception("--history-fill must be no, fen_only or always.");
      }
      settings.fill = torvex::ParseHistoryFillMode(value);
    } else if (name == "record-version") {
      if (value != "3" && value != "4") {
        throw Exception("--record-version must be 3 or 4.");
      }
      settings.record_version = value == "3" ? 3 : 4;
    } else if (name == "value-scale-cp") {
      double scale = 0;
      const char* end = value.data() + value.size();
      const auto [ptr, error] = std::from_chars(value.data(), end, scale);
      if (value.empty() || error != std::errc() || ptr != end ||
          !std::isfinite(scale) || scale <= 0) {
        throw Exception("--value-scale-cp must be a positive number.");
      }
      settings.value_scale_cp = scale;
    } else {
      UnknownFlag(name);
    }
  }
  if (settings.input.empty()) throw Exception("--input=PATH is required.");
  if (settings.out_dir.empty()) throw Exception("--out-dir=DIR is required.");
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  return torvex::tools::RunTool("torvex-makerecords", kUsage, argc, argv, [&] {
    const Settings settings = ParseArguments(argc, argv);
    // Every game is read, replayed and checked before the first file is
    // written, so a bad input leaves nothing behind.
    std::vector<ReplayedGame> replayed;
    try {
      for (const GameText& game : ReadGames(settings.input)) {
        replayed.push_back(ReplayGame(game, settings));
      }
    } catch (const std::bad_alloc&) {
      throw Exception("Not enough memory for the games of " + settings.input +
                      ".");
    }
    for (const ReplayedGame& game : replayed) {
      WriteGame(game, settings);
      std::cout << "game " << game.number << ": " << game.records.size()
                << " records\n";
    }
    if (!settings.dump_planes.empty()) {
      DumpPlanes(replayed, settings.dump_planes);
    }
  });
}
