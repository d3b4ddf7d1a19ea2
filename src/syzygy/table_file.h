// One opened tablebase file (WDL or DTZ) of one material: the mapping and
// the parsed sub-tables (one per leading-pawn file a-d for pawn tables, one
// otherwise), each with one decoder per stored side to move.
//
// Parsing checks every header field and every area against the file's size
// and against the material, so that probing never reads outside the mapping
// and never meets a piece list that disagrees with the position.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "syzygy/encoding.h"
#include "syzygy/mapped_file.h"
#include "syzygy/pairs_decoder.h"

namespace torvex {
namespace syzygy {

enum class TableKind : uint8_t { kWdl = 0, kDtm = 1, kDtz = 2 };

// Piece kinds in the order of the file's piece codes 1..6.
enum PieceKind : uint8_t {
  kPawn = 0,
  kKnight,
  kBishop,
  kRook,
  kQueen,
  kKing,
  kNumPieceKinds
};

// The material of a table, with colour 0 the first side of its name.
struct Material {
  std::array<std::array<int, kNumPieceKinds>, 2> counts{};
  int num_pieces = 0;
  bool has_pawns = false;
  bool symmetric = false;
  // Tables without pawns: the kings are the only unique pieces.
  bool king_pair = false;
  // Pawn tables: the colour whose pawns lead, and the pawn counts.
  int lead_colour = 0;
  int leading_pawns = 0;
  int other_pawns = 0;
};

// Parses a material name such as "KQvKR"; false for a malformed name.
bool ParseMaterialName(const std::string& name, Material* material);

struct SubTable {
  // Piece codes in file order per stored side (low 3 bits 1..6 = pawn..king,
  // bit 3 = the table's second colour).
  std::array<std::array<uint8_t, kMaxTablePieces>, 2> pieces{};
  std::array<GroupLayout, 2> layout{};
  std::array<PairsDecoder, 2> decoder{};
  // DTZ value maps: offset of the first entry and entry count of each map.
  std::array<uint64_t, 4> map_start{};
  std::array<uint32_t, 4> map_count{};
};

class TableFile {
 public:
  // Parses a mapped file; nullptr when it is damaged (wrong magic, too
  // short, inconsistent with the material).
  static std::unique_ptr<TableFile> Parse(std::unique_ptr<MappedFile> file,
                                          TableKind kind,
                                          const Material& material);

  // WDL tables stored for both sides to move.
  bool split() const { return split_; }
  const SubTable& sub_table(int i) const { return sub_tables_[i]; }
  // DTZ: the value of entry `value` of map `map` of a sub-table; false when
  // the entry lies outside the map.
  bool MapValue(const SubTable& sub, int map, int value, int* out) const;

 private:
  TableFile() = default;
  bool ParseLayout(TableKind kind, const Material& material);
  bool ParsePieceLists(const Material& material, uint64_t* pos);
  bool ParseDtzMaps(uint64_t* pos);
  bool PlaceAreas(uint64_t* pos);

  std::unique_ptr<MappedFile> file_;
  bool split_ = false;
  int num_sides_ = 1;
  int num_sub_tables_ = 1;
  std::array<SubTable, 4> sub_tables_{};
};

}  // namespace syzygy
}  // namespace torvex
