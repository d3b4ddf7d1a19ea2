// Training data: the fixed-size record kept for every searched move of a
// self-play game, the gzip file writer that stores a game's records, and the
// reader that loads them back.
//
// A training file is a gzip stream holding nothing but records of one version
// (TrainingRecordSize bytes each), one per move, in the order of the moves.
// Every file of one process goes into one directory, "<program dir>/data-<12
// random letters>", created by the first writer. A file is written under a
// hidden staging name and renamed when complete, so a file under a game's
// name is always whole.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chess/bitboard.h"
#include "chess/position.h"
#include "neural/encoder.h"

struct gzFile_s;

namespace torvex {

class Node;

// Version 3 is what self-play writes: the position, the search's visit
// fractions and the game's outcome. Version 4 is version 3 followed by a
// per-position value target from a teacher's search (its score and that
// score as an expected result); torvex-makerecords writes it on request.
inline constexpr uint32_t kTrainingFormatVersion = 3;
inline constexpr uint32_t kTeacherValueFormatVersion = 4;
inline constexpr int kRecordPolicySize = 1858;
// The first 104 of the 112 input planes (the eight history slots); the
// scalar fields carry what the last eight planes encode.
inline constexpr int kRecordPlaneCount = kEncodedHistory * kPlanesPerSlot;
// Bytes of a version-3 record in a file.
inline constexpr size_t kTrainingRecordSize = 8276;
// Bytes of a version-4 record in a file: the version-3 bytes, then the
// teacher fields at offsets 8276..8287.
inline constexpr size_t kTeacherRecordSize = 8288;

// teacher_flags bits.
inline constexpr uint8_t kTeacherValuePresent = 1;  // teacher_q is a target.
inline constexpr uint8_t kTeacherScoreIsMate = 2;   // teacher_score: moves.

// The most records the reader takes from one file: far more than a game
// (at most 450 plies) has, and a bound on what a crafted file can make it
// hold in memory.
inline constexpr size_t kMaxTrainingFileRecords = 4096;

// The records are written as they lie in memory, so the byte layout below is
// the file format only on a little-endian machine with IEEE 754 floats.
static_assert(std::endian::native == std::endian::little,
              "training records are stored little-endian");
static_assert(sizeof(float) == 4, "training records hold binary32 floats");

#pragma pack(push, 1)
// One searched position. Packed, no padding: the field offsets are the file
// format and are checked below. In memory every record has the version-4
// layout; a version-3 record is its first kTrainingRecordSize bytes (the
// teacher fields are zero when one is read) and is written as such.
struct TrainingRecord {
  uint32_t format_version;
  // Per network move index: the share of the root's child visits that went
  // to that move; 0 for moves without visits.
  float visit_fractions[kRecordPolicySize];
  // Input planes 0..103, each mask with the bits of every byte reversed
  // (file h in the lowest bit of each rank byte).
  uint64_t plane_masks[kRecordPlaneCount];
  // Castling rights of the position, "us" being the side to move; 0 or 1.
  uint8_t us_castle_long;
  uint8_t us_castle_short;
  uint8_t them_castle_long;
  uint8_t them_castle_short;
  uint8_t black_to_move;
  // Low byte of the plies since the last capture or pawn move.
  uint8_t fifty_move_plies;
  // Always 0.
  uint8_t move_number;
  // 1: the side to move here won the game; -1: it lost; 0: draw or no
  // result.
  int8_t outcome;

  // Version 4 only. One expected result rather than a win/draw/loss triple:
  // the network has one value output, and a teacher reports one score; a
  // triple would have to be invented from it. The raw score stays next to
  // it so that another conversion can be made without new games.
  //
  // The teacher's score as the expected result for the side to move, in
  // [-1, 1] (ExpectedResultFromScore); mates are exactly +1 or -1. 0 when
  // absent.
  float teacher_q;
  // The teacher's score for the side to move: centipawns, or, with
  // kTeacherScoreIsMate, the moves to mate (positive: the side to move
  // mates; negative: it is mated). 0 when absent.
  int32_t teacher_score;
  // kTeacherValuePresent, kTeacherScoreIsMate; other bits 0.
  uint8_t teacher_flags;
  // Always 0.
  uint8_t teacher_reserved[3];
};
#pragma pack(pop)

static_assert(sizeof(TrainingRecord) == kTeacherRecordSize);
static_assert(offsetof(TrainingRecord, format_version) == 0);
static_assert(offsetof(TrainingRecord, visit_fractions) == 4);
static_assert(offsetof(TrainingRecord, plane_masks) == 7436);
static_assert(offsetof(TrainingRecord, us_castle_long) == 8268);
static_assert(offsetof(TrainingRecord, us_castle_short) == 8269);
static_assert(offsetof(TrainingRecord, them_castle_long) == 8270);
static_assert(offsetof(TrainingRecord, them_castle_short) == 8271);
static_assert(offsetof(TrainingRecord, black_to_move) == 8272);
static_assert(offsetof(TrainingRecord, fifty_move_plies) == 8273);
static_assert(offsetof(TrainingRecord, move_number) == 8274);
static_assert(offsetof(TrainingRecord, outcome) == 8275);
// Version 4 extends version 3 at its end: the version-3 bytes are a prefix.
static_assert(offsetof(TrainingRecord, teacher_q) == kTrainingRecordSize);
static_assert(offsetof(TrainingRecord, teacher_score) == 8280);
static_assert(offsetof(TrainingRecord, teacher_flags) == 8284);
static_assert(offsetof(TrainingRecord, teacher_reserved) == 8285);

// Bytes that a record of `version` takes in a file; 0 for a version that
// this build cannot read or write.
constexpr size_t TrainingRecordSize(uint32_t version) {
  if (version == kTrainingFormatVersion) return kTrainingRecordSize;
  if (version == kTeacherValueFormatVersion) return kTeacherRecordSize;
  return 0;
}

// Centipawns that make the teacher's score an expected result of tanh(1/2)
// = 0.46 (a win chance near one half, the rest mostly draws, on Stockfish's
// normalised scale): q = tanh(cp / scale).
inline constexpr double kDefaultValueScaleCp = 200.0;

// The teacher's score for the side to move as its expected result in
// [-1, 1]: tanh(cp / scale_cp) for centipawns; +1 for a mate the side to
// move gives (mate_moves > 0), -1 for one it receives (mate_moves < 0).
float ExpectedResultFromCentipawns(int32_t cp, double scale_cp);
float ExpectedResultFromMate(int32_t mate_moves);

// Turns `record` into a version-4 record carrying the teacher's score:
// centipawns, or moves to mate when `is_mate` (then `score` must not be 0).
void SetTeacherScore(TrainingRecord* record, int32_t score, bool is_mate,
                     double scale_cp);

// Bit i of every byte moves to bit 7 - i; the byte order stays. Its own
// inverse, so it also turns a stored mask back into a plane mask.
constexpr uint64_t ReverseBitsInBytes(uint64_t x) {
  x = ((x >> 1) & 0x5555555555555555ULL) | ((x & 0x5555555555555555ULL) << 1);
  x = ((x >> 2) & 0x3333333333333333ULL) | ((x & 0x3333333333333333ULL) << 2);
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((x & 0x0F0F0F0F0F0F0F0FULL) << 4);
  return x;
}

// The record of the last position of `history` without any visits: version,
// stored planes (EncodePosition with `fill`), castling, side to move and
// rule-50 count; every visit fraction, move_number and outcome 0. For tools
// that fill the fractions from another source.
TrainingRecord MakePositionRecord(const GameHistory& history,
                                  HistoryFillMode fill);

// The record of a finished search: the position record of `history` (whose
// last position is the one of `root`) with the visit fractions of root's
// children (child visits / root's ChildVisits, by the network index of each
// edge's move). Reads the tree only. Throws Exception "Search generated
// invalid data!" when the root has no child visits.
TrainingRecord MakeTrainingRecord(const Node& root, const GameHistory& history,
                                  HistoryFillMode fill);

// Sets each record's outcome from the game result, the records being the
// positions of one game in order, alternating sides, the first with black to
// move when `black_starts`: +1 for the winner's positions, -1 for the
// loser's, 0 for a draw or an undecided game.
void FillOutcomes(std::vector<TrainingRecord>* records, GameOutcome result,
                  bool black_starts);

// "<dir of program_path>/data-<letters>": the directory part is everything
// before the last "/" or "\", "." when there is neither.
std::string TrainingDirectoryFor(const std::string& program_path,
                                 const std::string& letters);
// The process's training directory, built from the program path and twelve
// random letters on first use and fixed afterwards (thread-safe). Does not
// create it.
const std::string& TrainingDirectory();
// directory + "/game_" + the number with at least six digits + ".gz".
std::string TrainingFileName(const std::string& directory, int32_t game_number);

// Creates the directory (an existing one is fine) and checks that files can
// be made in it. Throws Exception "Cannot create directory: " + path or
// "Cannot write into directory: " + path.
void PrepareTrainingDirectory(const std::string& directory);

// Writes the records of one game into one gzip file. Used by one thread;
// writers of different games may run concurrently. The records go into a
// hidden staging file in the same directory ("." + the file's name + a
// unique suffix), which Close renames to the final name once all of it is
// on the disk; until then the final name is untouched.
class TrainingFileWriter {
 public:
  // Creates the process's training directory (an existing one is fine) and
  // opens the game's staging file in it. Throws Exception "Cannot create
  // directory: " + path or "Cannot create gzip file " + file name (also
  // when the final name is taken by something other than a plain file).
  explicit TrainingFileWriter(int32_t game_number);
  // The same in a given directory.
  TrainingFileWriter(int32_t game_number, const std::string& directory);
  // A writer destroyed before Close (a failed or interrupted game) removes
  // its staging file: nothing of the game stays.
  ~TrainingFileWriter();
  TrainingFileWriter(const TrainingFileWriter&) = delete;
  TrainingFileWriter& operator=(const TrainingFileWriter&) = delete;

  // Appends the record's bytes (TrainingRecordSize of its version). Throws
  // Exception "Unable to write into " + file name when the file is closed,
  // in error, or took fewer bytes, and Exception "Training record of version
  // N cannot go into " + file name when the version is unknown or differs
  // from the file's first record (a file holds one version).
  void WriteRecord(const TrainingRecord& record);
  // Finishes the gzip stream, flushes it to the disk and renames the
  // staging file to the final name; afterwards the writer holds no stream.
  // Throws Exception "Unable to write into " + file name when any of it
  // fails; the staging file is removed then and the final name untouched.
  void Close();
  // Full path of the game's file (its final name).
  const std::string& FileName() const { return filename_; }

 private:
  // Closes the sync descriptor and removes the staging file, if any.
  void Discard();

  std::string filename_;
  std::string staging_name_;
  gzFile_s* file_ = nullptr;
  uint32_t version_ = 0;  // Of the first record written; 0 before it.
  // A second descriptor of the staging file, for the fsync after gzclose.
  int sync_fd_ = -1;
};

// Reads every record of a gzip-compressed training file of version 3 or 4;
// the first record's version sets the record size, and version-3 records
// come back with zero teacher fields. Throws Exception naming the file when
// it is not a regular file or cannot be opened ("Cannot open training file:
// " + path); when it is empty, not gzip-compressed, corrupt or cut short, or
// has anything but zero padding after its gzip stream; when it inflates to
// more than kMaxTrainingFileRecords records (read in chunks, so a
// decompression bomb never fills the memory), to no record or to a size that
// is not a whole number of records; or when a record's version is unknown or
// not the first's.
std::vector<TrainingRecord> ReadTrainingFile(const std::string& path);

}  // namespace torvex
