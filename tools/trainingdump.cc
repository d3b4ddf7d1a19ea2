// torvex-trainingdump: prints the records of training files readably.
//
//   torvex-trainingdump FILE...
//
// For every record: side to move, castling rights, rule-50 count, outcome,
// the teacher's score and value target (version-4 records),
// the visited moves in UCI text with their visit fractions (largest first)
// and the board of the record's position, drawn from its stored planes
// (white at the bottom, upper case for white). A file that cannot be read
// (missing, not a regular file, empty, not gzip-compressed, corrupt, with
// data after its gzip stream, inflating to more than a game's records, not
// a whole number of records, wrong version) is reported on standard error
// with its name and the next file is shown; the exit status is then 1.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "chess/bitboard.h"
#include "selfplay/training_data.h"
#include "utils/exception.h"

namespace {

using namespace torvex;

// Piece letters of the six planes of a side, in plane order.
constexpr char kPieceLetters[] = "pnbrqk";

// The stored planes of the record's own position (history slot 0), back in
// the side-to-move orientation.
uint64_t PlaneMask(const TrainingRecord& record, int plane) {
  return ReverseBitsInBytes(record.plane_masks[plane]);
}

// The letter on square s (side-to-move orientation) or '.'.
char PieceAt(const TrainingRecord& record, int s) {
  const bool black = record.black_to_move;
  for (int side = 0; side < 2; ++side) {
    for (int piece = 0; piece < 6; ++piece) {
      if ((PlaneMask(record, side * 6 + piece) >> s) & 1) {
        // Side 0 is the side to move.
        const bool white_piece = (side == 0) != black;
        const char letter = kPieceLetters[piece];
        return white_piece ? static_cast<char>(letter - 'a' + 'A') : letter;
      }
    }
  }
  return '.';
}

std::vector<std::string> BoardLines(const TrainingRecord& record) {
  std::vector<std::string> lines;
  for (int rank = 7; rank >= 0; --rank) {
    std::string line = "    " + std::to_string(rank + 1);
    for (int file = 0; file < 8; ++file) {
      // The planes see the board from the side to move; black's are
      // mirrored top to bottom.
      const int absolute = rank * 8 + file;
      const int s = record.black_to_move ? absolute ^ 56 : absolute;
      line += ' ';
      line += PieceAt(record, s);
    }
    lines.push_back(line);
  }
  lines.push_back("      a b c d e f g h");
  return lines;
}

// UCI text of the move at a network index in this record's position.
// Castling is stored as the king taking its own rook and a knight promotion
// as the plain pawn move; both are written the usual way.
std::string MoveText(const TrainingRecord& record, int index) {
  const Move move = MoveFromNetworkIndex(index);
  const uint64_t from = uint64_t{1} << move.from();
  const uint64_t to = uint64_t{1} << move.to();
  Move shown = move;
  const bool our_king = PlaneMask(record, 5) & from;
  const bool our_rook = PlaneMask(record, 3) & to;
  std::string suffix;
  if (our_king && our_rook && move.from() == 4 &&
      (move.to() == 7 || move.to() == 0)) {
    shown = Move(move.from(), move.to() == 7 ? 6 : 2);
  } else if ((PlaneMask(record, 0) & from) && move.to() >= 56 &&
             move.promotion() == Promotion::kNone) {
    suffix = "n";
  }
  if (record.black_to_move) shown = Flip(shown);
  return Text(shown) + suffix;
}

std::string CastlingText(const TrainingRecord& r) {
  std::string text;
  if (r.us_castle_short) text += " us-short";
  if (r.us_castle_long) text += " us-long";
  if (r.them_castle_short) text += " them-short";
  if (r.them_castle_long) text += " them-long";
  return text.empty() ? " none" : text;
}

std::string OutcomeText(int outcome) {
  if (outcome == 1) return "1 (side to move won)";
  if (outcome == -1) return "-1 (side to move lost)";
  if (outcome == 0) return "0 (draw or no result)";
  return std::to_string(outcome) + " (invalid)";
}

// "none", or the value target and the score it came from.
std::string TeacherText(const TrainingRecord& r) {
  if (!(r.teacher_flags & kTeacherValuePresent)) return "none";
  char value[64];
  const bool mate = r.teacher_flags & kTeacherScoreIsMate;
  std::snprintf(value, sizeof(value), "q %.4f (%s %d)", r.teacher_q,
                mate ? "mate" : "cp", static_cast<int>(r.teacher_score));
  return value;
}

void PrintRecord(const TrainingRecord& r, size_t number) {
  std::cout << "record " << number << "\n";
  std::cout << "  side to move: " << (r.black_to_move ? "black" : "white")
            << "\n";
  std::cout << "  castling:" << CastlingText(r) << "\n";
  std::cout << "  rule50: " << static_cast<int>(r.fifty_move_plies) << "\n";
  std::cout << "  outcome: " << OutcomeText(r.outcome) << "\n";
  if (r.format_version >= kTeacherValueFormatVersion) {
    std::cout << "  teacher: " << TeacherText(r) << "\n";
  }

  std::vector<std::pair<float, int>> visited;
  for (int i = 0; i < kRecordPolicySize; ++i) {
    // Copied out: the record's members are packed.
    const float fraction = r.visit_fractions[i];
    if (fraction != 0.0f) visited.push_back({fraction, i});
  }
  // Largest first; equal fractions in index order.
  std::stable_sort(
      visited.begin(), visited.end(),
      [](const auto& a, const auto& b) { return a.first > b.first; });
  std::cout << "  visits:";
  if (visited.empty()) std::cout << " none";
  for (const auto& [fraction, index] : visited) {
    char value[32];
    std::snprintf(value, sizeof(value), "%.4f", fraction);
    std::cout << " " << MoveText(r, index) << " " << value;
  }
  std::cout << "\n";
  for (const std::string& line : BoardLines(r)) std::cout << line << "\n";
}

constexpr const char* kUsage =
    "Usage: torvex-trainingdump FILE...\n"
    "Prints every record of the training files (gzip streams of 8276-byte\n"
    "version-3 records, as self-play writes them, or 8288-byte version-4\n"
    "records with the teacher's score, as torvex-makerecords can write them):\n"
    "side to move, castling rights, rule-50 count, outcome, the visited moves\n"
    "with their visit fractions, and the board. Exit status 1 when a file\n"
    "cannot be read, 2 without a file.\n";

int DumpFiles(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  if (argc < 2) {
    std::cerr << kUsage;
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    std::vector<TrainingRecord> records;
    try {
      records = ReadTrainingFile(path);
    } catch (const Exception& error) {
      std::cout << std::flush;
      std::cerr << error.what() << std::endl;
      status = 1;
      continue;
    }
    std::cout << "file " << path << ": " << records.size() << " records\n";
    for (size_t n = 0; n < records.size(); ++n) PrintRecord(records[n], n);
  }
  std::cout << std::flush;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Reading names the file of any failure, a lack of memory included; this
  // is the last stop for anything else, so that nothing ends in an abort.
  try {
    return DumpFiles(argc, argv);
  } catch (const std::bad_alloc&) {
    std::cout << std::flush;
    std::cerr << "torvex-trainingdump: not enough memory." << std::endl;
  } catch (const std::exception& error) {
    std::cout << std::flush;
    std::cerr << "torvex-trainingdump: " << error.what() << std::endl;
  }
  return 1;
}
