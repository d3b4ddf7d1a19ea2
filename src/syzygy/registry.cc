/*
 * Finds out which tables exist on disk and opens them on demand. RegisterAll tries every material
 * name, and Register enters those with a WDL file into a fixed hash table under the keys of both
 * colourings. The entry lists own the entries, while the slots only point to them. Registration
 * takes no lock, so it has to finish before other threads probe; after that, OpenTable maps and
 * parses a table at its first use under the mutex and publishes it through the entry's ready flag.
 */
#include "syzygy/registry.h"

#include <algorithm>
#include <bit>

#include "utils/exception.h"

namespace torvex {
namespace syzygy {
namespace {

constexpr int kMaxKeyedCount = 16;
constexpr char kPieceLetters[] = "QRBNP";
// Indexed by the value of TableKind in OpenTable, so the order has to match that enum.
constexpr const char* kExtensions[3] = {".rtbw", ".rtbm", ".rtbz"};

struct KeyTable {
  uint64_t value[2][kNumPieceKinds][kMaxKeyedCount] = {};
};

// Fixed pseudo-random numbers (splitmix64); count 0 contributes nothing.
constexpr KeyTable BuildKeyTable() {
  KeyTable t;
  uint64_t state = 0x7f4a7c159e3779b9ULL;
  for (auto& colour : t.value) {
    for (auto& kind : colour) {
      for (int count = 1; count < kMaxKeyedCount; ++count) {
        state += 0x9e3779b97f4a7c15ULL;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        kind[count] = z ^ (z >> 31);
      }
    }
  }
  return t;
}
constexpr KeyTable kKeys = BuildKeyTable();

uint64_t SwappedKey(const std::array<std::array<int, kNumPieceKinds>, 2>& c) {
  return MaterialKey({c[1], c[0]});
}

// All multisets of `n` letters of QRBNP in that order.
void PieceStrings(int n, std::vector<std::string>* out) {
  // Each position starts at the letter before it, so letters may repeat but never go back, and a
  // multiset appears once: n = 2 gives QQ, QR, QB and so on, but no RQ. For n = 0 the result is
  // one empty string, which names like KQvK need for the bare king.
  std::string s(n, ' ');
  auto rec = [&](auto&& self, int pos, int from) -> void {
    if (pos == n) {
      out->push_back(s);
      return;
    }
    for (int i = from; i < 5; ++i) {
      s[pos] = kPieceLetters[i];
      self(self, pos + 1, i);
    }
  };
  rec(rec, 0, 0);
}

int Strength(char c) {
  return 5 - int(std::string_view(kPieceLetters).find(c));
}

// The second side's letters are "not greater" than the first side's.
bool NotStronger(const std::string& second, const std::string& first) {
  // The comparison treats the stronger letter as the smaller one, so the first difference decides:
  // with first QN and second RR, Q beats R and the result is true.
  return std::lexicographical_compare(
             first.begin(), first.end(), second.begin(), second.end(),
             [](char a, char b) { return Strength(a) > Strength(b); }) ||
         first == second;
}

}  // namespace

PieceSets PieceSetsOf(const Board& board) {
  PieceSets p;
  const Bitboard kinds[kNumPieceKinds] = {board.Pawns(),   board.Knights(),
                                          board.Bishops(), board.Rooks(),
                                          board.Queens(),  board.Kings()};
  const Bitboard sides[2] = {board.ours, board.theirs};
  // The colour index of `ours`: with black to move, s = 0 lands in bb[1]. The board is seen from
  // the side to move, so black's view is also flipped back below.
  const int white = board.black_to_move ? 1 : 0;
  for (int s = 0; s < 2; ++s) {
    for (int k = 0; k < kNumPieceKinds; ++k) {
      Bitboard b = kinds[k] & sides[s];
      if (board.black_to_move) b = Flip(b);
      p.bb[s ^ white][k] = b.as_int();
    }
  }
  p.black_to_move = board.black_to_move;
  p.num_pieces = (board.ours | board.theirs).count();
  return p;
}

// A sum of one number per colour, kind and count, so the squares and the side to move play no
// part. KQvK adds three terms: white king, white queen and black king.
uint64_t MaterialKey(const std::array<std::array<int, kNumPieceKinds>, 2>& c) {
  uint64_t key = 0;
  for (int colour = 0; colour < 2; ++colour) {
    for (int kind = 0; kind < kNumPieceKinds; ++kind) {
      const int n = c[colour][kind];
      if (n > 0 && n < kMaxKeyedCount) key += kKeys.value[colour][kind][n];
    }
  }
  return key;
}

std::vector<std::string> AllMaterialNames() {
  std::vector<std::string> names;
  for (int total = 1; total <= kMaxTablePieces - 2; ++total) {
    // The first side has at least as many pieces as the second: a total of 3 splits into 3+0 and
    // 2+1.
    for (int first = total; 2 * first >= total; --first) {
      const int second = total - first;
      std::vector<std::string> a, b;
      PieceStrings(first, &a);
      PieceStrings(second, &b);
      for (const auto& x : a) {
        for (const auto& y : b) {
          // With equal counts both orders would come up, so only the one with the stronger side
          // first is kept: KQvKR, not KRvKQ. The reversed colours are reached through swapped_key.
          if (first == second && !NotStronger(y, x)) continue;
          names.push_back("K" + x + "vK" + y);
        }
      }
    }
  }
  return names;
}

void Registry::RegisterAll() {
  for (const auto& name : AllMaterialNames()) Register(name);
}

// Tries the directories of the colon-separated list in order and returns the first readable file,
// or an empty string when there is none. Empty parts are skipped.
std::string Registry::FindFile(const std::string& name, const char* ext) const {
  size_t start = 0;
  while (start <= paths_.size()) {
    size_t end = paths_.find(':', start);
    if (end == std::string::npos) end = paths_.size();
    const std::string dir = paths_.substr(start, end - start);
    if (!dir.empty()) {
      const std::string path = dir + "/" + name + ext;
      if (FileReadable(path)) return path;
    }
    start = end + 1;
  }
  return "";
}

void Registry::Register(const std::string& name) {
  // The WDL file is required: material with only a DTM or DTZ file is not registered.
  if (FindFile(name, kExtensions[0]).empty()) return;
  auto entry = std::make_unique<Entry>();
  if (!ParseMaterialName(name, &entry->material)) return;
  entry->name = name;
  entry->key = MaterialKey(entry->material.counts);
  entry->swapped_key = SwappedKey(entry->material.counts);
  entry->has_dtm = !FindFile(name, kExtensions[1]).empty();
  entry->has_dtz = !FindFile(name, kExtensions[2]).empty();
  ++num_tables_;
  num_dtm_ += entry->has_dtm;
  num_dtz_ += entry->has_dtz;
  largest_ = std::max(largest_, entry->material.num_pieces);
  if (entry->has_dtm) {
    largest_dtm_ = std::max(largest_dtm_, entry->material.num_pieces);
  }
  // The slots keep raw pointers. They stay valid when the unique_ptr moves into the list below,
  // because the entry itself does not move.
  Insert(entry->key, entry.get());
  if (entry->swapped_key != entry->key) Insert(entry->swapped_key, entry.get());
  auto& list = entry->material.has_pawns ? pawn_entries_ : pawnless_entries_;
  list.push_back(std::move(entry));
}

void Registry::Insert(uint64_t key, Entry* entry) {
  // The top 12 bits pick the first slot (0xABC... starts at 2748), and the mask wraps the search
  // around, so kSlots has to be a power of two of at least 4096.
  int i = static_cast<int>(key >> 52);
  for (int tries = 0; tries < kSlots; ++tries, i = (i + 1) & (kSlots - 1)) {
    if (slots_[i].entry == nullptr || slots_[i].key == key) {
      slots_[i] = {key, entry};
      return;
    }
  }
  TORVEX_CONSOLE << "Tablebase hash table full, " << entry->name
                 << " not registered.";
}

Registry::Entry* Registry::Find(uint64_t key) const {
  int i = static_cast<int>(key >> 52);
  for (int tries = 0; tries < kSlots; ++tries, i = (i + 1) & (kSlots - 1)) {
    // Insert fills the first free slot it meets, so a gap proves the key is absent. This holds
    // only as long as no slot is cleared again.
    if (slots_[i].entry == nullptr) return nullptr;
    if (slots_[i].key == key) return slots_[i].entry;
  }
  return nullptr;
}

const TableFile* Registry::OpenTable(Entry* entry, TableKind kind) const {
  const int k = static_cast<int>(kind);
  std::lock_guard<std::mutex> lock(mutex_);
  // Another thread may have opened the table while this one waited for the lock.
  if (entry->ready[k].load(std::memory_order_acquire)) {
    return entry->tables[k].get();
  }
  if (entry->dropped.load(std::memory_order_relaxed)) return nullptr;
  const std::string path = FindFile(entry->name, kExtensions[k]);
  std::unique_ptr<MappedFile> file;
  if (!path.empty()) file = MappedFile::Open(path);
  if (file) {
    entry->tables[k] = TableFile::Parse(std::move(file), kind, entry->material);
    if (!entry->tables[k]) TORVEX_CONSOLE << "Corrupted table.";
  }
  // Covers a file that is gone, cannot be mapped or does not parse. The mark is for the whole
  // entry, so a failed DTZ table also stops later WDL probes of this material, and no open is
  // retried.
  if (!entry->tables[k]) {
    entry->dropped.store(true, std::memory_order_relaxed);
    return nullptr;
  }
  // Must come after the table pointer is stored, since ProbeTable reads the pointer without the
  // lock once it sees the flag.
  entry->ready[k].store(1, std::memory_order_release);
  return entry->tables[k].get();
}

}  // namespace syzygy
}  // namespace torvex
