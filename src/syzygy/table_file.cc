/*
 * Turns a mapped file into sub-tables by moving one offset forward through it: magic and flags,
 * piece lists, decoder headers, DTZ value maps, then the index, size and data areas. The order is
 * fixed, because a stage starts where the one before it ended, and PlaceAreas needs the byte
 * counts that the parsed headers supply. A stage that finds a mismatch returns false, and Parse
 * then discards the half-built table along with its mapping.
 */
#include "syzygy/table_file.h"

#include <string>

namespace torvex {
namespace syzygy {
namespace {

constexpr uint8_t kWdlMagic[4] = {0x71, 0xE8, 0x23, 0x5D};
constexpr uint8_t kDtzMagic[4] = {0xD7, 0x66, 0x0C, 0xA5};
constexpr uint8_t kSplitFlag = 0x01;
constexpr uint8_t kHasPawnsFlag = 0x02;
// This bit and the next belong to a decoder's own flags, not to the file's fifth byte, so sharing
// the value 0x02 with kHasPawnsFlag is no clash.
constexpr uint8_t kMappedFlag = 0x02;
constexpr uint8_t kWideMapFlag = 0x10;

int PieceKindOfLetter(char c) {
  switch (c) {
    case 'P':
      return kPawn;
    case 'N':
      return kKnight;
    case 'B':
      return kBishop;
    case 'R':
      return kRook;
    case 'Q':
      return kQueen;
    case 'K':
      return kKing;
    default:
      return -1;
  }
}

bool Fits(uint64_t offset, uint64_t bytes, uint64_t file_size) {
  // The subtraction runs only once offset <= file_size holds, so nothing wraps around: offset 90
  // with 20 bytes in a file of 100 compares 20 with 10 and fails.
  return offset <= file_size && bytes <= file_size - offset;
}

// Whether a piece list holds exactly the material (equal pieces adjacent,
// which the square collection relies on) and starts with the pawn groups of
// a pawn table.
bool PieceListMatches(const std::array<uint8_t, kMaxTablePieces>& pieces,
                      const Material& m) {
  std::array<std::array<int, kNumPieceKinds>, 2> seen{};
  for (int i = 0; i < m.num_pieces; ++i) {
    const int code = pieces[i];
    const int kind = (code & 7) - 1;
    const int colour = code >> 3;
    if (kind < 0 || kind >= kNumPieceKinds || colour > 1) return false;
    // A code that differs from its predecessor opens a new run, so having met it earlier means
    // equal pieces are apart: codes 2, 3, 2 fail at the third.
    if (i > 0 && code != pieces[i - 1] && seen[colour][kind] > 0) {
      return false;
    }
    ++seen[colour][kind];
  }
  if (seen != m.counts) return false;
  if (!m.has_pawns) return true;
  const uint8_t lead_pawn = uint8_t(1 | (m.lead_colour << 3));
  const uint8_t other_pawn = uint8_t(1 | ((1 - m.lead_colour) << 3));
  for (int i = 0; i < m.leading_pawns + m.other_pawns; ++i) {
    if (pieces[i] != (i < m.leading_pawns ? lead_pawn : other_pawn)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ParseMaterialName(const std::string& name, Material* material) {
  Material m;
  int colour = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == 'v') {
      // A leading or second 'v' fails here; an empty second side, as in "KQv", fails after the
      // loop because its king is missing.
      if (colour == 1 || i == 0) return false;
      colour = 1;
      continue;
    }
    const int kind = PieceKindOfLetter(name[i]);
    if (kind < 0) return false;
    ++m.counts[colour][kind];
    ++m.num_pieces;
  }
  if (colour != 1 || m.counts[0][kKing] != 1 || m.counts[1][kKing] != 1 ||
      m.num_pieces > kMaxTablePieces) {
    return false;
  }
  m.has_pawns = m.counts[0][kPawn] + m.counts[1][kPawn] > 0;
  m.symmetric = m.counts[0] == m.counts[1];
  int unique = 0;
  for (const auto& side : m.counts) {
    for (int count : side) unique += count == 1;
  }
  // Both kings are counted in unique, so 2 means no other piece stands alone: KRRvK gives 2 and
  // sets the flag, KQvK gives 3 and does not.
  m.king_pair = !m.has_pawns && unique == 2;
  const int white_pawns = m.counts[0][kPawn];
  const int black_pawns = m.counts[1][kPawn];
  // With pawns on both sides the colour with fewer leads, and a tie goes to colour 0. KPPvKP has 2
  // against 1, so colour 1 leads with leading_pawns 1 and other_pawns 2.
  m.lead_colour =
      black_pawns > 0 && (white_pawns == 0 || white_pawns > black_pawns);
  m.leading_pawns = m.counts[m.lead_colour][kPawn];
  m.other_pawns = m.counts[1 - m.lead_colour][kPawn];
  *material = m;
  return true;
}

std::unique_ptr<TableFile> TableFile::Parse(std::unique_ptr<MappedFile> file,
                                            TableKind kind,
                                            const Material& material) {
  std::unique_ptr<TableFile> table(new TableFile());
  table->file_ = std::move(file);
  if (!table->ParseLayout(kind, material)) return nullptr;
  return table;
}

bool TableFile::ParseLayout(TableKind kind, const Material& material) {
  const uint8_t* b = file_->data();
  const uint64_t size = file_->size();
  const bool dtz = kind == TableKind::kDtz;
  if (kind == TableKind::kDtm || size < 5) return false;
  const uint8_t* magic = dtz ? kDtzMagic : kWdlMagic;
  for (int i = 0; i < 4; ++i) {
    if (b[i] != magic[i]) return false;
  }
  const uint8_t flags = b[4];
  // The number of sub-tables is taken from the material, so a file that disagrees about pawns
  // would be read with the wrong layout.
  if (((flags & kHasPawnsFlag) != 0) != material.has_pawns) return false;
  split_ = !dtz && (flags & kSplitFlag);
  num_sides_ = split_ ? 2 : 1;
  num_sub_tables_ = material.has_pawns ? 4 : 1;
  uint64_t pos = 5;
  if (!ParsePieceLists(material, &pos)) return false;
  for (int t = 0; t < num_sub_tables_; ++t) {
    for (int s = 0; s < num_sides_; ++s) {
      SubTable& sub = sub_tables_[t];
      size_t end;
      if (!sub.decoder[s].ParseHeader(b, size, pos, sub.layout[s].table_size,
                                      dtz, &end)) {
        return false;
      }
      pos = end;
    }
  }
  if (dtz && !ParseDtzMaps(&pos)) return false;
  return PlaceAreas(&pos);
}

// Reads one record per sub-table: an order byte, a second one when both sides have pawns, then a
// byte per piece. For KPvKP that is 6 bytes, so four records run from offset 5 to 29, and padding
// moves the offset to 30.
bool TableFile::ParsePieceLists(const Material& material, uint64_t* pos) {
  const uint8_t* b = file_->data();
  const uint64_t size = file_->size();
  const int n = material.num_pieces;
  const bool both_pawns = material.has_pawns && material.other_pawns > 0;
  for (int t = 0; t < num_sub_tables_; ++t) {
    if (!Fits(*pos, 1 + both_pawns + n, size)) return false;
    const uint8_t order = b[*pos];
    const uint8_t order2 = both_pawns ? b[*pos + 1] : 0xFF;
    const uint8_t* list = b + *pos + 1 + both_pawns;
    SubTable& sub = sub_tables_[t];
    for (int s = 0; s < num_sides_; ++s) {
      PieceGrouping grouping;
      grouping.num_pieces = n;
      for (int i = 0; i < n; ++i) {
        // One byte serves both stored sides, the low half for side 0 and the high half for side 1:
        // 0xE6 gives code 6 and code 14.
        sub.pieces[s][i] = s == 0 ? (list[i] & 0x0F) : (list[i] >> 4);
        grouping.pieces[i] = sub.pieces[s][i];
      }
      if (!PieceListMatches(sub.pieces[s], material)) return false;
      grouping.has_pawns = material.has_pawns;
      grouping.king_pair = material.king_pair;
      grouping.leading_pawns = material.leading_pawns;
      grouping.other_pawns = material.other_pawns;
      grouping.file = t;
      grouping.order = s == 0 ? (order & 0x0F) : (order >> 4);
      grouping.order2 =
          both_pawns ? (s == 0 ? (order2 & 0x0F) : (order2 >> 4)) : 15;
      if (!ComputeGroupLayout(grouping, &sub.layout[s])) return false;
    }
    *pos += 1 + both_pawns + n;
  }
  *pos += *pos & 1;
  return true;
}

bool TableFile::ParseDtzMaps(uint64_t* pos) {
  const uint8_t* b = file_->data();
  const uint64_t size = file_->size();
  for (int t = 0; t < num_sub_tables_; ++t) {
    SubTable& sub = sub_tables_[t];
    const uint8_t flags = sub.decoder[0].flags();
    // A sub-table without maps keeps its zero counts, so MapValue refuses any index into it.
    if (!(flags & kMappedFlag)) continue;
    const bool wide = flags & kWideMapFlag;
    if (wide) *pos += *pos & 1;
    for (int i = 0; i < 4; ++i) {
      const uint64_t entry_bytes = wide ? 2 : 1;
      if (!Fits(*pos, entry_bytes, size)) return false;
      const uint32_t count =
          wide ? uint32_t(b[*pos] | (b[*pos + 1] << 8)) : b[*pos];
      // Maps lie back to back, each behind its own count: a narrow map at offset 100 with count 3
      // has its entries at 101 to 103, and the next count is at 104.
      sub.map_start[i] = *pos + entry_bytes;
      sub.map_count[i] = count;
      if (!Fits(sub.map_start[i], entry_bytes * count, size)) return false;
      *pos = sub.map_start[i] + entry_bytes * count;
    }
  }
  // The sparse index that follows starts on an even offset.
  *pos += *pos & 1;
  return true;
}

bool TableFile::PlaceAreas(uint64_t* pos) {
  const uint8_t* b = file_->data();
  const uint64_t size = file_->size();
  // Held back until the third loop, because SetAreas takes all three areas of a decoder at once
  // while the file groups them by type.
  std::array<std::array<const uint8_t*, 2>, 4> index{};
  std::array<std::array<const uint8_t*, 2>, 4> sizes{};
  for (int t = 0; t < num_sub_tables_; ++t) {
    for (int s = 0; s < num_sides_; ++s) {
      const uint64_t bytes = sub_tables_[t].decoder[s].index_bytes();
      if (!Fits(*pos, bytes, size)) return false;
      index[t][s] = b + *pos;
      *pos += bytes;
    }
  }
  for (int t = 0; t < num_sub_tables_; ++t) {
    for (int s = 0; s < num_sides_; ++s) {
      const uint64_t bytes = sub_tables_[t].decoder[s].sizes_bytes();
      if (!Fits(*pos, bytes, size)) return false;
      sizes[t][s] = b + *pos;
      *pos += bytes;
    }
  }
  for (int t = 0; t < num_sub_tables_; ++t) {
    for (int s = 0; s < num_sides_; ++s) {
      // Data starts on a multiple of 64: offset 130 becomes 192, and 128 stays. The bounds check
      // follows the rounding, so padding that runs past the end is caught too.
      PairsDecoder& decoder = sub_tables_[t].decoder[s];
      *pos = (*pos + 63) & ~uint64_t{63};
      const uint64_t bytes = decoder.data_bytes();
      if (!Fits(*pos, bytes, size)) return false;
      decoder.SetAreas(index[t][s], sizes[t][s], b + *pos);
      *pos += bytes;
    }
  }
  return true;
}

bool TableFile::MapValue(const SubTable& sub, int map, int value,
                         int* out) const {
  // This check is enough to keep the read inside the file, since ParseDtzMaps has already tested
  // the whole map against the file size. `map` itself must be 0 to 3.
  if (value < 0 || uint32_t(value) >= sub.map_count[map]) return false;
  const bool wide = sub.decoder[0].flags() & kWideMapFlag;
  const uint8_t* p = file_->data() + sub.map_start[map];
  *out = wide ? (p[2 * value] | (p[2 * value + 1] << 8)) : p[value];
  return true;
}

}  // namespace syzygy
}  // namespace torvex
