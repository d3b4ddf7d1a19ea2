// Registry::ProbeTable: one position looked up in its table, without any
// move search.
#include <bit>

#include "syzygy/registry.h"

namespace torvex {
namespace syzygy {
namespace {

// Value map used for each WDL value (loss, blessed loss, draw, cursed win,
// win), and the flag that says the map holds plies rather than moves.
constexpr int kWdlToMap[5] = {1, 3, 0, 2, 0};
constexpr uint8_t kPliesFlag[5] = {0x08, 0, 0, 0, 0x04};
// A DTZ table holds one side to move; this bit tells which.
constexpr uint8_t kStoredSideFlag = 0x01;
constexpr uint8_t kMappedFlag = 0x02;

std::array<std::array<int, kNumPieceKinds>, 2> CountsOf(const PieceSets& p) {
  std::array<std::array<int, kNumPieceKinds>, 2> c{};
  for (int colour = 0; colour < 2; ++colour) {
    for (int kind = 0; kind < kNumPieceKinds; ++kind) {
      c[colour][kind] = std::popcount(p.bb[colour][kind]);
    }
  }
  return c;
}

// Appends the squares of the pieces listed from `from` on, oriented for the
// table. False when the position holds more pieces than the list.
bool CollectSquares(const PieceSets& pos, const uint8_t* pieces, int from,
                    int n, int colour_swap, int mirror,
                    std::array<int, kMaxTablePieces>& sq) {
  int i = from;
  while (i < n) {
    const int code = pieces[i];
    // Kind codes start at 1 while bb starts at 0: code 13 is colour 1, kind 5, so it reads
    // bb[1][4] when the colours are not swapped.
    uint64_t b = pos.bb[(code >> 3) ^ colour_swap][(code & 7) - 1];
    // Without this test an absent piece would leave i unchanged and the loop would not end. A kind
    // that is present gives all its squares at once, which moves i past the run of equal codes.
    if (b == 0) return false;
    for (; b != 0; b &= b - 1) {
      if (i >= n) return false;
      sq[i++] = std::countr_zero(b) ^ mirror;
    }
  }
  return true;
}

}  // namespace

// Success leaves *state as it was, so callers set it to kProbeOk first.
int Registry::ProbeTable(const PieceSets& pos, TableKind kind, int wdl,
                         ProbeStatus* state) const {
  if (kind == TableKind::kWdl && pos.num_pieces == 2) return 0;  // KvK.
  const auto fail = [state](ProbeStatus s) {
    *state = s;
    return 0;
  };
  const uint64_t key = MaterialKey(CountsOf(pos));
  Entry* entry = Find(key);
  if (entry == nullptr) return fail(kProbeFailed);
  if (kind == TableKind::kDtz && !entry->has_dtz) return fail(kProbeFailed);
  if (entry->dropped.load(std::memory_order_relaxed)) {
    return fail(kProbeFailed);
  }
  const int k = static_cast<int>(kind);
  // The acquire load pairs with the release store in OpenTable, so a set flag makes the finished
  // table visible without taking the lock.
  const TableFile* table = entry->ready[k].load(std::memory_order_acquire)
                               ? entry->tables[k].get()
                               : OpenTable(entry, kind);
  if (table == nullptr) return fail(kProbeFailed);

  const Material& m = entry->material;
  // Brings the position to the colours the table was stored with. A lone white king against king
  // and queen is found through the swapped key of KQvK, so colours and ranks are exchanged.
  // Symmetric material has one key for both colourings; there the side to move decides, and
  // stored_side is always 0.
  const bool swap = m.symmetric ? pos.black_to_move : key != entry->key;
  const int colour_swap = swap ? 1 : 0;
  const int mirror = swap ? 0x38 : 0;
  const int stored_side = pos.black_to_move != swap ? 1 : 0;
  const int n = m.num_pieces;

  std::array<int, kMaxTablePieces> sq{};
  int sub_index = 0;
  int first = 0;
  if (m.has_pawns) {
    // The leading pawns are collected first because they choose the sub-table, whose piece list is
    // needed to collect the rest.
    uint64_t b = pos.bb[m.lead_colour ^ colour_swap][kPawn];
    int count = 0;
    for (; b != 0 && count < m.leading_pawns; b &= b - 1) {
      sq[count++] = std::countr_zero(b) ^ mirror;
    }
    if (count != m.leading_pawns || b != 0) return fail(kProbeFailed);
    // Moves the pawn with the lowest flap value to the front, since its file picks the sub-table.
    for (int i = 1; i < count; ++i) {
      if (Flap(sq[i]) < Flap(sq[0])) std::swap(sq[0], sq[i]);
    }
    sub_index = FoldedFile(sq[0]);
    first = count;
  }
  const SubTable& sub = table->sub_table(sub_index);

  int side = stored_side;
  if (kind == TableKind::kDtz) {
    const int dtz_side = sub.decoder[0].flags() & kStoredSideFlag;
    if (dtz_side != stored_side && !m.symmetric) return fail(kProbeOtherSide);
    side = 0;
  } else if (!table->split()) {
    if (stored_side != 0 && !m.symmetric) return fail(kProbeFailed);
    side = 0;
  }
  if (!CollectSquares(pos, sub.pieces[side].data(), first, n, colour_swap,
                      mirror, sq)) {
    return fail(kProbeFailed);
  }
  const GroupLayout& layout = sub.layout[side];
  uint64_t index;
  const bool encoded =
      m.has_pawns
          ? EncodePawns(layout, m.leading_pawns, m.other_pawns, sq, &index)
          : EncodePieces(layout, m.king_pair, sq, &index);
  if (!encoded || index >= layout.table_size) return fail(kProbeFailed);
  int value;
  if (!sub.decoder[side].Decode(index, &value)) return fail(kProbeFailed);

  if (kind == TableKind::kWdl) {
    // Stored values 0..4 stand for -2..2, so 4 is a win.
    if (value > 4) return fail(kProbeFailed);
    return value - 2;
  }
  if (wdl < -2 || wdl > 2 || wdl == 0) return fail(kProbeFailed);
  const uint8_t flags = sub.decoder[0].flags();
  if (flags & kMappedFlag) {
    if (!table->MapValue(sub, kWdlToMap[wdl + 2], value, &value)) {
      return fail(kProbeFailed);
    }
  }
  // Doubling turns moves into plies: for a win without its plies flag, 7 becomes 14. Cursed wins
  // and blessed losses are doubled whatever the flags say. The result has no sign; ProbeSearch
  // adds it from the WDL value.
  if (!(flags & kPliesFlag[wdl + 2]) || (wdl & 1)) value *= 2;
  return value;
}

}  // namespace syzygy
}  // namespace torvex
