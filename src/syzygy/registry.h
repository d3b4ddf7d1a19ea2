// The tables found by SyzygyTablebase::Load: one entry per material, a
// 4096-slot open-addressing hash on the material key, and the lazy opening
// of table files.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chess/board.h"
#include "syzygy/syzygy.h"
#include "syzygy/table_file.h"

namespace torvex {
namespace syzygy {

// The pieces of a position by absolute colour (0 white) and kind.
struct PieceSets {
  std::array<std::array<uint64_t, kNumPieceKinds>, 2> bb{};
  bool black_to_move = false;
  int num_pieces = 0;
};
PieceSets PieceSetsOf(const Board& board);

// Material key from piece counts [colour][kind]; colour 0 counts as the
// first side. Counts above 15 are not keyed (no table has them).
uint64_t MaterialKey(const std::array<std::array<int, kNumPieceKinds>, 2>& c);

// Every material name of up to 7 pieces, the stronger side first.
std::vector<std::string> AllMaterialNames();

class Registry {
 public:
  explicit Registry(std::string paths) : paths_(std::move(paths)) {}

  // Registers every material whose WDL file exists.
  void RegisterAll();
  int num_tables() const { return num_tables_; }
  int num_dtm() const { return num_dtm_; }
  int num_dtz() const { return num_dtz_; }
  int largest_piece_count() const { return largest_; }

  // The value stored for the position (WDL: -2..2; DTZ: the distance before
  // the last step, for the given WDL value). Sets *state to kProbeFailed or
  // kProbeOtherSide when there is no value; leaves it alone otherwise.
  int ProbeTable(const PieceSets& pos, TableKind kind, int wdl,
                 ProbeStatus* state) const;

 private:
  struct Entry {
    std::string name;
    uint64_t key = 0;
    uint64_t swapped_key = 0;
    Material material;
    bool has_dtm = false;
    bool has_dtz = false;
    // Set (release) once the table of that kind is parsed; readers that see
    // it use tables[kind] without locking.
    std::array<std::atomic<uint8_t>, 3> ready{};
    // A table of this material failed to open: never tried again.
    std::atomic<bool> dropped{false};
    // Written once under mutex_, before the matching ready flag.
    std::array<std::unique_ptr<TableFile>, 3> tables;
  };
  struct Slot {
    uint64_t key = 0;
    Entry* entry = nullptr;
  };
  static constexpr int kSlots = 4096;

  void Register(const std::string& name);
  void Insert(uint64_t key, Entry* entry);
  Entry* Find(uint64_t key) const;
  std::string FindFile(const std::string& name, const char* ext) const;
  const TableFile* OpenTable(Entry* entry, TableKind kind) const;

  const std::string paths_;
  // Serialises the opening of tables: guards Entry::tables, and the writes
  // of Entry::ready and Entry::dropped. The only lock of the prober; probes
  // of opened tables take no lock.
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Entry>> pawnless_entries_;
  std::vector<std::unique_ptr<Entry>> pawn_entries_;
  int num_tables_ = 0;
  int num_dtm_ = 0;
  int num_dtz_ = 0;
  int largest_ = 0;
  int largest_dtm_ = 0;  // Kept for reporting; DTM files are never opened.
  // Filled by RegisterAll only, read-only afterwards.
  std::array<Slot, kSlots> slots_{};
};

}  // namespace syzygy
}  // namespace torvex
