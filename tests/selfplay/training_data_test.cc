// The training record (layout, builder, outcomes), the file writer and the
// reader.
#include "selfplay/training_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chess/board.h"
#include "chess/position.h"
#include "mcts/node.h"
#include "neural/encoder.h"
#include "selfplay_test_helpers.h"
#include "utils/exception.h"

namespace torvex {
namespace {

using selfplay_testing::Fraction;
using selfplay_testing::ScratchDir;
using selfplay_testing::StoredMask;
using selfplay_testing::TestProgramDirectory;
using selfplay_testing::Version;
using ::testing::HasSubstr;

// Builds a history that starts at the FEN position and then plays `moves`. Each move text is in
// ordinary board coordinates, and ParseMove is told who is to move because black's moves are kept
// flipped to black's own view. With no moves the history holds just the FEN position, which is
// then also the last one.
GameHistory HistoryOf(const std::string& fen,
                      const std::vector<std::string>& moves = {}) {
  Board board;
  int rule50 = 0, full_moves = 1;
  board.LoadFen(fen, &rule50, &full_moves);
  GameHistory history;
  // The third argument is the game ply counted from zero: two plies for each full move already
  // finished, plus one if black is to move. A FEN with "b" and move number 10 gives 2 * 9 + 1 =
  // 19, and the start position gives 0.
  history.Reset(board, rule50, 2 * (full_moves - 1) + board.black_to_move);
  for (const std::string& text : moves) {
    history.Append(ParseMove(text, history.IsBlackToMove()));
  }
  return history;
}

// Gives a node n completed visits of value 0.
void AddVisits(Node* node, uint32_t n) {
  // The visits are announced as in flight before their result is booked, with the same n in both
  // calls, so that none is left in flight afterwards.
  node->AddVisitsInFlight(n);
  node->AddVisitResult(0.0f, n);
}

// A root at the last position of `history` with one edge per legal move and
// the given visits per edge index (the root gets 1 + their sum).
struct SearchedRoot {
  // Creates the edges but no visits. A test then calls Visit for the children it wants and Finish
  // once at the end, since the root's own count is derived from what Visit has added up.
  explicit SearchedRoot(const GameHistory& history) {
    root.CreateEdges(history.Last().board.ListLegalMoves());
  }
  // Finds the edge for a move given in board coordinates. The comparison ignores how castling is
  // written, so "e8g8" matches even if the move list holds it as king takes rook. A move that is
  // not found fails the test but still returns index 0, so the caller can run on.
  int IndexOf(const std::string& text, bool black) {
    const Move wanted = ParseMove(text, black);
    for (int i = 0; i < root.edge_count(); ++i) {
      if (root.edge(i).move.SameIgnoringCastling(wanted)) return i;
    }
    ADD_FAILURE() << "no edge " << text;
    return 0;
  }
  // Spawns the child before visiting it, so an edge never passed to this method stays without a
  // child node.
  void Visit(int edge, uint32_t visits) {
    AddVisits(root.SpawnChild(edge), visits);
    total += visits;
  }
  // The extra visit stands for the root's own evaluation, which belongs to no child: 99 child
  // visits make a root of 100. Visits added after this call would break that relation.
  void Finish() { AddVisits(&root, total + 1); }

  Node root;
  // Sum of the child visits so far; Finish reads it to set the root's count.
  uint32_t total = 0;
};

// Fills every byte, padding included, so that two records can be compared with memcmp and records
// with different fills can be told apart. The version is set after the memset, which would
// otherwise overwrite it with the fill. The teacher fields hold the fill too, although the version
// is the one without them.
TrainingRecord BlankRecord(uint8_t fill) {
  TrainingRecord record;
  std::memset(&record, fill, sizeof(record));
  record.format_version = kTrainingFormatVersion;
  return record;
}

TEST(TrainingRecordTest, ReverseBitsInBytesMirrorsEveryRankByte) {
  struct Case {
    uint64_t mask, stored;
  } cases[] = {
      {0x1, 0x80},       // a1 -> file h bit of rank 1
      {0x80, 0x1},       // h1
      {0x0100, 0x8000},  // a2
      {0x8000000000000000ULL, 0x0100000000000000ULL},  // h8
      {0x00000000000000F0ULL, 0x000000000000000FULL},
      {0xFFFF00000000FFFFULL, 0xFFFF00000000FFFFULL},
      {0x0123456789ABCDEFULL, 0x80C4A2E691D5B3F7ULL},
  };
  // Mirroring each byte twice gives back the original, so every pair is checked in both
  // directions. In the last case the byte 0x23 (0010 0011) turns into 0xC4 (1100 0100) while
  // staying in its place among the eight bytes.
  for (const Case& c : cases) {
    EXPECT_EQ(ReverseBitsInBytes(c.mask), c.stored) << std::hex << c.mask;
    EXPECT_EQ(ReverseBitsInBytes(c.stored), c.mask) << std::hex << c.stored;
  }
}

// Pins down the denominator: a fraction is the child's visits over the sum of all child visits, 99
// / 99 = 1. Dividing by the root's 100 visits would give 0.99 and fail the exact comparison.
TEST(TrainingRecordTest, OnlyVisitedChildGetsAllOfTheFraction) {
  const GameHistory history = HistoryOf(kStartposFen);
  SearchedRoot searched(history);
  const int e2e4 = searched.IndexOf("e2e4", false);
  searched.Visit(e2e4, 99);
  searched.Finish();
  ASSERT_EQ(searched.root.visits(), 100u);

  const TrainingRecord record =
      MakeTrainingRecord(searched.root, history, HistoryFillMode::kNo);
  // The policy slot is looked up through the same move-to-index mapping the record uses, so the
  // test does not depend on where in the table e2e4 lies.
  const int index = NetworkIndex(ParseMove("e2e4", false));
  for (int i = 0; i < kRecordPolicySize; ++i) {
    EXPECT_EQ(Fraction(record, i), i == index ? 1.0f : 0.0f) << i;
  }
  EXPECT_EQ(Version(record), 3u);
  // A freshly built record has outcome 0, as the result is not known while the game is running;
  // FillOutcomes puts it in afterwards.
  EXPECT_EQ(record.move_number, 0);
  EXPECT_EQ(record.outcome, 0);
}

TEST(TrainingRecordTest, FractionsFollowChildVisitsInTheMoversOrientation) {
  // Black to move: the edges hold black's moves flipped to its own view, and
  // the network index is that of the flipped move. Castling maps to the
  // king-takes-rook index.
  const GameHistory history =
      HistoryOf("r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R b KQkq - 4 10");
  SearchedRoot searched(history);
  const int castle = searched.IndexOf("e8g8", true);
  const int pawn = searched.IndexOf("a7a6", true);
  // The visits add up to 100, so each fraction can be read off directly: 60 becomes 0.6, 30
  // becomes 0.3 and 10 becomes 0.1, although the root itself ends up with 101.
  searched.Visit(castle, 60);
  searched.Visit(pawn, 30);
  searched.Visit(searched.IndexOf("h7h5", true), 10);
  searched.Finish();

  const TrainingRecord record =
      MakeTrainingRecord(searched.root, history, HistoryFillMode::kNo);
  EXPECT_FLOAT_EQ(
      Fraction(record, NetworkIndex(Move(Square(4),
                                         Square(7)))),  // e1h1 in black's view
      0.6f);
  // Flipping the ranks turns black's a7a6 into a2a3 and h7h5 into h2h4, so those are parsed here
  // as white moves to get the expected slots.
  EXPECT_FLOAT_EQ(Fraction(record, NetworkIndex(ParseMove("a2a3", false))),
                  0.3f);
  EXPECT_FLOAT_EQ(Fraction(record, NetworkIndex(ParseMove("h2h4", false))),
                  0.1f);

  // Non-zero only on legal moves, summing to 1.
  std::vector<bool> legal(kRecordPolicySize, false);
  // The listed moves are already in the mover's view, so they are indexed without another flip.
  for (Move m : history.Last().board.ListLegalMoves()) {
    legal[NetworkIndex(m)] = true;
  }
  double sum = 0;
  for (int i = 0; i < kRecordPolicySize; ++i) {
    if (!legal[i]) {
      // Slots of illegal moves must be exactly zero, not a marker such as -1, which would also
      // spoil the sum below.
      EXPECT_EQ(Fraction(record, i), 0.0f) << i;
    }
    sum += Fraction(record, i);
  }
  EXPECT_NEAR(sum, 1.0, 1e-6);
}

// In this setup the root has one visit more than its children together, so with 0 or 1 visits no
// child has been visited and there would be no sum to divide by. The builder throws instead of
// producing a record of invalid fractions.
TEST(TrainingRecordTest, RootWithAtMostOneVisitIsRefused) {
  const GameHistory history = HistoryOf(kStartposFen);
  for (uint32_t visits : {0u, 1u}) {
    SearchedRoot searched(history);
    // The zero case leaves the root untouched; the one-visit case gives it only its own
    // evaluation.
    if (visits) AddVisits(&searched.root, visits);
    try {
      MakeTrainingRecord(searched.root, history, HistoryFillMode::kNo);
      ADD_FAILURE() << "no exception with " << visits << " visits";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Search generated invalid data!");
    }
  }
}

TEST(TrainingRecordTest, PlanesAreTheEncodersFirst104BitReversed) {
  const GameHistory history =
      HistoryOf(kStartposFen, {"e2e4", "c7c5", "g1f3", "d7d6"});
  // Four plies leave five positions in the history, fewer than the eight slots of 13 planes that
  // make up 104 planes. The two fill modes can therefore differ in the older slots, and the record
  // has to follow the encoder in both.
  for (HistoryFillMode fill :
       {HistoryFillMode::kNo, HistoryFillMode::kAlways}) {
    const TrainingRecord record = MakePositionRecord(history, fill);
    const PlaneList planes = EncodePosition(history, fill);
    for (int j = 0; j < kRecordPlaneCount; ++j) {
      // The encoder counts files from the low bit of each rank byte, while the record stores them
      // from the high bit, hence the reversal on the expected side.
      EXPECT_EQ(StoredMask(record, j), ReverseBitsInBytes(planes[j].mask))
          << "plane " << j;
    }
  }
  // Start position, white to move: our king on e1 (bit 4) is stored as bit 3,
  // their king on e8 (bit 60) as bit 59; our pawns fill rank 2.
  const TrainingRecord start =
      MakePositionRecord(HistoryOf(kStartposFen), HistoryFillMode::kNo);
  EXPECT_EQ(StoredMask(start, 5), uint64_t{1} << 3);
  EXPECT_EQ(StoredMask(start, 11), uint64_t{1} << 59);
  // A full rank looks the same when mirrored, so this checks only that the plane holds the pawns;
  // the king planes above are the ones that show the bit order.
  EXPECT_EQ(StoredMask(start, 0), 0xFF00u);
  // Without history fill the older slots of a fresh game are empty.
  EXPECT_EQ(StoredMask(start, 13), 0u);
}

TEST(TrainingRecordTest, ScalarFieldsDescribeTheRecordsOwnPosition) {
  // The castling fields are named from the side to move, not by colour. With "b Kq", black is "us"
  // and has only the queen side, giving us_long 1 and us_short 0, while white is "them" with
  // them_long 0 and them_short 1. With white to move in the same position the two pairs change
  // places.
  struct Case {
    std::string fen;
    std::vector<std::string> moves;
    int us_long, us_short, them_long, them_short, black, fifty;
  } cases[] = {
      {kStartposFen, {}, 1, 1, 1, 1, 0, 0},
      {kStartposFen, {"g1f3"}, 1, 1, 1, 1, 1, 1},
      // Black to move: "us" is black (q only), "them" white (K only).
      {"r3k2r/8/8/8/8/8/8/R3K2R b Kq - 37 60", {}, 1, 0, 0, 1, 1, 37},
      {"r3k2r/8/8/8/8/8/8/R3K2R w Kq - 37 60", {}, 0, 1, 1, 0, 0, 37},
      // White's king move drops both its rights; the record is black's.
      {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", {"e1e2"}, 1, 1, 0, 0, 1, 1},
      // Only the low byte of the rule-50 count is kept.
      {"4k3/8/8/8/8/8/8/4K3 w - - 300 200", {}, 0, 0, 0, 0, 0, 300 - 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fen);
    // The record describes the last position of the history, so moves played after the FEN count:
    // g1f3 from the start position leaves black to move with one ply on the rule-50 counter.
    const TrainingRecord r =
        MakePositionRecord(HistoryOf(c.fen, c.moves), HistoryFillMode::kNo);
    EXPECT_EQ(r.us_castle_long, c.us_long);
    EXPECT_EQ(r.us_castle_short, c.us_short);
    EXPECT_EQ(r.them_castle_long, c.them_long);
    EXPECT_EQ(r.them_castle_short, c.them_short);
    EXPECT_EQ(r.black_to_move, c.black);
    // The count is stored in a single byte, so 300 comes back as 300 - 256 = 44.
    EXPECT_EQ(r.fifty_move_plies, c.fifty);
    EXPECT_EQ(r.move_number, 0);
  }
}

// The side to move alternates from record to record, starting with the side given by
// `black_starts`, and a win is 1 for the winner's own positions and -1 for the loser's. If black
// won and black moved first, records 0, 2 and 4 get 1 and records 1 and 3 get -1. A draw and an
// undecided game both give 0 throughout.
TEST(TrainingRecordTest, OutcomesAreFromEachPositionsSideToMove) {
  struct Case {
    GameOutcome result;
    bool black_starts;
    std::vector<int> expected;
  } cases[] = {
      {GameOutcome::kWhiteWon, false, {1, -1, 1, -1, 1}},
      {GameOutcome::kWhiteWon, true, {-1, 1, -1, 1, -1}},
      {GameOutcome::kBlackWon, false, {-1, 1, -1, 1, -1}},
      {GameOutcome::kBlackWon, true, {1, -1, 1, -1, 1}},
      {GameOutcome::kDraw, false, {0, 0, 0, 0, 0}},
      {GameOutcome::kUndecided, true, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<TrainingRecord> records(c.expected.size(), BlankRecord(0));
    // A value that no result produces is put in first, so a record the function skipped would show
    // up even where the expected outcome is 0.
    for (auto& r : records) r.outcome = 7;
    FillOutcomes(&records, c.result, c.black_starts);
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].outcome, c.expected[i])
          << "result " << static_cast<int>(c.result) << " black_starts "
          << c.black_starts << " record " << i;
    }
  }
}

// The directory goes next to the program: everything up to the last slash or backslash is kept as
// it is, and a bare program name gives the current directory. The game number is padded to at
// least six digits. Longer numbers are written in full, so 12345678 is not cut and cannot share a
// name with another game.
TEST(TrainingFileNameTest, DirectoryAndFileNames) {
  EXPECT_EQ(TrainingDirectoryFor("torvex", "abcdefghijkl"),
            "./data-abcdefghijkl");
  EXPECT_EQ(TrainingDirectoryFor("C:\\engines\\torvex.exe", "abcdefghijkl"),
            "C:\\engines/data-abcdefghijkl");
  EXPECT_EQ(TrainingDirectoryFor("/usr/games/torvex", "zzzzzzzzzzzz"),
            "/usr/games/data-zzzzzzzzzzzz");
  EXPECT_EQ(TrainingFileName("d", 0), "d/game_000000.gz");
  EXPECT_EQ(TrainingFileName("d", 7), "d/game_000007.gz");
  EXPECT_EQ(TrainingFileName("d", 123456), "d/game_123456.gz");
  EXPECT_EQ(TrainingFileName("d", 12345678), "d/game_12345678.gz");
}

TEST(TrainingFileNameTest, ProcessDirectoryIsFixedAndNextToTheProgram) {
  const std::string& directory = TrainingDirectory();
  const std::string prefix = TestProgramDirectory() + "/data-";
  // This has to be an ASSERT: with a directory shorter than the prefix, the substr call on the
  // next line would throw instead of giving a readable failure.
  ASSERT_EQ(directory.substr(0, prefix.size()), prefix);
  const std::string letters = directory.substr(prefix.size());
  ASSERT_EQ(letters.size(), 12u);
  for (char c : letters) EXPECT_TRUE(c >= 'a' && c <= 'z') << letters;
  // Equal addresses show that later calls return the same stored string. The twelve letters are
  // therefore chosen once per process and all games of a run share one directory.
  EXPECT_EQ(&TrainingDirectory(), &directory);
  EXPECT_EQ(TrainingDirectory(), directory);
}

TEST(TrainingFileWriterTest, RecordsReadBackExactlyFromAGzipFile) {
  ScratchDir scratch;
  const std::string directory = scratch.path() + "/data";
  std::vector<TrainingRecord> written;
  std::string name;
  {
    // The "data" directory does not exist yet; the writer's constructor has to create it.
    TrainingFileWriter writer(3, directory);
    name = writer.FileName();
    EXPECT_EQ(name, directory + "/game_000003.gz");
    GameHistory history = HistoryOf(kStartposFen);
    for (const char* move : {"d2d4", "g8f6", "c2c4"}) {
      TrainingRecord record = MakePositionRecord(history, HistoryFillMode::kNo);
      // The number of records written so far marks a different policy slot in each record, and the
      // next line gives the outcomes -1, 0 and 1. Records that were swapped or repeated would fail
      // the comparison at the end.
      record.visit_fractions[written.size()] = 1.0f;
      record.outcome = static_cast<int8_t>(written.size()) - 1;
      writer.WriteRecord(record);
      written.push_back(record);
      // The move is appended only after the record is written, so each record shows the position
      // before its move: the start position first, then the ones after d2d4 and g8f6.
      history.Append(ParseMove(move, history.IsBlackToMove()));
    }
    writer.Close();
    EXPECT_THROW(writer.WriteRecord(written[0]), Exception);
  }

  // A gzip stream of exactly 3 records.
  std::ifstream raw(name, std::ios::binary);
  // Starting from zeros means that a failed read cannot pass for the gzip signature bytes 1f 8b.
  unsigned char magic[2] = {0, 0};
  raw.read(reinterpret_cast<char*>(magic), 2);
  EXPECT_EQ(magic[0], 0x1f);
  EXPECT_EQ(magic[1], 0x8b);
  gzFile file = gzopen(name.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  // Room for one record more than expected, so that surplus data would appear in the returned size
  // instead of being cut off by the buffer.
  std::vector<char> bytes(4 * kTrainingRecordSize);
  const int size = gzread(file, bytes.data(), bytes.size());
  gzclose(file);
  EXPECT_EQ(size, static_cast<int>(3 * kTrainingRecordSize));

  const std::vector<TrainingRecord> read = ReadTrainingFile(name);
  ASSERT_EQ(read.size(), written.size());
  for (size_t i = 0; i < read.size(); ++i) {
    // Only the bytes that a version-3 record takes in a file are compared; the teacher fields lie
    // beyond them and are not stored.
    EXPECT_EQ(std::memcmp(&read[i], &written[i], kTrainingRecordSize), 0) << i;
  }
}

TEST(TrainingFileWriterTest, WritesIntoAnExistingDirectory) {
  ScratchDir scratch;
  // An existing directory is not an error, and two writers may be open in it at once, as each
  // works under a name of its own until it is closed.
  TrainingFileWriter first(0, scratch.path());
  TrainingFileWriter second(1, scratch.path());
  first.WriteRecord(BlankRecord(1));
  second.WriteRecord(BlankRecord(2));
  first.Close();
  second.Close();
  EXPECT_EQ(ReadTrainingFile(first.FileName()).size(), 1u);
  EXPECT_EQ(ReadTrainingFile(second.FileName()).size(), 1u);
}

// The names in a directory, sorted.
std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  // The iteration also returns names that begin with a dot, so a writer's hidden file is seen. Its
  // order is unspecified, which is why the names are sorted before tests compare them.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Until Close has finished, the game's final name does not exist: a reader
// (or a signal that ends the process) can never meet a part of a game under
// it. The records wait under a hidden name in the same directory.
TEST(TrainingFileWriterTest, FinalNameAppearsOnlyWhenTheFileIsComplete) {
  ScratchDir scratch;
  TrainingFileWriter writer(5, scratch.path());
  const std::string final_name = scratch.path() + "/game_000005.gz";
  EXPECT_EQ(writer.FileName(), final_name);
  // The directory is checked after each write, not just the first. It must hold exactly one file,
  // and only the beginning of its name is fixed; the part after the last dot is up to the writer.
  for (int i = 0; i < 3; ++i) {
    writer.WriteRecord(BlankRecord(i));
    const std::vector<std::string> names = NamesIn(scratch.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_THAT(names[0], ::testing::StartsWith(".game_000005.gz."));
  }
  writer.Close();
  // The hidden name has to be gone as well: closing moves the file to its final name and leaves no
  // second copy.
  EXPECT_EQ(NamesIn(scratch.path()),
            std::vector<std::string>{"game_000005.gz"});
  EXPECT_EQ(ReadTrainingFile(final_name).size(), 3u);
}

// A writer destroyed before Close (a game that failed or was stopped)
// leaves nothing behind, and an earlier file of that name stays as it was.
TEST(TrainingFileWriterTest, DestructionWithoutCloseLeavesNothing) {
  ScratchDir scratch;
  {
    // The inner scope ends the writer's life without Close, so its destructor has to remove the
    // hidden file.
    TrainingFileWriter writer(5, scratch.path());
    writer.WriteRecord(BlankRecord(0));
  }
  EXPECT_TRUE(NamesIn(scratch.path()).empty());

  TrainingFileWriter earlier(6, scratch.path());
  earlier.WriteRecord(BlankRecord(0));
  earlier.Close();
  {
    // Two records are written here against one in the earlier file, so the size check at the end
    // tells whether the old file survived or was replaced.
    TrainingFileWriter writer(6, scratch.path());
    writer.WriteRecord(BlankRecord(1));
    writer.WriteRecord(BlankRecord(2));
  }
  EXPECT_EQ(NamesIn(scratch.path()),
            std::vector<std::string>{"game_000006.gz"});
  EXPECT_EQ(ReadTrainingFile(earlier.FileName()).size(), 1u);
}

// Where files cannot be made, the directory is refused before any game is
// played. /proc/self is a directory into which not even root can write.
TEST(TrainingDirectoryTest, DirectoryThatTakesNoFilesIsRefused) {
  ScratchDir scratch;
  const std::string plain = scratch.path() + "/plain";
  // The unnamed stream is destroyed at the end of the statement, so the file is complete on disk
  // before its path is used as a parent directory.
  std::ofstream(plain) << "x";
  struct Case {
    std::string directory;
    std::string message;
  } cases[] = {
      {plain + "/data", "Cannot create directory: " + plain + "/data"},
      {"/proc/self", "Cannot write into directory: /proc/self"},
  };
  for (const Case& c : cases) {
    // GTEST_SKIP leaves the whole test, not just this round of the loop. The first case has
    // already been checked by then.
    if (c.directory == "/proc/self" &&
        !std::filesystem::is_directory("/proc/self")) {
      GTEST_SKIP() << "no /proc/self on this system";
    }
    try {
      PrepareTrainingDirectory(c.directory);
      ADD_FAILURE() << "no exception for " << c.directory;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A usable directory is made and left empty.
  PrepareTrainingDirectory(scratch.path() + "/data");
  // Finding out whether the directory takes files must leave no probe file behind.
  EXPECT_TRUE(NamesIn(scratch.path() + "/data").empty());
}

TEST(TrainingFileWriterTest, FailuresNameThePath) {
  ScratchDir scratch;
  // A directory that cannot be made: its parent is a plain file.
  const std::string plain = scratch.path() + "/plain";
  std::ofstream(plain) << "x";
  try {
    TrainingFileWriter writer(0, plain + "/data");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot create directory: " + plain + "/data");
  }
  // A file that cannot be opened: a directory has its name.
  std::filesystem::create_directory(scratch.path() + "/game_000004.gz");
  try {
    TrainingFileWriter writer(4, scratch.path());
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot create gzip file " + scratch.path() + "/game_000004.gz");
  }
  // A full disk (here: a file-size limit of 4 KB): the failure shows at the
  // write or at the close that flushes the last data, never silently, and
  // no file is left under the game's name.
  {
    struct rlimit saved;
    // The limit applies to the whole process, so the old values are kept and put back below;
    // otherwise later tests could not write their files.
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore {
    }, previous;
    // By default SIGXFSZ ends the process when a write goes past the limit. With the signal
    // ignored the write fails with an error instead, which is what a full disk looks like to the
    // writer.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    struct rlimit small = saved;
    // Only the soft limit is lowered. An unprivileged process may raise it again up to the hard
    // limit, but could not undo a lowered hard limit.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    TrainingFileWriter full(1, scratch.path());
    // This text stays in place if nothing is thrown, so the comparison below then fails with a
    // message that explains itself.
    std::string message = "no exception on a full disk";
    try {
      // Random bytes do not compress below the limit.
      TrainingRecord record = BlankRecord(0);
      // A linear congruential generator with a fixed seed gives the same bytes in every run. The
      // high byte of each state is used because the low bits of such a generator repeat quickly.
      // The loop starts at 4 to leave the version intact, as a record of unknown version would be
      // refused for another reason.
      uint32_t x = 1;
      unsigned char* bytes = reinterpret_cast<unsigned char*>(&record);
      for (size_t i = 4; i < sizeof(record); ++i) {
        x = x * 1664525u + 1013904223u;
        bytes[i] = static_cast<unsigned char>(x >> 24);
      }
      full.WriteRecord(record);
      full.Close();
    } catch (const Exception& e) {
      message = e.what();
    }
    // Limit and signal handler are restored before the checks and on both paths out of the try
    // block, since the exception has been caught by now.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_EQ(message, "Unable to write into " + full.FileName());
    EXPECT_FALSE(std::filesystem::exists(full.FileName()));
  }
  // Writing after Close.
  TrainingFileWriter writer(9, scratch.path());
  // Closing with no records written is allowed. A later write fails with the same message as a
  // failed disk write, so callers have one error to handle.
  writer.Close();
  try {
    writer.WriteRecord(BlankRecord(0));
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to write into " + writer.FileName());
  }
}

// Returns void because the ASSERT macros need that; a failed ASSERT leaves only this helper, not
// the test. With empty `bytes` the result is still a valid gzip stream, one that inflates to
// nothing, and so differs from a file of zero length.
void WriteGzip(const std::string& path, const std::string& bytes) {
  gzFile file = gzopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  if (!bytes.empty()) gzwrite(file, bytes.data(), bytes.size());
  gzclose(file);
}

// The bytes a record of its version takes in a file (an unknown version
// gets a version-3 record's size).
std::string RecordBytes(const TrainingRecord& record) {
  // An unknown version has size 0, which would give an empty string; the fallback makes sure that
  // the version field reaches the file and can be rejected there.
  const size_t size = TrainingRecordSize(record.format_version);
  return std::string(reinterpret_cast<const char*>(&record),
                     size ? size : kTrainingRecordSize);
}

// First builds one file for each kind of damage, then checks that reading it throws with the path
// and the reason. Each file is built to pass the reader's other checks, so that the error it gets
// is the one under test.
TEST(TrainingFileReaderTest, BadFilesAreReportedWithTheirName) {
  ScratchDir scratch;
  const std::string dir = scratch.path();
  // 8276 bytes of record plus 3 stray ones make the 8279 bytes named in the expected message.
  WriteGzip(dir + "/short.gz", RecordBytes(BlankRecord(0)) + "abc");
  TrainingRecord old = BlankRecord(0);
  // The bad record comes second and has full length, so the total size is right and the message
  // has to name record 1, counted from zero.
  old.format_version = 2;
  WriteGzip(dir + "/version.gz",
            RecordBytes(BlankRecord(0)) + RecordBytes(old));
  // A gzip file cut in the middle of its stream.
  WriteGzip(dir + "/whole.gz",
            RecordBytes(BlankRecord(1)) + RecordBytes(BlankRecord(2)));
  std::filesystem::copy_file(dir + "/whole.gz", dir + "/cut.gz");
  // Half of the compressed file loses the end of the stream, including its checksum, so the reader
  // must notice that inflation never finished.
  std::filesystem::resize_file(dir + "/cut.gz",
                               std::filesystem::file_size(dir + "/cut.gz") / 2);
  // Opening a FIFO for reading normally waits until someone opens it for writing, and nobody does
  // here. A reader that did not guard against this would hang the test instead of failing it.
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir + "/subdir");
  // A version-4 record, then one of version 3 padded to the same size.
  TrainingRecord teacher = BlankRecord(0);
  // Setting a score also raises the record's version to 4, which makes it 8288 bytes long in the
  // file.
  SetTeacherScore(&teacher, 30, false, kDefaultValueScaleCp);
  // The first record decides the record size for the whole file. Padding this one to 8288 bytes
  // keeps the total a multiple of that size, so the check that fails is the one on the version.
  TrainingRecord padded = BlankRecord(0);
  WriteGzip(
      dir + "/mixed.gz",
      RecordBytes(teacher) +
          std::string(reinterpret_cast<const char*>(&padded), sizeof(padded)));
  TrainingRecord unknown = BlankRecord(0);
  unknown.format_version = 7;
  WriteGzip(dir + "/unknown.gz", RecordBytes(unknown));
  WriteGzip(dir + "/short4.gz", RecordBytes(teacher) + "abc");
  // Files that a gzip reader in transparent mode, or one that stops at the
  // end of the first stream, would take.
  std::ofstream(dir + "/empty");
  WriteGzip(dir + "/no-records.gz", "");
  std::filesystem::copy_file(dir + "/whole.gz", dir + "/trailing.gz");
  // Non-zero bytes after the stream are an error, unlike the zero padding accepted in the test of
  // concatenated streams.
  std::ofstream(dir + "/trailing.gz", std::ios::app) << "garbage";
  std::ofstream(dir + "/plain", std::ios::binary)
      << RecordBytes(BlankRecord(1));
  // A bomb, made here: one record more than a file may hold, in a few
  // kilobytes.
  {
    // Compression level 1 is the fastest, which matters here because about 34 MB go through it.
    gzFile bomb = gzopen((dir + "/bomb.gz").c_str(), "wb1");
    ASSERT_NE(bomb, nullptr);
    const std::string record = RecordBytes(BlankRecord(0));
    // The `<=` is deliberate: it writes the maximum plus one, 4097 records. The limit in the
    // message is 4096 * 8276 = 33898496 bytes.
    for (size_t i = 0; i <= kMaxTrainingFileRecords; ++i) {
      ASSERT_EQ(gzwrite(bomb, record.data(), record.size()),
                static_cast<int>(record.size()));
    }
    // zlib buffers its output, so a failed write may show only at the close; without this check a
    // damaged file could be taken for the oversized one.
    ASSERT_EQ(gzclose(bomb), Z_OK);
  }

  struct Case {
    std::string name;
    std::string message;
  } cases[] = {
      {"empty", "Training file " + dir + "/empty is empty"},
      {"no-records.gz",
       "Training file " + dir + "/no-records.gz holds no records"},
      {"trailing.gz", "Training file " + dir +
                          "/trailing.gz has data after the end of its gzip "
                          "stream"},
      {"plain", "Training file " + dir + "/plain is not gzip-compressed"},
      {"bomb.gz", "Training file " + dir +
                      "/bomb.gz inflates to more than 33898496 bytes, more "
                      "than 4096 records; it is not a game"},
      {"short.gz", "Training file " + dir +
                       "/short.gz holds 8279 bytes, not "
                       "a whole number of 8276-byte records"},
      {"version.gz", "Training file " + dir +
                         "/version.gz: record 1 has version 2, expected 3"},
      {"cut.gz", "Corrupt training file " + dir + "/cut.gz"},
      {"missing.gz", "Cannot open training file: " + dir + "/missing.gz"},
      {"fifo", "Cannot open training file: " + dir + "/fifo"},
      {"subdir", "Cannot open training file: " + dir + "/subdir"},
      {"mixed.gz", "Training file " + dir +
                       "/mixed.gz: record 1 has version 3, expected 4"},
      {"unknown.gz", "Training file " + dir +
                         "/unknown.gz: record 0 has version 7, expected 3 "
                         "or 4"},
      {"short4.gz", "Training file " + dir +
                        "/short4.gz holds 8291 bytes, not a whole number of "
                        "8288-byte records"},
  };
  for (const Case& c : cases) {
    try {
      ReadTrainingFile(dir + "/" + c.name);
      ADD_FAILURE() << "no exception for " << c.name;
    } catch (const Exception& e) {
      // Only a part of the message is required, which leaves room for further detail after it.
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.name;
    }
  }
  // The undamaged file reads normally, so the errors for its cut and extended copies come from the
  // damage alone.
  EXPECT_EQ(ReadTrainingFile(dir + "/whole.gz").size(), 2u);
}

// Versions 3 and 4 differ by the 12 bytes that hold the teacher fields. Size 0 is the answer for
// an unknown version, so callers must check for it before dividing by the size or copying that
// many bytes.
TEST(TrainingRecordTest, RecordSizeFollowsTheVersion) {
  struct Case {
    uint32_t version;
    size_t size;
  } cases[] = {{3, 8276}, {4, 8288}, {0, 0}, {2, 0}, {5, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(TrainingRecordSize(c.version), c.size) << c.version;
  }
}

TEST(TrainingRecordTest, TeacherScoreBecomesAnExpectedResult) {
  // tanh(cp / 200) worked out by hand: tanh(0.5) and tanh(5).
  struct Case {
    // Centipawns from the side to move, or, when `mate` is set, a signed distance to mate.
    int32_t score;
    bool mate;
    float q;
    uint8_t flags;
  } cases[] = {
      {0, false, 0.0f, kTeacherValuePresent},
      {100, false, 0.46211716f, kTeacherValuePresent},
      {-100, false, -0.46211716f, kTeacherValuePresent},
      {1000, false, 0.99990920f, kTeacherValuePresent},
      {-1000, false, -0.99990920f, kTeacherValuePresent},
      // Mate in 1 for the side to move, and for its opponent.
      {1, true, 1.0f, kTeacherValuePresent | kTeacherScoreIsMate},
      {-1, true, -1.0f, kTeacherValuePresent | kTeacherScoreIsMate},
      {-12, true, -1.0f, kTeacherValuePresent | kTeacherScoreIsMate},
  };
  for (const Case& c : cases) {
    TrainingRecord record = BlankRecord(0);
    // The score itself is stored unchanged and only teacher_q is derived from it. Without mate it
    // is tanh(score / scale), so 100 at scale 200 gives tanh(0.5) = 0.4621. With mate only the
    // sign counts: -12 gives -1, just as -1 does, and the flag tells it apart from a score of -12
    // centipawns.
    SetTeacherScore(&record, c.score, c.mate, kDefaultValueScaleCp);
    EXPECT_EQ(record.format_version, kTeacherValueFormatVersion);
    EXPECT_NEAR(record.teacher_q, c.q, 1e-6) << c.score << " " << c.mate;
    EXPECT_EQ(record.teacher_score, c.score);
    EXPECT_EQ(record.teacher_flags, c.flags);
  }
  // The scale is the one given.
  EXPECT_NEAR(ExpectedResultFromCentipawns(100, 100.0), 0.76159416f, 1e-6);
}

TEST(TrainingFileWriterTest, VersionFourRecordsRoundTripWithTheirScores) {
  ScratchDir scratch;
  std::vector<TrainingRecord> written;
  std::string name;
  {
    TrainingFileWriter writer(8, scratch.path());
    name = writer.FileName();
    GameHistory history = HistoryOf(kStartposFen);
    const int32_t scores[] = {35, -1, 0};
    for (int i = 0; i < 3; ++i) {
      TrainingRecord record = MakePositionRecord(history, HistoryFillMode::kNo);
      record.visit_fractions[i] = 1.0f;
      // Covers the three kinds of version-4 record: a centipawn score of 35, a mate score of -1,
      // and one without any score, whose version has to be set by hand because SetTeacherScore is
      // not called.
      if (i < 2) {
        SetTeacherScore(&record, scores[i], i == 1, kDefaultValueScaleCp);
      } else {
        record.format_version = kTeacherValueFormatVersion;  // No score.
      }
      writer.WriteRecord(record);
      written.push_back(record);
      history.Append(ParseMove(i % 2 ? "e7e5" : "e2e4", i % 2));
    }
    writer.Close();
  }
  gzFile file = gzopen(name.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  // Again one record more than expected, now in the larger size, so a file with too much data
  // would be noticed.
  std::vector<char> bytes(4 * kTeacherRecordSize);
  const int size = gzread(file, bytes.data(), bytes.size());
  gzclose(file);
  EXPECT_EQ(size, static_cast<int>(3 * kTeacherRecordSize));

  const std::vector<TrainingRecord> read = ReadTrainingFile(name);
  ASSERT_EQ(read.size(), 3u);
  for (size_t i = 0; i < read.size(); ++i) {
    // A version-4 file stores the whole structure, so here all of its bytes are compared, teacher
    // fields included.
    EXPECT_EQ(std::memcmp(&read[i], &written[i], sizeof(TrainingRecord)), 0)
        << i;
  }
  EXPECT_EQ(read[1].teacher_flags, kTeacherValuePresent | kTeacherScoreIsMate);
  // A missing score is recognised by its flags being 0, not by its value, since 0 centipawns is a
  // score like others.
  EXPECT_EQ(read[2].teacher_flags, 0);
}

TEST(TrainingFileWriterTest, VersionThreeFilesReadWithoutTeacherFields) {
  ScratchDir scratch;
  TrainingRecord record = BlankRecord(0);
  // Bytes beyond a version-3 record are neither written nor read back.
  std::memset(&record.teacher_q, 0xAB,
              sizeof(TrainingRecord) - kTrainingRecordSize);
  std::string name;
  {
    TrainingFileWriter writer(2, scratch.path());
    writer.WriteRecord(record);
    // Two records are needed to see the effect of stray bytes: if the filled tail were written
    // after the first, the second would no longer start at byte 8276.
    writer.WriteRecord(record);
    writer.Close();
    name = writer.FileName();
  }
  const std::vector<TrainingRecord> read = ReadTrainingFile(name);
  ASSERT_EQ(read.size(), 2u);
  for (const TrainingRecord& r : read) {
    EXPECT_EQ(r.format_version, kTrainingFormatVersion);
    // The reader sets the teacher fields to zero, so callers can look at teacher_flags without
    // checking the version first.
    EXPECT_EQ(r.teacher_q, 0.0f);
    EXPECT_EQ(r.teacher_score, 0);
    EXPECT_EQ(r.teacher_flags, 0);
  }
}

TEST(TrainingFileWriterTest, OneFileHoldsOneKnownVersion) {
  ScratchDir scratch;
  TrainingFileWriter writer(6, scratch.path());
  // The first record fixes the version of the file, here 3.
  writer.WriteRecord(BlankRecord(0));
  TrainingRecord teacher = BlankRecord(0);
  SetTeacherScore(&teacher, 10, false, kDefaultValueScaleCp);
  TrainingRecord unknown = BlankRecord(0);
  unknown.format_version = 9;
  // One record has a known version that does not match the file, the other a version unknown
  // altogether; both are refused with the same message.
  for (const TrainingRecord& bad : {teacher, unknown}) {
    try {
      writer.WriteRecord(bad);
      ADD_FAILURE() << "no exception for version " << bad.format_version;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "Training record of version " +
                                           std::to_string(bad.format_version) +
                                           " cannot go into " +
                                           writer.FileName());
    }
  }
  // A refused record must not have touched the file: the writer still takes records of the right
  // version, and only the two accepted ones are read back.
  writer.WriteRecord(BlankRecord(1));
  writer.Close();
  EXPECT_EQ(ReadTrainingFile(writer.FileName()).size(), 2u);
}

// What gzip itself writes and reads: several streams one after the other,
// and zero bytes after the last.
TEST(TrainingFileReaderTest, ConcatenatedStreamsAndZeroPaddingAreRead) {
  ScratchDir scratch;
  const std::string path = scratch.path() + "/two.gz";
  WriteGzip(scratch.path() + "/a.gz", RecordBytes(BlankRecord(1)));
  WriteGzip(scratch.path() + "/b.gz", RecordBytes(BlankRecord(2)));
  {
    // The inner scope closes the output stream, which flushes it, before the file is read. The
    // unnamed input streams live until the end of the statement, so their buffers stay valid while
    // they are copied.
    std::ofstream out(path, std::ios::binary);
    out << std::ifstream(scratch.path() + "/a.gz", std::ios::binary).rdbuf()
        << std::ifstream(scratch.path() + "/b.gz", std::ios::binary).rdbuf()
        << std::string(16, '\0');
  }
  const std::vector<TrainingRecord> records = ReadTrainingFile(path);
  // A reader that stopped at the end of the first stream would return one record, and one that
  // took the padding for data would throw.
  ASSERT_EQ(records.size(), 2u);
  // Version-3 records: their bytes, then zero teacher fields.
  EXPECT_EQ(RecordBytes(records[0]), RecordBytes(BlankRecord(1)));
  // RecordBytes covers only the version-3 part. Comparing whole structures would fail, because
  // BlankRecord puts its fill into the teacher fields as well.
  EXPECT_EQ(RecordBytes(records[1]), RecordBytes(BlankRecord(2)));
}

}  // namespace
}  // namespace torvex
