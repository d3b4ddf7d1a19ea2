// The index encoding of the tablebase files: how the squares of the pieces of
// one position become a single number in 0..size-1 of a sub-table.
//
// Pieces are listed in the order the file gives them. They form groups: the
// leading group (the two kings, three unique pieces, or the leading side's
// pawns), the other side's pawns in pawn tables, then runs of equal pieces.
// Each group contributes its own combinatorial index times a multiplier; the
// file's order nibbles decide in which order the groups are multiplied in.
#pragma once

#include <array>
#include <cstdint>

namespace torvex {
namespace syzygy {

inline constexpr int kMaxTablePieces = 7;
// Sizes of the leading group's index space.
inline constexpr uint64_t kKingPairSize = 462;
inline constexpr uint64_t kThreePieceSize = 31332;

// Binomial coefficient C(n, k), 0 when k > n or n < 0; n < 64, k <= 7.
uint64_t Binomial(int n, int k);

// Pawn square helpers, defined for squares on ranks 2-7.
int Flap(int square);
int PawnTwist(int square);
// The per-file leading-pawn index tables: offset of a leading pawn (by its
// flap index) and the number of indices of a file, for 1..4 leading pawns.
uint64_t LeadingPawnIndex(int leading_pawns, int flap);
uint64_t LeadingPawnFileSize(int leading_pawns, int file);
// Sub-table of a leading pawn's file (files e-h fold onto d-a).
inline int FoldedFile(int square) {
  const int file = square & 7;
  return file < 4 ? file : 7 - file;
}

// How the pieces of one sub-table side are grouped and weighted.
struct GroupLayout {
  int num_pieces = 0;
  // Size of the group that starts at piece i (0 where no group starts).
  std::array<uint8_t, kMaxTablePieces> group_size{};
  // Multiplier of the group that starts at piece i.
  std::array<uint64_t, kMaxTablePieces> factor{};
  // Number of indices of the sub-table side.
  uint64_t table_size = 0;
};

// Describes the material of a sub-table side for the layout computation.
struct PieceGrouping {
  int num_pieces = 0;
  // Piece codes in file order (low 3 bits kind, bit 3 colour).
  std::array<uint8_t, kMaxTablePieces> pieces{};
  bool has_pawns = false;
  bool king_pair = false;  // Tables without pawns: two-king leading group.
  int leading_pawns = 0;   // Pawn tables.
  int other_pawns = 0;     // Pawn tables.
  int file = 0;            // Pawn tables: the sub-table's file (0..3).
  int order = 0;           // Step of the leading group.
  int order2 = 15;         // Step of the other side's pawns (15: none).
};

// Computes group sizes, multipliers and the table size. Returns false when
// the order nibbles cannot be placed (a damaged file).
bool ComputeGroupLayout(const PieceGrouping& grouping, GroupLayout* layout);

// Index of a position whose piece squares are listed in file order (already
// oriented for the table). The array is reordered in place. Returns false
// when the squares do not form an encodable position (adjacent kings in the
// two-king encoding). The result is below layout.table_size otherwise.
bool EncodePieces(const GroupLayout& layout, bool king_pair,
                  std::array<int, kMaxTablePieces>& squares, uint64_t* index);
bool EncodePawns(const GroupLayout& layout, int leading_pawns, int other_pawns,
                 std::array<int, kMaxTablePieces>& squares, uint64_t* index);

}  // namespace syzygy
}  // namespace torvex
