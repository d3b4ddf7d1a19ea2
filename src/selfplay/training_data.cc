#include "selfplay/training_data.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "mcts/node.h"
#include "utils/commandline.h"
#include "utils/exception.h"
#include "utils/filesystem.h"
#include "utils/random.h"

namespace torvex {

TrainingRecord MakePositionRecord(const GameHistory& history,
                                  HistoryFillMode fill) {
  TrainingRecord record;
  std::memset(&record, 0, sizeof(record));
  record.format_version = kTrainingFormatVersion;

  const PlaneList planes = EncodePosition(history, fill);
  for (int j = 0; j < kRecordPlaneCount; ++j) {
    record.plane_masks[j] = ReverseBitsInBytes(planes[j].mask);
  }

  const Position& position = history.Last();
  const Board& board = position.board;
  record.us_castle_long = board.we_can_castle_queenside() ? 1 : 0;
  record.us_castle_short = board.we_can_castle_kingside() ? 1 : 0;
  record.them_castle_long = board.they_can_castle_queenside() ? 1 : 0;
  record.them_castle_short = board.they_can_castle_kingside() ? 1 : 0;
  record.black_to_move = board.black_to_move ? 1 : 0;
  record.fifty_move_plies = static_cast<uint8_t>(position.rule50_ply & 0xff);
  record.move_number = 0;
  record.outcome = 0;
  return record;
}

TrainingRecord MakeTrainingRecord(const Node& root, const GameHistory& history,
                                  HistoryFillMode fill) {
  const float total = static_cast<float>(root.ChildVisits());
  if (total <= 0) throw Exception("Search generated invalid data!");

  TrainingRecord record = MakePositionRecord(history, fill);
  // Every edge has at most one child and an edge without a child has no
  // visits, so walking the spawned children covers every non-zero entry.
  for (const Node* child = root.first_child(); child;
       child = child->next_sibling()) {
    const Move move = root.edge(child->edge_index()).move;
    record.visit_fractions[NetworkIndex(move)] =
        static_cast<float>(child->visits()) / total;
  }
  return record;
}

float ExpectedResultFromCentipawns(int32_t cp, double scale_cp) {
  return static_cast<float>(std::tanh(cp / scale_cp));
}

float ExpectedResultFromMate(int32_t mate_moves) {
  return mate_moves > 0 ? 1.0f : -1.0f;
}

void SetTeacherScore(TrainingRecord* record, int32_t score, bool is_mate,
                     double scale_cp) {
  record->format_version = kTeacherValueFormatVersion;
  record->teacher_score = score;
  record->teacher_flags = kTeacherValuePresent;
  if (is_mate) {
    record->teacher_flags |= kTeacherScoreIsMate;
    record->teacher_q = ExpectedResultFromMate(score);
  } else {
    record->teacher_q = ExpectedResultFromCentipawns(score, scale_cp);
  }
}

void FillOutcomes(std::vector<TrainingRecord>* records, GameOutcome result,
                  bool black_starts) {
  bool black = black_starts;
  for (TrainingRecord& record : *records) {
    int8_t outcome = 0;
    if (result == GameOutcome::kWhiteWon) outcome = black ? -1 : 1;
    if (result == GameOutcome::kBlackWon) outcome = black ? 1 : -1;
    record.outcome = outcome;
    black = !black;
  }
}

std::string TrainingDirectoryFor(const std::string& program_path,
                                 const std::string& letters) {
  return DirectoryOfProgram(program_path) + "/data-" + letters;
}

const std::string& TrainingDirectory() {
  // A function-local static: built once, by whichever writer comes first,
  // and seen complete by every thread.
  static const std::string directory = TrainingDirectoryFor(
      CommandLine::BinaryName(), SharedRandom::Get().RandomLetters());
  return directory;
}

std::string TrainingFileName(const std::string& directory,
                             int32_t game_number) {
  char name[32];
  std::snprintf(name, sizeof(name), "game_%06d.gz", game_number);
  return directory + "/" + name;
}

TrainingFileWriter::TrainingFileWriter(int32_t game_number)
    : TrainingFileWriter(game_number, TrainingDirectory()) {}

TrainingFileWriter::TrainingFileWriter(int32_t game_number,
                                       const std::string& directory)
    : filename_(TrainingFileName(directory, game_number)) {
  EnsureDirectory(directory);
  file_ = gzopen(filename_.c_str(), "wb");
  if (!file_) throw Exception("Cannot create gzip file " + filename_);
}

TrainingFileWriter::~TrainingFileWriter() {
  if (!file_) return;
  if (gzclose(file_) != Z_OK) {
    TORVEX_LOG << "Closing " << filename_ << " failed.";
  }
}

void TrainingFileWriter::WriteRecord(const TrainingRecord& record) {
  const uint32_t version = record.format_version;
  const size_t size = TrainingRecordSize(version);
  if (size == 0 || (version_ != 0 && version != version_)) {
    throw Exception("Training record of version " + std::to_string(version) +
                    " cannot go into " + filename_);
  }
  bool ok = file_ != nullptr;
  if (ok) {
    int error = Z_OK;
    gzerror(file_, &error);
    ok =
        error == Z_OK && gzwrite(file_, &record, static_cast<unsigned>(size)) ==
                             static_cast<int>(size);
  }
  if (ok) version_ = version;
  if (!ok) throw Exception("Unable to write into " + filename_);
}

void TrainingFileWriter::Close() {
  if (!file_) return;
  gzFile file = file_;
  file_ = nullptr;
  // The trailer and the last compressed block are written here; losing them
  // would leave a truncated file behind a successful game report.
  if (gzclose(file) != Z_OK) {
    throw Exception("Unable to write into " + filename_);
  }
}

std::vector<TrainingRecord> ReadTrainingFile(const std::string& path) {
  // Checked before opening: opening a FIFO would block until a writer came.
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw Exception("Cannot open training file: " + path);
  }
  gzFile file = gzopen(path.c_str(), "rb");
  if (!file) throw Exception("Cannot open training file: " + path);

  std::vector<char> data;
  char buffer[1 << 16];
  while (true) {
    const int got = gzread(file, buffer, sizeof(buffer));
    if (got < 0) {
      int code = Z_OK;
      const std::string reason = gzerror(file, &code);
      gzclose(file);
      throw Exception("Corrupt training file " + path + ": " + reason);
    }
    if (got == 0) break;
    data.insert(data.end(), buffer, buffer + got);
  }
  // A stream cut short reads as a clean end but leaves an error behind.
  int code = Z_OK;
  const std::string reason = gzerror(file, &code);
  gzclose(file);
  if (code != Z_OK) {
    throw Exception("Corrupt training file " + path + ": " + reason);
  }

  // The first record's version sets the size of every record; a file too
  // short to name a version is measured against version 3.
  uint32_t version = kTrainingFormatVersion;
  if (data.size() >= sizeof(version)) {
    std::memcpy(&version, data.data(), sizeof(version));
  }
  const size_t size = TrainingRecordSize(version);
  if (size == 0) {
    throw Exception("Training file " + path + ": record 0 has version " +
                    std::to_string(version) + ", expected " +
                    std::to_string(kTrainingFormatVersion) + " or " +
                    std::to_string(kTeacherValueFormatVersion));
  }
  if (data.size() % size != 0) {
    throw Exception("Training file " + path + " holds " +
                    std::to_string(data.size()) +
                    " bytes, not a whole number of " + std::to_string(size) +
                    "-byte records");
  }
  // Value-initialised: version-3 records keep zero teacher fields.
  std::vector<TrainingRecord> records(data.size() / size);
  for (size_t i = 0; i < records.size(); ++i) {
    std::memcpy(&records[i], data.data() + i * size, size);
    if (records[i].format_version != version) {
      throw Exception("Training file " + path + ": record " +
                      std::to_string(i) + " has version " +
                      std::to_string(records[i].format_version) +
                      ", expected " + std::to_string(version));
    }
  }
  return records;
}

}  // namespace torvex
