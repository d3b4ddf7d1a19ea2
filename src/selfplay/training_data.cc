#include "selfplay/training_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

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

namespace {

// Closes a descriptor when it goes out of scope.
struct DescriptorCloser {
  int fd;
  ~DescriptorCloser() {
    if (fd >= 0) close(fd);
  }
};

// A hidden name next to `final_name` that no other writer uses: the reader
// and the training scripts leave hidden names alone, so a file being written
// (or left by a process that was killed) is never taken for a game.
// Creates the file and returns its descriptor; -1 when it cannot be made.
int CreateStagingFile(const std::string& final_name, std::string* staging) {
  static std::atomic<uint64_t> counter{0};
  const size_t slash = final_name.find_last_of('/');
  const std::string directory = final_name.substr(0, slash + 1);
  const std::string base = final_name.substr(slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    *staging = directory + "." + base + "." + std::to_string(getpid()) + "-" +
               std::to_string(counter++) + ".part";
    const int fd =
        open(staging->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

void PrepareTrainingDirectory(const std::string& directory) {
  EnsureDirectory(directory);
  // Creating a directory can succeed where files cannot be made in it (an
  // existing read-only one); a staging file shows it before any game is
  // played for nothing.
  std::string probe;
  const int fd = CreateStagingFile(directory + "/probe", &probe);
  if (fd < 0) throw Exception("Cannot write into directory: " + directory);
  close(fd);
  unlink(probe.c_str());
}

TrainingFileWriter::TrainingFileWriter(int32_t game_number)
    : TrainingFileWriter(game_number, TrainingDirectory()) {}

TrainingFileWriter::TrainingFileWriter(int32_t game_number,
                                       const std::string& directory)
    : filename_(TrainingFileName(directory, game_number)) {
  EnsureDirectory(directory);
  // The final name must be free or a plain file, which the rename replaces.
  struct stat status;
  if (lstat(filename_.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    throw Exception("Cannot create gzip file " + filename_);
  }
  const int fd = CreateStagingFile(filename_, &staging_name_);
  if (fd < 0) throw Exception("Cannot create gzip file " + filename_);
  // Kept to flush the data to the disk before the rename.
  sync_fd_ = dup(fd);
  file_ = sync_fd_ >= 0 ? gzdopen(fd, "wb") : nullptr;
  if (!file_) {
    close(fd);
    Discard();
    throw Exception("Cannot create gzip file " + filename_);
  }
}

TrainingFileWriter::~TrainingFileWriter() {
  // A game that was not closed is incomplete: nothing of it stays.
  if (file_) gzclose(file_);
  file_ = nullptr;
  Discard();
}

void TrainingFileWriter::Discard() {
  if (sync_fd_ >= 0) close(sync_fd_);
  sync_fd_ = -1;
  if (!staging_name_.empty()) unlink(staging_name_.c_str());
  staging_name_.clear();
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
  // The trailer and the last compressed block are written here; the file
  // reaches the disk before it gets its final name, so that no reader and
  // no crash ever sees a part of a game under that name.
  const bool written = gzclose(file) == Z_OK && fsync(sync_fd_) == 0;
  if (!written || rename(staging_name_.c_str(), filename_.c_str()) != 0) {
    Discard();
    throw Exception("Unable to write into " + filename_);
  }
  staging_name_.clear();
  Discard();
}

namespace {

// How a training file's bytes are inflated: one or more gzip members, with
// zero padding allowed between and after them (as gzip itself writes and
// reads), and nothing else.
class TrainingFileInflater {
 public:
  explicit TrainingFileInflater(const std::string& path) : path_(path) {
    if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) {
      throw Exception("Not enough memory to read training file " + path_);
    }
  }
  ~TrainingFileInflater() { inflateEnd(&stream_); }
  TrainingFileInflater(const TrainingFileInflater&) = delete;
  TrainingFileInflater& operator=(const TrainingFileInflater&) = delete;

  // Inflates one chunk of the file into `out`, which never grows beyond
  // kMaxTrainingFileRecords records of the first record's version (of the
  // larger version until its four bytes are there).
  void Feed(const unsigned char* data, size_t size, std::vector<char>* out) {
    stream_.next_in = const_cast<unsigned char*>(data);
    stream_.avail_in = static_cast<uInt>(size);
    while (stream_.avail_in > 0) {
      if (!in_member_ && !StartNextMember()) return;
      unsigned char buffer[1 << 16];
      stream_.next_out = buffer;
      stream_.avail_out = sizeof(buffer);
      const int result = inflate(&stream_, Z_NO_FLUSH);
      const size_t produced = sizeof(buffer) - stream_.avail_out;
      const size_t limit =
          kMaxTrainingFileRecords * RecordSizeOf(*out, buffer, produced);
      if (out->size() + produced > limit) {
        throw Exception("Training file " + path_ + " inflates to more than " +
                        std::to_string(limit) + " bytes, more than " +
                        std::to_string(kMaxTrainingFileRecords) +
                        " records; it is not a game");
      }
      out->insert(out->end(), buffer, buffer + produced);
      if (result == Z_STREAM_END) {
        in_member_ = false;
      } else if (result == Z_MEM_ERROR) {
        throw Exception("Not enough memory to read training file " + path_);
      } else if (result != Z_OK && result != Z_BUF_ERROR) {
        throw Exception("Corrupt training file " + path_ + ": " +
                        (stream_.msg ? stream_.msg : "bad compressed data"));
      }
    }
  }
  // Called at the end of the file.
  void Finish() const {
    if (in_member_) {
      throw Exception("Corrupt training file " + path_ +
                      ": unexpected end of file");
    }
  }

 private:
  // After a member: skips zero padding; anything else must begin another
  // member. False when the input is used up.
  bool StartNextMember() {
    while (stream_.avail_in > 0 && *stream_.next_in == 0) {
      ++stream_.next_in;
      --stream_.avail_in;
    }
    if (stream_.avail_in == 0) return false;
    if (*stream_.next_in != 0x1f) {
      throw Exception("Training file " + path_ +
                      " has data after the end of its gzip stream");
    }
    inflateReset(&stream_);
    in_member_ = true;
    return true;
  }

  // The record size of the version that the data begins with: `out` so far,
  // then the `produced` fresh bytes of `buffer`.
  static size_t RecordSizeOf(const std::vector<char>& out,
                             const unsigned char* buffer, size_t produced) {
    uint32_t version = 0;
    unsigned char head[sizeof(version)];
    if (out.size() + produced < sizeof(head)) return kTeacherRecordSize;
    for (size_t i = 0; i < sizeof(head); ++i) {
      head[i] = i < out.size() ? static_cast<unsigned char>(out[i])
                               : buffer[i - out.size()];
    }
    std::memcpy(&version, head, sizeof(version));
    // An unknown version is measured against version 3, as the reader does.
    const size_t size = TrainingRecordSize(version);
    return size != 0 ? size : kTrainingRecordSize;
  }

  const std::string& path_;
  z_stream stream_{};
  bool in_member_ = true;
};

std::vector<char> InflateTrainingFile(const std::string& path) {
  const int fd = OpenRegularFile(path);
  if (fd < 0) throw Exception("Cannot open training file: " + path);
  DescriptorCloser closer{fd};
  // A plain file would pass through a gzip reader unchanged; the training
  // scripts refuse it, and so does this reader.
  unsigned char magic[2];
  const ssize_t got = pread(fd, magic, sizeof(magic), 0);
  if (got == 0) throw Exception("Training file " + path + " is empty");
  if (got != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
    throw Exception("Training file " + path + " is not gzip-compressed");
  }
  TrainingFileInflater inflater(path);
  std::vector<char> data;
  unsigned char chunk[1 << 16];
  while (true) {
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Exception("Cannot read training file " + path);
    if (n == 0) break;
    inflater.Feed(chunk, static_cast<size_t>(n), &data);
  }
  inflater.Finish();
  return data;
}

}  // namespace

std::vector<TrainingRecord> ReadTrainingFile(const std::string& path) {
  std::vector<char> data;
  std::vector<TrainingRecord> records;
  // The first record's version sets the size of every record; a file too
  // short to name a version is measured against version 3.
  uint32_t version = kTrainingFormatVersion;
  size_t size = kTrainingRecordSize;
  try {
    data = InflateTrainingFile(path);
    if (data.empty()) {
      throw Exception("Training file " + path + " holds no records");
    }
    if (data.size() >= sizeof(version)) {
      std::memcpy(&version, data.data(), sizeof(version));
    }
    size = TrainingRecordSize(version);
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
    records.resize(data.size() / size);
  } catch (const std::bad_alloc&) {
    throw Exception("Not enough memory to read training file " + path);
  }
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
