/*
 * Turns a position index into its stored value. ParseHeader reads the code tables and block
 * geometry and works out the sizes of the three data areas; SetAreas must then supply their
 * addresses before Decode runs, unless the side holds a single value. Decode changes no member: it
 * finds the block through the sparse index, reads Huffman symbols until one covers the wanted
 * value, then walks down that symbol's pair tree, which ComputeSymbolLengths built from the 3-byte
 * records.
 */
#include "syzygy/pairs_decoder.h"

namespace torvex {
namespace syzygy {
namespace {

constexpr uint8_t kSingleValueFlag = 0x80;
constexpr uint8_t kWideMapFlag = 0x10;
// A right half of this value marks a leaf, whose other bits hold the value itself instead of a
// left symbol.
constexpr uint32_t kPlainSymbol = 0xFFF;
// Longest code the 64-bit window can shift out in one step.
constexpr int kMaxCodeLength = 63;
// Largest block: 1 GiB. Real tables use a few kilobytes.
constexpr int kMaxBlockBits = 30;

uint16_t ReadLe16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
         (uint32_t(p[3]) << 24);
}
uint32_t ReadBe32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) |
         (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Big-endian 32-bit word at offset pos of a block of `size` bytes, with the
// bytes past the block read as 0 (valid codes never reach them).
uint32_t ReadBe32Bounded(const uint8_t* block, uint64_t pos, uint64_t size) {
  if (pos + 4 <= size) return ReadBe32(block + pos);
  uint32_t v = 0;
  for (uint64_t i = pos; i < pos + 4; ++i)
    v = (v << 8) | (i < size ? block[i] : 0);
  return v;
}

// Compares by subtraction because offset + bytes could wrap around for sizes taken from a damaged
// header.
bool Fits(uint64_t offset, uint64_t bytes, uint64_t file_size) {
  return offset <= file_size && bytes <= file_size - offset;
}

}  // namespace

bool PairsDecoder::ParseHeader(const uint8_t* file, size_t file_size,
                               size_t offset, uint64_t table_size, bool dtz,
                               size_t* end) {
  if (!Fits(offset, 2, file_size)) return false;
  const uint8_t* h = file + offset;
  flags_ = h[0];
  if (flags_ & kSingleValueFlag) {
    single_ = true;
    single_value_ = dtz ? 0 : h[1];
    *end = offset + 2;
    return true;
  }
  wide_ = dtz && (flags_ & kWideMapFlag);
  if (!Fits(offset, 12, file_size)) return false;
  block_bits_ = h[1];
  index_bits_ = h[2];
  real_blocks_ = ReadLe32(h + 4);
  // The h[3] extra blocks have entries in the length area but no data. The 32-bit sum may wrap,
  // which the num_blocks_ < real_blocks_ test below catches.
  num_blocks_ = real_blocks_ + h[3];
  max_len_ = h[8];
  min_len_ = h[9];
  // Decode shifts by index_bits_ - 1 and by 64 - len, so both need a lower bound of 1. A maximum
  // length of 63 also keeps `lengths` within the 64 slots of offset_ and base_.
  if (block_bits_ > kMaxBlockBits || index_bits_ < 1 || index_bits_ > 62 ||
      min_len_ < 1 || min_len_ > max_len_ || max_len_ > kMaxCodeLength ||
      num_blocks_ < real_blocks_) {
    return false;
  }
  const int lengths = max_len_ - min_len_ + 1;
  if (!Fits(offset, 12 + 2 * uint64_t(lengths), file_size)) return false;
  for (int i = 0; i < lengths; ++i) offset_[i] = ReadLe16(h + 10 + 2 * i);
  num_symbols_ = ReadLe16(h + 10 + 2 * lengths);
  // An odd symbol count is followed by one padding byte: 3 lengths and 5 symbols take 12 + 6 + 15
  // + 1 = 34 bytes.
  const uint64_t header_bytes = 12 + 2 * uint64_t(lengths) +
                                3 * uint64_t(num_symbols_) + (num_symbols_ & 1);
  if (num_symbols_ == 0 || !Fits(offset, header_bytes, file_size)) {
    return false;
  }
  symbols_ = h + 12 + 2 * lengths;

  // Longer codes are numerically smaller, so the first code of a length follows from the next
  // longer one. With lengths 1 and 2 and offset_ {2, 0}, the 2-bit codes 00 and 01 are symbols 0
  // and 1, and base_[0] = (0 + 2 - 0) / 2 = 1 is symbol 2.
  base_[lengths - 1] = 0;
  for (int i = lengths - 2; i >= 0; --i) {
    base_[i] = (base_[i + 1] + offset_[i] - offset_[i + 1]) / 2;
  }
  for (int i = 0; i < lengths; ++i) base_[i] <<= 64 - (min_len_ + i);
  if (!ComputeSymbolLengths()) return false;

  const uint64_t span = uint64_t{1} << index_bits_;
  num_indices_ = table_size / span + (table_size % span != 0);
  index_bytes_ = 6 * num_indices_;
  sizes_bytes_ = 2 * uint64_t(num_blocks_);
  data_bytes_ = uint64_t(real_blocks_) << block_bits_;
  *end = offset + header_bytes;
  return true;
}

// Two 12-bit numbers share 3 bytes: 34 12 56 (hex) gives left 0x234 and right 0x561.
uint32_t PairsDecoder::SymbolLeft(uint32_t sym) const {
  const uint8_t* w = symbols_ + 3 * sym;
  return uint32_t(w[0]) | (uint32_t(w[1] & 0x0F) << 8);
}
uint32_t PairsDecoder::SymbolRight(uint32_t sym) const {
  const uint8_t* w = symbols_ + 3 * sym;
  return (uint32_t(w[1]) >> 4) | (uint32_t(w[2]) << 4);
}
int PairsDecoder::PlainValue(uint32_t sym) const {
  return wide_ ? int(SymbolLeft(sym)) : int(symbols_[3 * sym]);
}
uint16_t PairsDecoder::BlockLength(uint32_t block) const {
  return ReadLe16(sizes_ + 2 * uint64_t(block));
}

// Number of values of every symbol, minus one. A pair refers to two other
// symbols; a damaged file may refer to missing symbols or form cycles, which
// is rejected here so that decoding always terminates.
bool PairsDecoder::ComputeSymbolLengths() {
  constexpr uint32_t kMaxSymbolValues = 0xFFFF;
  enum : uint8_t { kTodo, kInProgress, kDone };
  tree_.assign(num_symbols_, Symbol());
  std::vector<uint8_t> state(num_symbols_, kTodo);
  std::vector<uint32_t> stack;
  for (uint32_t root = 0; root < num_symbols_; ++root) {
    if (state[root] == kDone) continue;
    stack.push_back(root);
    while (!stack.empty()) {
      const uint32_t s = stack.back();
      const uint32_t right = SymbolRight(s);
      if (right == kPlainSymbol) {
        tree_[s].value = static_cast<uint16_t>(PlainValue(s));
        state[s] = kDone;
        stack.pop_back();
        continue;
      }
      const uint32_t left = SymbolLeft(s);
      if (left >= num_symbols_ || right >= num_symbols_) return false;
      // On the first visit the children go on top of the stack and s stays below them, to be
      // combined when it surfaces again. Symbols in progress are therefore ancestors of the
      // current one.
      if (state[s] == kTodo) {
        state[s] = kInProgress;
        for (uint32_t child : {left, right}) {
          if (state[child] == kInProgress) return false;  // A cycle.
          if (state[child] == kTodo) stack.push_back(child);
        }
        continue;
      }
      // A symbol shared by several pairs can be stacked more than once; later copies are dropped
      // here.
      if (state[s] == kDone) {
        stack.pop_back();
        continue;
      }
      // Lengths are counts minus one, so the sum is (a + 1) + (b + 1) - 1. A pair thus never has
      // len 0, which Decode takes as the mark of a plain value.
      const uint32_t len = uint32_t(tree_[left].len) + tree_[right].len + 1;
      if (len > kMaxSymbolValues) return false;
      tree_[s] = {static_cast<uint16_t>(len), static_cast<uint16_t>(left),
                  static_cast<uint16_t>(right), 0};
      state[s] = kDone;
      stack.pop_back();
    }
  }
  return true;
}

bool PairsDecoder::Decode(uint64_t index, int* value) const {
  if (single_) {
    *value = single_value_;
    return true;
  }
  const uint64_t main = index >> index_bits_;
  if (main >= num_indices_) return false;
  const uint8_t* entry = index_ + 6 * main;
  uint32_t block = ReadLe32(entry);
  // An entry locates the middle of its span. With index_bits_ 4, index 35 has main 2 and remainder
  // 3; an entry offset of 2 gives 3 - 8 + 2 = -3, three values before the block. If the previous
  // block stores length 9, it holds 10 values and lit becomes 7.
  int64_t lit = int64_t(index & ((uint64_t{1} << index_bits_) - 1)) -
                (int64_t{1} << (index_bits_ - 1)) + ReadLe16(entry + 4);
  if (block >= num_blocks_) return false;
  if (lit < 0) {
    do {
      if (block == 0) return false;
      --block;
      lit += BlockLength(block) + 1;
    } while (lit < 0);
  } else {
    while (lit > BlockLength(block)) {
      lit -= BlockLength(block) + 1;
      if (++block >= num_blocks_) return false;
    }
  }
  if (block >= real_blocks_) return false;

  const uint8_t* const block_data = data_ + (uint64_t(block) << block_bits_);
  const uint64_t block_bytes = uint64_t{1} << block_bits_;
  // The first 8 bytes already fill the window, and `bits` counts the empty bits at its low end.
  // After 40 consumed bits the next word goes in at shift 8, right behind the 24 bits left.
  uint64_t pos = 8;
  uint64_t code =
      (uint64_t(ReadBe32Bounded(block_data, 0, block_bytes)) << 32) |
      ReadBe32Bounded(block_data, 4, block_bytes);
  int bits = 0;
  uint32_t sym;
  const Symbol* const symbols = tree_.data();
  for (;;) {
    // The last base is 0, so the search ends at the longest length at the latest.
    int l = 0;
    while (code < base_[l]) ++l;
    const int len = min_len_ + l;
    sym = offset_[l] + uint32_t((code - base_[l]) >> (64 - len));
    if (sym >= num_symbols_) return false;
    if (lit < int64_t(symbols[sym].len) + 1) break;
    lit -= int64_t(symbols[sym].len) + 1;
    code <<= len;
    bits += len;
    while (bits >= 32) {
      bits -= 32;
      code |= uint64_t(ReadBe32Bounded(block_data, pos, block_bytes)) << bits;
      pos += 4;
    }
  }
  // Descend through the pairs to the plain value holding `lit`.
  const Symbol* node = &symbols[sym];
  // With lit 3 and a left half of 2 values, the walk goes right with lit 1.
  while (node->len != 0) {
    const Symbol& left = symbols[node->left];
    if (lit < int64_t(left.len) + 1) {
      node = &left;
    } else {
      lit -= int64_t(left.len) + 1;
      node = &symbols[node->right];
    }
  }
  *value = node->value;
  return true;
}

}  // namespace syzygy
}  // namespace torvex
